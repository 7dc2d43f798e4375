// `project_file_list`: the files of a project as one of its sessions may see them, for the page's
// file picker and references. The operator's permission rules on `Glob` (under the session's own
// posture, when it has one) withhold files; ignore files leave files out without counting them.
//
// The ignore rules are git's own: every project folder is made a repository when it is opened, so
// `git ls-files` lists exactly the tracked files and the untracked ones no ignore file excludes. A
// folder git cannot list is walked whole instead (the `.git` folder aside). The listing keeps the
// 10000 most recently modified files; the walk still visits every entry to count what it withheld
// and what it could not read. Runs on the dispatcher's task thread; the gate built for it is the
// call's own.
//
// `workflow_list`: the board of every workflow a Leader on the roster drives, in roster order, each
// folded from the Leader's own task log. A Leader whose log is missing or cannot be read is left out
// (with a warning) rather than failing the list: one broken log must not hide the other workflows.
#include "shell/handler_frame.h"

#include <duridov_ezedidod/engine/board.h>

#include <platform/codec/field_table.h>
#include <platform/codec/json_value.h>
#include <platform/process.h>
#include <platform/log.h>
#include <vudivir_iduz/state/app_state.h>
#include <vudivir_iduz/state/host_step.h>
#include <vudivir_iduz/tav_policy/session_postures.h>
#include <vudivir_iduz/tav_policy/tav_policy_cell.h>
#include <zerudur_automode/action_gate/automode_action_gate.h>
#include <zerudur_events/reader/event_reader.h>
#include <zerudur_events/store/scope.h>
#include <zerudur_runtime/factory/session_handle.h>
#include <zerudur_runtime/registry/registry.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <queue>
#include <tuple>

namespace dovuzuz_uza::shell {

namespace {

using platform::codec::JsonValue;
namespace action_gate = zerudur_automode::action_gate;

constexpr std::size_t kListingLimit = 10000;

struct ListedFile {
    std::int64_t modified_nanos = 0;
    std::string path;
    // The heap's top is the oldest file, the first to go when the listing is full.
    bool operator>(const ListedFile& other) const { return std::tie(modified_nanos, path) > std::tie(other.modified_nanos, other.path); }
};

struct FileListing {
    std::priority_queue<ListedFile, std::vector<ListedFile>, std::greater<>> kept;
    bool truncated = false;
    std::uint64_t withheld = 0;
    std::uint64_t unreadable = 0;
};

// One candidate path relative to the root: counted, withheld or kept.
void consider(FileListing& listing, const std::filesystem::path& root, std::string relative, const std::optional<action_gate::ReadPathFilter>& filter)
{
    struct stat info {};
    if (::lstat((root / relative).c_str(), &info) != 0) {
        ++listing.unreadable;
        return;
    }
    if (!S_ISREG(info.st_mode))
        return;
    if (filter && filter->classify(root / relative) != action_gate::PathVisibility::Allowed) {
        ++listing.withheld;
        return;
    }
    const auto modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    listing.kept.push(ListedFile {.modified_nanos = modified, .path = std::move(relative)});
    if (listing.kept.size() > kListingLimit) {
        listing.kept.pop();
        listing.truncated = true;
    }
}

// The paths git lists (tracked, and untracked but not ignored), or none when git cannot list here.
std::optional<std::vector<std::string>> git_listed_paths(const std::filesystem::path& root)
{
    platform::ProcessOptions options {
        .program = "git",
        .args = {"-c", "core.quotePath=false", "ls-files", "-z", "--cached", "--others", "--exclude-standard"},
        .working_directory = root,
        .environment = platform::Environment {.set = {{"GIT_TERMINAL_PROMPT", "0"}}},
    };
    auto output = platform::run_process(options, platform::RunLimits {.timeout = std::chrono::minutes(2), .stdout_cap = 512 * 1024 * 1024});
    if (!output || output->exit.timed_out || !output->exit.status.success() || output->standard_output.truncated())
        return std::nullopt;
    std::vector<std::string> paths;
    std::string_view text = output->standard_output.bytes;
    while (!text.empty()) {
        const auto end = text.find('\0');
        const auto entry = text.substr(0, end);
        // A path may be listed twice (a file both staged and changed); the set below keeps one.
        if (!entry.empty())
            paths.emplace_back(entry);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

FileListing list_project_files(const std::filesystem::path& root, const std::optional<action_gate::ReadPathFilter>& filter)
{
    FileListing listing;
    if (auto paths = git_listed_paths(root)) {
        for (auto& path : *paths)
            consider(listing, root, std::move(path), filter);
        return listing;
    }
    std::error_code failure;
    std::filesystem::recursive_directory_iterator walk(root, std::filesystem::directory_options::skip_permission_denied, failure);
    if (failure) {
        ++listing.unreadable;
        return listing;
    }
    for (auto end = std::filesystem::recursive_directory_iterator(); walk != end; walk.increment(failure)) {
        if (failure) {
            ++listing.unreadable;
            failure.clear();
            continue;
        }
        if (walk->path().filename() == ".git") {
            walk.disable_recursion_pending();
            continue;
        }
        consider(listing, root, walk->path().lexically_relative(root).string(), filter);
    }
    return listing;
}

std::string encode_listing(FileListing listing)
{
    std::vector<ListedFile> files;
    files.reserve(listing.kept.size());
    while (!listing.kept.empty()) {
        files.push_back(listing.kept.top());
        listing.kept.pop();
    }
    // Newest first: what the operator touched last is what the picker offers first.
    JsonValue::Array paths;
    for (auto file = files.rbegin(); file != files.rend(); ++file)
        paths.emplace_back(std::move(file->path));
    JsonValue::Object record;
    record.emplace("paths", std::move(paths));
    record.emplace("truncated", listing.truncated);
    record.emplace("unreadable", listing.unreadable);
    record.emplace("withheld", listing.withheld);
    return platform::codec::to_json_text(JsonValue(std::move(record)));
}

CallOutcome handle_project_file_list(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    const zerudur_events::ProjectId project {KV_ARG(context.arguments.required("projectId", platform::codec::kUuid))};
    auto session_id = KV_ARG(context.arguments.required("sessionId", platform::codec::kString));
    auto* coordinator = state->runtime.factory.registry.get();
    if (coordinator == nullptr)
        return rejected_text(unregistered_state_text("registry", context.command));
    const auto view = coordinator->project_view(project);
    if (!view || view->entry.root.empty())
        return rejected_text(fmt::format("no project {}", project.to_string()));
    std::optional<zerudur_runtime::registry::SessionSummary> session;
    for (auto& summary : coordinator->list_sessions()) {
        if (summary.handle == session_id) {
            session = std::move(summary);
            break;
        }
    }
    if (!session)
        return rejected_text(fmt::format("no session {}", session_id));
    if (session->project != project)
        return rejected_text(fmt::format("session {} does not belong to project {}", session_id, project.to_string()));
    // The session's gate as the rules stand now: the operator's plain policy, with the chat's own
    // posture (when it has one) in place of the configured mode.
    std::optional<action_gate::ReadPathFilter> filter;
    if (state->tav_policy) {
        auto gate = zerudur_automode::gate::AutomodeGate::create({}).with_rule_source(state->tav_policy->plain_source());
        if (state->session_postures)
            gate = std::move(gate).with_mode_overrides(state->session_postures);
        filter = action_gate::RuleSnapshot(std::move(gate)).read_filter_for("Glob", session_id, view->entry.root);
    }
    try {
        return resolved(encode_listing(list_project_files(view->entry.root, filter)));
    } catch (const std::exception& failure) {
        return rejected_text(fmt::format("the project file walk failed: {}", failure.what()));
    }
}

constexpr std::string_view kWorkflowListTask = "workflow_list read task";
constexpr std::string_view kWorkflowLogTarget = "dovuzuz_uza::workflow_list";

// The boards of the Leaders' logs; a Leader without a readable log that composed a workflow adds none.
std::vector<duridov_ezedidod::engine::WorkflowBoardEntry> read_workflow_boards(const std::filesystem::path& data_dir,
                                                                              const std::vector<std::string>& leaders)
{
    std::vector<duridov_ezedidod::engine::WorkflowBoardEntry> boards;
    for (const auto& leader : leaders) {
        const auto task = zerudur_runtime::factory::session_uuid_from_handle(leader);
        if (!task)
            continue;
        const auto path = zerudur_events::store::task_events_db_path(data_dir, *task);
        std::error_code missing;
        if (!std::filesystem::is_regular_file(path, missing))
            continue;
        // Opened once here to tell an unopenable log from one whose scan fails.
        if (auto opened = zerudur_events::reader::EventReader::open(path); !opened) {
            platform::log::warn(kWorkflowLogTarget, "workflow board read: task log open failed; omitting board",
                                {{"session", leader}, {"error", opened.error().to_string()}});
            continue;
        }
        auto board = duridov_ezedidod::engine::read_workflow_board(path, leader);
        if (!board) {
            platform::log::warn(kWorkflowLogTarget, "workflow board read: task log scan failed; omitting board",
                                {{"session", leader}, {"error", board.error().to_string()}});
            continue;
        }
        if (*board)
            boards.push_back(std::move(**board));
    }
    return boards;
}

CallOutcome handle_workflow_list(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto* coordinator = state->runtime.factory.registry.get();
    if (coordinator == nullptr)
        return rejected_text(unregistered_state_text("registry", context.command));
    const auto data_dir = state->data_dir;
    std::vector<std::string> leaders;
    for (auto& summary : coordinator->list_sessions()) {
        if (summary.role == zerudur_events::schema::AgentRole::Leader)
            leaders.push_back(std::move(summary.handle));
    }
    if (leaders.empty())
        return resolved("[]");
    try {
        return resolved(duridov_ezedidod::engine::encode_workflow_board_bytes(read_workflow_boards(data_dir, leaders)));
    } catch (const std::exception& failure) {
        return rejected_text(vudivir_iduz::state::step_failed(kWorkflowListTask, fmt::format("the task panicked: {}", failure.what())));
    }
}

constexpr Implemented kHandlers[] = {
    {"project_file_list", handle_project_file_list},
    {"workflow_list", handle_workflow_list},
};

} // namespace

std::span<const Implemented> project_file_handlers() { return kHandlers; }

} // namespace dovuzuz_uza::shell
