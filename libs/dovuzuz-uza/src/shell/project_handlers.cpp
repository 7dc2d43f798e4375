// The handlers of the project, workflow and global pause commands: listing, opening and creating
// projects, pausing and resuming at project, workflow and global width, archiving, restoring and
// deleting a project. Each answers a `ProjectIpcError` on failure.
//
// Every id and folder from the page is checked before it reaches the disk or the registry: a
// project id is parsed as a UUID, a folder must be absolute. Opening and creating a project run
// their folder and git work on the dispatcher's task thread, which may block; the registry
// serialises its own changes to the project index. Acts for the operator: the actor is "operator".
#include "shell/handler_frame.h"

#include <platform/log.h>
#include <vudivir_iduz/live_stream/live_projection.h>
#include <vudivir_iduz/project_commands/command_errors.h>
#include <vudivir_iduz/project_git/project_git.h>
#include <vudivir_iduz/state/app_state.h>
#include <vudivir_iduz/state/project_registry.h>
#include <vudivir_iduz/views/host_views.h>
#include <zerudur_runtime/registry/registry.h>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <filesystem>
#include <system_error>

namespace dovuzuz_uza::shell {

namespace {

using platform::codec::kString;
namespace project_commands = vudivir_iduz::project_commands;
namespace registry = zerudur_runtime::registry;
using project_commands::ProjectIpcError;

constexpr std::string_view kOperatorActor = "operator";
constexpr std::string_view kLogTarget = "dovuzuz_uza::project_commands";

CallOutcome project_rejected(const ProjectIpcError& error) { return CallOutcome {.ok = false, .json = project_commands::encode_ipc_error(error)}; }

CallOutcome route_rejected(const registry::StandUpError& error) { return project_rejected(project_commands::route_error_to_ipc(error)); }

// Runs the blocking part of a project command so that an escaped exception still answers the page:
// `runtime` naming the task, after the "operation failed" line.
template <typename Work>
CallOutcome project_task(std::string_view task_name, Work&& work)
{
    try {
        return std::forward<Work>(work)();
    } catch (const std::exception& failure) {
        return project_rejected(project_commands::project_runtime_error(task_name, fmt::format("the task panicked: {}", failure.what())));
    } catch (...) {
        return project_rejected(project_commands::project_runtime_error(task_name, "the task panicked"));
    }
}

registry::StandardCoordinatorRegistry* registry_of(vudivir_iduz::state::AppState& state) { return state.runtime.factory.registry.get(); }

CallOutcome registry_missing(const HandlerContext& context) { return rejected_text(unregistered_state_text("registry", context.command)); }

// The `projectId` argument: the decoding text when it is no string, `bad_id` when it is no UUID.
std::expected<zerudur_events::ProjectId, CallOutcome> read_project_id(const HandlerContext& context)
{
    auto text = context.arguments.required("projectId", kString);
    if (!text)
        return std::unexpected(rejected(text.error()));
    auto id = project_commands::parse_project_id(*text);
    if (!id)
        return std::unexpected(project_rejected(id.error()));
    return *id;
}

// The `path` argument: the decoding text when it is no string, `bad_path` when it is not absolute.
std::expected<std::filesystem::path, CallOutcome> read_folder(const HandlerContext& context)
{
    auto text = context.arguments.required("path", kString);
    if (!text)
        return std::unexpected(rejected(text.error()));
    auto path = project_commands::parse_absolute_folder_path(*text);
    if (!path)
        return std::unexpected(project_rejected(path.error()));
    return *path;
}

#define KV_PROJECT_ARG(expr)                 \
    ({                                       \
        auto kv_value_ = (expr);             \
        if (!kv_value_) [[unlikely]]         \
            return std::move(kv_value_).error(); \
        std::move(*kv_value_);               \
    })

// The registry words a folder that nests with another project as an index refusal; the operator
// must learn which project it nests with, so the overlap is looked up again among the active
// projects and answered as `nested` with that project's id.
CallOutcome admission_rejected(vudivir_iduz::state::AppState& state, const std::filesystem::path& folder, const registry::StandUpError& error)
{
    if (error.kind == registry::StandUpErrorKind::Index && state.projects) {
        std::error_code failure;
        const auto canonical = std::filesystem::canonical(folder, failure);
        if (!failure) {
            for (const auto& project : state.projects->list()) {
                if (project.status != vudivir_iduz::state::ProjectStatus::Active)
                    continue;
                if (vudivir_iduz::state::same_path(project.path, canonical) || !vudivir_iduz::state::paths_nest(project.path, canonical))
                    continue;
                return project_rejected(project_commands::route_error_to_ipc(
                    project_commands::nested_index_error(vudivir_iduz::state::ProjectOverlap {.path = project.path, .id = project.id})));
            }
        }
    }
    return route_rejected(error);
}

CallOutcome handle_project_list(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    return project_task("project list", [&]() -> CallOutcome {
        std::vector<vudivir_iduz::live_event::ProjectView> views;
        if (!state->projects)
            return list_reply(views);
        std::vector<vudivir_iduz::views::ProjectPhaseEntry> phases;
        if (state->live_projection) {
            for (auto& [session, entry] : state->live_projection->project_phase_entries())
                phases.push_back(vudivir_iduz::views::ProjectPhaseEntry {.project = entry.project, .phase = std::move(entry.phase), .seq = entry.write});
        }
        auto* coordinator = registry_of(*state);
        for (const auto& summary : state->projects->list()) {
            const auto runtime = coordinator != nullptr ? vudivir_iduz::views::project_runtime_state(*coordinator, summary.id)
                                                        : vudivir_iduz::views::ProjectRuntimeState {};
            views.push_back(vudivir_iduz::views::project_view_with_phase(summary, runtime, phases));
        }
        return list_reply(views);
    });
}

CallOutcome handle_project_open(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto folder = KV_PROJECT_ARG(read_folder(context));
    auto* coordinator = registry_of(*state);
    if (coordinator == nullptr)
        return registry_missing(context);
    return project_task("project open", [&]() -> CallOutcome {
        vudivir_iduz::project_git::ensure_project_git_repository(folder);
        auto opened = coordinator->open_project(folder, kOperatorActor);
        if (!opened)
            return admission_rejected(*state, folder, opened.error());
        return resolved(json_text(opened->to_string()));
    });
}

CallOutcome handle_project_create(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto folder = KV_PROJECT_ARG(read_folder(context));
    auto name = KV_ARG(context.arguments.required("name", kString));
    auto* coordinator = registry_of(*state);
    if (coordinator == nullptr)
        return registry_missing(context);
    return project_task("project create", [&]() -> CallOutcome {
        // A folder that cannot be made is left to the registry's own checks, which then name what
        // is wrong with it (typically that it does not resolve).
        std::error_code failure;
        std::filesystem::create_directories(folder, failure);
        if (!failure)
            vudivir_iduz::project_git::ensure_project_git_repository(folder);
        auto created = coordinator->create_project(folder, name, kOperatorActor);
        if (!created)
            return admission_rejected(*state, folder, created.error());
        return resolved(json_text(created->to_string()));
    });
}

CallOutcome registry_reply(const std::expected<void, registry::StandUpError>& result)
{
    if (!result)
        return route_rejected(result.error());
    return resolved("null");
}

CallOutcome handle_project_pause(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    const auto project = KV_PROJECT_ARG(read_project_id(context));
    auto* coordinator = registry_of(*state);
    if (coordinator == nullptr)
        return registry_missing(context);
    return registry_reply(coordinator->pause_scope(registry::PauseScope::of_project(project), registry::HoldKind::operator_pause()));
}

CallOutcome handle_project_resume(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    const auto project = KV_PROJECT_ARG(read_project_id(context));
    auto* coordinator = registry_of(*state);
    if (coordinator == nullptr)
        return registry_missing(context);
    auto resumed = coordinator->resume_project(project);
    if (!resumed)
        return route_rejected(resumed.error());
    // Clearing a recorded fault leaves the Orchestrator down; a scope resume restarts it itself.
    if (*resumed) {
        if (auto orchestrator = coordinator->stand_up_orchestrator(project); !orchestrator) {
            platform::log::warn(kLogTarget, "resumed the project but deferred its Orchestrator standup",
                {{"project_id", project.to_string()}, {"error", orchestrator.error().to_string()}, {"module", "dovuzuz_uza::project_commands"}});
        }
    }
    return resolved("null");
}

CallOutcome handle_project_archive(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    const auto project = KV_PROJECT_ARG(read_project_id(context));
    auto* coordinator = registry_of(*state);
    if (coordinator == nullptr)
        return registry_missing(context);
    return registry_reply(coordinator->archive_project(project, kOperatorActor));
}

CallOutcome handle_project_restore(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    const auto project = KV_PROJECT_ARG(read_project_id(context));
    auto* coordinator = registry_of(*state);
    if (coordinator == nullptr)
        return registry_missing(context);
    return registry_reply(coordinator->restore_project(project, kOperatorActor));
}

CallOutcome handle_project_delete(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    const auto project = KV_PROJECT_ARG(read_project_id(context));
    auto* coordinator = registry_of(*state);
    if (coordinator == nullptr)
        return registry_missing(context);
    return project_task("project delete", [&]() -> CallOutcome {
        auto deleted = coordinator->delete_project(project, std::string(kOperatorActor)).get();
        if (!deleted)
            return route_rejected(deleted.error());
        // The registry purges what it keeps for the project; the entry in the project list is the
        // host's, and without removing it the deleted project would be listed again (and come
        // back at the next start).
        if (state->projects) {
            auto removed = state->projects->edit([&](vudivir_iduz::state::ProjectState& projects) {
                return std::erase_if(projects.entries, [&](const vudivir_iduz::state::ProjectEntry& entry) { return entry.id == project; }) > 0;
            });
            if (!removed)
                return project_rejected(ProjectIpcError {.code = project_commands::ProjectIpcCode::Index, .message = "project index error: " + removed.error()});
        }
        const auto leftovers = std::min<std::uint64_t>(*deleted, std::numeric_limits<std::uint32_t>::max());
        return resolved(fmt::format("{{\"leftoverLogDirs\":{}}}", leftovers));
    });
}

CallOutcome handle_workflow_pause_or_resume(const HandlerContext& context, bool pause)
{
    auto state = KV_STATE(context);
    const auto project = KV_PROJECT_ARG(read_project_id(context));
    auto workflow = KV_ARG(context.arguments.required("workflowId", kString));
    auto* coordinator = registry_of(*state);
    if (coordinator == nullptr)
        return registry_missing(context);
    const auto scope = registry::PauseScope::of_workflow(std::move(workflow), project);
    return registry_reply(pause ? coordinator->pause_scope(scope, registry::HoldKind::operator_pause()) : coordinator->resume_scope(scope));
}

CallOutcome handle_workflow_pause(const HandlerContext& context) { return handle_workflow_pause_or_resume(context, true); }
CallOutcome handle_workflow_resume(const HandlerContext& context) { return handle_workflow_pause_or_resume(context, false); }

CallOutcome handle_global_pause(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto* coordinator = registry_of(*state);
    if (coordinator == nullptr)
        return registry_missing(context);
    return registry_reply(coordinator->pause_scope(registry::PauseScope::global(), registry::HoldKind::operator_pause()));
}

CallOutcome handle_global_resume(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto* coordinator = registry_of(*state);
    if (coordinator == nullptr)
        return registry_missing(context);
    return registry_reply(coordinator->resume_scope(registry::PauseScope::global()));
}

constexpr Implemented kHandlers[] = {
    {"project_list", handle_project_list},
    {"project_open", handle_project_open},
    {"project_create", handle_project_create},
    {"project_pause", handle_project_pause},
    {"project_resume", handle_project_resume},
    {"project_archive", handle_project_archive},
    {"project_restore", handle_project_restore},
    {"project_delete", handle_project_delete},
    {"workflow_pause", handle_workflow_pause},
    {"workflow_resume", handle_workflow_resume},
    {"global_pause", handle_global_pause},
    {"global_resume", handle_global_resume},
};

} // namespace

std::span<const Implemented> project_handlers() { return kHandlers; }

} // namespace dovuzuz_uza::shell
