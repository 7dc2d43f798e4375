#include "vudivir_iduz/delta_loops/loop_host.h"

#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/state/app_state.h"

#include "platform/log.h"

#include <nlohmann/json.hpp>

namespace vudivir_iduz::delta_loops {

LoopHost loop_host_of(const state::AppState& state)
{
    return LoopHost {
        .data_dir = state.data_dir,
        .registry = state.runtime.factory.registry.ref(),
        .stream = state.live_stream,
        .projection = state.live_projection,
        .notifications = state.notifications,
        .conversations = state.conversations,
        .projects = state.projects,
    };
}

bool raise_escalation_notification(notification::NotificationCenter& center, const LoopHost& host,
                                   const live_event::EscalationInboxEntry& entry)
{
    const auto view = nlohmann::json::parse(entry.entry.text, nullptr, false);
    if (!view.is_object() || !view.contains("id") || !view["id"].is_string()) {
        platform::log::warn(kLogTarget, "escalation entry could not be read; no notification raised", {});
        return false;
    }
    const auto text_of = [&](const char* key) {
        const auto found = view.find(key);
        return found != view.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    const auto id = text_of("id");
    std::optional<std::string> project;
    if (const auto project_id = platform::parse_uuid(text_of("projectId")); project_id && host.projects) {
        if (auto listed = host.projects->entry(zerudur_events::ProjectId {*project_id}))
            project = listed->name;
    }
    return center.raise(live_event::NotificationKind::Escalation, id, text_of("title"), text_of("why"), std::move(project),
                        live_event::NotificationRoute {live_event::NotificationRoute::Escalation {.escalation_id = id}});
}

} // namespace vudivir_iduz::delta_loops
