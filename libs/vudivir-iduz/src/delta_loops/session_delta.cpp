#include "vudivir_iduz/delta_loops/session_delta.h"

#include "vudivir_iduz/delta_loops/roster_entries.h"
#include "vudivir_iduz/escalations/escalation_entry.h"
#include "vudivir_iduz/live_stream.h"
#include "vudivir_iduz/live_stream/live_projection.h"
#include "vudivir_iduz/log_fold_cache/log_fold_cache.h"
#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/rulings/escalation_inbox.h"

#include "platform/log.h"
#include "zerudur_runtime/registry/registry.h"

#include <exception>

namespace vudivir_iduz::delta_loops {

namespace registry = zerudur_runtime::registry;
namespace roster_change = zerudur_runtime::registry::roster_change;
using live_event::SessionLiveness;
using live_event::SessionStatus;

SessionDelta::SessionDelta(LoopHost host)
    : m_host(std::move(host))
{
}

void SessionDelta::run(std::stop_token stop)
{
    auto receiver = [&]() -> std::optional<platform::BroadcastReceiver<registry::RosterChange>> {
        auto coordinator = m_host.registry.lock();
        if (!coordinator)
            return std::nullopt;
        auto subscribed = coordinator->subscribe_changes();
        seed(*coordinator);
        return subscribed;
    }();
    if (!receiver)
        return;
    while (!stop.stop_requested()) {
        auto change = receiver->recv(stop);
        auto coordinator = m_host.registry.lock();
        if (!coordinator)
            return;
        if (change) {
            apply(*coordinator, *change);
            continue;
        }
        if (change.error().kind != platform::WaitErrorKind::Lagged)
            return;
        platform::log::info(kLogTarget, "session delta fell behind the roster; resyncing", {{"skipped", change.error().missed}});
        resync(*coordinator);
    }
}

void SessionDelta::seed(registry::StandardCoordinatorRegistry& coordinator)
{
    m_known.clear();
    m_frozen.clear();
    for (const auto& entry : read_roster_entries(coordinator)) {
        m_known.insert(entry.summary.handle);
        if (entry.frozen())
            m_frozen.insert(entry.summary.handle);
    }
}

namespace {

void publish_entry(const LoopHost& host, registry::StandardCoordinatorRegistry& coordinator, const RosterEntry& entry)
{
    const auto liveness = entry_liveness(coordinator, entry);
    host.stream->publish(live_event::SessionSpawned {.session = live_session_view(entry, liveness, *host.projection)});
    host.stream->publish(live_event::LivenessChanged {.session_id = entry.summary.handle, .liveness = liveness, .dormant = entry.dormant});
}

// Drops the session's project-phase entry; publishes the phase that remains when that changed it.
void forget_phase(const LoopHost& host, const std::string& handle)
{
    std::optional<zerudur_events::ProjectId> project;
    for (const auto& [session, entry] : host.projection->project_phase_entries()) {
        if (session == handle)
            project = entry.project;
    }
    if (auto changed = host.projection->forget_project_phase(handle); changed && project)
        host.stream->publish(live_event::ProjectPhaseChanged {.project_id = project->value, .phase = changed->phase});
}

} // namespace

void SessionDelta::apply(registry::StandardCoordinatorRegistry& coordinator, const registry::RosterChange& change)
{
    if (const auto* spawned = std::get_if<roster_change::Spawned>(&change)) {
        const auto& handle = spawned->summary.handle;
        // The change carries the summary as it was sent; the roster says whether it runs now.
        auto entry = read_roster_entry(coordinator, handle).value_or(RosterEntry {.summary = spawned->summary, .live = true});
        m_known.insert(handle);
        if (!entry.frozen() && m_frozen.erase(handle) > 0)
            m_host.stream->publish(live_event::StatusChanged {.session_id = handle, .state = SessionStatus::Nominal});
        publish_entry(m_host, coordinator, entry);
    } else if (const auto* ended = std::get_if<roster_change::Ended>(&change)) {
        m_known.erase(ended->handle);
        m_frozen.erase(ended->handle);
        forget_phase(m_host, ended->handle);
        m_host.stream->publish(live_event::SessionEnded {.session_id = ended->handle});
    } else if (const auto* frozen = std::get_if<roster_change::Frozen>(&change)) {
        project_live_escalation(coordinator, frozen->handle, frozen->task);
    } else if (const auto* dormant = std::get_if<roster_change::WentDormant>(&change)) {
        const auto state = coordinator.session_state(dormant->handle);
        if (state != registry::SessionState::Dormant && state != registry::SessionState::FaultedOrchestrator)
            return;
        const bool was_active = m_host.projection->turn_active(dormant->handle);
        m_host.projection->forget_flag(dormant->handle);
        if (was_active)
            m_host.stream->publish(live_event::TurnActive {.session_id = dormant->handle, .active = false});
        m_host.stream->publish(live_event::LivenessChanged {
            .session_id = dormant->handle,
            .liveness = state == registry::SessionState::Dormant ? SessionLiveness::Dormant : SessionLiveness::Faulted,
            .dormant = true,
        });
    } else if (const auto* archived = std::get_if<roster_change::ArchivedChanged>(&change)) {
        for (const auto& handle : archived->handles)
            m_host.stream->publish(live_event::SessionArchivedChanged {.session_id = handle, .archived = archived->archived != 0});
    }
    // `BindingsReleased` names a Leader whose workflow routes may have changed; the host keeps no
    // route-availability records yet, so there is nothing to republish.
}

void SessionDelta::resync(registry::StandardCoordinatorRegistry& coordinator)
{
    std::set<std::string> known;
    std::set<std::string> frozen;
    for (const auto& entry : read_roster_entries(coordinator)) {
        const auto& handle = entry.summary.handle;
        known.insert(handle);
        if (entry.frozen())
            frozen.insert(handle);
        publish_entry(m_host, coordinator, entry);
        if (entry.frozen() != m_frozen.contains(handle))
            m_host.stream->publish(live_event::StatusChanged {.session_id = handle,
                                                              .state = entry.frozen() ? SessionStatus::Attention : SessionStatus::Nominal});
    }
    for (const auto& handle : m_known) {
        if (!known.contains(handle))
            m_host.stream->publish(live_event::SessionEnded {.session_id = handle});
    }
    m_known = std::move(known);
    m_frozen = std::move(frozen);
}

void SessionDelta::project_live_escalation(registry::StandardCoordinatorRegistry& coordinator, const std::string& handle,
                                           const zerudur_events::TaskId& task)
{
    const auto entry = read_roster_entry(coordinator, handle);
    const bool subagent = entry && entry->summary.subagent != 0;
    std::vector<log_fold_cache::WaitingEscalation> waiting;
    try {
        waiting = log_fold_cache::read_task_escalations(m_host.data_dir, task, subagent);
    } catch (const std::exception& error) {
        platform::log::warn(kLogTarget, "live escalation projection task panicked", {{"handle", handle}, {"error", error.what()}});
        return;
    }
    for (const auto& escalation : waiting) {
        if (waiting_floor(escalation) != live_event::EscalationFloor::Operator)
            continue;
        const escalations::EscalationSource source {
            .task = task,
            .from_role = escalations::session_role_kind(entry ? entry->summary.role : std::nullopt, subagent),
            .project = entry ? entry->summary.project : std::nullopt,
        };
        const zerudur_events::schema::EscalationParked parked {.reason = escalation.reason, .parked_at_epoch_micros = escalation.at_epoch_micros, .pending_tool_use_seq = std::nullopt};
        const live_event::EscalationInboxEntry inbox {
            .floor = live_event::EscalationFloor::Operator,
            .entry = escalations::escalation_inbox_entry(source, escalation.escalation_seq, parked),
        };
        m_frozen.insert(handle);
        m_host.stream->publish(live_event::EscalationPosted {.entry = inbox.entry});
        rulings::raise_escalation_notification(*m_host.notifications, inbox, m_host.projects.get());
        m_host.stream->publish(live_event::StatusChanged {.session_id = handle, .state = SessionStatus::Attention});
        return;
    }
}

} // namespace vudivir_iduz::delta_loops
