#include "egress/request.h"

#include <utility>

namespace vaziror_ururu::egress {

std::expected<platform::HttpRequest, std::string> guard_request(
    const EgressPolicy& policy, const ParsedUrl& url, platform::HttpRequest request)
{
    if (auto blocked = policy.check_url(url))
        return std::unexpected(blocked->to_string());
    request.url = url.serialize();
    request.pins.clear();
    if (url.host_kind != HostKind::Name)
        return request;
    auto resolved = resolve_checked(policy, url.host);
    if (!resolved)
        return std::unexpected(std::move(resolved).error());
    platform::HttpPin pin {.host = url.host, .port = url.effective_port(), .addresses = {}};
    for (const auto& address : *resolved)
        pin.addresses.push_back(address.to_string());
    request.pins.push_back(std::move(pin));
    return request;
}

} // namespace vaziror_ururu::egress
