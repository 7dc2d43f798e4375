// The egress guard: which addresses outbound HTTP made on an agent's behalf (MCP servers, web
// fetches) may reach. Everything that is not public is refused: private and shared ranges,
// link-local (the cloud metadata address), documentation and reserved ranges, multicast, the IPv6
// prefixes that embed IPv4, and loopback under the strict policy of a cloud box.
//
// A policy is an immutable value, cheap to copy (copies share their lists); widening it for one
// configured server makes a new policy and leaves the original as it was. Safe to use from any
// thread.
#pragma once

#include "vaziror_ururu/egress/url.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaziror_ururu::egress {

struct IpPrefix {
    IpAddress address {};
    unsigned length = 0;

    [[nodiscard]] bool contains(const IpAddress& candidate) const;
    // "10.0.0.0/8"; nullopt when the text is not a prefix.
    [[nodiscard]] static std::optional<IpPrefix> parse(std::string_view text);
};

// What check_url refuses: the URL's host as the URL shows it and the refused address.
struct EgressBlocked {
    std::string host {};
    std::string ip {};

    [[nodiscard]] std::string to_string() const;
    bool operator==(const EgressBlocked&) const = default;
};

class EgressPolicy {
public:
    // Loopback admitted: the desktop application talks to the operator's own local servers.
    [[nodiscard]] static EgressPolicy desktop();
    // Loopback refused too: a cloud box must not reach its own services.
    [[nodiscard]] static EgressPolicy strict();

    // A copy that also admits the host of `url` (an address literal as a single-address prefix, a
    // name lower-cased without a trailing dot). A text that is no URL, or has no host, changes nothing.
    [[nodiscard]] EgressPolicy allow_url_host(std::string_view url) const;

    [[nodiscard]] bool is_blocked(const IpAddress& address) const;
    // Only address-literal hosts are judged here; names are judged when they are resolved.
    [[nodiscard]] std::optional<EgressBlocked> check_url(const ParsedUrl& url) const;
    // Names this policy admits whatever they resolve to.
    [[nodiscard]] bool is_allowed_host(std::string_view name) const;

    [[nodiscard]] bool allows_loopback() const { return m_allow_loopback; }

private:
    EgressPolicy(std::shared_ptr<const std::vector<IpPrefix>> networks, std::shared_ptr<const std::vector<std::string>> hosts,
        bool allow_loopback);

    std::shared_ptr<const std::vector<IpPrefix>> m_allowed_networks;
    std::shared_ptr<const std::vector<std::string>> m_allowed_hosts;
    bool m_allow_loopback = true;
};

// "name" lower-cased with one trailing dot dropped: the form in which names are admitted.
[[nodiscard]] std::string normalize_host_name(std::string_view name);

// Resolves `name` with the system resolver and tests every address against the policy, in the
// order the resolver gave them. The error is the resolver's own text, or the guard's refusal
// "SSRF guard: host `{}` resolves to non-public address {} — refused" naming the first blocked
// address. Blocks the calling thread for the lookup.
[[nodiscard]] std::expected<std::vector<IpAddress>, std::string> resolve_checked(const EgressPolicy& policy, std::string_view name);

// The redirect decision of a guarded client: `requested` is the chain so far, first URL included.
// At 10 or more the answer is "too many redirects"; otherwise the next target's address literal is
// checked like any URL.
[[nodiscard]] std::expected<void, std::string> check_redirect(
    const EgressPolicy& policy, std::size_t requested, const ParsedUrl& next);

} // namespace vaziror_ururu::egress
