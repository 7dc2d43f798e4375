// Which log a file is, and where logs live under the data directory.
//
// Every log is "events.db" in a folder of its own directly under the data directory, named after its
// scope: "task-<id>", "project-<id>", "global" (the operator's standing decisions) or "cloud" (the
// cloud history), ids in the 36-character lower-case form. Folder names read back from disk are
// parsed strictly, and a writer refuses to open a path that has no component equal to its scope's
// folder name, so a log can never be written under another scope's folder.
//
// Plain synchronous file-system work with no state; `remove_dir_all_retrying` sleeps up to 1625 ms,
// so asynchronous callers run it on the blocking pool.
#pragma once

#include "zerudur_events/error.h"
#include "zerudur_events/ids.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zerudur_events::store {

inline constexpr std::string_view kEventsDbFileName = "events.db";

struct LogScope {
    struct Task {
        TaskId id;
        friend bool operator==(const Task&, const Task&) = default;
    };
    struct Project {
        ProjectId id;
        friend bool operator==(const Project&, const Project&) = default;
    };
    struct Global {
        friend bool operator==(const Global&, const Global&) = default;
    };
    struct Cloud {
        friend bool operator==(const Cloud&, const Cloud&) = default;
    };
    std::variant<Task, Project, Global, Cloud> value;

    [[nodiscard]] static LogScope task(TaskId id) { return {Task {id}}; }
    [[nodiscard]] static LogScope project(ProjectId id) { return {Project {id}}; }
    [[nodiscard]] static LogScope global() { return {Global {}}; }
    [[nodiscard]] static LogScope cloud() { return {Cloud {}}; }

    // "task-<id>", "project-<id>", "global" or "cloud".
    [[nodiscard]] std::string dir_name() const;
    // As messages show a scope: Global, Cloud, Project(<id>), Task(TaskId(<id>)).
    [[nodiscard]] std::string debug_string() const;

    friend bool operator==(const LogScope&, const LogScope&) = default;
};

// Path builders: they only join components, never touch the disk.
[[nodiscard]] std::filesystem::path task_log_dir(const std::filesystem::path& base, const TaskId& task);
[[nodiscard]] std::filesystem::path events_db_path(const std::filesystem::path& base, const LogScope& scope);
[[nodiscard]] std::filesystem::path task_events_db_path(const std::filesystem::path& base, const TaskId& task);
[[nodiscard]] std::filesystem::path global_log_path(const std::filesystem::path& base);

// The id of "task-<uuid>" / "project-<uuid>" (prefix case-sensitive; the UUID in any standard text
// form: 32 hex digits, hyphenated, braced, or urn:uuid:), or none.
[[nodiscard]] std::optional<TaskId> parse_task_dir_name(std::string_view name);
[[nodiscard]] std::optional<ProjectId> parse_project_dir_name(std::string_view name);

// The "events.db" files (regular files, links followed) of the folders directly under the data
// directory whose names begin with "task-" / "project-", in directory order. Ids are not validated.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, EventStoreError> list_task_event_logs(const std::filesystem::path& data_dir);
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, EventStoreError> list_project_event_logs(const std::filesystem::path& data_dir);

// Succeeds when some component of the path equals the scope's folder name exactly (a component, not
// a substring: "prev-project-<id>-archive" does not satisfy "project-<id>").
[[nodiscard]] std::expected<void, EventStoreError> check_log_path_scope(const std::filesystem::path& path, const LogScope& scope);

// Removes a folder with everything in it. A missing folder is success; a file appearing inside while
// it is emptied (directory-not-empty) is retried, 12 attempts with 25..250 ms sleeps in between.
[[nodiscard]] std::expected<void, IoError> remove_dir_all_retrying(const std::filesystem::path& folder);

} // namespace zerudur_events::store
