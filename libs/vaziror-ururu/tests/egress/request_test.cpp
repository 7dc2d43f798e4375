#include "egress/request.h"

#include <gtest/gtest.h>

#include <optional>

namespace vaziror_ururu::egress {
namespace {

// The addresses the guard approves for `name`, as a pin would carry them.
std::vector<std::string> approved(const EgressPolicy& policy, std::string_view name)
{
    std::vector<std::string> texts;
    auto resolved = resolve_checked(policy, name);
    EXPECT_TRUE(resolved.has_value()) << resolved.error();
    if (resolved)
        for (const auto& address : *resolved)
            texts.push_back(address.to_string());
    return texts;
}

TEST(GuardRequest, PinsNamesToTheCheckedAddressesAndLeavesLiteralsUnpinned)
{
    const auto desktop = EgressPolicy::desktop();
    // Loopback is blocked under the strict policy: only the admitted name gets through, still pinned.
    const auto admitted = EgressPolicy::strict().allow_url_host("http://localhost:9/");
    struct Case {
        std::string_view name;
        const EgressPolicy& policy;
        std::string_view url;
        std::string_view sent_url;
        std::optional<platform::HttpPin> pin;
    };
    const Case cases[] = {
        {"name", desktop, "http://LocalHost:8123/mcp?x=1#frag", "http://localhost:8123/mcp?x=1",
            platform::HttpPin {"localhost", 8123, approved(desktop, "localhost")}},
        {"default port", desktop, "https://localhost/mcp", "https://localhost/mcp",
            platform::HttpPin {"localhost", 443, approved(desktop, "localhost")}},
        {"name the policy admits", admitted, "http://localhost:9/", "http://localhost:9/",
            platform::HttpPin {"localhost", 9, approved(admitted, "localhost")}},
        // Read by curl, the original text would reach 169.254.169.254: the request names the judged host.
        {"backslash before userinfo", desktop, "http://localhost\\@169.254.169.254/x", "http://localhost/@169.254.169.254/x",
            platform::HttpPin {"localhost", 80, approved(desktop, "localhost")}},
        {"v4 literal", desktop, "http://127.0.0.1:8123/mcp", "http://127.0.0.1:8123/mcp", std::nullopt},
        {"v6 literal", desktop, "http://[::1]:8123/", "http://[::1]:8123/", std::nullopt},
        {"userinfo kept, already encoded", desktop, "http://user:p%40ss@127.0.0.1/", "http://user:p%40ss@127.0.0.1/", std::nullopt},
        {"userinfo delimiters encoded", desktop, "http://a@b:c:d@127.0.0.1/", "http://a%40b:c%3Ad@127.0.0.1/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = parse_url(c.url);
        ASSERT_TRUE(url.has_value()) << url.error();
        // A pin left over from an earlier hop never survives into the next one.
        platform::HttpRequest stale {.url = "http://stale.invalid/", .pins = {{"stale.invalid", 80, {"203.0.113.9"}}}};
        auto request = guard_request(c.policy, *url, stale);
        ASSERT_TRUE(request.has_value()) << request.error();
        EXPECT_EQ(request->url, c.sent_url);
        if (c.pin) {
            EXPECT_FALSE(c.pin->addresses.empty());
            EXPECT_EQ(request->pins, std::vector {*c.pin});
        } else {
            EXPECT_TRUE(request->pins.empty());
        }
    }
}

TEST(GuardRequest, RefusesWhatTheGuardRefuses)
{
    struct Case {
        std::string_view name, url, error;
    };
    const Case cases[] = {
        {"name of a blocked address", "http://localhost:8123/", "SSRF guard: host `localhost` resolves to non-public address"},
        {"blocked literal", "http://169.254.169.254/latest", "egress to `169.254.169.254` (169.254.169.254) is blocked"},
        {"name that does not resolve", "http://pin-check.invalid/", "failed to resolve `pin-check.invalid`: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = parse_url(c.url);
        ASSERT_TRUE(url.has_value()) << url.error();
        auto request = guard_request(EgressPolicy::strict(), *url, platform::HttpRequest {});
        ASSERT_FALSE(request.has_value());
        EXPECT_TRUE(request.error().starts_with(c.error)) << request.error();
    }
}

} // namespace
} // namespace vaziror_ururu::egress
