// The Orchestrator's per-role builder, for a fresh stand-up and for a resume alike: the common
// builder sequence plus one role hook. Before the Orchestrator's tools are assembled, the hook asks
// the tool provider for the Orchestrator's extra tools and its tool-readiness operation, and sends
// the operation to the Orchestrator's assembly task, which awaits it before the session runs. The
// operation is sent while the session is not live yet, so the task always has it before the run.
//
// Runs on the assembly task's thread and blocks while the builders work.
#pragma once

#include "platform/oneshot.h"
#include "zerudur_runtime/factory/session_spawn.h"

#include <expected>
#include <memory>
#include <string_view>

namespace zerudur_runtime::factory {

inline constexpr std::string_view kToolReadinessReceiverClosed = "the Orchestrator tool-readiness receiver closed during assembly";

struct OrchestratorAssemblyRequest {
    SessionBuildOrder order;
    std::shared_ptr<OrchestratorToolProvider> provider {};
    // Its receiving end is the assembly task's tool-readiness slot.
    platform::OneshotSender<ToolReadinessOperation> readiness;
};

// A closed tool-readiness receiver fails the assembly before engine assembly, with `Mechanism`
// "the Orchestrator tool-readiness receiver closed during assembly"; the extra tools are released.
[[nodiscard]] std::expected<ReadySession, SpawnError> assemble_orchestrator(SessionBuilders& builders,
                                                                           OrchestratorAssemblyRequest request);

} // namespace zerudur_runtime::factory
