#include "vaziror_ururu/egress/policy.h"

#include <gtest/gtest.h>

namespace vaziror_ururu::egress {
namespace {

TEST(EgressPolicy, BlocksNonPublicAddressesByPolicy)
{
    struct Case {
        std::string_view name, url;
        bool desktop_blocked, strict_blocked;
    };
    const Case cases[] = {
        {"loopback v4", "http://127.0.0.1/", false, true},
        {"loopback v6", "http://[::1]/", false, true},
        {"mapped loopback", "http://[::ffff:127.0.0.1]/", false, true},
        {"metadata", "http://169.254.169.254/", true, true},
        {"private", "http://10.1.2.3/", true, true},
        {"shared", "http://100.64.0.1/", true, true},
        {"unspecified v4", "http://0.0.0.0/", true, true},
        {"unspecified v6", "http://[::]/", true, true},
        {"unique local", "http://[fd00::1]/", true, true},
        {"decimal integer form of loopback", "http://2130706433/", false, true},
        {"hex and short form of a private address", "http://0xa.1/", true, true},
        {"public", "http://93.184.215.14/", false, false},
        {"name is not judged here", "http://example.com/", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = parse_url(c.url);
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(EgressPolicy::desktop().check_url(*url).has_value(), c.desktop_blocked);
        EXPECT_EQ(EgressPolicy::strict().check_url(*url).has_value(), c.strict_blocked);
    }
}

TEST(EgressPolicy, AllowUrlHostAdmitsExactlyThatHost)
{
    auto policy = EgressPolicy::strict().allow_url_host("http://10.0.0.5:8080/mcp");
    EXPECT_FALSE(policy.check_url(*parse_url("https://10.0.0.5/x")).has_value());
    EXPECT_TRUE(policy.check_url(*parse_url("https://10.0.0.6/x")).has_value());
    EXPECT_TRUE(EgressPolicy::strict().check_url(*parse_url("https://10.0.0.5/x")).has_value()) << "the original is unchanged";

    auto named = EgressPolicy::strict().allow_url_host("https://MCP.Example.COM./v1");
    EXPECT_TRUE(named.is_allowed_host("mcp.example.com"));
    EXPECT_TRUE(named.is_allowed_host("mcp.example.com."));

    auto unchanged = EgressPolicy::strict().allow_url_host("not a url");
    EXPECT_FALSE(unchanged.is_allowed_host("not a url"));
    EXPECT_TRUE(unchanged.check_url(*parse_url("http://127.0.0.1/")).has_value());
}

TEST(EgressPolicy, ResolverRefusesNamesOfBlockedAddressesUnlessAdmitted)
{
    auto refused = resolve_checked(EgressPolicy::strict(), "localhost");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("SSRF guard: host `localhost` resolves to non-public address"), std::string::npos) << refused.error();
    EXPECT_TRUE(resolve_checked(EgressPolicy::strict().allow_url_host("http://LOCALHOST:9/"), "localhost").has_value());
    EXPECT_TRUE(resolve_checked(EgressPolicy::desktop(), "localhost").has_value());
}

TEST(Url, ParsesWhatTheGuardNeeds)
{
    struct Case {
        std::string_view name, text;
        bool ok;
        std::string_view host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"plain", "https://Example.com/a?b#c", true, "example.com", 443},
        {"port", "http://127.0.0.1:8080/mcp", true, "127.0.0.1", 8080},
        {"v6", "http://[fe80::1]:9/", true, "[fe80::1]", 9},
        {"userinfo is not the host", "http://169.254.169.254@example.com/", true, "example.com", 80},
        {"backslash ends the authority", "http://example.com\\@10.0.0.1/", true, "example.com", 80},
        {"no url", "no url at all", false, "", 0},
        {"bad port", "http://example.com:99999/", false, "", 0},
        {"bad ipv4 number", "http://1.2.3.256/", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = parse_url(c.text);
        ASSERT_EQ(url.has_value(), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->effective_port(), c.port);
    }
}

} // namespace
} // namespace vaziror_ururu::egress
