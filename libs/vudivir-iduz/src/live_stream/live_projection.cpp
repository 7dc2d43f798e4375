#include "vudivir_iduz/live_stream/live_projection.h"

#include "vudivir_iduz/escalations/escalation_entry.h"
#include "vudivir_iduz/live_stream.h"
#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/state/text_preview.h"

#include <algorithm>
#include <unordered_map>
#include <variant>

namespace vudivir_iduz::live_stream {

namespace schema = zerudur_events::schema;
namespace recovery = state::bootstrap::recovery;
using zerudur_events::ProjectId;

namespace {

template <typename Value, typename Guarded>
std::vector<std::pair<std::string, Value>> copy_entries(const Guarded& guarded)
{
    std::lock_guard lock(guarded.mutex);
    return {guarded.map.begin(), guarded.map.end()};
}

live_event::TodoStatus todo_status(schema::TodoStatus status)
{
    switch (status) {
    case schema::TodoStatus::Pending: return live_event::TodoStatus::Pending;
    case schema::TodoStatus::InProgress: return live_event::TodoStatus::InProgress;
    case schema::TodoStatus::Completed: return live_event::TodoStatus::Completed;
    }
    return live_event::TodoStatus::Pending;
}

// Whether a park waits for the operator rather than for an agent supervisor.
bool waits_for_operator(std::optional<schema::AgentRole> role, bool custom_agent, const std::optional<ProjectId>& project,
                        const schema::HumanEscalation& reason)
{
    if (role == schema::AgentRole::Orchestrator)
        return true;
    if (!role && !custom_agent && !project)
        return true;
    const auto* reserved = std::get_if<schema::HumanEscalation::ReservedAction>(&reason.value);
    return reserved && reserved->floor == schema::EscalationFloor::Operator;
}

ProjectedEscalation project_escalation(const zerudur_events::TaskId& task, zerudur_events::EventSeq seq, const schema::EscalationParked& parked,
                                       std::optional<schema::AgentRole> role, bool custom_agent, bool subagent,
                                       const std::optional<ProjectId>& project)
{
    const escalations::EscalationSource source {
        .task = task,
        // A custom agent shows as a peer, never as the root assistant.
        .from_role = custom_agent && !subagent ? live_event::SessionRoleKind::Peer : escalations::session_role_kind(role, subagent),
        .project = project,
    };
    return ProjectedEscalation {
        .seq = seq,
        .entry_id = escalations::escalation_entry_id(task, seq),
        .park = live_event::EscalationInboxEntry {
            .floor = escalations::escalation_floor(parked.reason),
            .entry = escalations::escalation_inbox_entry(source, seq, parked),
        },
        .open = waits_for_operator(role, custom_agent, project, parked.reason),
    };
}

std::vector<ProjectedEscalation> as_list(const std::map<zerudur_events::EventSeq, ProjectedEscalation>& parks)
{
    std::vector<ProjectedEscalation> list;
    list.reserve(parks.size());
    for (const auto& [seq, park] : parks)
        list.push_back(park);
    return list;
}

} // namespace

LiveProjection::LiveProjection(platform::WallClock clock)
    : m_clock(std::move(clock))
{
}

void LiveProjection::set_turn_active(std::string_view session, bool active)
{
    std::lock_guard lock(m_turn_active.mutex);
    m_turn_active.map.insert_or_assign(std::string(session), active);
}

bool LiveProjection::turn_active(std::string_view session) const
{
    std::lock_guard lock(m_turn_active.mutex);
    const auto found = m_turn_active.map.find(session);
    return found != m_turn_active.map.end() && found->second;
}

void LiveProjection::set_parked(std::string_view session, bool parked)
{
    std::lock_guard lock(m_parked.mutex);
    m_parked.map.insert_or_assign(std::string(session), parked);
}

bool LiveProjection::parked(std::string_view session) const
{
    std::lock_guard lock(m_parked.mutex);
    const auto found = m_parked.map.find(session);
    return found != m_parked.map.end() && found->second;
}

void LiveProjection::forget_flag(std::string_view session)
{
    {
        std::lock_guard lock(m_turn_active.mutex);
        if (auto found = m_turn_active.map.find(session); found != m_turn_active.map.end())
            m_turn_active.map.erase(found);
    }
    std::lock_guard lock(m_parked.mutex);
    if (auto found = m_parked.map.find(session); found != m_parked.map.end())
        m_parked.map.erase(found);
}

void LiveProjection::touch(std::string_view session)
{
    const auto now = std::max<std::int64_t>(m_clock.now_epoch_micros(), 0);
    std::lock_guard lock(m_last_touch.mutex);
    m_last_touch.map.insert_or_assign(std::string(session), now);
}

std::optional<std::int64_t> LiveProjection::last_touch(std::string_view session) const
{
    std::lock_guard lock(m_last_touch.mutex);
    const auto found = m_last_touch.map.find(session);
    if (found == m_last_touch.map.end())
        return std::nullopt;
    return found->second;
}

std::optional<std::string> LiveProjection::set_title(std::string_view session, std::string title)
{
    std::lock_guard lock(m_titles.mutex);
    auto& titles = m_titles.map[std::string(session)];
    if (titles.derived)
        return std::nullopt;
    titles.derived = std::move(title);
    if (titles.explicit_title)
        return std::nullopt;
    return titles.derived;
}

void LiveProjection::set_explicit_title(std::string_view session, std::optional<std::string> title)
{
    std::lock_guard lock(m_titles.mutex);
    m_titles.map[std::string(session)].explicit_title = std::move(title);
}

std::optional<std::string> LiveProjection::title(std::string_view session) const
{
    std::lock_guard lock(m_titles.mutex);
    const auto found = m_titles.map.find(session);
    if (found == m_titles.map.end())
        return std::nullopt;
    return found->second.explicit_title ? found->second.explicit_title : found->second.derived;
}

void LiveProjection::set_open_escalations(std::string_view session, std::vector<ProjectedEscalation> parks)
{
    std::lock_guard lock(m_escalations.mutex);
    if (parks.empty()) {
        if (auto found = m_escalations.map.find(session); found != m_escalations.map.end())
            m_escalations.map.erase(found);
        return;
    }
    m_escalations.map.insert_or_assign(std::string(session), std::move(parks));
}

std::vector<live_event::EscalationInboxEntry> LiveProjection::open_escalation_parks() const
{
    std::vector<live_event::EscalationInboxEntry> open;
    std::lock_guard lock(m_escalations.mutex);
    for (const auto& [session, parks] : m_escalations.map)
        for (const auto& park : parks)
            if (park.open)
                open.push_back(park.park);
    return open;
}

std::optional<std::string> LiveProjection::phase_locked(const ProjectId& project) const
{
    const ProjectPhaseEntry* latest = nullptr;
    for (const auto& [session, entry] : m_phases.map)
        if (entry.project == project && !entry.phase.empty() && (!latest || entry.write > latest->write))
            latest = &entry;
    if (!latest)
        return std::nullopt;
    return latest->phase;
}

std::optional<PhaseChange> LiveProjection::record_project_phase(std::string_view session, const ProjectId& project, std::string phase)
{
    std::lock_guard lock(m_phases.mutex);
    // A session that moves to another project changes that one's phase too, but only the named
    // project's change is reported: the board names one project for its whole life.
    const auto before = phase_locked(project);
    m_phases.map.insert_or_assign(std::string(session), ProjectPhaseEntry {.project = project, .phase = std::move(phase), .write = ++m_phase_writes});
    auto after = phase_locked(project);
    if (after == before)
        return std::nullopt;
    return PhaseChange {.phase = std::move(after)};
}

std::optional<PhaseChange> LiveProjection::forget_project_phase(std::string_view session)
{
    std::lock_guard lock(m_phases.mutex);
    const auto found = m_phases.map.find(session);
    if (found == m_phases.map.end())
        return std::nullopt;
    const auto project = found->second.project;
    const auto before = phase_locked(project);
    m_phases.map.erase(found);
    auto after = phase_locked(project);
    if (after == before)
        return std::nullopt;
    return PhaseChange {.phase = std::move(after)};
}

std::optional<std::string> LiveProjection::project_phase(const ProjectId& project) const
{
    std::lock_guard lock(m_phases.mutex);
    return phase_locked(project);
}

namespace {

template <typename Value>
void retain_keys(std::mutex& mutex, std::map<std::string, Value, std::less<>>& map, const std::set<std::string, std::less<>>& keep)
{
    std::lock_guard lock(mutex);
    std::erase_if(map, [&](const auto& entry) { return !keep.contains(entry.first); });
}

} // namespace

void LiveProjection::retain_last_touches(const std::set<std::string, std::less<>>& keep)
{
    retain_keys(m_last_touch.mutex, m_last_touch.map, keep);
}

void LiveProjection::retain_session_state(const std::set<std::string, std::less<>>& keep)
{
    retain_keys(m_parked.mutex, m_parked.map, keep);
    retain_keys(m_titles.mutex, m_titles.map, keep);
    retain_keys(m_escalations.mutex, m_escalations.map, keep);
    retain_keys(m_turn_active.mutex, m_turn_active.map, keep);
}

std::vector<std::pair<ProjectId, PhaseChange>> LiveProjection::retain_project_phases(const std::set<std::string, std::less<>>& keep)
{
    std::lock_guard lock(m_phases.mutex);
    // The projects of the entries about to go, with their phase before.
    std::vector<std::pair<ProjectId, std::optional<std::string>>> before;
    for (const auto& [session, entry] : m_phases.map) {
        if (keep.contains(session))
            continue;
        if (std::ranges::none_of(before, [&](const auto& noted) { return noted.first == entry.project; }))
            before.emplace_back(entry.project, phase_locked(entry.project));
    }
    std::erase_if(m_phases.map, [&](const auto& entry) { return !keep.contains(entry.first); });
    std::vector<std::pair<ProjectId, PhaseChange>> changed;
    for (auto& [project, phase] : before) {
        if (auto after = phase_locked(project); after != phase)
            changed.emplace_back(project, PhaseChange {.phase = std::move(after)});
    }
    return changed;
}

std::vector<std::pair<std::string, bool>> LiveProjection::turn_active_entries() const { return copy_entries<bool>(m_turn_active); }
std::vector<std::pair<std::string, bool>> LiveProjection::parked_entries() const { return copy_entries<bool>(m_parked); }
std::vector<std::pair<std::string, std::int64_t>> LiveProjection::last_touch_entries() const
{
    return copy_entries<std::int64_t>(m_last_touch);
}
std::vector<std::pair<std::string, SessionTitles>> LiveProjection::title_entries() const { return copy_entries<SessionTitles>(m_titles); }
std::vector<std::pair<std::string, std::vector<ProjectedEscalation>>> LiveProjection::escalation_entries() const
{
    return copy_entries<std::vector<ProjectedEscalation>>(m_escalations);
}
std::vector<std::pair<std::string, ProjectPhaseEntry>> LiveProjection::project_phase_entries() const
{
    return copy_entries<ProjectPhaseEntry>(m_phases);
}

void apply_session_event(SessionTailState& tail, const zerudur_events::reader::StoredEvent& event, std::string_view session,
                         SessionTailHost host)
{
    const auto& payload = event.payload.value;
    const std::string session_id(session);

    // Title: the first prompt names the session.
    if (const auto* prompt = std::get_if<schema::PromptReceived>(&payload)) {
        if (auto preview = state::preview_first_words(prompt->body, kTitleWordLimit)) {
            if (auto title = host.projection.set_title(session, std::move(*preview)))
                host.stream.publish(live_event::SessionTitleChanged {.session_id = session_id, .title = std::move(title)});
        }
    }

    // Todos.
    if (const auto* todos = std::get_if<schema::TodoWritten>(&payload)) {
        std::vector<live_event::TodoItem> items;
        items.reserve(todos->items.size());
        for (const auto& item : todos->items) {
            items.push_back(live_event::TodoItem {.content = item.content, .status = todo_status(item.status), .active_form = item.active_form});
        }
        // The first in-progress item decides, even when its active form is empty.
        const auto in_progress = std::find_if(todos->items.begin(), todos->items.end(),
                                              [](const schema::TodoItem& item) { return item.status == schema::TodoStatus::InProgress; });
        std::string task = in_progress == todos->items.end() ? std::string() : in_progress->active_form;
        host.stream.publish(live_event::TaskChanged {.session_id = session_id, .task = std::move(task)});
        host.stream.publish(live_event::TodosChanged {.session_id = session_id, .todos = std::move(items)});
    }

    // Workflow board.
    if (tail.board) {
        if (auto update = tail.board->fold(event)) {
            if (tail.project) {
                if (auto change = host.projection.record_project_phase(update->leader_session_id, *tail.project, update->current_phase_id))
                    host.stream.publish(live_event::ProjectPhaseChanged {.project_id = tail.project->value, .phase = std::move(change->phase)});
            }
            host.stream.publish(live_event::WorkflowUpdated {.workflow = std::move(update->view)});
        }
    }

    // Parked flag: a failed turn parks the session until the next prompt or the end of the run.
    std::optional<bool> parked;
    if (std::holds_alternative<schema::RunFinished>(payload) || std::holds_alternative<schema::PromptReceived>(payload))
        parked = false;
    else if (std::holds_alternative<schema::TurnFailed>(payload))
        parked = true;
    if (parked && *parked != tail.parked) {
        tail.parked = *parked;
        host.projection.set_parked(session, *parked);
        host.stream.publish(live_event::ParkedChanged {.session_id = session_id, .parked = *parked});
    }

    // Escalations.
    std::vector<ProjectedEscalation> removed;
    bool changed = false;
    if (const auto* scope = std::get_if<schema::SessionScope>(&payload)) {
        // The genesis scope names the session; a later one (none is written today) does not rebind it.
        if (!tail.scope_seen) {
            tail.scope_seen = true;
            tail.role = scope->agent_type;
            if (!tail.project)
                tail.project = scope->project_id;
        }
    } else if (std::holds_alternative<schema::CustomSubagentIdentity>(payload)) {
        tail.custom_agent = true;
    } else if (const auto* escalation = std::get_if<schema::EscalationParked>(&payload)) {
        if (tail.project_escalations) {
            tail.escalations.insert_or_assign(event.seq,
                                              project_escalation(tail.task, event.seq, *escalation, tail.role, tail.custom_agent, tail.subagent, tail.project));
            changed = true;
        }
    } else if (const auto* ruling = std::get_if<schema::RulingApplied>(&payload)) {
        if (auto found = tail.escalations.find(ruling->ruling.escalation_seq); found != tail.escalations.end()) {
            removed.push_back(std::move(found->second));
            tail.escalations.erase(found);
            changed = true;
        }
    } else if (std::holds_alternative<schema::RunFinished>(payload)) {
        if (!tail.escalations.empty()) {
            for (auto& [seq, park] : tail.escalations)
                removed.push_back(std::move(park));
            tail.escalations.clear();
            changed = true;
        }
    }
    for (const auto& park : removed) {
        if (!park.open)
            continue;
        host.notifications.clear(live_event::NotificationKind::Escalation, park.entry_id);
        host.stream.publish(live_event::EscalationResolved {.escalation_id = park.entry_id});
    }
    if (changed) {
        host.projection.set_open_escalations(session, as_list(tail.escalations));
        std::optional<live_event::EscalationInboxEntry> first;
        if (!tail.escalations.empty())
            first = tail.escalations.begin()->second.park;
        host.stream.publish(live_event::EscalationParkChanged {.session_id = session_id, .park = std::move(first)});
    }
}

void seed_live_projection(LiveProjection& projection, std::span<const recovery::TaskLogSurvey> surveys,
                          std::span<const std::string> failed_turn_sessions,
                          std::span<const std::pair<std::string, std::vector<recovery::ParkedEscalation>>> parked_escalations,
                          std::span<const std::pair<std::string, std::string>> explicit_titles)
{
    for (const auto& [session, title] : explicit_titles)
        projection.set_explicit_title(session, title);

    // A failed turn is not a running one: the session is parked, its turn-active flag stays clear.
    for (const auto& session : failed_turn_sessions)
        projection.set_parked(session, true);

    if (parked_escalations.empty())
        return;
    const auto spawn_edges = recovery::index_spawn_parents(surveys);
    std::unordered_map<std::string_view, const recovery::TaskLogSurvey*> by_handle;
    for (const auto& survey : surveys)
        if (survey.handle)
            by_handle.emplace(*survey.handle, &survey);
    for (const auto& [session, parks] : parked_escalations) {
        const auto found = by_handle.find(session);
        // Only a log that names the session (its scope) says who parked and where the park waits.
        if (found == by_handle.end() || parks.empty())
            continue;
        const auto& survey = *found->second;
        // The "other" index is a scope without a role: the root assistant.
        std::optional<schema::AgentRole> role;
        if (survey.agent_type != recovery::kOtherAgentType)
            role = static_cast<schema::AgentRole>(survey.agent_type);
        const auto edge = spawn_edges.find(survey.task);
        const bool subagent = edge != spawn_edges.end() && edge->second.subagent;
        std::vector<ProjectedEscalation> list;
        list.reserve(parks.size());
        for (const auto& park : parks)
            list.push_back(project_escalation(survey.task, park.seq, park.escalation, role, recovery::has_custom_identity(survey), subagent,
                                              survey.project));
        projection.set_open_escalations(session, std::move(list));
    }
}

} // namespace vudivir_iduz::live_stream
