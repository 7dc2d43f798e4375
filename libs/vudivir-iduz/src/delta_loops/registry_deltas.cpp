#include "vudivir_iduz/delta_loops/registry_deltas.h"

#include "vudivir_iduz/live_stream.h"
#include "vudivir_iduz/live_stream/live_projection.h"
#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/state/conversation_registry.h"
#include "vudivir_iduz/state/project_registry.h"
#include "vudivir_iduz/views/host_views.h"

#include "platform/log.h"
#include "zerudur_runtime/registry/registry.h"

namespace vudivir_iduz::delta_loops {

namespace registry = zerudur_runtime::registry;
using zerudur_events::ProjectId;
using zerudur_events::TaskId;

// ---- conversation_delta.

ConversationDelta::ConversationDelta(LoopHost host)
    : m_host(std::move(host))
{
}

void ConversationDelta::run(std::stop_token stop)
{
    auto receiver = m_host.conversations->subscribe();
    for (const auto& entry : m_host.conversations->list())
        m_known.insert(entry.id);
    while (!stop.stop_requested()) {
        auto change = receiver.recv(stop);
        if (!change) {
            if (change.error().kind != platform::WaitErrorKind::Lagged)
                return;
            platform::log::info(kLogTarget, "conversation delta fell behind; resyncing", {{"skipped", change.error().missed}});
            resync();
            continue;
        }
        const auto looked_up = change->kind == state::ConversationChangeKind::Upserted ? m_host.conversations->get(change->id) : std::nullopt;
        if (looked_up) {
            m_known.insert(change->id);
            m_host.stream->publish(live_event::ConversationUpserted {.conversation = views::conversation_view_of(*looked_up)});
        } else {
            m_known.erase(change->id);
            m_host.stream->publish(live_event::ConversationRemoved {.conversation_id = change->id.value});
        }
    }
}

void ConversationDelta::resync()
{
    std::set<TaskId> listed;
    for (const auto& entry : m_host.conversations->list()) {
        listed.insert(entry.id);
        m_host.stream->publish(live_event::ConversationUpserted {.conversation = views::conversation_view_of(entry)});
    }
    for (const auto& id : m_known) {
        if (!listed.contains(id))
            m_host.stream->publish(live_event::ConversationRemoved {.conversation_id = id.value});
    }
    m_known = std::move(listed);
}

// ---- project_delta.

namespace {

std::vector<views::ProjectPhaseEntry> phase_entries(const live_stream::LiveProjection& projection)
{
    std::vector<views::ProjectPhaseEntry> phases;
    for (auto& [session, entry] : projection.project_phase_entries())
        phases.push_back(views::ProjectPhaseEntry {.project = entry.project, .phase = std::move(entry.phase), .seq = entry.write});
    return phases;
}

struct OrchestratorLiveness {
    std::string handle;
    live_event::SessionLiveness liveness {};
    bool dormant = false;
    bool operator==(const OrchestratorLiveness&) const = default;
};

std::optional<OrchestratorLiveness> orchestrator_liveness(registry::StandardCoordinatorRegistry& coordinator, const ProjectId& project)
{
    return coordinator.with_roster([&](const registry::Roster& roster) -> std::optional<OrchestratorLiveness> {
        const auto found = roster.orchestrators.find(project);
        if (found == roster.orchestrators.end())
            return std::nullopt;
        const bool dormant = roster.dormant.contains(found->second);
        if (!dormant && !roster.live.contains(found->second))
            return std::nullopt;
        const auto liveness = roster.project_faults.contains(project) ? live_event::SessionLiveness::Faulted
                              : dormant                               ? live_event::SessionLiveness::Dormant
                                                                      : live_event::SessionLiveness::Live;
        return OrchestratorLiveness {.handle = found->second, .liveness = liveness, .dormant = dormant};
    });
}

} // namespace

ProjectDelta::ProjectDelta(LoopHost host)
    : m_host(std::move(host))
{
}

void ProjectDelta::run(std::stop_token stop)
{
    auto coordinator = m_host.registry.lock();
    if (!coordinator)
        return;
    auto receiver = coordinator->subscribe_project_changes();
    for (const auto& project : m_host.projects->list())
        m_known.insert(project.id);
    // A fresh body announces every project.
    resync(*coordinator);
    coordinator.reset();
    while (!stop.stop_requested()) {
        auto change = receiver.recv(stop);
        coordinator = m_host.registry.lock();
        if (!coordinator)
            return;
        if (!change) {
            if (change.error().kind != platform::WaitErrorKind::Lagged)
                return;
            platform::log::info(kLogTarget, "project delta fell behind; resyncing", {{"skipped", change.error().missed}});
            resync(*coordinator);
        } else if (change->kind == registry::ProjectChangeKind::Deleted) {
            m_known.erase(change->project);
            publish_removed(change->project);
        } else {
            upsert(*coordinator, change->project);
        }
        coordinator.reset();
    }
}

void ProjectDelta::upsert(registry::StandardCoordinatorRegistry& coordinator, const ProjectId& project)
{
    const auto entry = m_host.projects->entry(project);
    if (!entry) {
        m_known.erase(project);
        publish_removed(project);
        return;
    }
    m_known.insert(project);
    const auto published = orchestrator_liveness(coordinator, project);
    if (published) {
        m_host.stream->publish(live_event::LivenessChanged {.session_id = published->handle, .liveness = published->liveness, .dormant = published->dormant});
        // The Orchestrator may have moved while the first event went out: say so once more.
        if (auto fresh = orchestrator_liveness(coordinator, project); fresh && fresh != published)
            m_host.stream->publish(live_event::LivenessChanged {.session_id = fresh->handle, .liveness = fresh->liveness, .dormant = fresh->dormant});
    }
    const state::ProjectSummary summary {.id = entry->id, .path = entry->path, .name = entry->name, .last_active_ms = entry->last_active_ms, .status = entry->status};
    m_host.stream->publish(live_event::ProjectUpserted {
        .project = views::project_view_with_phase(summary, views::project_runtime_state(coordinator, project), phase_entries(*m_host.projection)),
    });
}

void ProjectDelta::resync(registry::StandardCoordinatorRegistry& coordinator)
{
    std::set<ProjectId> listed;
    for (const auto& project : m_host.projects->list()) {
        listed.insert(project.id);
        upsert(coordinator, project.id);
    }
    for (const auto& id : m_known) {
        if (!listed.contains(id))
            publish_removed(id);
    }
    m_known = std::move(listed);
}

void ProjectDelta::publish_removed(const ProjectId& project)
{
    m_host.notifications->clear(live_event::NotificationKind::Budget, project.to_string());
    m_host.stream->publish(live_event::ProjectRemoved {.project_id = project.value});
}

// ---- pause_delta.

namespace {

void publish_pause_state(const LoopHost& host, registry::StandardCoordinatorRegistry& coordinator, const registry::PauseDecisionView& view)
{
    const bool admission_denied = coordinator.hold_for_scope(registry::PauseScope::global()).has_value();
    host.stream->publish(live_event::PauseStateChanged {.state = views::pause_state_view_of(view, admission_denied)});
}

} // namespace

void run_pause_delta(const LoopHost& host, std::stop_token stop)
{
    auto receiver = [&]() -> std::optional<platform::BroadcastReceiver<registry::PauseDecisionView>> {
        auto coordinator = host.registry.lock();
        if (!coordinator)
            return std::nullopt;
        return coordinator->subscribe_pause_changes();
    }();
    if (!receiver)
        return;
    while (!stop.stop_requested()) {
        auto view = receiver->recv(stop);
        auto coordinator = host.registry.lock();
        if (!coordinator)
            return;
        if (view) {
            publish_pause_state(host, *coordinator, *view);
        } else if (view.error().kind == platform::WaitErrorKind::Lagged) {
            publish_pause_state(host, *coordinator, coordinator->pause_decision_view());
        } else {
            return;
        }
    }
}

} // namespace vudivir_iduz::delta_loops
