#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/writer/writer_handle.h"

#include "store_fixture.h"

#include "platform/process.h"
#include "platform_test/files.h"
#include "platform_test/temp_dir.h"

#include <cstdlib>
#include <functional>
#include <unistd.h>

namespace zerudur_events::writer {
namespace {

using store_test::make_task_log;
using store_test::run_started;

constexpr std::size_t kPage = 4096;

// A closed log of `count` events, every page in the file itself.
std::string healthy_log_bytes(const store_test::TaskLog& log, std::size_t count)
{
    {
        auto opened = EventLog::open(log.path, log.scope).value();
        std::vector<AppendEntry> entries;
        for (std::size_t i = 0; i < count; ++i)
            entries.push_back({run_started(), "operator:desktop"});
        EXPECT_EQ(opened.writer.append_batch(entries).value().size(), count);
    }
    // The log's own reader closes last and, being read-only, leaves the write-ahead file: fold it in.
    auto connection = platform::Connection::open(log.path, {.mode = platform::OpenMode::ReadWrite}).value();
    EXPECT_TRUE(connection.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
    return platform_test::read_file(log.path);
}

void replace_log(const store_test::TaskLog& log, const std::string& bytes)
{
    for (const char* suffix : {"-wal", "-shm"}) {
        auto side = log.path;
        side += suffix;
        std::filesystem::remove(side);
    }
    platform_test::write_file(log.path, bytes);
}

// Cuts at every kind of point and damage inside a page: the writer refuses each with Corruption,
// the file keeps its bytes (no new log at seq 1 under its name), and where the damage leaves the
// first rows whole a reader still gets them.
TEST(DamagedLog, IsRefusedKeptAndStillReadable)
{
    platform_test::TempDir temp;
    const auto log = make_task_log(temp.path());
    const std::string whole = healthy_log_bytes(log, 2000);
    ASSERT_EQ(whole.size() % kPage, 0u);
    ASSERT_GT(whole.size(), 8 * kPage);

    struct Case {
        std::string_view name;
        std::function<std::string(std::string)> damage;
        bool first_row_readable;
    };
    const auto cut_to = [](std::size_t size) { return [size](std::string bytes) { return bytes.substr(0, size); }; };
    const Case cases[] = {
        {"empty", cut_to(0), false},
        {"one byte", cut_to(1), false},
        {"inside the header", cut_to(99), false},
        {"mid first page", cut_to(1500), false},
        {"after the first page", cut_to(kPage), false},
        {"mid file", cut_to(whole.size() / 2 + 777), true},
        {"a page short", cut_to(whole.size() - kPage), true},
        {"one byte short", cut_to(whole.size() - 1), true},
        {"a row short", cut_to(whole.size() - 100), true},
        {"a zeroed page inside",
         [](std::string bytes) {
             bytes.replace(bytes.size() - 3 * kPage, kPage, kPage, '\0');
             return bytes;
         },
         true},
        {"scrambled cells inside",
         [](std::string bytes) {
             for (std::size_t i = bytes.size() - 2 * kPage + 8; i < bytes.size() - kPage; i += 7)
                 bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
             return bytes;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string damaged = c.damage(whole);
        replace_log(log, damaged);

        auto opened = EventLog::open(log.path, log.scope);
        ASSERT_FALSE(opened) << "a damaged log opened for appending";
        EXPECT_EQ(opened.error().kind, EventStoreErrorKind::Corruption) << opened.error().to_string();
        EXPECT_NE(opened.error().to_string().find(log.path.string()), std::string::npos) << opened.error().to_string();
        EXPECT_EQ(platform_test::read_file(log.path), damaged);

        auto reader = reader::EventReader::open(log.path);
        if (c.first_row_readable) {
            ASSERT_TRUE(reader) << reader.error().to_string();
            const auto first = reader->event_at(1);
            ASSERT_TRUE(first) << first.error().to_string();
            ASSERT_TRUE(first->has_value());
            EXPECT_EQ((*first)->seq, 1);
        } else if (reader) {
            EXPECT_FALSE(reader->max_seq());
        }
        EXPECT_EQ(platform_test::read_file(log.path), damaged);
    }

    // The same file made whole again opens and continues where it stopped.
    replace_log(log, whole);
    auto reopened = EventLog::open(log.path, log.scope);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ(reopened->writer.append(run_started(), "operator:desktop").value(), 2001);
}

TEST(DamagedLog, AnEmptyFileReadsAsDamagedNotAsAnEmptyLog)
{
    platform_test::TempDir temp;
    const auto log = make_task_log(temp.path());
    replace_log(log, "");
    auto reader = reader::EventReader::open(log.path);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind, EventStoreErrorKind::Corruption);
    EXPECT_EQ(reader.error().to_string(), "substrate corruption: event log " + log.path.string()
                                              + " is damaged (the file is empty); it is left as it is and no writer appends to it");
    EXPECT_EQ(std::filesystem::file_size(log.path), 0u);
}

constexpr const char* kReadOnlyLogVariable = "KESTROVIN_READ_ONLY_LOG";

// Runs only as the child of the next test, as a user that cannot write the log's folder.
TEST(ReadOnlyFolderChild, ReadsTheLog)
{
    const char* path_text = std::getenv(kReadOnlyLogVariable);
    if (path_text == nullptr)
        GTEST_SKIP() << "runs only as the child of the read-only folder test";
    const std::filesystem::path path(path_text);
    ASSERT_NE(::access(path.parent_path().c_str(), W_OK), 0) << "the folder is writable after all";
    auto reader = reader::EventReader::open(path);
    ASSERT_TRUE(reader) << reader.error().to_string();
    EXPECT_EQ(reader->max_seq().value(), std::optional<EventSeq>(3));
    EXPECT_EQ(reader->all_events().value().size(), 3u);
}

TEST(ReadOnlyFolder, ALogThereCanStillBeRead)
{
    platform_test::TempDir temp;
    const auto log = make_task_log(temp.path());
    (void)healthy_log_bytes(log, 3);
    const auto folder = log.path.parent_path();

    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    platform::ProcessOptions child {
        .program = self.native(),
        .args = {"--gtest_filter=ReadOnlyFolderChild.*"},
        .environment = {.base = platform::EnvironmentBase::Inherit, .set = {{kReadOnlyLogVariable, log.path.native()}}},
    };
    if (::geteuid() == 0) {
        // Permissions do not bind the superuser: the child reads as an ordinary user instead.
        for (auto ancestor = temp.path().parent_path(); ancestor != ancestor.parent_path(); ancestor = ancestor.parent_path()) {
            if ((std::filesystem::status(ancestor).permissions() & std::filesystem::perms::others_exec) == std::filesystem::perms::none)
                GTEST_SKIP() << "an ordinary user cannot reach " << ancestor;
        }
        child.program = "setpriv";
        child.args = {"--reuid=65534", "--regid=65534", "--clear-groups", self.native(), "--gtest_filter=ReadOnlyFolderChild.*"};
    }
    using std::filesystem::perms;
    std::filesystem::permissions(temp.path(), perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);
    std::filesystem::permissions(folder, perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);
    std::filesystem::permissions(log.path, perms::owner_read | perms::group_read | perms::others_read);
    auto ran = platform::run_process(child);
    std::filesystem::permissions(folder, perms::owner_all);
    ASSERT_TRUE(ran) << ran.error().to_string();
    const auto& output = ran->standard_output.bytes;
    EXPECT_TRUE(ran->exit.status.success()) << output << ran->standard_error.bytes;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(log.path.string() + "-shm"));
}

} // namespace
} // namespace zerudur_events::writer
