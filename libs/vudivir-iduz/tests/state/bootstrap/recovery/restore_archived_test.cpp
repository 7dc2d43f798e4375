#include "vudivir_iduz/state/bootstrap/recovery/project_lifecycle.h"
#include "vudivir_iduz/state/project_registry.h"

#include "state/bootstrap/recovery/recovery_fixture.h"

#include "platform_test/log_capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vudivir_iduz::state::bootstrap::recovery::test {
namespace {

ino_t inode_of(const std::filesystem::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_ino;
}

// Main thread only: one projects.json, a project log per row, two boots.
TEST(RestoreArchivedProjects, TurnsEntriesArchivedOnlyAndWritesOnce)
{
    struct Case {
        std::string_view name;
        bool in_registry;
        state::ProjectStatus before;
        std::optional<std::vector<schema::ProjectLifecycleTransition>> log; // none: no project log
        state::ProjectStatus after;
    };
    const Case cases[] = {
        {"log ends archived", true, state::ProjectStatus::Active, std::vector {created(), archived()}, state::ProjectStatus::Archived},
        {"missing folder, log ends archived", true, state::ProjectStatus::FolderMissing, std::vector {created(), archived()},
         state::ProjectStatus::Archived},
        {"log ends unarchived: never un-archived here", true, state::ProjectStatus::Archived, std::vector {archived(), unarchived()},
         state::ProjectStatus::Archived},
        {"log ends deleted", true, state::ProjectStatus::Active, std::vector {created(), deleted()}, state::ProjectStatus::Active},
        {"no lifecycle event", true, state::ProjectStatus::Active, std::vector<schema::ProjectLifecycleTransition> {}, state::ProjectStatus::Active},
        {"no project log", true, state::ProjectStatus::Active, std::nullopt, state::ProjectStatus::Active},
        {"archived log without an entry", false, state::ProjectStatus::Active, std::vector {archived()}, state::ProjectStatus::Active},
    };
    DataDir dir;
    state::ProjectState before;
    std::vector<ProjectId> ids;
    for (const auto& c : cases) {
        ids.push_back(new_project());
        if (c.in_registry)
            before.entries.push_back(state::ProjectEntry {.id = ids.back(), .path = "/src/" + ids.back().to_string(), .name = std::string(c.name), .status = c.before});
        if (c.log)
            dir.project_log(ids.back(), *c.log);
    }
    auto torn = new_project();
    before.entries.push_back(state::ProjectEntry {.id = torn, .path = "/src/torn", .name = "torn", .status = state::ProjectStatus::Active});
    dir.torn_file("project-" + torn.to_string());
    ASSERT_TRUE(state::ProjectRegistry::persist(before, dir.path()).has_value());
    const auto first_inode = inode_of(dir.path() / "projects.json");

    {
        platform_test::LogCapture capture;
        restore_archived_projects(dir.path());
        EXPECT_EQ(capture.matching({"skipping unreadable project log while restoring lifecycle state", torn.to_string()}).size(), 1U);
    }
    EXPECT_NE(inode_of(dir.path() / "projects.json"), first_inode);
    auto after = state::ProjectRegistry::load(dir.path());
    ASSERT_EQ(after.entries.size(), before.entries.size());
    std::size_t entry = 0;
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        if (!c.in_registry) {
            for (const auto& e : after.entries)
                EXPECT_NE(e.id, ids[index]);
            continue;
        }
        EXPECT_EQ(after.entries[entry].id, ids[index]);
        EXPECT_EQ(after.entries[entry].status, c.after);
        EXPECT_EQ(after.entries[entry].name, before.entries[entry].name);
        ++entry;
    }
    EXPECT_EQ(after.entries.back().status, state::ProjectStatus::Active);

    // A second boot finds nothing to correct and leaves the file alone.
    const auto second_inode = inode_of(dir.path() / "projects.json");
    restore_archived_projects(dir.path());
    EXPECT_EQ(inode_of(dir.path() / "projects.json"), second_inode);
}

// Main thread only.
TEST(RestoreArchivedProjects, GivesUpWhenTheDataDirectoryCannotBeListed)
{
    DataDir dir;
    std::ofstream(dir.path() / "plain-file") << "x";
    platform_test::LogCapture capture;
    restore_archived_projects(dir.path() / "plain-file");
    EXPECT_EQ(capture.matching({"ERROR", "could not enumerate project logs while restoring lifecycle state"}).size(), 1U);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "projects.json"));
}

} // namespace
} // namespace vudivir_iduz::state::bootstrap::recovery::test
