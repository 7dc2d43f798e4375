#include "upstream/upstream_http.h"

#include "platform_test/log_capture.h"
#include "cost/tls_fake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zerudur_router::upstream {
namespace {

using namespace std::chrono_literals;
using platform_test::Reply;
using zerudur_core::model::RouterErrorKind;

platform::HttpStream open(const test::TlsFake& fake, std::string_view path)
{
    auto opened = fake.client().open_stream({.method = platform::HttpMethod::Post, .url = fake.base(path), .body = "{}"}, {});
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().to_string());
    return std::move(*opened);
}

TEST(UpstreamHttp, ErrorStatusesBecomeTheirRouterErrors)
{
    struct Case {
        std::string_view name;
        EndpointKind kind;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        RouterErrorKind expected_kind;
        std::string expected_text;
        std::optional<std::chrono::nanoseconds> retry_after {};
    };
    const std::string plan_detail = R"({"error":{"message":"usage limit reached"}})";
    const std::string openrouter_detail = R"({"error":{"message":"no route"}})";
    const Case cases[] = {
        {"openrouter 401", EndpointKind::Openrouter, 401, {}, "ignored", RouterErrorKind::Auth, "authentication failed: openrouter rejected api key"},
        {"xai 401", EndpointKind::XaiPlan, 401, {}, "", RouterErrorKind::Auth,
         "authentication failed: xAI session expired — reconnect your account in Settings"},
        {"chatgpt 401", EndpointKind::OpenaiPlan, 401, {}, "", RouterErrorKind::Auth,
         "authentication failed: chatgpt session expired — reconnect your account in Settings"},
        {"chatgpt 403 with detail", EndpointKind::OpenaiPlan, 403, {}, plan_detail, RouterErrorKind::Auth,
         "authentication failed: your ChatGPT plan is not currently serving Codex models — check the subscription on your account "
         "(openai_plan HTTP 403: authentication failed (usage limit reached))"},
        {"chatgpt 403 without detail", EndpointKind::OpenaiPlan, 403, {}, "nope", RouterErrorKind::Auth,
         "authentication failed: your ChatGPT plan is not currently serving Codex models — check the subscription on your account "
         "(openai_plan HTTP 403: authentication failed)"},
        {"openrouter 403", EndpointKind::Openrouter, 403, {}, openrouter_detail, RouterErrorKind::BadRequest,
         "bad request: openrouter HTTP 403: authentication failed (no route)"},
        {"402", EndpointKind::Openrouter, 402, {}, "", RouterErrorKind::InsufficientCredits, "insufficient credits: openrouter HTTP 402: request rejected"},
        {"429 retry-after 0", EndpointKind::Openrouter, 429, {{"Retry-After", "0"}}, "", RouterErrorKind::RateLimited, "rate limited", 1s},
        {"429 retry-after 900", EndpointKind::KimiPlan, 429, {{"Retry-After", "900"}}, "", RouterErrorKind::RateLimited, "rate limited", 300s},
        {"429 no header", EndpointKind::Openrouter, 429, {}, "", RouterErrorKind::RateLimited, "rate limited"},
        {"503 names the request", EndpointKind::Openrouter, 503, {{"Retry-After", "5"}}, openrouter_detail, RouterErrorKind::UpstreamUnavailable,
         "upstream unavailable: novita/fp8 for model m/one"},
        {"418", EndpointKind::Openrouter, 418, {}, "", RouterErrorKind::BadRequest, "bad request: openrouter HTTP 418: request rejected"},
        {"400", EndpointKind::Openrouter, 400, {}, "", RouterErrorKind::BadRequest, "bad request: openrouter HTTP 400: bad request"},
        {"308 redirect is not followed", EndpointKind::Openrouter, 308, {{"Location", "https://127.0.0.1:1/x"}}, "", RouterErrorKind::BadRequest,
         "bad request: openrouter HTTP 308: request rejected"},
    };
    test::TlsFake fake;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.server.answer("POST", "/call", Reply {.status = c.status, .headers = c.headers, .body = c.body, .content_type = "application/json"});
        const RouterError error = map_upstream_error_response(open(fake, "/call"), c.kind, "m/one", "novita/fp8");
        EXPECT_EQ(error.kind, c.expected_kind);
        EXPECT_EQ(error.to_string(), c.expected_text);
        if (c.expected_kind == RouterErrorKind::RateLimited) {
            EXPECT_EQ(error.retry_after, c.retry_after);
            EXPECT_EQ(error.endpoint, c.kind);
        }
    }
}

TEST(UpstreamHttp, ErrorBodyIsCappedLoggedByLengthAndNeverByContent)
{
    test::TlsFake fake;
    // A credential the provider echoed back must not reach the error text or the log.
    const std::string body = R"({"error":{"message":"key sk-or-v1-0123456789abcdef0123 refused"}})" + std::string(100 * 1024, ' ');
    fake.server.answer("POST", "/call", Reply {.status = 400, .headers = {}, .body = body, .content_type = "application/json"});
    platform_test::LogCapture logs;
    const RouterError error = map_upstream_error_response(open(fake, "/call"), EndpointKind::Openrouter, "m/one", "up");
    EXPECT_EQ(error.kind, RouterErrorKind::BadRequest);
    EXPECT_EQ(error.to_string().find("sk-or-v1-0123456789abcdef0123"), std::string::npos) << error.to_string();
    const auto lines = logs.matching({"upstream HTTP error", "status=400", "endpoint=openrouter", "model=m/one", "body_len=65536"});
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines.front().find("sk-or-v1-0123456789abcdef0123"), std::string::npos);
}

TEST(UpstreamHttp, UnauthorizedLogsNothing)
{
    test::TlsFake fake;
    fake.server.answer("POST", "/call", Reply {.status = 401, .headers = {}, .body = std::string(200'000, 'x'), .content_type = "text/plain"});
    platform_test::LogCapture logs;
    static_cast<void>(map_upstream_error_response(open(fake, "/call"), EndpointKind::Openrouter, "m", "u"));
    EXPECT_TRUE(logs.matching({"upstream"}).empty());
}

TEST(UpstreamHttp, DroppedErrorBodyStillClassifiesTheStatus)
{
    test::TlsFake fake;
    fake.server.stream("POST", "/call", {.chunks = {"partial"}, .end = platform_test::StreamEnd::Drop, .status = 503});
    platform_test::LogCapture logs;
    const RouterError error = map_upstream_error_response(open(fake, "/call"), EndpointKind::Openrouter, "m", "u");
    EXPECT_EQ(error.kind, RouterErrorKind::UpstreamUnavailable);
    EXPECT_EQ(logs.matching({"failed to drain upstream error body", "status=503"}).size(), 1U);
    EXPECT_EQ(logs.matching({"upstream HTTP error", "body_len=0"}).size(), 1U);
}

TEST(UpstreamHttp, SuccessBodyIsCutAtSixteenMebibytesAndAFailedReadIsNetwork)
{
    test::TlsFake fake;
    fake.server.answer("POST", "/big", Reply {.status = 200, .headers = {}, .body = std::string(kSuccessBodyCap + 4096, 'a'), .content_type = "text/plain"});
    auto body = read_upstream_body(open(fake, "/big"));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->size(), kSuccessBodyCap);

    fake.server.answer("POST", "/utf8", Reply {.status = 200, .headers = {}, .body = "ok \xff end", .content_type = "text/plain"});
    EXPECT_EQ(read_upstream_body(open(fake, "/utf8")).value_or(""), "ok \xEF\xBF\xBD end");

    fake.server.stream("POST", "/reset", {.chunks = {"{\"partial\":"}, .end = platform_test::StreamEnd::Drop});
    auto failed = read_upstream_body(open(fake, "/reset"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, RouterErrorKind::Network);
}

TEST(UpstreamHttp, OnlyTheTestCertificateIsTrusted)
{
    test::TlsFake fake;
    fake.server.answer("POST", "/call", Reply {});
    // A client on the system trust store refuses the throwaway certificate.
    const platform::HttpClient system_trust(platform::general_client_options());
    auto refused = system_trust.open_stream({.method = platform::HttpMethod::Post, .url = fake.base("/call")}, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, platform::HttpErrorKind::Tls);
}

TEST(UpstreamHttp, RetryAfterReadsSecondsAndDatesWithinOneToThreeHundredSeconds)
{
    // Sun, 06 Nov 1994 08:49:37 GMT
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
    struct Case {
        std::string_view name;
        std::optional<std::string_view> header;
        std::optional<std::chrono::nanoseconds> expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"seconds", "42", 42s},
        {"zero counts as one second", "0", 1s},
        {"leading plus and spaces", " +7 ", 7s},
        {"capped", "900", 300s},
        {"too large for 64 bits", "99999999999999999999999", std::nullopt},
        {"date two minutes ahead", "Sun, 06 Nov 1994 08:51:37 GMT", 120s},
        {"date in the past", "Sun, 06 Nov 1994 08:00:00 GMT", 1s},
        {"date far ahead", "Mon, 07 Nov 1994 08:49:37 GMT", 300s},
        {"rfc 850 date", "Sunday, 06-Nov-94 08:50:37 GMT", 60s},
        {"control byte", "5\x01", std::nullopt},
        {"words", "soon", std::nullopt},
        {"negative", "-5", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_retry_after(c.header, now), c.expected);
    }
}

TEST(UpstreamHttp, PlanResetComesFromTheChatGptWindowThatAppliesToTheModel)
{
    const platform::HttpHeaders headers {.entries = {
                                             {"x-codex-codex-primary-used-percent", "40"},
                                             {"x-codex-codex-primary-reset-at", "2000"},
                                             {"x-codex-codex-secondary-used-percent", "75"},
                                             {"x-codex-codex-secondary-reset-at", "3000"},
                                             {"x-codex-gpt-x-primary-used-percent", "90"},
                                             {"x-codex-gpt-x-primary-reset-at", "500"},
                                             {"x-codex-other-primary-used-percent", "10"},
                                             {"x-codex-other-primary-reset-at", "100"},
                                         }};
    struct Case {
        std::string_view name;
        EndpointKind kind;
        std::string_view model;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"limit named like the model, any case", EndpointKind::OpenaiPlan, "GPT-X", 500},
        {"else the codex limit's most-used window", EndpointKind::OpenaiPlan, "unlisted", 3000},
        {"other kinds never", EndpointKind::Openrouter, "gpt-x", std::nullopt},
        {"xai never", EndpointKind::XaiPlan, "gpt-x", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plan_rate_limit_reset(c.kind, c.model, headers), c.expected);
    }
    const platform::HttpHeaders unused {.entries = {{"x-codex-pro-primary-used-percent", "0"}, {"x-codex-pro-primary-reset-at", "9"}}};
    EXPECT_EQ(plan_rate_limit_reset(EndpointKind::OpenaiPlan, "pro", unused), std::nullopt);
    const platform::HttpHeaders no_codex {.entries = {{"x-codex-a-primary-used-percent", "5"}, {"x-codex-a-primary-reset-at", "70"},
                                                      {"x-codex-b-primary-used-percent", "5"}, {"x-codex-b-primary-reset-at", "60"}}};
    EXPECT_EQ(plan_rate_limit_reset(EndpointKind::OpenaiPlan, "m", no_codex), 60);
}

} // namespace
} // namespace zerudur_router::upstream
