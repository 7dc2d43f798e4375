#include "vudivir_iduz/delta_loops/notification_seed.h"

#include "vudivir_iduz/delta_loops/roster_entries.h"
#include "vudivir_iduz/escalations/escalation_entry.h"
#include "vudivir_iduz/live_stream/live_projection.h"
#include "vudivir_iduz/log_fold_cache/log_fold_cache.h"
#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/rulings/escalation_inbox.h"
#include "vudivir_iduz/state/bootstrap/recovery/open_questions.h"

#include "platform/log.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include <exception>
#include <map>

namespace vudivir_iduz::delta_loops {

namespace {

// The role and project of every session the roster knows, by its task.
std::map<zerudur_events::TaskId, zerudur_runtime::registry::SessionSummary> sessions_by_task(const LoopHost& host)
{
    std::map<zerudur_events::TaskId, zerudur_runtime::registry::SessionSummary> sessions;
    auto coordinator = host.registry.lock();
    if (!coordinator)
        return sessions;
    for (auto& entry : read_roster_entries(*coordinator)) {
        if (auto task = zerudur_runtime::factory::session_uuid_from_handle(entry.summary.handle))
            sessions.emplace(*task, std::move(entry.summary));
    }
    return sessions;
}

void seed_frozen_escalations(const LoopHost& host)
{
    log_fold_cache::SharedLogFoldCache cache;
    auto waiting = cache.scan_escalation_inbox(host.data_dir);
    if (!waiting) {
        platform::log::warn(kLogTarget, "notification seed: the frozen-escalation scan failed", {{"error", waiting.error()}});
    } else {
        const auto sessions = sessions_by_task(host);
        for (const auto& escalation : *waiting) {
            const auto session = sessions.find(escalation.task_id);
            const bool subagent = escalation.spawned_as_subagent || (session != sessions.end() && session->second.subagent != 0);
            const escalations::EscalationSource source {
                .task = escalation.task_id,
                .from_role = escalations::session_role_kind(session != sessions.end() ? session->second.role : std::nullopt, subagent),
                .project = session != sessions.end() ? session->second.project : std::nullopt,
            };
            const zerudur_events::schema::EscalationParked parked {
                .reason = escalation.reason,
                .parked_at_epoch_micros = escalation.at_epoch_micros,
                .pending_tool_use_seq = std::nullopt,
            };
            rulings::raise_escalation_notification(*host.notifications,
                                                   live_event::EscalationInboxEntry {
                                                       .floor = waiting_floor(escalation),
                                                       .entry = escalations::escalation_inbox_entry(source, escalation.escalation_seq, parked),
                                                   },
                                                   host.projects.get());
        }
    }
    for (const auto& park : host.projection->open_escalation_parks())
        rulings::raise_escalation_notification(*host.notifications, park, host.projects.get());
}

void seed_open_questions(const LoopHost& host)
{
    std::expected<std::vector<state::bootstrap::recovery::OpenQuestion>, std::string> questions;
    try {
        questions = state::bootstrap::recovery::collect_open_questions(host.data_dir);
    } catch (const std::exception& error) {
        platform::log::warn(kLogTarget, "notification seed: the open-question scan task failed", {{"error", error.what()}});
        return;
    }
    if (!questions) {
        platform::log::warn(kLogTarget, "notification seed: the open-question scan failed", {{"error", questions.error()}});
        return;
    }
    for (const auto& question : *questions) {
        std::optional<platform::Uuid> task;
        if (auto parsed = zerudur_runtime::factory::session_uuid_from_handle(question.session_id))
            task = parsed->value;
        std::optional<std::string> first;
        if (!question.questions.empty())
            first = question.questions.front().prompt;
        notification::raise_question_notification(*host.notifications, question.session_id, task, first);
    }
}

} // namespace

void run_notification_seed(const LoopHost& host)
{
    seed_frozen_escalations(host);
    seed_open_questions(host);
}

} // namespace vudivir_iduz::delta_loops
