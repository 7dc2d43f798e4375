// The progress of one workflow, recomputed by folding its workflow events, oldest first.
//
// A running workflow keeps no state file: which definition it runs, which phases were entered,
// completed, approved or sent back, which artifacts were committed and whether it ended are all
// folds of the workflow events of a log (usually the Leader's task log). The driver folds each event
// it appends; the recovery, the revision checks and the board fold a log from the start. The fold
// cannot fail: events of other kinds and other workflows are ignored and counters saturate.
#pragma once

#include "duridov_ezedidod/definition/workflow_definition.h"
#include "duridov_ezedidod/engine/error.h"

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/payload.h"

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zerudur_events::reader {
class EventReader;
}

namespace duridov_ezedidod::engine {

using zerudur_events::schema::DesignSource;
using zerudur_events::schema::PhaseOutcome;
using zerudur_events::schema::WorkflowEndState;

// A phase entered and not completed since, or completed with an outcome.
struct PhaseStatus {
    struct Entered {
        friend bool operator==(const Entered&, const Entered&) = default;
    };
    std::variant<Entered, PhaseOutcome> value {};

    [[nodiscard]] bool entered() const { return std::holds_alternative<Entered>(value); }
    [[nodiscard]] const PhaseOutcome* outcome() const { return std::get_if<PhaseOutcome>(&value); }

    friend bool operator==(const PhaseStatus&, const PhaseStatus&) = default;
};

// The latest commit of one artifact kind.
struct ArtifactRecord {
    std::optional<DesignSource> design_source {};
    zerudur_events::EventSeq seq = 0;
    std::array<std::uint8_t, 32> content_hash {};
    friend bool operator==(const ArtifactRecord&, const ArtifactRecord&) = default;
};

struct WorkflowRunState {
    std::string workflow_id {};
    // The `phases` value of the latest folded `workflow.composed` (the whole encoded definition).
    std::optional<zerudur_events::schema::JsonValue> definition {};
    std::uint32_t revision = 0;
    std::optional<std::string> current_phase {};
    std::optional<WorkflowEndState> end_state {};
    // Ordered by the bytes of their keys.
    std::map<std::string, PhaseStatus, std::less<>> phase_statuses {};
    std::set<std::string, std::less<>> approved_phases {};
    std::map<std::string, std::uint32_t, std::less<>> return_counts {};
    std::map<std::string, std::string, std::less<>> return_reasons {};
    std::map<std::string, ArtifactRecord, std::less<>> artifacts {};

    [[nodiscard]] static WorkflowRunState empty(std::string workflow_id);

    friend bool operator==(const WorkflowRunState&, const WorkflowRunState&) = default;
};

// The nine kinds the loader reads, in its list order.
[[nodiscard]] const std::vector<std::string>& workflow_event_kinds();

// Applies one event payload, with its event's seq, to the state in place.
void fold_workflow_event(WorkflowRunState& state, zerudur_events::EventSeq seq, const zerudur_events::schema::EventPayload& payload);

// The state folded from every workflow event of the log, and the seq of the last event folded (0
// when none was); `EventLog` when the reader fails.
[[nodiscard]] std::expected<std::pair<WorkflowRunState, zerudur_events::EventSeq>, WorkflowEngineError>
collect_workflow_board_events(zerudur_events::reader::EventReader& reader, std::string_view workflow_id);

// The workflow id of the first `workflow.composed` in the log, or none: a Leader's log holds one
// workflow.
[[nodiscard]] std::expected<std::optional<std::string>, WorkflowEngineError> composed_workflow_id(zerudur_events::reader::EventReader& reader);

// The phase the driver has to run next: the first one not completed-or-skipped and approved.
[[nodiscard]] std::optional<definition::PhaseSpec> next_runnable_phase(const definition::WorkflowDefinition& definition, const WorkflowRunState& state);
// Whether a phase producing `kind` has completed with outcome Completed.
[[nodiscard]] bool artifact_completed(const definition::WorkflowDefinition& definition, const WorkflowRunState& state, std::string_view kind);
// Whether the definition holds an unapproved Review phase consuming `kind`.
[[nodiscard]] bool has_pending_review(const definition::WorkflowDefinition& definition, const WorkflowRunState& state, std::string_view kind);
// The design kinds ("design", "ui-design") the phase produces that have no committed artifact.
[[nodiscard]] std::vector<std::string> pending_design_kinds(const definition::PhaseSpec& phase, const WorkflowRunState& state);

// The revision of a running workflow is compatible with the work already done.
[[nodiscard]] std::expected<void, WorkflowEngineError> check_workflow_revision(const definition::WorkflowDefinition& running,
                                                                              const WorkflowRunState& state,
                                                                              const definition::WorkflowDefinition& revised);

} // namespace duridov_ezedidod::engine
