// The task-log survey: what boot recovery keeps of every task log, read once at boot.
//
// When the host starts, nothing of the previous run survives but the event logs. The survey opens
// each task log under the data directory once, reads every event of the fourteen kinds the recovery
// passes look at with one query, and keeps them in memory; every later pass (the latest
// Orchestrators, the in-flight Leaders, the dormant sessions, the failed turns, the parked
// escalations) works on these surveys alone. The survey only reads: it never creates, opens for
// writing or appends to a log.
//
// A log enters the survey only when its folder is named exactly "task-" and the task id in its
// 36-character lower-case form, the form every handle and path of the system derives from the id:
// any other spelling would name a log that the registry, which reaches a session's log from its task
// id, would never open. A session handle is taken from a log only when the UUID it carries is the
// log's own task id, since any holder of a handle finds the session's log from it.
//
// Plain synchronous functions with no state; the host bootstrap calls them on its own thread.
#pragma once

#include "zerudur_events/ids.h"
#include "zerudur_events/reader/stored_event.h"
#include "zerudur_events/schema/prompt_source.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vudivir_iduz::state::bootstrap::recovery {

// The log target of every record of the boot recovery passes.
inline constexpr std::string_view kBootLogTarget = "vudivir_iduz::boot";

// Role indices as the recovery uses them: the built-in catalogue's positions 0 to 30, and 31 for
// any agent outside it (the root assistant or a custom agent).
inline constexpr std::uint8_t kOtherAgentType = 31;
[[nodiscard]] constexpr std::uint8_t role_index(zerudur_events::schema::AgentRole role)
{
    return static_cast<std::uint8_t>(role);
}

// Hashes a task or project id by its 16 bytes, for the recovery's lookup tables.
struct IdHash {
    template <typename Tag>
    [[nodiscard]] std::size_t operator()(const zerudur_events::TypedUuid<Tag>& id) const
    {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        std::memcpy(&high, id.value.bytes.data(), sizeof(high));
        std::memcpy(&low, id.value.bytes.data() + sizeof(high), sizeof(low));
        return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
    }
};

using ProjectIdSet = std::unordered_set<zerudur_events::ProjectId, IdHash>;
using TaskIdSet = std::unordered_set<zerudur_events::TaskId, IdHash>;

// The fourteen kinds the survey keeps, in this order.
inline constexpr std::array<std::string_view, 14> kSurveyKinds {
    "run.started",
    "run.finished",
    "session.scope",
    "custom_subagent.identity",
    "spawn",
    "workflow.composed",
    "workflow.workspace.bound",
    "workflow.phase.entered",
    "workflow.ended",
    "awaiting_human.entered",
    "ruling.applied",
    "escalation.parked",
    "turn.failed",
    "prompt.received",
};

// What the survey keeps of one task log.
struct TaskLogSurvey {
    zerudur_events::TaskId task {};
    // Every event of the survey kinds, ascending seq.
    std::vector<zerudur_events::reader::StoredEvent> events {};
    // From the first `session.scope`: the handle it was written under (when that handle names this
    // log), the agent type as a role index, and the project. A log without a scope has no handle,
    // agent type 31 and no project.
    std::optional<std::string> handle {};
    std::uint8_t agent_type = kOtherAgentType;
    std::optional<zerudur_events::ProjectId> project {};
};

// A log's run is finished when it has a `run.started` and a `run.finished` after the last one.
[[nodiscard]] bool is_run_finished(const TaskLogSurvey& survey);
[[nodiscard]] bool has_custom_identity(const TaskLogSurvey& survey);
// The handle of the first `session.scope` that carries one naming this log, if any.
[[nodiscard]] std::optional<std::string> first_scope_handle(const TaskLogSurvey& survey);

// The task id of a listed log ("<data dir>/task-<id>/events.db"), or none when its folder name is
// not exactly "task-" and the id's canonical text.
[[nodiscard]] std::optional<zerudur_events::TaskId> task_id_of_log(const std::filesystem::path& events_db);
// The same for a project log ("project-<id>").
[[nodiscard]] std::optional<zerudur_events::ProjectId> project_id_of_log(const std::filesystem::path& events_db);

// Surveys every task log of the data directory, in listing order. With a filter, only logs whose
// first scope names a project of the filter are kept. A log that will not open is reported as the
// step "open task log reader" and left out; one whose events cannot be read is left out without a
// record. Fails (with the step "enumerate task event logs") only when the data directory cannot be
// listed.
[[nodiscard]] std::expected<std::vector<TaskLogSurvey>, std::string> survey_task_logs(const std::filesystem::path& data_dir,
                                                                                      const std::optional<ProjectIdSet>& filter);

} // namespace vudivir_iduz::state::bootstrap::recovery
