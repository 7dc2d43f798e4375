#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/writer/writer_handle.h"

#include "store_fixture.h"

#include "platform/process.h"
#include "platform/try.h"
#include "platform_test/files.h"
#include "platform_test/temp_dir.h"

#include <cstdlib>
#include <fstream>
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

// Cuts at every kind of point: the writer's open refuses each with Corruption from the size and
// header alone, the file keeps its bytes (no new log at seq 1 under its name), and where the cut
// leaves the first rows whole a reader still gets them.
TEST(DamagedLog, ACutLogIsRefusedKeptAndStillReadable)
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

// Where the pages that a damage test overwrites sit in a closed, checkpointed log.
struct LogLayout {
    std::size_t events = 0;
    std::uint32_t idempotency_index_root = 0;
    std::uint32_t kind_index_root = 0;
    std::uint32_t newest_row_page = 0;
    std::uint32_t middle_row_page = 0;
    std::uint32_t first_row_page = 0;
};

std::uint32_t root_page(platform::Connection& connection, std::string_view index)
{
    auto select = connection.prepare("SELECT rootpage FROM sqlite_master WHERE name = ?1").value();
    EXPECT_TRUE(select.bind_text(1, index));
    EXPECT_EQ(select.step().value(), platform::StepResult::Row);
    return static_cast<std::uint32_t>(select.column_int64(0));
}

// The page (numbered from 1) whose bytes hold the row's payload; every payload here is unique.
std::uint32_t row_page(platform::Connection& connection, const std::string& bytes, EventSeq seq)
{
    auto select = connection.prepare("SELECT payload FROM events WHERE seq = ?1").value();
    EXPECT_TRUE(select.bind_int64(1, seq));
    EXPECT_EQ(select.step().value(), platform::StepResult::Row);
    const auto offset = bytes.find(select.column_text(0));
    EXPECT_NE(offset, std::string::npos);
    EXPECT_EQ(bytes.find(select.column_text(0), offset + 1), std::string::npos);
    return static_cast<std::uint32_t>(offset / kPage + 1);
}

LogLayout layout_of(const store_test::TaskLog& log, const std::string& bytes, std::size_t events)
{
    auto connection = platform::Connection::open(log.path, {.mode = platform::OpenMode::ReadOnly, .journal = platform::JournalMode::Unchanged}).value();
    const auto middle = static_cast<EventSeq>(events / 2);
    return {
        .events = events,
        .idempotency_index_root = root_page(connection, "events_idem_uq"),
        .kind_index_root = root_page(connection, "events_kind_seq_idx"),
        .newest_row_page = row_page(connection, bytes, static_cast<EventSeq>(events)),
        .middle_row_page = row_page(connection, bytes, middle),
        .first_row_page = row_page(connection, bytes, 1),
    };
}

std::string zero_page(std::string bytes, std::uint32_t page)
{
    bytes.replace((page - 1) * kPage, kPage, kPage, '\0');
    return bytes;
}

std::string page_bytes(const std::string& bytes, std::uint32_t page)
{
    return bytes.substr((page - 1) * kPage, kPage);
}

void expect_damage_named(const std::expected<void, EventStoreError>& outcome, const store_test::TaskLog& log)
{
    ASSERT_FALSE(outcome) << "the damage went unnoticed";
    EXPECT_EQ(outcome.error().kind, EventStoreErrorKind::Corruption) << outcome.error().to_string();
    EXPECT_NE(outcome.error().to_string().find(log.path.string()), std::string::npos) << outcome.error().to_string();
}

template <typename T>
std::expected<void, EventStoreError> outcome_of(const std::expected<T, EventStoreError>& result)
{
    if (!result)
        return std::unexpected(result.error());
    return {};
}

// Damage inside a closed log that the size and header cannot show: the open does not read every
// page, so each damage is refused where SQLite first meets it (the open's schema and last-seq reads,
// the first append, or a reader), always as Corruption naming the file, and never written over: a
// writer that met it refuses every later write without touching the file, also after a reopen.
TEST(DamagedLog, ADamagedPageIsRefusedWhereItIsMet)
{
    platform_test::TempDir temp;
    const auto log = make_task_log(temp.path());
    const std::string whole = healthy_log_bytes(log, 2000);
    const LogLayout layout = layout_of(log, whole, 2000);
    ASSERT_NE(layout.newest_row_page, layout.middle_row_page);
    ASSERT_NE(layout.first_row_page, layout.middle_row_page);

    enum class MetBy : std::uint8_t { Open, FirstAppend, ReaderOnly };
    struct Case {
        std::string_view name;
        std::function<std::string(std::string)> damage;
        MetBy met_by;
        std::uint32_t damaged_page;
        // A read whose path crosses the damaged page.
        std::function<std::expected<void, EventStoreError>(reader::EventReader&)> read_across;
    };
    const auto read_seq = [](EventSeq seq) {
        return [seq](reader::EventReader& reader) -> std::expected<void, EventStoreError> {
            KV_TRY(outcome_of(reader.event_at(seq)));
            KV_TRY(outcome_of(reader.range(1, seq)));
            return outcome_of(reader.all_events());
        };
    };
    const auto read_by_key = [](reader::EventReader& reader) { return outcome_of(reader.by_idempotency_key(IdempotencyKey {})); };
    const auto read_by_kind = [](reader::EventReader& reader) { return outcome_of(reader.of_kind_in_range("run.started", 1, 10)); };
    const auto newest = static_cast<EventSeq>(layout.events);
    const auto middle = static_cast<EventSeq>(layout.events / 2);
    const auto zeroed = [](std::uint32_t page) { return [page](std::string bytes) { return zero_page(std::move(bytes), page); }; };
    const Case cases[] = {
        {"the file header overwritten",
         [](std::string bytes) {
             bytes.replace(0, 16, "not a log header");
             return bytes;
         },
         MetBy::Open, 1, read_seq(1)},
        {"the newest row's page zeroed", zeroed(layout.newest_row_page), MetBy::Open, layout.newest_row_page, read_seq(newest)},
        {"the idempotency index root zeroed", zeroed(layout.idempotency_index_root), MetBy::FirstAppend, layout.idempotency_index_root, read_by_key},
        {"the kind index root zeroed", zeroed(layout.kind_index_root), MetBy::FirstAppend, layout.kind_index_root, read_by_kind},
        {"the kind index root's page type scrambled",
         [&](std::string bytes) {
             bytes[(layout.kind_index_root - 1) * kPage] = '\x33';
             return bytes;
         },
         MetBy::FirstAppend, layout.kind_index_root, read_by_kind},
        {"a middle row's page zeroed", zeroed(layout.middle_row_page), MetBy::ReaderOnly, layout.middle_row_page, read_seq(middle)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string damaged = c.damage(whole);
        replace_log(log, damaged);

        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt == 0 ? "first open" : "reopened");
            auto opened = EventLog::open(log.path, log.scope);
            if (c.met_by == MetBy::Open) {
                expect_damage_named(outcome_of(opened), log);
                continue;
            }
            ASSERT_TRUE(opened) << opened.error().to_string();
            if (c.met_by == MetBy::ReaderOnly) {
                // The append's path stays clear of the damage, so the log goes on; the damaged page is
                // never written over.
                EXPECT_EQ(opened->writer.append(run_started(), "operator:desktop").value(), static_cast<EventSeq>(layout.events) + 1 + attempt);
                continue;
            }
            const auto refused = opened->writer.append(run_started(), "operator:desktop");
            expect_damage_named(outcome_of(refused), log);
            // Latched: the same refusal for every later write, batch or meta, with nothing stored.
            const auto again = opened->writer.append_batch(std::vector<AppendEntry> {{run_started(), "operator:desktop"}});
            expect_damage_named(outcome_of(again), log);
            EXPECT_EQ(again.error().to_string(), refused.error().to_string());
            expect_damage_named(opened->writer.set_meta("note", "x"), log);
            EXPECT_EQ(opened->writer.last_seq(), static_cast<EventSeq>(layout.events));
        }
        if (c.met_by != MetBy::ReaderOnly) {
            EXPECT_EQ(platform_test::read_file(log.path), damaged);
        }
        EXPECT_EQ(page_bytes(platform_test::read_file(log.path), c.damaged_page), page_bytes(damaged, c.damaged_page));

        // Readers open without reading pages; the read that crosses the damage fails with
        // Corruption, never with SQLite's own kind, and where the first row is whole it still reads.
        auto reader = reader::EventReader::open(log.path);
        expect_damage_named(reader ? c.read_across(*reader) : outcome_of(reader), log);
        if (c.damaged_page != 1) {
            ASSERT_TRUE(reader) << reader.error().to_string();
            EXPECT_TRUE(reader->event_at(1).value().has_value());
        }
    }
}

// A page damaged while the writer has the log open: the next append meets it, and the writer
// refuses it and every later write as Corruption, keeping the file byte for byte.
TEST(DamagedLog, DamageUnderAnOpenWriterStopsItsWrites)
{
    platform_test::TempDir temp;
    const auto log = make_task_log(temp.path());
    const std::string whole = healthy_log_bytes(log, 2000);
    const LogLayout layout = layout_of(log, whole, 2000);
    replace_log(log, whole);

    auto opened = EventLog::open(log.path, log.scope);
    ASSERT_TRUE(opened) << opened.error().to_string();
    // The open has not read the index yet, so the writer loads the damaged root from the file.
    const std::string damaged = zero_page(whole, layout.idempotency_index_root);
    {
        std::fstream file(log.path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>((layout.idempotency_index_root - 1) * kPage));
        file.write(damaged.data() + (layout.idempotency_index_root - 1) * kPage, kPage);
        ASSERT_TRUE(file.good());
    }
    const auto refused = opened->writer.append(run_started(), "operator:desktop");
    expect_damage_named(outcome_of(refused), log);
    for (int i = 0; i < 3; ++i) {
        const auto again = opened->writer.append(run_started(), "operator:desktop");
        expect_damage_named(outcome_of(again), log);
        EXPECT_EQ(again.error().to_string(), refused.error().to_string());
    }
    EXPECT_EQ(opened->writer.last_seq(), 2000);
    opened->close();
    EXPECT_EQ(platform_test::read_file(log.path), damaged);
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
