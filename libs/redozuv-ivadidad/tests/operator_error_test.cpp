#include "redozuv_ivadidad/operator_error.h"

#include <gtest/gtest.h>

namespace redozuv_ivadidad::operator_error {
namespace {

TEST(OperatorError, CatalogMessages)
{
    struct Case {
        CatalogError error;
        std::string_view expected;
    };
    const Case cases[] = {
        {{CatalogError::Network{"timed out"}}, "Network error while loading provider catalog."},
        {{CatalogError::Http{401, "x"}}, "Invalid or unauthorized OpenRouter API key."},
        {{CatalogError::Http{403, ""}}, "Invalid or unauthorized OpenRouter API key."},
        {{CatalogError::Http{404, ""}}, "Model not found in OpenRouter catalog."},
        {{CatalogError::Http{429, ""}}, "OpenRouter rate limit exceeded. Try again shortly."},
        {{CatalogError::Http{503, ""}}, "OpenRouter catalog temporarily unavailable."},
        {{CatalogError::Http{402, ""}}, "Could not load provider catalog."},
        {{CatalogError::Http{600, ""}}, "Could not load provider catalog."},
        {{CatalogError::Parse{"bad"}}, "Unexpected response from OpenRouter catalog."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(catalog_error_operator_message(c.error), c.expected);
    }
    EXPECT_TRUE(catalog_error_operator_message({CatalogError::AliasTargetMissing{"~x/latest"}})
                    .starts_with("Could not determine which model ~x/latest currently points to"));
    auto chained = catalog_network_error("request failed", platform::make_cause("connect refused", platform::make_cause("request failed")));
    EXPECT_EQ(chained, (CatalogError{CatalogError::Network{"request failed: connect refused"}}));
}

TEST(OperatorError, OpenRouterDetail)
{
    struct Case {
        std::string_view name, body;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"message only", R"({"error": {"message": "Provider returned error"}})", "Provider returned error"},
        {"raw JSON with its own message",
         R"({"error": {"message": "Provider returned error", "metadata": {"raw": "{\"error\": {\"message\": \"context too long\"}}", "provider_name": "Novita"}}})",
         "Provider returned error — Novita: context too long"},
        {"raw plain text, blank provider", R"({"error": {"message": "m", "metadata": {"raw": "upstream said no", "provider_name": " "}}})",
         "m — upstream said no"},
        {"blank raw", R"({"error": {"message": "m", "metadata": {"raw": "  "}}})", "m"},
        {"numeric message, no fallback", R"({"error": {"message": 3}, "message": "top"})", std::nullopt},
        {"top-level message", R"({"message": "top"})", "top"},
        {"not JSON", "oops", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openrouter_error_detail(c.body), c.expected);
    }
}

TEST(OperatorError, UpstreamDescriptions)
{
    EXPECT_EQ(describe_upstream_error(EndpointKind::XaiPlan, 418, "teapot"), "xai_plan HTTP 418: request rejected");
    EXPECT_EQ(describe_upstream_error(EndpointKind::KimiPlan, 429, R"({"error": {"message": "slow\ndown, key sk-abcdefghijklmnop"}})"),
              "kimi_plan HTTP 429: rate limited (slowdown, key [REDACTED])");
    EXPECT_EQ(describe_upstream_error(EndpointKind::Openrouter, 401, R"({"error": {"message": "No auth"}})"),
              "openrouter HTTP 401: authentication failed (No auth)");

    EXPECT_EQ(sanitize_error_detail(std::string(301, 'x')), std::string(300, 'x'));
    EXPECT_EQ(sanitize_error_detail("\n\t"), std::nullopt);
    // Bytes that are not UTF-8 come out as U+FFFD, one per invalid piece, never raw.
    EXPECT_EQ(sanitize_error_detail("bad \xFF\xE2\x82 end"), "bad \uFFFD\uFFFD end");

}

TEST(OperatorError, TruncateWithEllipsis)
{
    struct Case {
        std::string_view name, input;
        std::size_t max;
        std::string_view expected;
    };
    const Case cases[] = {
        {"fits", "abc", 3, "abc"},
        {"cut", "abcdef", 5, "ab…"},
        {"four-byte character, max 3", "\U0001F600", 3, "…"},
        {"four-byte character, max 2", "\U0001F600", 2, ""},
        {"max 1 keeps a prefix", "ab", 1, "a"},
        {"max 0", "ab", 0, ""},
        {"cut inside a character", "a\u00E9\u00E9", 4, "a…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(truncate_with_ellipsis(c.input, c.max), c.expected);
    }
}

TEST(OperatorError, DescriptionCutAt512BytesOnACharacterBoundary)
{
    // The prefix "minimax_plan HTTP 500: upstream server error (" is 46 bytes and the detail is cut at
    // 300 characters, so two-byte characters make descriptions long enough to need the cut.
    auto describe = [](std::size_t ascii, std::size_t two_byte) {
        std::string message(ascii, 'a');
        for (std::size_t i = 0; i < two_byte; ++i)
            message += "\u00E9";
        return describe_upstream_error(EndpointKind::MinimaxPlan, 500, R"({"message": ")" + message + R"("})");
    };
    // 46 + 68 + 2*199 = 512 bytes with the closing parenthesis: kept whole.
    std::string exact = describe(67, 199);
    EXPECT_EQ(exact.size(), 512u);
    EXPECT_TRUE(exact.ends_with(")"));
    // One byte more: cut to at most 509 bytes on a boundary, then the ellipsis.
    std::string over = describe(68, 199);
    EXPECT_LE(over.size(), 512u);
    EXPECT_TRUE(over.ends_with("…"));
    std::string head = over.substr(0, over.size() - 3);
    EXPECT_TRUE(head.ends_with("\u00E9")) << "the cut falls between characters";
}

} // namespace
} // namespace redozuv_ivadidad::operator_error
