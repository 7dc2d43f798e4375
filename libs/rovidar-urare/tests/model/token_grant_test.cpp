#include "rovidar_urare/model/token_grant.h"

#include "model/record_cases.h"

#include <gtest/gtest.h>

namespace rovidar_urare::model {
namespace {

using test::with;

const std::string kGrant = R"({"access_token":"do_access","token_type":"bearer","expires_in":2592000,"refresh_token":"do_refresh","scope":"read write","info":{"name":"Op","email":"op@example.com","uuid":"u","team_uuid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","team_name":"Ops"},"id_token":"x"})";

TEST(CloudTokenGrant, ReadsTheProviderAnswer)
{
    auto grant = token_grant_from_text(kGrant);
    ASSERT_TRUE(grant.has_value()) << grant.error().to_string();
    EXPECT_EQ(grant->access_token.reveal(), "do_access");
    EXPECT_EQ(grant->refresh_token.reveal(), "do_refresh");
    EXPECT_EQ(grant->expires_in, 2592000U);
    EXPECT_EQ(grant->scope, JsonValue("read write"));
    EXPECT_EQ(grant->info.team_uuid, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

    EXPECT_EQ(token_grant_from_text(with(kGrant, R"("scope":"read write",)", ""))->scope, std::nullopt);
    EXPECT_EQ(token_grant_from_text(with(kGrant, R"("scope":"read write")", R"("scope":null)"))->scope, JsonValue(nullptr));
    EXPECT_EQ(token_grant_from_text(with(kGrant, R"("scope":"read write")", R"("scope":["read","write"])"))->scope,
        JsonValue(JsonValue::Array { "read", "write" }));
    EXPECT_EQ(token_grant_from_text(with(kGrant, R"("expires_in":2592000)", R"("expires_in":0)"))->expires_in, 0U);

    const struct {
        std::string text;
        std::string expected;
    } refusals[] = {
        { with(kGrant, R"(,"info":{"name":"Op","email":"op@example.com","uuid":"u","team_uuid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","team_name":"Ops"})", ""),
            "missing field `info`" },
        { with(kGrant, R"(,"team_name":"Ops")", ""), "missing field `team_name`" },
        { with(kGrant, R"("expires_in":2592000)", R"("expires_in":-1)"), "invalid value: integer `-1`, expected u64" },
        { with(kGrant, R"("expires_in":2592000)", R"("expires_in":3600.5)"), "invalid type: floating point `3600.5`, expected u64" },
        { with(kGrant, R"("token_type":"bearer")", R"("token_type":"bearer","access_token":"again")"), "duplicate field `access_token`" },
        { R"(["a","bearer","r",1,null])", "invalid length 5, expected struct TokenGrantResponse with 6 elements" },
    };
    for (const auto& [text, expected] : refusals) {
        auto refused = token_grant_from_text(text);
        ASSERT_FALSE(refused.has_value()) << text;
        EXPECT_EQ(refused.error().detail, expected);
    }
    // A secret field of the wrong type is named by its expectation; a secret never enters an error.
    auto wrong = token_grant_from_text(with(kGrant, R"("refresh_token":"do_refresh")", R"("refresh_token":7)"));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().detail, "invalid type: integer `7`, expected a string");
    auto later = token_grant_from_text(with(kGrant, R"("expires_in":2592000)", R"("expires_in":"do_access")"));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().detail.find("do_refresh"), std::string::npos);
}

} // namespace
} // namespace rovidar_urare::model
