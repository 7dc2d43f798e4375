// The rewind panel: a project's snapshot timeline, what a rewind to one snapshot would change, and
// the rewind itself, for the whole worktree or chosen paths. The project's rewinder does the work
// (under the project's claim table, so a file an agent is editing is never overwritten); these
// handlers resolve the project, pass the arguments and word the rewinder's refusals.
//
// Task handlers: git runs on the dispatcher's task thread; no lock is held while it runs.
#include "shell/handler_frame.h"

#include <platform/codec/field_table.h>
#include <platform/codec/json_value.h>
#include <platform/codec/value_decode.h>
#include <vudivir_iduz/state/app_state.h>
#include <zerudur_runtime/registry/registry.h>
#include <zerudur_snapshot/error.h>
#include <zerudur_snapshot/path_change.h>
#include <zerudur_snapshot/rewinder.h>
#include <zerudur_snapshot/timeline.h>

#include <fmt/format.h>

namespace dovuzuz_uza::shell {

namespace {

using platform::codec::JsonValue;

// Wire names, in this order: "unknown_project", "unavailable", "blocked", "runtime".
enum class RewindIpcCode : std::uint8_t { UnknownProject, Unavailable, Blocked, Runtime };

std::string_view rewind_code_name(RewindIpcCode code)
{
    constexpr std::string_view kNames[] = {"unknown_project", "unavailable", "blocked", "runtime"};
    return kNames[static_cast<std::size_t>(code)];
}

CallOutcome rewind_rejected(RewindIpcCode code, std::string_view message)
{
    return CallOutcome {.ok = false,
        .json = fmt::format(R"({{"code":"{}","message":{}}})", rewind_code_name(code), platform::codec::to_json_text(JsonValue(std::string(message))))};
}

CallOutcome rewind_rejected(const zerudur_snapshot::SnapshotError& error)
{
    if (error.kind == zerudur_snapshot::SnapshotErrorKind::ClaimConflict)
        return rewind_rejected(RewindIpcCode::Blocked, fmt::format("Can't rewind {}: {} is editing it", error.path, error.holder));
    return rewind_rejected(RewindIpcCode::Runtime, error.to_string());
}

struct ResolvedProject {
    std::filesystem::path root;
    std::shared_ptr<zerudur_snapshot::Rewinder> rewinder;
};

std::expected<ResolvedProject, CallOutcome> project_root_for_rewind(vudivir_iduz::state::AppState& state, const platform::Uuid& project_id)
{
    auto* registry = state.runtime.factory.registry.get();
    const zerudur_events::ProjectId project {project_id};
    auto view = registry != nullptr ? registry->project_view(project) : std::nullopt;
    if (!view)
        return std::unexpected(rewind_rejected(RewindIpcCode::UnknownProject, "unknown project"));
    auto rewinder = registry->project_rewinder(project);
    if (!rewinder)
        return std::unexpected(rewind_rejected(RewindIpcCode::Unavailable, "file undo is not available for this project"));
    return ResolvedProject {.root = view->entry.root, .rewinder = std::move(rewinder)};
}

#define KV_REWIND_PROJECT(state, id)                       \
    ({                                                     \
        auto kv_project_ = project_root_for_rewind(state, id); \
        if (!kv_project_) [[unlikely]]                     \
            return std::move(kv_project_).error();         \
        std::move(*kv_project_);                           \
    })

std::string string_list(const std::vector<std::string>& items)
{
    JsonValue::Array array;
    for (const auto& item : items)
        array.emplace_back(item);
    return platform::codec::to_json_text(JsonValue(std::move(array)));
}

std::string text(std::string_view value) { return platform::codec::to_json_text(JsonValue(std::string(value))); }

// {"kind","tree","actor","atMicros","paths"}: a restore row names the snapshot it restored as its tree
// and its scope as its paths.
std::string history_entry(const zerudur_snapshot::TimelineEntry& entry)
{
    constexpr std::string_view kFormat = R"({{"kind":"{}","tree":{},"actor":{},"atMicros":{},"paths":{}}})";
    if (const auto* snapshot = std::get_if<zerudur_snapshot::SnapshotMeta>(&entry))
        return fmt::format(kFormat, "snapshot", text(snapshot->tree), text(snapshot->actor), snapshot->at_micros, string_list(snapshot->paths));
    const auto& restore = std::get<zerudur_snapshot::RestoreMeta>(entry);
    return fmt::format(kFormat, "restore", text(restore.from), text(restore.actor), restore.at_micros, string_list(restore.scope_paths));
}

// {"path","added","removed","change"}; the change word follows the kind's order: a file only the
// worktree has is "created", one only the snapshot has "deleted".
std::string file_change_to_ui(const zerudur_snapshot::PathChange& change)
{
    constexpr std::string_view kChanges[] = {"modified", "created", "deleted"};
    return fmt::format(R"({{"path":{},"added":{},"removed":{},"change":"{}"}})", text(change.path), change.added, change.deleted,
        kChanges[static_cast<std::size_t>(change.kind)]);
}

template <typename Item, typename Convert>
std::string json_list(const std::vector<Item>& items, Convert convert)
{
    std::string out = "[";
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (index > 0)
            out += ',';
        out += convert(items[index]);
    }
    out += ']';
    return out;
}

// `paths`: absent, null or empty selects the whole project.
std::expected<std::optional<std::vector<std::string>>, args::ArgumentError> read_paths(const args::CommandArguments& arguments)
{
    auto paths = arguments.optional("paths", platform::codec::list(platform::codec::kString));
    if (!paths)
        return std::unexpected(std::move(paths.error()));
    if (*paths && (*paths)->empty())
        return std::optional<std::vector<std::string>> {};
    return std::move(*paths);
}

CallOutcome handle_rewind_history(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto project_id = KV_ARG(context.arguments.required("projectId", platform::codec::kUuid));
    auto project = KV_REWIND_PROJECT(*state, project_id);
    auto history = project.rewinder->history(project.root, {});
    if (!history)
        return rewind_rejected(history.error());
    return resolved(json_list(*history, history_entry));
}

CallOutcome handle_rewind_preview(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto project_id = KV_ARG(context.arguments.required("projectId", platform::codec::kUuid));
    auto to = KV_ARG(context.arguments.required("to", platform::codec::kString));
    auto paths = KV_ARG(read_paths(context.arguments));
    auto project = KV_REWIND_PROJECT(*state, project_id);
    auto changes = project.rewinder->preview(project.root, to, paths, {});
    if (!changes)
        return rewind_rejected(changes.error());
    return resolved(json_list(*changes, file_change_to_ui));
}

CallOutcome handle_rewind_apply(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto project_id = KV_ARG(context.arguments.required("projectId", platform::codec::kUuid));
    auto to = KV_ARG(context.arguments.required("to", platform::codec::kString));
    auto paths = KV_ARG(read_paths(context.arguments));
    auto project = KV_REWIND_PROJECT(*state, project_id);
    auto outcome = project.rewinder->restore(project.root, to, paths, "operator", {});
    if (!outcome)
        return rewind_rejected(outcome.error());
    // The files are back, but the history lacks the row: the operator must hear it, not a plain success.
    if (outcome->timeline_error)
        return rewind_rejected(RewindIpcCode::Runtime,
            fmt::format("the files were restored, but the rewind could not be recorded in the history: {}", outcome->timeline_error->to_string()));
    return resolved(json_list(outcome->changes, file_change_to_ui));
}

constexpr Implemented kHandlers[] = {
    {"rewind_history", handle_rewind_history},
    {"rewind_preview", handle_rewind_preview},
    {"rewind_apply", handle_rewind_apply},
};

} // namespace

std::span<const Implemented> rewind_handlers() { return kHandlers; }

} // namespace dovuzuz_uza::shell
