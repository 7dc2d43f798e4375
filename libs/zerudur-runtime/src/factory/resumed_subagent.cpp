#include "zerudur_runtime/factory/resumed_subagent.h"

#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/session.h"
#include "zerudur_events/store/scope.h"

#include "platform/try.h"

#include <utility>

namespace zerudur_runtime::factory {

namespace {

namespace schema = zerudur_events::schema;

// Plan and design verifiers check a plan or design against its own scope and may still hand a
// narrow check down one level; every other resumed subagent sits at the delegation limit.
constexpr std::uint8_t kFirstVerifierRole = 11;
constexpr std::uint8_t kLastVerifierRole = 14;

std::optional<schema::CustomSubagentIdentity> read_custom_identity(const std::filesystem::path& log_base, const zerudur_events::TaskId& task)
{
    auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(log_base, task));
    if (!reader)
        return std::nullopt;
    auto latest = reader->latest_of_kind("custom_subagent.identity");
    if (!latest || !latest->has_value())
        return std::nullopt;
    if (const auto* identity = std::get_if<schema::CustomSubagentIdentity>(&(*latest)->payload.value))
        return *identity;
    return std::nullopt;
}

} // namespace

std::optional<std::string> read_genesis_workflow(const std::filesystem::path& log_base, std::string_view handle)
{
    const auto task = session_uuid_from_handle(handle);
    if (!task)
        return std::nullopt;
    const auto path = zerudur_events::store::task_events_db_path(log_base, *task);
    std::error_code missing;
    if (!std::filesystem::exists(path, missing))
        return std::nullopt;
    auto reader = zerudur_events::reader::EventReader::open(path);
    if (!reader)
        return std::nullopt;
    auto scope = reader->first_of_kind("session.scope");
    if (!scope || !scope->has_value())
        return std::nullopt;
    if (const auto* payload = std::get_if<schema::SessionScope>(&(*scope)->payload.value))
        return payload->workflow;
    return std::nullopt;
}

std::expected<RoleSpec, SpawnError> rebuild_resumed_subagent_spec(const RolePrompts& prompts, const std::filesystem::path& log_base,
                                                                  const zerudur_events::TaskId& task, std::uint8_t stored_role,
                                                                  std::string_view parent_handle)
{
    RoleSpec spec;
    if (stored_role >= kNoBuiltInRole) {
        auto identity = read_custom_identity(log_base, task);
        if (!identity)
            return std::unexpected(SpawnError::mechanism(std::string(kMissingCustomIdentity)));
        spec = custom_agent_role_spec(prompts,
                                      CustomAgentDefinition {.name = std::move(identity->name),
                                                             .tools = std::move(identity->tools),
                                                             .body = std::move(identity->system_prompt)},
                                      task.value);
    } else {
        spec = role_prompt_and_label(prompts, static_cast<AgentRole>(stored_role), task.value, true);
    }
    spec.parent_handle = std::string(parent_handle);
    spec.workflow = read_genesis_workflow(log_base, parent_handle);
    spec.delegation_depth
        = stored_role >= kFirstVerifierRole && stored_role <= kLastVerifierRole ? std::uint8_t {1} : kDelegationDepthLimit;
    return spec;
}

std::expected<ReadySession, SpawnError> assemble_resumed_subagent(SessionBuilders& builders, ResumedSubagentRequest request)
{
    auto log = KV_TRY(open_dormant_log(request.log_base, request.task));
    auto spec = rebuild_resumed_subagent_spec(builders.prompts(), request.log_base, request.task, request.stored_role,
                                              request.parent_handle);
    if (!spec) {
        // The reopened log closes first, so its writer stops before the error travels on.
        log.close();
        return std::unexpected(std::move(spec).error());
    }
    SessionBuildOrder order {
        .role = std::move(spec).value(),
        .task_id = request.task,
        .log_base = std::move(request.log_base),
        .start_mode = StartMode::ContinueSession,
        .resume_log = std::move(log),
        .project = request.project,
        .context = std::move(request.context),
        .session_token = std::move(request.session_token),
    };
    return builders.assemble(std::move(order), RoleHook {});
}

} // namespace zerudur_runtime::factory
