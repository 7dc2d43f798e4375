// The sentence that tells an agent what the operator did to its design, for the design events the
// operator causes through the interface. It depends only on the event's fields, never on the tree,
// so it can be built before or without folding. Pure function.
#pragma once

#include <optional>
#include <string>

namespace zerudur_events::schema {
struct EventPayload;
}

namespace zerudur_events::design {

// None for events with no such sentence (every non-design kind, upserts, reveals, openings).
[[nodiscard]] std::optional<std::string> operator_design_action_text(const schema::EventPayload& payload);

} // namespace zerudur_events::design
