#include "zerudur_runtime/factory/session_spawn.h"

#include "zerudur_events/schema/session.h"
#include "zerudur_events/store/scope.h"

#include <utility>

namespace zerudur_runtime::factory {

namespace {

inline constexpr std::string_view kStepAppendCustomGenesis = "append custom subagent genesis";

RoleSpec child_role_spec(const RolePrompts& prompts, const vaziror_ururu::collab::ChildRole& role, const platform::Uuid& task)
{
    if (const auto* custom = std::get_if<vaziror_ururu::collab::CustomAgent>(&role)) {
        return custom_agent_role_spec(prompts, CustomAgentDefinition {.name = custom->name, .tools = custom->tools, .body = custom->instructions},
                                      task);
    }
    return role_prompt_and_label(prompts, std::get<AgentRole>(role), task, true);
}

} // namespace

std::expected<SubagentStandUp, SpawnError> assemble_child_session(ChildSessionRequest request)
{
    if (request.parent_depth >= kDelegationDepthLimit)
        return std::unexpected(SpawnError::depth_limit(request.parent_depth));

    const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
    RoleSpec spec = child_role_spec(request.builders->prompts(), request.role, task.value);
    spec.parent_handle = request.parent_handle;
    spec.workflow = request.workflow;
    spec.delegation_depth = static_cast<std::uint8_t>(request.parent_depth + 1);
    const SessionHandle child_handle = spec.handle;
    const auto task_dir = zerudur_events::store::task_log_dir(request.data_dir, task);

    // Whatever the builders made on disk before a failure goes again: a child that never stood up
    // must not leave a log that looks like a dormant session.
    auto discard = [&] {
        auto pool = request.services && request.services->blocking_pool ? request.services->blocking_pool
                                                                        : std::make_shared<platform::BlockingPool>("child-residue", 1);
        discard_fresh_residue(task_dir, *pool);
    };

    SessionBuildOrder order {
        .role = spec,
        .task_id = task,
        .log_base = request.data_dir,
        .start_mode = StartMode::NewSession,
        .project = request.project,
        .context = request.context,
        .session_token = request.session_token,
    };
    order.context.parent = request.parent_handle;
    auto built = request.builders->assemble(std::move(order), RoleHook {});
    if (!built) {
        discard();
        return std::unexpected(std::move(built).error());
    }

    if (const auto* custom = std::get_if<vaziror_ururu::collab::CustomAgent>(&request.role)) {
        auto identity = built->session.components.writer.append(
            zerudur_events::schema::CustomSubagentIdentity {.name = custom->name, .system_prompt = custom->instructions, .tools = custom->tools},
            child_handle);
        if (!identity) {
            {
                // The session owns its log: releasing it closes the log before the folder goes.
                auto released = std::move(built).value();
            }
            discard();
            return std::unexpected(SpawnError::child_store(kStepAppendCustomGenesis, platform::as_cause(identity.error())));
        }
    }

    return SubagentStandUp {
        .session = std::move(built).value(),
        .role = std::move(request.role),
        .mission = std::move(request.mission),
        .provenance = std::move(request.provenance),
        .child_handle = child_handle,
        .parent_handle = std::move(request.parent_handle),
        .task_id = task,
        .session_token = std::move(request.session_token),
    };
}

} // namespace zerudur_runtime::factory
