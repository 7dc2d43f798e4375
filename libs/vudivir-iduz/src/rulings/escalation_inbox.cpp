#include "vudivir_iduz/rulings/escalation_inbox.h"

#include "vudivir_iduz/escalations/escalation_entry.h"
#include "vudivir_iduz/log_fold_cache/log_fold_cache.h"
#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/state/app_state.h"
#include "vudivir_iduz/state/host_step.h"
#include "vudivir_iduz/state/project_registry.h"

#include "platform/blocking_pool.h"
#include "platform/log.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"

#include <nlohmann/json.hpp>

#include <map>

namespace vudivir_iduz::rulings {

namespace schema = zerudur_events::schema;
using log_fold_cache::WaitingEscalation;

namespace {

constexpr std::string_view kLogTarget = "vudivir_iduz::rulings";

// The task's role and project as its first `session.scope` records them; none when unreadable.
std::optional<schema::SessionScope> task_scope(const std::filesystem::path& data_dir, const zerudur_events::TaskId& task)
{
    auto log = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(data_dir, task));
    if (!log)
        return std::nullopt;
    auto first = log->first_of_kind("session.scope");
    if (!first || !*first)
        return std::nullopt;
    if (const auto* scope = std::get_if<schema::SessionScope>(&(*first)->payload.value))
        return *scope;
    return std::nullopt;
}

std::vector<live_event::EscalationInboxEntry> build_entries(const std::filesystem::path& data_dir, const std::vector<WaitingEscalation>& waiting)
{
    std::map<zerudur_events::TaskId, std::optional<schema::SessionScope>> scopes;
    std::vector<live_event::EscalationInboxEntry> entries;
    entries.reserve(waiting.size());
    for (const auto& escalation : waiting) {
        auto found = scopes.find(escalation.task_id);
        if (found == scopes.end())
            found = scopes.emplace(escalation.task_id, task_scope(data_dir, escalation.task_id)).first;
        const auto& scope = found->second;
        const escalations::EscalationSource source {
            .task = escalation.task_id,
            .from_role = escalations::session_role_kind(scope ? scope->agent_type : std::nullopt, escalation.spawned_as_subagent),
            .project = scope ? scope->project_id : std::nullopt,
        };
        const schema::EscalationParked parked {
            .reason = escalation.reason, .parked_at_epoch_micros = escalation.at_epoch_micros, .pending_tool_use_seq = std::nullopt};
        entries.push_back(live_event::EscalationInboxEntry {
            .floor = escalations::escalation_floor(escalation.reason),
            .entry = escalations::escalation_inbox_entry(source, escalation.escalation_seq, parked),
        });
    }
    return entries;
}

std::expected<std::vector<live_event::EscalationInboxEntry>, std::string> scan(const std::filesystem::path& data_dir,
                                                                              log_fold_cache::SharedLogFoldCache& cache)
{
    auto waiting = KV_TRY(cache.scan_escalation_inbox(data_dir));
    return build_entries(data_dir, waiting);
}

} // namespace

std::expected<std::vector<live_event::EscalationInboxEntry>, std::string> list_escalation_inbox(const std::filesystem::path& data_dir,
                                                                                               log_fold_cache::SharedLogFoldCache& cache,
                                                                                               platform::BlockingPool* pool)
{
    if (pool == nullptr)
        return scan(data_dir, cache);
    auto outcome = pool->submit(std::string(kInboxScanTaskName), [&data_dir, &cache] { return scan(data_dir, cache); });
    auto joined = outcome.recv({});
    if (!joined)
        return std::unexpected(state::step_failed(kInboxScanTaskName, "the inbox scan ended without an answer"));
    if (!*joined)
        return std::unexpected(state::step_failed(kInboxScanTaskName, joined->error().to_string()));
    return std::move(**joined);
}

std::expected<std::vector<live_event::EscalationInboxEntry>, std::string> list_escalation_inbox(state::AppState& state)
{
    return list_escalation_inbox(state.data_dir, *state.escalation_inbox, state.runtime.blocking_pool.get());
}

bool raise_escalation_notification(notification::NotificationCenter& center, const live_event::EscalationInboxEntry& entry,
                                   const state::ProjectRegistry* projects)
{
    const auto view = nlohmann::json::parse(entry.entry.text, nullptr, false);
    const auto text_of = [&](std::string_view key) {
        if (!view.is_object())
            return std::string();
        const auto found = view.find(key);
        return found != view.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    const auto id = text_of("id");
    if (id.empty()) {
        platform::log::warn(kLogTarget, "an escalation entry without an id raises no notification", {});
        return false;
    }
    std::optional<std::string> project;
    if (const auto project_id = platform::parse_uuid(text_of("projectId")); project_id && projects != nullptr) {
        if (auto listed = projects->entry(zerudur_events::ProjectId {*project_id}))
            project = std::move(listed->name);
    }
    return center.raise(live_event::NotificationKind::Escalation, id, text_of("title"), text_of("why"), std::move(project),
                        live_event::NotificationRoute {live_event::NotificationRoute::Escalation {.escalation_id = id}});
}

} // namespace vudivir_iduz::rulings
