#include "zerudur_runtime/factory/orchestrator_assembly.h"

#include <utility>

namespace zerudur_runtime::factory {

std::expected<ReadySession, SpawnError> assemble_orchestrator(SessionBuilders& builders, OrchestratorAssemblyRequest request)
{
    RoleHook hook = [provider = std::move(request.provider), readiness = std::move(request.readiness)](
                        RoleHookInput input) mutable -> std::expected<std::vector<std::shared_ptr<const vaziror_ururu::Tool>>, SpawnError> {
        OrchestratorExtras extras = provider->build(input.task_dir, input.writer, input.subagent_host);
        if (auto sent = std::move(readiness).send(std::move(extras.readiness)); !sent)
            return std::unexpected(SpawnError::mechanism(std::string(kToolReadinessReceiverClosed)));
        return std::move(extras.tools);
    };
    return builders.assemble(std::move(request.order), std::move(hook));
}

} // namespace zerudur_runtime::factory
