// A request made ready to go out under the egress guard: one step before every request (and every
// redirect hop) that outbound HTTP on an agent's behalf makes.
//
// Checking a name and then letting the HTTP layer resolve it again leaves a gap: a name may answer a
// public address to the check and a private one to the connection (DNS rebinding). So the request is
// pinned to exactly the addresses the check approved, and it names its target in the guard's own
// serialization, so that the HTTP layer connects to the host that was judged. Blocks the calling
// thread for the lookup; usable from any thread.
#pragma once

#include "vaziror_ururu/egress/policy.h"
#include "vaziror_ururu/egress/url.h"

#include "platform/http_client.h"

#include <expected>
#include <string>

namespace vaziror_ururu::egress {

// `request` aimed at `url`: its URL becomes `url.serialize()` and its pins are replaced. An address
// literal is checked as it stands and needs no pin; a name goes through `resolve_checked` and is
// pinned (host as `url` holds it, the effective port) to the approved addresses in the resolver's
// order, a name the policy admits whatever it resolves to included. The error is the guard's
// refusal of a literal, or `resolve_checked`'s text.
[[nodiscard]] std::expected<platform::HttpRequest, std::string> guard_request(
    const EgressPolicy& policy, const ParsedUrl& url, platform::HttpRequest request);

} // namespace vaziror_ururu::egress
