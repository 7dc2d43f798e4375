#include "zerudur_events/offload/staging.h"
#include "zerudur_events/offload/time_stamp.h"

#include "platform_test/files.h"
#include "platform_test/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zerudur_events::offload {
namespace {

using platform_test::read_file;

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

TEST(Staging, CommitReplacesTheTargetAndRemovesTheStagingName)
{
    platform_test::TempDir temp;
    const auto target = temp.path() / "settings.json";
    std::ofstream(target) << "old";

    auto staged = create_staging_file(temp.path() / "nested" / "staging");
    ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
    struct stat info {};
    ASSERT_EQ(::stat(staged->path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(staged->file.write_all(bytes_of("new content"), staged->path).has_value());

    // The staging folder is a sibling tree here; rename works within one file system.
    auto committed = commit_staged(std::move(staged->file), staged->path, target);
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_FALSE(std::filesystem::exists(staged->path));
}

TEST(Staging, NamesCarryPidAndAnIncreasingCounter)
{
    platform_test::TempDir temp;
    auto first = create_staging_file(temp.path());
    auto second = create_staging_file(temp.path());
    ASSERT_TRUE(first && second);
    const auto parse = [](const std::filesystem::path& path) {
        const auto name = path.filename().string();
        const auto first_hyphen = name.find('-');
        const auto second_hyphen = name.find('-', first_hyphen + 1);
        EXPECT_EQ(name.substr(0, first_hyphen), std::to_string(::getpid()));
        EXPECT_TRUE(name.ends_with(".tmp"));
        return std::stoull(name.substr(first_hyphen + 1, second_hyphen - first_hyphen - 1));
    };
    EXPECT_EQ(parse(second->path), parse(first->path) + 1);
}

TEST(Staging, FailedRenameLeavesTheTargetAndStagingFile)
{
    platform_test::TempDir temp;
    auto staged = create_staging_file(temp.path());
    ASSERT_TRUE(staged);
    const auto target = temp.path() / "missing-folder" / "file";
    auto committed = commit_staged(std::move(staged->file), staged->path, target);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind, IoErrorKind::NotFound);
    EXPECT_TRUE(std::filesystem::exists(staged->path));
}

TEST(TimeStamp, RendersUtcWithoutFraction)
{
    struct Case {
        std::int64_t seconds;
        std::string_view expected;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {4102444800, "2100-01-01T00:00:00Z"},
        {4107542400, "2100-03-01T00:00:00Z"},
        {253402300800, "10000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(rfc3339_from_epoch_secs(c.seconds), c.expected);
    }
    EXPECT_EQ(rfc3339_from_epoch_micros(1999999), "1970-01-01T00:00:01Z");
    EXPECT_EQ(rfc3339_from_epoch_micros(-1), "1969-12-31T23:59:59Z");
}

} // namespace
} // namespace zerudur_events::offload
