#include "call/event_stream_check.h"

#include "platform_test/http_server.h"

#include <gtest/gtest.h>

namespace zerudur_router::call {
namespace {

using redozuv_ivadidad::EndpointKind;
using zerudur_core::model::RouterErrorKind;

TEST(EventStreamCheck, WhatAPlanEndpointsAnswerBecomes)
{
    struct Case {
        std::string_view name;
        EndpointKind kind;
        platform_test::Reply reply;
        std::optional<RouterErrorKind> error;
        std::string text;
    };
    const std::string long_body(1000, 'x');
    const std::vector<Case> cases = {
        {"a stream in mixed case with a charset", EndpointKind::KimiPlan,
         {.status = 200, .headers = {}, .body = "data: {}\n\n", .content_type = "Text/Event-Stream; charset=utf-8"}, std::nullopt, ""},
        {"an error status is left to the status mapping", EndpointKind::MinimaxPlan,
         {.status = 500, .headers = {}, .body = "{}", .content_type = "application/json"}, std::nullopt, ""},
        {"session rejected", EndpointKind::MinimaxPlan,
         {.status = 200, .headers = {}, .body = R"({"base_resp":{"status_code":1004,"status_msg":"login expired"}})", .content_type = "application/json"},
         RouterErrorKind::Auth, "authentication failed: MiniMax rejected the session (login expired) — reconnect your account in Settings"},
        {"other status code", EndpointKind::MinimaxPlan,
         {.status = 200, .headers = {}, .body = R"({"base_resp":{"status_code":2013}})", .content_type = "application/json"},
         RouterErrorKind::GenerationFailed, "upstream generation failed: the endpoint refused the call (2013)"},
        {"a fractional status code counts as none", EndpointKind::MinimaxPlan,
         {.status = 200, .headers = {}, .body = R"({"base_resp":{"status_code":1004.5}})", .content_type = "application/json"},
         RouterErrorKind::GenerationFailed, R"(upstream generation failed: the endpoint answered 200 without an event stream: {"base_resp":{"status_code":1004.5}})"},
        {"overloaded", EndpointKind::KimiPlan,
         {.status = 200, .headers = {}, .body = R"({"error":{"message":"busy","type":"Engine_Overloaded_Error"}})", .content_type = "application/json"},
         RouterErrorKind::Overloaded, "upstream overloaded: busy (engine_overloaded_error)"},
        {"authentication", EndpointKind::KimiPlan,
         {.status = 200, .headers = {}, .body = R"({"error":{"message":"bad token","type":"authentication_error"}})", .content_type = "application/json"},
         RouterErrorKind::Auth, "authentication failed: bad token — reconnect your account in Settings"},
        {"a long body that is not JSON", EndpointKind::MinimaxPlan, {.status = 200, .headers = {}, .body = long_body, .content_type = "text/plain"},
         RouterErrorKind::GenerationFailed,
         "upstream generation failed: the endpoint answered 200 without an event stream: " + std::string(253, 'x') + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::HttpTestServer server;
        server.answer("POST", "/chat", c.reply);
        const platform::HttpClient client(platform::general_client_options());
        auto answer = client.open_stream(platform::HttpRequest {.method = platform::HttpMethod::Post, .url = server.url("/chat")}, {});
        ASSERT_TRUE(answer.has_value());
        auto checked = check_event_stream(std::move(*answer), c.kind, {});
        ASSERT_EQ(checked.has_value(), !c.error.has_value()) << (checked ? "" : checked.error().to_string());
        if (c.error) {
            EXPECT_EQ(checked.error().kind, *c.error);
            EXPECT_EQ(checked.error().to_string(), c.text);
            if (*c.error == RouterErrorKind::Auth) {
                EXPECT_EQ(checked.error().endpoint, c.kind);
            }
        }
    }
}

} // namespace
} // namespace zerudur_router::call
