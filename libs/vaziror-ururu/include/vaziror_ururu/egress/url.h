// Absolute URLs as the egress guard and the MCP client read them: scheme, host (kind and address),
// port and the rest. Follows the WHATWG URL rules where they decide which address a URL reaches
// (special-scheme slashes, IPv4 numbers in decimal, octal or hex and with fewer than four parts,
// bracketed IPv6), so the guard judges the same address the HTTP library will connect to.
// Plain values, no I/O; usable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vaziror_ururu::egress {

// An IPv4 or IPv6 address; IPv4 uses the first four bytes.
struct IpAddress {
    bool is_v6 = false;
    std::array<std::uint8_t, 16> bytes {};

    // "10.0.0.5", "fd00::1".
    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] static std::optional<IpAddress> parse(std::string_view text);
    bool operator==(const IpAddress&) const = default;
};

enum class HostKind : std::uint8_t { None, Name, Ipv4, Ipv6 };

struct ParsedUrl {
    std::string scheme {};     // lower case, without ":"
    // "user[:password]", percent-encoded so that no "@", "/", "\\" or second ":" is left in it;
    // empty when the URL has none.
    std::string userinfo {};
    HostKind host_kind = HostKind::None;
    std::string host {};       // serialized: a lower-case name, dotted IPv4, or "[v6]"
    std::optional<IpAddress> ip {}; // set for the two literal kinds
    std::optional<std::uint16_t> port {}; // only when written and not the scheme's default
    std::string path_and_query {}; // from the first "/" or "?" on, without a fragment; "/" at least

    [[nodiscard]] std::uint16_t effective_port() const; // the written port or the scheme's default
    // scheme://[userinfo@]host[:port]path. Read back by any URL parser, this names the same host:
    // guarded requests go out in this form, so the HTTP layer connects to the host the guard judged
    // rather than to whatever its own reading of the original text finds.
    [[nodiscard]] std::string serialize() const;
};

// The parser's own error text on failure ("relative URL without a base", "invalid port number", ...).
[[nodiscard]] std::expected<ParsedUrl, std::string> parse_url(std::string_view text);

// A Location header's target taken against the URL it came from: absolute, scheme-relative,
// absolute-path or relative-path references.
[[nodiscard]] std::expected<ParsedUrl, std::string> resolve_reference(const ParsedUrl& base, std::string_view reference);

} // namespace vaziror_ururu::egress
