#include "zerudur_events/design/operator_action.h"

#include "zerudur_events/schema/payload.h"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

namespace zerudur_events::design {

namespace {

// Built from which fields the edit carries, not from whether they differ from the tree: the
// sentence reports what the operator asked for.
std::string edit_text(const schema::DesignNodeEdited& event)
{
    if (!event.title.has_value() && !event.body.has_value())
        return fmt::format("The operator edited the design node '{}' (no fields changed).", event.id);
    std::string changes;
    if (event.title.has_value())
        changes = fmt::format("new title: {}", *event.title);
    if (event.body.has_value()) {
        if (!changes.empty())
            changes += "; ";
        changes += fmt::format("new body: {}", *event.body);
    }
    return fmt::format("The operator edited the design node '{}' — {}.", event.id, changes);
}

} // namespace

std::optional<std::string> operator_design_action_text(const schema::EventPayload& payload)
{
    return std::visit(
        [](const auto& event) -> std::optional<std::string> {
            using Event = std::decay_t<decltype(event)>;
            if constexpr (std::is_same_v<Event, schema::DesignNodeRemoved>)
                return fmt::format("The operator removed the design node '{}' and everything beneath it — reason: {}", event.id, event.reason);
            else if constexpr (std::is_same_v<Event, schema::DesignNodeRatified>)
                return fmt::format("The operator ratified the design node '{}' — accepted as stated.", event.id);
            else if constexpr (std::is_same_v<Event, schema::DesignRiskAcknowledged>)
                return fmt::format("The operator acknowledged the risk on design node '{}' — accepted; proceed despite it.", event.id);
            else if constexpr (std::is_same_v<Event, schema::DesignNodeEdited>)
                return edit_text(event);
            else if constexpr (std::is_same_v<Event, schema::DesignNoteAttached>)
                return fmt::format("The operator attached a note to the design node '{}': {}", event.id, event.note);
            else if constexpr (std::is_same_v<Event, schema::DesignNoteEdited>)
                return fmt::format("The operator edited the note on design node '{}': {}", event.id, event.text);
            else if constexpr (std::is_same_v<Event, schema::DesignNoteRemoved>)
                return fmt::format("The operator removed a note from the design node '{}'", event.id);
            else
                return std::nullopt;
        },
        payload.value);
}

} // namespace zerudur_events::design
