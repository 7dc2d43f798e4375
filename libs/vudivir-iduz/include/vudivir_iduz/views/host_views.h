// The conversions that build the interface's view records from host state: a project as the
// picker and `projectUpserted` show it, a conversation as `conversationUpserted` shows it, and the
// target of a pause or hold as the pause views name it. Pure functions of their inputs (the one that
// reads the coordinator registry takes its lock only through the registry's own queries); any
// thread.
#pragma once

#include "vudivir_iduz/live_event.h"
#include "vudivir_iduz/state/conversation_registry.h"
#include "vudivir_iduz/state/project_registry.h"

#include "zerudur_runtime/registry/registry.h"

#include <optional>
#include <span>
#include <string>

namespace vudivir_iduz::views {

// What the coordinator registry knows of a project beyond its registry entry: whether its
// Orchestrator faulted, and the hold that keeps it paused.
struct ProjectRuntimeState {
    bool faulted = false;
    std::optional<std::string> fault {};
    std::optional<live_event::ProjectPauseReason> paused {};
    friend bool operator==(const ProjectRuntimeState&, const ProjectRuntimeState&) = default;
};

// The pause reason a hold shows on a project; none for an archive (the lifecycle says that). The
// amounts of a budget hold come from its record.
[[nodiscard]] std::optional<live_event::ProjectPauseReason> project_pause_reason_of(const zerudur_runtime::registry::HoldKind& hold,
                                                                                   const zerudur_runtime::registry::HoldRecord* record);

// Reads the project's fault and hold from the coordinator registry (its queries take the roster lock
// each for their own duration). A project the registry does not know runs, healthy.
[[nodiscard]] ProjectRuntimeState project_runtime_state(zerudur_runtime::registry::StandardCoordinatorRegistry& registry,
                                                        const zerudur_events::ProjectId& project);

// The entry as the interface lists it: lifecycle "active", "archived" or "missing"; health "faulted"
// with the fault text when the Orchestrator faulted, else "healthy"; `phase` absent (see
// `project_view_with_phase`); the path as display text.
[[nodiscard]] live_event::ProjectView project_view_of(const state::ProjectSummary& entry, const ProjectRuntimeState& runtime = {});

// One phase the live projection recorded for a project, with the sequence number it came with.
struct ProjectPhaseEntry {
    zerudur_events::ProjectId project {};
    std::string phase {};
    std::uint64_t seq = 0;
    friend bool operator==(const ProjectPhaseEntry&, const ProjectPhaseEntry&) = default;
};

// Among the project's non-empty phase names, the one with the greatest sequence number (the later
// entry on a tie); none when there is none.
[[nodiscard]] std::optional<std::string> current_project_phase(std::span<const ProjectPhaseEntry> phases,
                                                               const zerudur_events::ProjectId& project);
// `project_view_of` with its `phase` set from the phase entries.
[[nodiscard]] live_event::ProjectView project_view_with_phase(const state::ProjectSummary& entry, const ProjectRuntimeState& runtime,
                                                              std::span<const ProjectPhaseEntry> phases);

// The registry entry's title, times, status and pinned flag as they are, the id as UUID text;
// nothing else of the entry is sent.
[[nodiscard]] live_event::ConversationView conversation_view_of(const state::ConversationEntry& entry);

// global → global; project → project; workflow → workflow with both ids; session → session.
[[nodiscard]] live_event::PauseTarget pause_target_view(const zerudur_runtime::registry::PauseScope& scope);

// The coordinator registry's pause state as `pauseStateChanged` carries it. `admission_denied` is
// the host's own answer to whether new work is admitted; it is not part of the registry's view.
[[nodiscard]] live_event::PauseStateView pause_state_view_of(const zerudur_runtime::registry::PauseDecisionView& pauses, bool admission_denied);

// A task id as its 36-character lower-case UUID text, the form used for keys and labels.
[[nodiscard]] std::string task_id_text(const zerudur_events::TaskId& task);

} // namespace vudivir_iduz::views
