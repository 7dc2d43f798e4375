// Named host steps and id pointer files, on real files in temporary folders. Runs on the test
// thread only.
#include "vudivir_iduz/state/host_step.h"
#include "vudivir_iduz/state/id_pointer.h"

#include "zerudur_events/ids.h"

#include "platform_test/files.h"
#include "platform_test/log_capture.h"
#include "platform_test/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace vudivir_iduz::state {
namespace {

namespace fs = std::filesystem;

struct FakeError {
    std::string message;
    platform::Cause cause;
    [[nodiscard]] std::string to_string() const { return message; }
};

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

unsigned mode_of(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(StepFailed, RendersTheCauseChainWithoutRepeatsOrTheLabel)
{
    struct Case {
        const char* name;
        FakeError error;
        std::string expected;
    };
    const Case cases[] = {
        {"cause quoted by its wrapper",
         {"read budget.json: expected value at line 1", platform::make_cause("expected value at line 1")},
         "read budget.json: expected value at line 1"},
        {"two distinct causes",
         {"open task log reader", platform::make_cause("database is locked", platform::make_cause("busy"))},
         "open task log reader: database is locked: busy"},
        {"empty cause skipped", {"top", platform::make_cause("", platform::make_cause("bottom"))}, "top: bottom"},
        {"no cause", {"plain", nullptr}, "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(step_failed("some step", c.error), c.expected);
    }
}

TEST(StepFailed, LogsTheLabelAsContextButReturnsOnlyTheError)
{
    platform_test::LogCapture capture;
    const auto text = step_failed("read budget.json", std::runtime_error("permission denied"));
    EXPECT_EQ(text, "permission denied");
    EXPECT_EQ(text.find("read budget.json"), std::string::npos);
    const auto records = capture.matching({"WARN", "vudivir_iduz", "operation failed", "context=\"read budget.json\"", "error=\"permission denied\""});
    EXPECT_EQ(records.size(), 1u);
}

TEST(StepFailed, AtStepConvertsAnErrorForEarlyReturn)
{
    auto fails = []() -> HostResult<int> {
        auto value = KV_TRY_MAP((std::expected<int, FakeError>(std::unexpected(FakeError {"boom", nullptr}))), at_step("stage boom"));
        return value + 1;
    };
    EXPECT_EQ(fails(), std::unexpected(std::string("boom")));
}

TEST(IdPointer, MintsOnceThenReadsTheSameIdBack)
{
    platform_test::TempDir dir;
    const auto folder = dir.path() / "data" / "current-task";
    const auto first = read_or_mint_id_pointer(folder, "task_id", PointerKind::Task);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->version(), 7);
    const auto content = platform_test::read_file(folder / "task_id");
    EXPECT_EQ(content.size(), 36u);
    EXPECT_EQ(content, first->to_string());
    EXPECT_EQ(read_or_mint_id_pointer(folder, "task_id", PointerKind::Task), first);
    // Only the pointer: no staging file is left behind.
    EXPECT_EQ(names_in(folder), std::vector<std::string> {"task_id"});
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "task_id"), 0600u);
}

TEST(IdPointer, ToleratesWhiteSpaceAroundTheId)
{
    const std::string id = "0190f5a2-7c3e-7b1d-8a2b-3c4d5e6f7a8b";
    for (const std::string& content : std::vector<std::string> {id + "\n", "  " + id + "  ", "\t" + id + "\r\n "}) {
        SCOPED_TRACE(content);
        platform_test::TempDir dir;
        platform_test::write_file(dir.path() / "task_id", content);
        const auto read = read_or_mint_id_pointer(dir.path(), "task_id", PointerKind::Task);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(read->to_string(), id);
        EXPECT_EQ(platform_test::read_file(dir.path() / "task_id"), content);
    }
}

TEST(IdPointer, RefusesAFileThatIsNotAnIdAndLeavesIt)
{
    struct Case {
        const char* content;
        PointerKind kind;
        const char* context;
    };
    const Case cases[] = {
        {"banana", PointerKind::Task, "parse task id"},
        {"", PointerKind::Task, "parse task id"},
        {"0190F5A2-7C3E-7B1D-8A2B-3C4D5E6F7A8B", PointerKind::Project, "parse project id"},
        {"0190f5a2-7c3e-7b1d-8a2b-3c4d5e6f7a8b0", PointerKind::Project, "parse project id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        platform_test::TempDir dir;
        platform_test::write_file(dir.path() / "id", c.content);
        platform_test::LogCapture capture;
        const auto read = read_or_mint_id_pointer(dir.path(), "id", c.kind);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().find(c.context), std::string::npos);
        EXPECT_EQ(capture.matching({"operation failed", std::string("context=\"") + c.context + "\""}).size(), 1u);
        EXPECT_EQ(platform_test::read_file(dir.path() / "id"), c.content);
    }
}

TEST(IdPointer, AnUnreadablePointerIsAnErrorNotAReasonToMint)
{
    platform_test::TempDir dir;
    // A folder where the file should be: it exists, so it is never replaced, but it cannot be read.
    fs::create_directories(dir.path() / "task_id");
    const auto read = read_or_mint_id_pointer(dir.path(), "task_id", PointerKind::Task);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(fs::is_directory(dir.path() / "task_id"));

    // A parent that is not a folder cannot even be inspected.
    platform_test::write_file(dir.path() / "plain", "x");
    EXPECT_FALSE(read_or_mint_id_pointer(dir.path() / "plain", "task_id", PointerKind::Task).has_value());
}

TEST(IdPointer, APointerWithoutReadPermissionIsAReadError)
{
    platform_test::TempDir dir;
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their mode";
    platform_test::write_file(dir.path() / "locked" / "task_id", "0190f5a2-7c3e-7b1d-8a2b-3c4d5e6f7a8b");
    fs::permissions(dir.path() / "locked" / "task_id", fs::perms::none);
    platform_test::LogCapture capture;
    EXPECT_FALSE(read_or_mint_id_pointer(dir.path() / "locked", "task_id", PointerKind::Task).has_value());
    EXPECT_EQ(capture.matching({"context=\"read task id\""}).size(), 1u);
}

TEST(IdPointer, WriteReplacesTheIdAndNamesTheFailingStep)
{
    platform_test::TempDir dir;
    const auto id = platform::new_uuid_v7();
    ASSERT_TRUE(write_id_pointer(dir.path() / "p", "task_id", platform::new_uuid_v7(), PointerKind::Task).has_value());
    ASSERT_TRUE(write_id_pointer(dir.path() / "p", "task_id", id, PointerKind::Task).has_value());
    EXPECT_EQ(platform_test::read_file(dir.path() / "p" / "task_id"), id.to_string());
    EXPECT_EQ(names_in(dir.path() / "p"), std::vector<std::string> {"task_id"});

    // The folder cannot be made under a file.
    platform_test::write_file(dir.path() / "file", "x");
    {
        platform_test::LogCapture capture;
        EXPECT_FALSE(write_id_pointer(dir.path() / "file" / "sub", "project_id", id, PointerKind::Project).has_value());
        EXPECT_EQ(capture.matching({"context=\"create project marker dir\""}).size(), 1u);
    }
    // The rename cannot replace a folder that stands where the pointer should be: the old entry stays.
    fs::create_directories(dir.path() / "q" / "task_id" / "inside");
    {
        platform_test::LogCapture capture;
        EXPECT_FALSE(write_id_pointer(dir.path() / "q", "task_id", id, PointerKind::Task).has_value());
        EXPECT_EQ(capture.matching({"context=\"commit task id\""}).size(), 1u);
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "q" / "task_id" / "inside"));
    EXPECT_EQ(names_in(dir.path() / "q"), std::vector<std::string> {"task_id"});
}

TEST(SelectKnownIds, AllKnownDistinctUuidsOrNothing)
{
    using zerudur_events::TaskId;
    const TaskId a {platform::new_uuid_v7()};
    const TaskId b {platform::new_uuid_v7()};
    const std::map<TaskId, int> known {{a, 1}, {b, 2}};
    const std::map<TaskId, int> none;
    const auto unknown = platform::new_uuid_v7().to_string();

    struct Case {
        const char* name;
        std::vector<std::string> texts;
        const std::map<TaskId, int>* map;
        std::optional<std::set<TaskId>> expected;
    };
    const Case cases[] = {
        {"empty list, empty map", {}, &none, std::set<TaskId> {}},
        {"empty list", {}, &known, std::set<TaskId> {}},
        {"all known", {b.to_string(), a.to_string()}, &known, std::set<TaskId> {a, b}},
        {"not a uuid first", {"nope", a.to_string()}, &known, std::nullopt},
        {"repeated id", {a.to_string(), a.to_string()}, &known, std::nullopt},
        {"valid but unknown", {a.to_string(), unknown}, &known, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(select_known_ids(std::span<const std::string>(c.texts), *c.map), c.expected);
    }
}

} // namespace
} // namespace vudivir_iduz::state
