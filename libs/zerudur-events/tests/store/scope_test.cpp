#include "zerudur_events/store/scope.h"

#include "platform_test/temp_dir.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

namespace zerudur_events::store {
namespace {

const auto kId = platform::parse_uuid("0190a8e4-7c1e-7b3a-9f00-1234567890ab").value();
constexpr std::string_view kIdText = "0190a8e4-7c1e-7b3a-9f00-1234567890ab";

TEST(LogScope, FolderNamesAndPaths)
{
    const std::filesystem::path base = "/data";
    EXPECT_EQ(events_db_path(base, LogScope::global()), "/data/global/events.db");
    EXPECT_EQ(events_db_path(base, LogScope::cloud()), "/data/cloud/events.db");
    EXPECT_EQ(task_events_db_path(base, TaskId {kId}), std::filesystem::path("/data/task-" + std::string(kIdText)) / "events.db");
    EXPECT_EQ(events_db_path(base, LogScope::project(ProjectId {kId})), std::filesystem::path("/data/project-" + std::string(kIdText)) / "events.db");
    EXPECT_EQ(global_log_path(base), "/data/global/events.db");
    EXPECT_EQ(LogScope::task(TaskId {kId}).dir_name().size(), 41u);
    EXPECT_EQ(LogScope::task(TaskId {kId}).debug_string(), "Task(TaskId(" + std::string(kIdText) + "))");
    EXPECT_EQ(LogScope::project(ProjectId {kId}).debug_string(), "Project(" + std::string(kIdText) + ")");
}

TEST(LogScope, ParsesFolderNamesInEveryStandardUuidForm)
{
    struct Case {
        std::string name;
        bool accepted;
    };
    const Case cases[] = {
        {"task-0190a8e47c1e7b3a9f001234567890ab", true},
        {"task-0190A8E4-7C1E-7B3A-9F00-1234567890AB", true},
        {"task-{0190a8e4-7c1e-7b3a-9f00-1234567890ab}", true},
        {"task-urn:uuid:0190a8e4-7c1e-7b3a-9f00-1234567890ab", true},
        {"task-" + std::string(kIdText), true},
        {"task-" + std::string(kIdText) + "x", false},
        {"task-", false},
        {"Task-" + std::string(kIdText), false},
        {"project-" + std::string(kIdText), false},
        {"task-0190a8e4-7c1e-7b3a-9f00-1234567890ag", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_task_dir_name(c.name);
        EXPECT_EQ(parsed.has_value(), c.accepted);
        if (parsed) {
            EXPECT_EQ(parsed->value, kId);
        }
    }
    EXPECT_EQ(parse_project_dir_name("project-" + std::string(kIdText))->value, kId);
}

TEST(LogScope, ListsTaskLogsByPrefixAndRegularFile)
{
    platform_test::TempDir temp;
    const auto make_log = [&](const std::string& folder) {
        std::filesystem::create_directories(temp.path() / folder);
        std::ofstream(temp.path() / folder / "events.db") << "";
    };
    make_log("task-" + std::string(kIdText));
    make_log("task-");
    make_log("TASK-upper");
    make_log("Task-capital");
    make_log("global");
    make_log("project-" + std::string(kIdText));
    std::filesystem::create_directories(temp.path() / "task-folder-db" / "events.db");
    std::filesystem::create_directories(temp.path() / "task-linked");
    std::filesystem::create_symlink(temp.path() / "global" / "events.db", temp.path() / "task-linked" / "events.db");
    std::filesystem::create_directories(temp.path() / "task-empty");

    auto tasks = list_task_event_logs(temp.path());
    ASSERT_TRUE(tasks) << tasks.error().to_string();
    std::vector<std::string> folders;
    for (const auto& path : *tasks)
        folders.push_back(path.parent_path().filename().string());
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string> {"task-", "task-" + std::string(kIdText), "task-linked"}));

    auto projects = list_project_event_logs(temp.path());
    ASSERT_TRUE(projects);
    EXPECT_EQ(projects->size(), 1u);

    auto missing = list_task_event_logs(temp.path() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, EventStoreErrorKind::Io);
}

TEST(LogScope, PathMustHaveAComponentEqualToTheScopeFolder)
{
    const auto scope = LogScope::project(ProjectId {kId});
    const std::string folder = "project-" + std::string(kIdText);
    EXPECT_TRUE(check_log_path_scope("/data/" + folder + "/events.db", scope));
    EXPECT_TRUE(check_log_path_scope("/data/" + folder + "/nested/events.db", scope));
    const auto refused = check_log_path_scope("/data/prev-" + folder + "-archive/events.db", scope);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, EventStoreErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().to_string(),
        "invalid input: writer-actor for Project(" + std::string(kIdText) + ") opened path /data/prev-" + folder
            + "-archive/events.db with no path component equal to expected `" + folder
            + "` (component match, NOT substring \u2014 `prev-project-<uuid>-archive` does not satisfy `project-<uuid>`)");
}

TEST(LogScope, RemovingAFolderThatDoesNotExistSucceeds)
{
    platform_test::TempDir temp;
    EXPECT_TRUE(remove_dir_all_retrying(temp.path() / "absent"));
    std::filesystem::create_directories(temp.path() / "log" / "offload");
    std::ofstream(temp.path() / "log" / "events.db") << "x";
    EXPECT_TRUE(remove_dir_all_retrying(temp.path() / "log"));
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "log"));
}

} // namespace
} // namespace zerudur_events::store
