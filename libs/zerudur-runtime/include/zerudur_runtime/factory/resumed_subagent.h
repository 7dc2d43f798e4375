// Rebuilding a dormant background subagent from its own log. The subagent was first stood up by an
// agent's `Agent` call; when it has gone dormant and is woken, its writer is reopened, its role
// record is rebuilt from what its log and its parent's log say, and the common builder sequence runs
// in its resume form over that writer: the log is read back and nothing is appended to it.
//
// Blocking (it opens logs and runs the builders); runs on the subagent's assembly task.
#pragma once

#include "zerudur_runtime/factory/session_spawn.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace zerudur_runtime::factory {

inline constexpr std::string_view kMissingCustomIdentity
    = "a custom subagent's log carries no CustomSubagentIdentity genesis to rebuild its identity from";

// The workflow the session's own genesis names; none when its handle or log is unusable.
[[nodiscard]] std::optional<std::string> read_genesis_workflow(const std::filesystem::path& log_base, std::string_view handle);

// The subagent's role record: a custom agent (31) from its log's identity event, a built-in role
// from the catalogue in its one-shot form; then its parent, its parent's workflow and its depth (1
// for the plan and design verifiers 11 to 14, else 3, so that only those may still delegate).
[[nodiscard]] std::expected<RoleSpec, SpawnError> rebuild_resumed_subagent_spec(const RolePrompts& prompts,
                                                                                const std::filesystem::path& log_base,
                                                                                const zerudur_events::TaskId& task,
                                                                                std::uint8_t stored_role,
                                                                                std::string_view parent_handle);

struct ResumedSubagentRequest {
    std::filesystem::path log_base {};
    zerudur_events::TaskId task {};
    std::uint8_t stored_role = kNoBuiltInRole;
    SessionHandle parent_handle {};
    std::optional<zerudur_events::ProjectId> project {};
    SessionAssemblyContext context {};
    platform::CancellationToken session_token {};
};

// Reopens the writer ("open dormant session log writer" on failure, before any role lookup),
// rebuilds the role record, then runs the builders in their resume form with no role hook.
[[nodiscard]] std::expected<ReadySession, SpawnError> assemble_resumed_subagent(SessionBuilders& builders,
                                                                               ResumedSubagentRequest request);

} // namespace zerudur_runtime::factory
