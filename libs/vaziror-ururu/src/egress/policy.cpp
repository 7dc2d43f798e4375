#include "vaziror_ururu/egress/policy.h"

#include "platform/try.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace vaziror_ururu::egress {

namespace {

constexpr std::array<std::string_view, 28> kBlockedCidrs = {
    "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
    "192.0.0.0/24", "192.0.2.0/24", "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24",
    "224.0.0.0/4", "240.0.0.0/4", "::/128", "::1/128", "64:ff9b::/96", "64:ff9b:1::/48", "100::/64",
    "2001:2::/48", "2001:db8::/32", "2002::/16", "3fff::/20", "5f00::/16", "fc00::/7", "fe80::/10",
    "fec0::/10", "ff00::/8",
};

// Parsed once, on first use; a function-local const initialised thread-safely by the language.
const std::vector<IpPrefix>& blocked_prefixes()
{
    static const std::vector<IpPrefix> prefixes = [] {
        std::vector<IpPrefix> parsed;
        for (auto text : kBlockedCidrs) {
            auto prefix = IpPrefix::parse(text);
            if (!prefix)
                platform::panic("BLOCKED_CIDRS entry is a valid CIDR");
            parsed.push_back(*prefix);
        }
        return parsed;
    }();
    return prefixes;
}

IpAddress unmap_v4(const IpAddress& address)
{
    static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (!address.is_v6 || !std::equal(kMapped.begin(), kMapped.end(), address.bytes.begin()))
        return address;
    IpAddress v4;
    std::copy(address.bytes.begin() + 12, address.bytes.end(), v4.bytes.begin());
    return v4;
}

IpPrefix single(const IpAddress& address) { return IpPrefix {.address = address, .length = address.is_v6 ? 128u : 32u}; }

} // namespace

bool IpPrefix::contains(const IpAddress& candidate) const
{
    if (candidate.is_v6 != address.is_v6)
        return false;
    unsigned full = length / 8;
    if (!std::equal(address.bytes.begin(), address.bytes.begin() + full, candidate.bytes.begin()))
        return false;
    unsigned rest = length % 8;
    if (rest == 0)
        return true;
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (address.bytes[full] & mask) == (candidate.bytes[full] & mask);
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text)
{
    auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto address = IpAddress::parse(text.substr(0, slash));
    if (!address)
        return std::nullopt;
    unsigned length = 0;
    auto digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3)
        return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        length = length * 10 + static_cast<unsigned>(c - '0');
    }
    if (length > (address->is_v6 ? 128u : 32u))
        return std::nullopt;
    return IpPrefix {.address = *address, .length = length};
}

std::string EgressBlocked::to_string() const
{
    return fmt::format("egress to `{}` ({}) is blocked: the SSRF guard refuses non-public addresses (private/LAN, "
                       "link-local, and cloud-metadata ranges — and loopback on the Cloud box, where the strict "
                       "policy runs)",
        host, ip);
}

EgressPolicy::EgressPolicy(std::shared_ptr<const std::vector<IpPrefix>> networks,
    std::shared_ptr<const std::vector<std::string>> hosts, bool allow_loopback)
    : m_allowed_networks(std::move(networks))
    , m_allowed_hosts(std::move(hosts))
    , m_allow_loopback(allow_loopback)
{
}

EgressPolicy EgressPolicy::desktop()
{
    return EgressPolicy(std::make_shared<const std::vector<IpPrefix>>(), std::make_shared<const std::vector<std::string>>(), true);
}

EgressPolicy EgressPolicy::strict()
{
    return EgressPolicy(std::make_shared<const std::vector<IpPrefix>>(), std::make_shared<const std::vector<std::string>>(), false);
}

std::string normalize_host_name(std::string_view name)
{
    if (name.ends_with('.'))
        name.remove_suffix(1);
    std::string normalized(name);
    for (char& c : normalized)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return normalized;
}

EgressPolicy EgressPolicy::allow_url_host(std::string_view url) const
{
    auto parsed = parse_url(url);
    if (!parsed || parsed->host_kind == HostKind::None)
        return *this;
    if (parsed->ip) {
        auto networks = std::make_shared<std::vector<IpPrefix>>(*m_allowed_networks);
        networks->push_back(single(unmap_v4(*parsed->ip)));
        return EgressPolicy(std::move(networks), m_allowed_hosts, m_allow_loopback);
    }
    auto hosts = std::make_shared<std::vector<std::string>>(*m_allowed_hosts);
    hosts->push_back(normalize_host_name(parsed->host));
    return EgressPolicy(m_allowed_networks, std::move(hosts), m_allow_loopback);
}

bool EgressPolicy::is_blocked(const IpAddress& raw) const
{
    auto address = unmap_v4(raw);
    for (const auto& prefix : *m_allowed_networks)
        if (prefix.contains(address))
            return false;
    if (m_allow_loopback) {
        static const IpAddress kV6Loopback = *IpAddress::parse("::1");
        if ((!address.is_v6 && address.bytes[0] == 127) || address == kV6Loopback)
            return false;
    }
    for (const auto& prefix : blocked_prefixes())
        if (prefix.contains(address))
            return true;
    return false;
}

std::optional<EgressBlocked> EgressPolicy::check_url(const ParsedUrl& url) const
{
    if (!url.ip || !is_blocked(*url.ip))
        return std::nullopt;
    return EgressBlocked {.host = url.host, .ip = url.ip->to_string()};
}

bool EgressPolicy::is_allowed_host(std::string_view name) const
{
    auto normalized = normalize_host_name(name);
    for (const auto& host : *m_allowed_hosts)
        if (host == normalized)
            return true;
    return false;
}

std::expected<std::vector<IpAddress>, std::string> resolve_checked(const EgressPolicy& policy, std::string_view name)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string host(name);
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
        return std::unexpected(fmt::format("failed to resolve `{}`: {}", host, gai_strerror(rc)));
    std::vector<IpAddress> addresses;
    for (auto* entry = found; entry != nullptr; entry = entry->ai_next) {
        IpAddress address;
        if (entry->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            std::memcpy(address.bytes.data(), &in->sin_addr, 4);
        } else if (entry->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            address.is_v6 = true;
            std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
        } else {
            continue;
        }
        addresses.push_back(address);
    }
    freeaddrinfo(found);
    if (policy.is_allowed_host(host))
        return addresses;
    for (const auto& address : addresses)
        if (policy.is_blocked(address))
            return std::unexpected(
                fmt::format("SSRF guard: host `{}` resolves to non-public address {} — refused", host, address.to_string()));
    return addresses;
}

std::expected<void, std::string> check_redirect(const EgressPolicy& policy, std::size_t requested, const ParsedUrl& next)
{
    if (requested >= 10)
        return std::unexpected(std::string("too many redirects"));
    if (auto blocked = policy.check_url(next))
        return std::unexpected(blocked->to_string());
    return {};
}

} // namespace vaziror_ururu::egress
