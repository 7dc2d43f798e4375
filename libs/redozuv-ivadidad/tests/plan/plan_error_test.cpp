#include "redozuv_ivadidad/plan/plan_error.h"

#include <gtest/gtest.h>

namespace redozuv_ivadidad::plan {
namespace {

TEST(PlanError, ErrorBodies)
{
    struct Case {
        std::string_view name, body;
        ErrorBodyDetail expected;
    };
    const Case cases[] = {
        {"message and param", R"({"error": {"message": " bad value ", "param": "model", "code": "invalid"}})", {"invalid", "bad value (model)"}},
        {"top-level detail", R"({"detail": "quota exhausted"})", {std::nullopt, "quota exhausted"}},
        {"numeric message does not fall back", R"({"error": {"message": 5}, "message": "outer"})", {std::nullopt, std::nullopt}},
        {"error string, top-level message", R"({"error": "x", "message": "outer"})", {std::nullopt, "outer"}},
        {"blank message counts as none", R"({"message": "  ", "detail": "d"})", {std::nullopt, "d"}},
        {"not JSON", "<html>503</html>", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_error_body(c.body), c.expected);
    }
}

TEST(PlanError, SignInClassification)
{
    auto invalid_grant = parse_oauth_error_body(R"({"error": "invalid_grant", "error_description": "token revoked"})");
    EXPECT_EQ(classify_sign_in_error(invalid_grant, 400, {"invalid_grant"}).kind, PlanErrorKind::Expired);
    PlanError chatgpt = classify_openai_sign_in_error(parse_error_body(R"({"error": {"code": "invalid_grant", "message": "nope"}})"), 400,
                                                      {"refresh_token_reused"});
    EXPECT_EQ(chatgpt, PlanError::status_error("nope", "invalid_grant", 400));
    EXPECT_EQ(classify_openai_sign_in_error(parse_error_body(R"({"error": {"code": "refresh_token_reused"}})"), 401, {"refresh_token_reused"}).kind,
              PlanErrorKind::Expired);
    EXPECT_EQ(classify_openai_sign_in_error({.code = "x"}, 500, {}).to_string(), "the OpenAI sign-in service returned status 500");

    EXPECT_EQ(classify_sign_in_error(parse_oauth_error_body("<html/>"), 503, {}).to_string(), "the sign-in service returned status 503");
    EXPECT_EQ(plan_endpoint_error(503, "<html/>").to_string(), "the plan endpoint returned status 503");
    EXPECT_EQ(classify_sign_in_error(parse_oauth_error_body(R"({"error": "access_denied"})"), 400, {}).to_string(), "access_denied");
    EXPECT_EQ(parse_oauth_error_body(R"({"error": 4, "error_description": "x"})"), OauthErrorBody{});
}

TEST(PlanError, ConversionsAndTexts)
{
    using keyring::SecretError;
    PlanError too_large = plan_error_from_secret(SecretError{SecretError::TooLarge{.label = "persist plan tokens", .size = 5000, .limit = 4096}});
    EXPECT_EQ(too_large.to_string(),
              "Kestrovin's plan credentials are 5000 bytes, past the 4096 this OS keychain accepts per credential — this is a bug, please report it");
    PlanError unavailable = plan_error_from_secret(SecretError{SecretError::Unavailable{"read xAI plan tokens: boom"}});
    EXPECT_EQ(unavailable.to_string(),
              "the OS keychain is unavailable, so the connection cannot be saved: OS keychain not available: read xAI plan tokens: boom");
    std::expected<void, SecretError> failed = std::unexpected(SecretError{SecretError::EmptyValue{}});
    EXPECT_EQ(map_secret_result(std::move(failed)).error().kind, PlanErrorKind::KeychainUnavailable);

    EXPECT_EQ(plan_error_from_loopback({LoopbackErrorKind::Accept, "reset"}).to_string(),
              "could not listen for the sign-in redirect: loopback accept failed: reset");
    EXPECT_EQ(plan_error_from_loopback({LoopbackErrorKind::Failed, "state missing"}).to_string(), "the sign-in was not completed: state missing");
    EXPECT_EQ(plan_error_from_loopback({LoopbackErrorKind::TimedOut, ""}).kind, PlanErrorKind::TimedOut);
    PlanError ports{.kind = PlanErrorKind::PortsInUse};
    ports.port = 1455;
    ports.second_port = 1457;
    EXPECT_EQ(ports.to_string(),
              "ports 1455 and 1457 are both in use — the sign-in only redirects to those two, so close whatever is holding them and try again");
}

} // namespace
} // namespace redozuv_ivadidad::plan
