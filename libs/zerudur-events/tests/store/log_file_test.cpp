#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/log_file.h"

#include "store_fixture.h"

#include "platform_test/temp_dir.h"

#include <fstream>
#include <sstream>

namespace zerudur_events::store {
namespace {

std::string file_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> schema_objects(const std::filesystem::path& path)
{
    auto connection = platform::Connection::open(path, {.mode = platform::OpenMode::ReadOnly, .journal = platform::JournalMode::Unchanged}).value();
    auto statement = connection.prepare("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name").value();
    std::vector<std::string> names;
    while (statement.step().value() == platform::StepResult::Row)
        names.push_back(statement.column_text(0));
    return names;
}

void stamp(const std::filesystem::path& path, std::string_view value)
{
    auto connection = platform::Connection::open(path).value();
    ASSERT_TRUE(connection.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL) STRICT;"
                                "CREATE TABLE events (seq INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, payload TEXT NOT NULL, "
                                "idempotency_key BLOB NOT NULL, actor_id TEXT NOT NULL, created_at INTEGER NOT NULL) STRICT;"));
    auto insert = connection.prepare("INSERT INTO meta VALUES ('schema_version', ?1, 0)").value();
    ASSERT_TRUE(insert.bind_text(1, value));
    ASSERT_TRUE(insert.step());
}

TEST(LogFile, CreatesACompleteFileUnderItsFinalName)
{
    platform_test::TempDir temp;
    const auto path = temp.path() / "events.db";
    ASSERT_TRUE(create_event_log_file(path));
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "events.db.creating"));
    EXPECT_EQ(schema_objects(path), (std::vector<std::string> {"events", "events_idem_uq", "events_kind_seq_idx", "meta"}));
    auto reader = reader::EventReader::open(path).value();
    EXPECT_EQ(reader.meta_value("schema_version").value(), "1");
}

TEST(LogFile, CompletesALeftoverTemporaryFile)
{
    platform_test::TempDir temp;
    {
        auto leftover = platform::Connection::open(temp.path() / "events.db.creating").value();
        ASSERT_TRUE(leftover.exec("CREATE TABLE events (seq INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, payload TEXT NOT NULL, "
                                  "idempotency_key BLOB NOT NULL, actor_id TEXT NOT NULL, created_at INTEGER NOT NULL) STRICT;"));
    }
    ASSERT_TRUE(create_event_log_file(temp.path() / "events.db"));
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "events.db.creating"));
    EXPECT_EQ(schema_objects(temp.path() / "events.db").size(), 4u);
}

TEST(LogFile, ChecksTheVersionStampAndRefusesWithoutChangingTheFile)
{
    struct Case {
        std::string_view stamp;
        std::optional<EventStoreErrorKind> refusal;
    };
    const Case cases[] = {
        {"1", std::nullopt},
        {"+1", std::nullopt},
        {"2", EventStoreErrorKind::SchemaVersionTooNew},
        {"0", EventStoreErrorKind::SchemaVersionUnreadable},
        {"01x", EventStoreErrorKind::SchemaVersionUnreadable},
        {"4294967296", EventStoreErrorKind::SchemaVersionUnreadable},
        {"abc", EventStoreErrorKind::SchemaVersionUnreadable},
        {" 1", EventStoreErrorKind::SchemaVersionUnreadable},
        {"", EventStoreErrorKind::SchemaVersionUnreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamp);
        platform_test::TempDir temp;
        const auto path = temp.path() / "events.db";
        stamp(path, c.stamp);
        const auto before = schema_objects(path);
        auto connection = open_writer_connection(path).value();
        auto opened = open_event_log_schema(connection);
        if (!c.refusal) {
            EXPECT_TRUE(opened) << opened.error().to_string();
            continue;
        }
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, *c.refusal);
        if (*c.refusal == EventStoreErrorKind::SchemaVersionTooNew) {
            EXPECT_EQ(opened.error().stored, 2u);
            EXPECT_EQ(opened.error().supported, 1u);
        } else {
            EXPECT_EQ(opened.error().detail, c.stamp);
        }
        EXPECT_EQ(schema_objects(path), before);
    }
}

TEST(LogFile, AFileWithEventsButNoMetaGetsTheStamp)
{
    platform_test::TempDir temp;
    const auto path = temp.path() / "events.db";
    {
        auto connection = platform::Connection::open(path).value();
        ASSERT_TRUE(connection.exec("CREATE TABLE events (seq INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, payload TEXT NOT NULL, "
                                    "idempotency_key BLOB NOT NULL, actor_id TEXT NOT NULL, created_at INTEGER NOT NULL) STRICT;"));
    }
    auto connection = open_writer_connection(path).value();
    ASSERT_TRUE(open_event_log_schema(connection));
    auto reader = reader::EventReader::open(path).value();
    EXPECT_EQ(reader.meta_value("schema_version").value(), "1");
}

TEST(LogFile, TornOrForeignFilesAreRefusedAndNeverRewritten)
{
    platform_test::TempDir temp;
    const auto path = temp.path() / "events.db";
    ASSERT_TRUE(create_event_log_file(path));
    const auto complete = file_bytes(path);
    struct Case {
        std::string_view name;
        std::string content;
    };
    const Case cases[] = {
        {"not a database", "these bytes are a text file, not a log"},
        {"torn database", complete.substr(0, 1500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        auto opened = open_writer_connection(path);
        if (opened)
            opened = [&]() -> std::expected<platform::Connection, EventStoreError> {
                auto schema = open_event_log_schema(*opened);
                if (!schema)
                    return std::unexpected(schema.error());
                return std::move(*opened);
            }();
        ASSERT_FALSE(opened);
        // Bytes that are not a whole log are the store's Corruption, not a passing SQLite failure.
        EXPECT_EQ(opened.error().kind, EventStoreErrorKind::Corruption) << opened.error().to_string();
        EXPECT_EQ(file_bytes(path), c.content);
    }
}

TEST(LogFile, OperatorTimestampIndexesAreCreatedOnce)
{
    platform_test::TempDir temp;
    const auto path = temp.path() / "events.db";
    ASSERT_TRUE(create_event_log_file(path));
    auto reader = reader::EventReader::open(path).value();
    EXPECT_FALSE(reader.operator_ts_indexes_present().value());
    ASSERT_TRUE(ensure_operator_ts_indexes(path));
    ASSERT_TRUE(ensure_operator_ts_indexes(path));
    EXPECT_TRUE(reader.operator_ts_indexes_present().value());
    EXPECT_EQ(schema_objects(path).size(), 6u);
}

} // namespace
} // namespace zerudur_events::store
