#include "platform/atomic_file.h"

#include "platform_test/files.h"
#include "platform_test/temp_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using platform_test::read_file;

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Sets a umask for one test and restores the previous one.
class ScopedUmask {
public:
    explicit ScopedUmask(::mode_t mask)
        : m_previous(::umask(mask))
    {
    }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(m_previous); }

private:
    ::mode_t m_previous;
};

TEST(AtomicFile, ReplacesContentWithTheExactModeAndLeavesNoStagingFile)
{
    platform_test::TempDir dir;
    const auto target = dir.path() / "settings.json";
    const ScopedUmask umask(077);

    struct Case {
        const char* name;
        std::string content;
        ::mode_t mode;
    };
    const Case cases[] = {
        {"new file, default mode", "{\"a\":1}", 0600},
        {"replace with wider mode than the umask allows", std::string("x\0y", 3), 0644},
        {"replace with empty content", "", 0600},
        {"large content", std::string(3 << 20, 'z'), 0400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto written = c.mode == 0600 ? platform::write_file_atomically(target, c.content)
                                            : platform::write_file_atomically(target, c.content, c.mode);
        ASSERT_TRUE(written.has_value()) << written.error().to_string();
        EXPECT_EQ(read_file(target), c.content);
        EXPECT_EQ(mode_of(target), c.mode);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string> {"settings.json"});
    }
}

TEST(AtomicFile, FailuresKeepTheOldFileAndRemoveTheStagingFile)
{
    platform_test::TempDir dir;
    const auto folder_target = dir.path() / "occupied";
    fs::create_directory(folder_target);
    std::ofstream(folder_target / "inside") << "keep";
    const auto existing = dir.path() / "keep.json";
    ASSERT_TRUE(platform::write_file_atomically(existing, "old").has_value());

    struct Case {
        const char* name;
        fs::path target;
        std::string operation;
    };
    const Case cases[] = {
        {"missing folder", dir.path() / "absent" / "file.json", "create staging file"},
        {"target is a non-empty folder", folder_target, "rename"},
        {"target names a folder", dir.path() / "", "write file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = platform::write_file_atomically(c.target, "new");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().operation, c.operation);
        EXPECT_NE(result.error().error_number, 0);
        EXPECT_NE(result.error().to_string().find(result.error().path.string()), std::string::npos);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string> {"keep.json", "occupied"}));
    }
    EXPECT_EQ(read_file(existing), "old");
    EXPECT_EQ(read_file(folder_target / "inside"), "keep");
}

TEST(AtomicFile, ConcurrentWritersNeverTearOrShareAStagingFile)
{
    platform_test::TempDir dir;
    const auto target = dir.path() / "state.json";
    constexpr int kWriters = 4;
    constexpr int kWrites = 50;
    std::vector<int> failures(kWriters, 0);
    {
        std::vector<std::jthread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                const std::string content(10000 + w, static_cast<char>('a' + w));
                for (int i = 0; i < kWrites; ++i)
                    failures[w] += platform::write_file_atomically(target, content).has_value() ? 0 : 1;
            });
    }
    EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
    const std::string last = read_file(target);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last, std::string(last.size(), last[0]));
    EXPECT_EQ(last.size(), 10000u + static_cast<unsigned>(last[0] - 'a'));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string> {"state.json"});
}

TEST(PrivateDirectory, CreatesMissingLevelsPrivatelyAndNarrowsTheTarget)
{
    platform_test::TempDir dir;
    const ScopedUmask umask(0);
    const auto shared_parent = dir.path() / "shared";
    fs::create_directory(shared_parent);
    fs::permissions(shared_parent, fs::perms(0755));
    const auto wide = dir.path() / "wide";
    fs::create_directory(wide);
    fs::permissions(wide, fs::perms(0777));

    struct Case {
        const char* name;
        fs::path path;
        std::vector<fs::path> private_levels;
    };
    const Case cases[] = {
        {"nested under an existing parent", shared_parent / "data" / "logs",
         {shared_parent / "data", shared_parent / "data" / "logs"}},
        {"already there", shared_parent / "data" / "logs", {shared_parent / "data" / "logs"}},
        {"trailing separator", shared_parent / "cache" / "", {shared_parent / "cache"}},
        {"existing folder that is too open", wide, {wide}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = platform::ensure_private_directory(c.path);
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        for (const auto& level : c.private_levels)
            EXPECT_EQ(mode_of(level), 0700u) << level;
    }
    // A parent the call did not create keeps the mode its owner gave it.
    EXPECT_EQ(mode_of(shared_parent), 0755u);
}

TEST(PrivateDirectory, RefusesAFileInThePath)
{
    platform_test::TempDir dir;
    std::ofstream(dir.path() / "plain") << "x";
    for (const auto& path : {dir.path() / "plain", dir.path() / "plain" / "below"}) {
        SCOPED_TRACE(path.string());
        const auto result = platform::ensure_private_directory(path);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().error_number, ENOTDIR);
        EXPECT_EQ(result.error().path, dir.path() / "plain");
    }
}

} // namespace
