#include "zerudur_events/store/scope.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fmt/format.h>
#include <thread>

#include "platform/ascii.h"

namespace zerudur_events::store {

namespace {

constexpr std::string_view kTaskPrefix = "task-";
constexpr std::string_view kProjectPrefix = "project-";

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Accepts the four standard text forms of a UUID, either letter case, and nothing else.
std::optional<platform::Uuid> parse_any_uuid_form(std::string_view text)
{
    std::string hyphenated;
    if (text.size() == 32) {
        if (!std::all_of(text.begin(), text.end(), is_hex_digit))
            return std::nullopt;
        hyphenated = fmt::format("{}-{}-{}-{}-{}", text.substr(0, 8), text.substr(8, 4), text.substr(12, 4), text.substr(16, 4), text.substr(20));
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        hyphenated = text.substr(1, 36);
    } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
        hyphenated = text.substr(9);
    } else if (text.size() == 36) {
        hyphenated = text;
    } else {
        return std::nullopt;
    }
    auto parsed = platform::parse_uuid(platform::ascii_lowered(hyphenated));
    if (!parsed)
        return std::nullopt;
    return *parsed;
}

std::optional<platform::Uuid> parse_prefixed(std::string_view name, std::string_view prefix)
{
    if (!name.starts_with(prefix))
        return std::nullopt;
    return parse_any_uuid_form(name.substr(prefix.size()));
}

std::expected<std::vector<std::filesystem::path>, EventStoreError> list_event_logs(const std::filesystem::path& data_dir, std::string_view prefix)
{
    std::error_code code;
    std::filesystem::directory_iterator entries(data_dir, code);
    if (code)
        return std::unexpected(EventStoreError::from_io(IoError::from_error_code(code, "list data folder", data_dir)));
    std::vector<std::filesystem::path> logs;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(code)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with(prefix))
            continue;
        auto path = it->path() / kEventsDbFileName;
        std::error_code status_code;
        if (std::filesystem::is_regular_file(std::filesystem::status(path, status_code)))
            logs.push_back(std::move(path));
    }
    // An entry that could not be read fails the whole listing: a partial list would hide logs.
    if (code)
        return std::unexpected(EventStoreError::from_io(IoError::from_error_code(code, "list data folder", data_dir)));
    return logs;
}

} // namespace

std::string LogScope::dir_name() const
{
    return std::visit(
        [](const auto& scope) -> std::string {
            using T = std::decay_t<decltype(scope)>;
            if constexpr (std::is_same_v<T, Task>)
                return std::string(kTaskPrefix) + scope.id.to_string();
            else if constexpr (std::is_same_v<T, Project>)
                return std::string(kProjectPrefix) + scope.id.to_string();
            else if constexpr (std::is_same_v<T, Global>)
                return "global";
            else
                return "cloud";
        },
        value);
}

std::string LogScope::debug_string() const
{
    return std::visit(
        [](const auto& scope) -> std::string {
            using T = std::decay_t<decltype(scope)>;
            if constexpr (std::is_same_v<T, Task>)
                return fmt::format("Task(TaskId({}))", scope.id.to_string());
            else if constexpr (std::is_same_v<T, Project>)
                return fmt::format("Project({})", scope.id.to_string());
            else if constexpr (std::is_same_v<T, Global>)
                return "Global";
            else
                return "Cloud";
        },
        value);
}

std::filesystem::path task_log_dir(const std::filesystem::path& base, const TaskId& task)
{
    return base / LogScope::task(task).dir_name();
}

std::filesystem::path events_db_path(const std::filesystem::path& base, const LogScope& scope)
{
    return base / scope.dir_name() / kEventsDbFileName;
}

std::filesystem::path task_events_db_path(const std::filesystem::path& base, const TaskId& task)
{
    return events_db_path(base, LogScope::task(task));
}

std::filesystem::path global_log_path(const std::filesystem::path& base)
{
    return events_db_path(base, LogScope::global());
}

std::optional<TaskId> parse_task_dir_name(std::string_view name)
{
    auto uuid = parse_prefixed(name, kTaskPrefix);
    if (!uuid)
        return std::nullopt;
    return TaskId {*uuid};
}

std::optional<ProjectId> parse_project_dir_name(std::string_view name)
{
    auto uuid = parse_prefixed(name, kProjectPrefix);
    if (!uuid)
        return std::nullopt;
    return ProjectId {*uuid};
}

std::expected<std::vector<std::filesystem::path>, EventStoreError> list_task_event_logs(const std::filesystem::path& data_dir)
{
    return list_event_logs(data_dir, kTaskPrefix);
}

std::expected<std::vector<std::filesystem::path>, EventStoreError> list_project_event_logs(const std::filesystem::path& data_dir)
{
    return list_event_logs(data_dir, kProjectPrefix);
}

std::expected<void, EventStoreError> check_log_path_scope(const std::filesystem::path& path, const LogScope& scope)
{
    const auto folder = scope.dir_name();
    for (const auto& component : path) {
        if (component.native() == folder)
            return {};
    }
    return std::unexpected(EventStoreError::invalid_input(fmt::format(
        "writer-actor for {} opened path {} with no path component equal to expected `{}` (component match, NOT substring \u2014 "
        "`prev-project-<uuid>-archive` does not satisfy `project-<uuid>`)",
        scope.debug_string(), path.string(), folder)));
}

std::expected<void, IoError> remove_dir_all_retrying(const std::filesystem::path& folder)
{
    // Sleeps before the 2nd to the 12th attempt: 1625 ms in all.
    constexpr std::array<int, 11> kSleepsMs = {25, 50, 75, 100, 125, 150, 175, 200, 225, 250, 250};
    std::error_code code;
    for (std::size_t attempt = 0;; ++attempt) {
        code.clear();
        std::filesystem::remove_all(folder, code);
        if (!code || code == std::errc::no_such_file_or_directory)
            return {};
        if (code != std::errc::directory_not_empty || attempt == kSleepsMs.size())
            return std::unexpected(IoError::from_error_code(code, "remove folder", folder));
        std::this_thread::sleep_for(std::chrono::milliseconds(kSleepsMs[attempt]));
    }
}

} // namespace zerudur_events::store
