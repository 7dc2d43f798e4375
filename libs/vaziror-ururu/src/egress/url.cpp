#include "vaziror_ururu/egress/url.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace vaziror_ururu::egress {

namespace {

bool is_special(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One dot-separated part of an IPv4 host in WHATWG's number syntax: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part)
{
    if (part.empty())
        return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
        if (part.empty())
            return 0;
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
    if (ec != std::errc {} || end != part.data() + part.size())
        return std::nullopt;
    return value;
}

bool ends_in_number(std::string_view host)
{
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    auto last = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
    if (last.empty())
        return false;
    if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return parse_ipv4_number(last).has_value();
}

std::expected<IpAddress, std::string> parse_ipv4_host(std::string_view host)
{
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    std::vector<std::uint64_t> numbers;
    while (true) {
        auto dot = host.find('.');
        auto part = host.substr(0, dot);
        auto number = parse_ipv4_number(part);
        if (!number)
            return std::unexpected(fmt::format("invalid IPv4 address part `{}`", part));
        numbers.push_back(*number);
        if (dot == std::string_view::npos)
            break;
        host.remove_prefix(dot + 1);
    }
    if (numbers.size() > 4)
        return std::unexpected(std::string("invalid IPv4 address: too many parts"));
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::unexpected(std::string("invalid IPv4 address: part out of range"));
    std::uint64_t limit = std::uint64_t {1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::unexpected(std::string("invalid IPv4 address: part out of range"));
    std::uint64_t value = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        value += numbers[i] << (8 * (3 - i));
    IpAddress address;
    for (int i = 0; i < 4; ++i)
        address.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
    return address;
}

// Code points a host may never hold (WHATWG's forbidden domain code points, ASCII part).
bool is_forbidden_host_char(unsigned char c)
{
    return c <= 0x20 || c == 0x7F || std::strchr("#%/:<>?@[\\]^|", c) != nullptr;
}

// WHATWG's userinfo encoding: the result holds nothing another parser could take for the end of the
// userinfo or of the authority. "%" stays as it is, so credentials already encoded keep their value.
std::string encode_userinfo_part(std::string_view part)
{
    std::string encoded;
    for (char c : part) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("-._~!$&'()*+,%", c) != nullptr)
            encoded += c;
        else
            encoded += fmt::format("%{:02X}", byte);
    }
    return encoded;
}

} // namespace

std::string IpAddress::to_string() const
{
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text)
{
    std::string owned(text);
    IpAddress address;
    if (inet_pton(AF_INET, owned.c_str(), address.bytes.data()) == 1)
        return address;
    address.is_v6 = true;
    if (inet_pton(AF_INET6, owned.c_str(), address.bytes.data()) == 1)
        return address;
    return std::nullopt;
}

std::uint16_t ParsedUrl::effective_port() const
{
    if (port)
        return *port;
    return default_port(scheme).value_or(0);
}

std::string ParsedUrl::serialize() const
{
    std::string text = scheme + ":";
    if (host_kind != HostKind::None)
        text += "//" + (userinfo.empty() ? std::string {} : userinfo + "@") + host;
    if (port)
        text += fmt::format(":{}", *port);
    return text + path_and_query;
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view text)
{
    // Leading and trailing C0 controls and spaces are dropped, tabs and newlines anywhere removed.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
    std::string input;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r')
            input += c;

    std::string_view rest = input;
    auto colon = rest.find(':');
    auto is_scheme_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(rest[0]))
        || !std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char))
        return std::unexpected(std::string("relative URL without a base"));

    ParsedUrl url;
    for (char c : rest.substr(0, colon))
        url.scheme += lower(c);
    rest.remove_prefix(colon + 1);
    bool special = is_special(url.scheme);

    bool has_authority = false;
    if (special) {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
            rest.remove_prefix(1);
        has_authority = url.scheme != "file";
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        auto end = rest.find_first_of(special ? "/?#\\" : "/?#");
        auto authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            auto userinfo = authority.substr(0, at);
            auto colon_at = userinfo.find(':');
            url.userinfo = encode_userinfo_part(userinfo.substr(0, colon_at));
            if (colon_at != std::string_view::npos && colon_at + 1 < userinfo.size())
                url.userinfo += ":" + encode_userinfo_part(userinfo.substr(colon_at + 1));
            authority.remove_prefix(at + 1);
        }

        std::string_view host_text = authority;
        std::string_view port_text;
        if (authority.starts_with('[')) {
            auto close = authority.find(']');
            if (close == std::string_view::npos)
                return std::unexpected(std::string("invalid IPv6 address: missing ]"));
            host_text = authority.substr(0, close + 1);
            auto after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':')
                    return std::unexpected(std::string("invalid port number"));
                port_text = after.substr(1);
            }
        } else if (auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
            host_text = authority.substr(0, port_colon);
            port_text = authority.substr(port_colon + 1);
        }

        if (!port_text.empty()) {
            unsigned value = 0;
            auto [end_ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
            if (ec != std::errc {} || end_ptr != port_text.data() + port_text.size() || value > 65535)
                return std::unexpected(std::string("invalid port number"));
            if (default_port(url.scheme) != value)
                url.port = static_cast<std::uint16_t>(value);
        }

        if (host_text.empty()) {
            if (special)
                return std::unexpected(std::string("empty host"));
        } else if (host_text.front() == '[') {
            auto inner = std::string(host_text.substr(1, host_text.size() - 2));
            IpAddress address;
            address.is_v6 = true;
            if (inet_pton(AF_INET6, inner.c_str(), address.bytes.data()) != 1)
                return std::unexpected(fmt::format("invalid IPv6 address `{}`", inner));
            url.host_kind = HostKind::Ipv6;
            url.ip = address;
            url.host = "[" + address.to_string() + "]";
        } else {
            std::string host;
            for (char c : host_text) {
                if (is_forbidden_host_char(static_cast<unsigned char>(c)))
                    return std::unexpected(fmt::format("invalid host character in `{}`", host_text));
                host += lower(c);
            }
            if (special && ends_in_number(host)) {
                auto address = parse_ipv4_host(host);
                if (!address)
                    return std::unexpected(address.error());
                url.host_kind = HostKind::Ipv4;
                url.ip = *address;
                url.host = address->to_string();
            } else {
                url.host_kind = HostKind::Name;
                url.host = std::move(host);
            }
        }
    }

    auto fragment = rest.find('#');
    url.path_and_query = std::string(rest.substr(0, fragment));
    if (special && url.scheme != "file")
        std::replace(url.path_and_query.begin(), url.path_and_query.end(), '\\', '/');
    if (special && (url.path_and_query.empty() || url.path_and_query.front() != '/'))
        url.path_and_query.insert(0, "/");
    return url;
}

std::expected<ParsedUrl, std::string> resolve_reference(const ParsedUrl& base, std::string_view reference)
{
    if (auto absolute = parse_url(reference))
        return absolute;
    std::string origin = base.scheme + "://" + base.host + (base.port ? fmt::format(":{}", *base.port) : std::string {});
    if (reference.starts_with("//"))
        return parse_url(base.scheme + ":" + std::string(reference));
    if (reference.starts_with('/'))
        return parse_url(origin + std::string(reference));
    std::string_view base_path = base.path_and_query;
    base_path = base_path.substr(0, base_path.find('?'));
    base_path = base_path.substr(0, base_path.rfind('/') + 1);
    if (reference.starts_with('?'))
        return parse_url(origin + std::string(base.path_and_query.substr(0, base.path_and_query.find('?'))) + std::string(reference));
    return parse_url(origin + std::string(base_path) + std::string(reference));
}

} // namespace vaziror_ururu::egress
