// A real call journal for tests: the event log of a task in a temporary data folder, with a way to
// make the store refuse events of one kind (a SQLite trigger on the log's own file), so that the
// paths that handle a refused append run against the real store.
#pragma once

#include "platform/sqlite.h"
#include "platform_test/temp_dir.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zerudur_router::test {

class JournalLog {
public:
    JournalLog()
        : m_scope(zerudur_events::store::LogScope::task(zerudur_events::TaskId {zerudur_events::new_v7_uuid()}))
        , m_path(zerudur_events::store::events_db_path(m_dir.path(), m_scope))
        , m_log(open_log(m_path, m_scope))
    {
    }

    [[nodiscard]] const zerudur_events::writer::EventWriterHandle& writer() const { return m_log->writer; }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    [[nodiscard]] std::vector<zerudur_events::reader::StoredEvent> events() const
    {
        auto reader = zerudur_events::reader::EventReader::open(m_path);
        EXPECT_TRUE(reader.has_value());
        if (!reader)
            return {};
        auto all = reader->all_events();
        EXPECT_TRUE(all.has_value());
        return all.value_or(std::vector<zerudur_events::reader::StoredEvent> {});
    }

    [[nodiscard]] std::vector<std::string> kinds() const
    {
        std::vector<std::string> kinds;
        for (const auto& event : events())
            kinds.push_back(event.kind);
        return kinds;
    }

    template <typename T>
    [[nodiscard]] std::vector<T> payloads_of() const
    {
        std::vector<T> found;
        for (const auto& event : events()) {
            if (const auto* payload = std::get_if<T>(&event.payload.value))
                found.push_back(*payload);
        }
        return found;
    }

    // Waits (bounded) until an event of `kind` is stored; false when the deadline passed first.
    [[nodiscard]] bool wait_for_kind(std::string_view kind, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const
    {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& event : events()) {
                if (event.kind == kind)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // From now on the store refuses every event of this kind.
    void refuse_kind(std::string_view kind)
    {
        auto connection = platform::Connection::open(m_path);
        ASSERT_TRUE(connection.has_value());
        const std::string sql = "CREATE TRIGGER refuse_" + std::to_string(++m_triggers) + " BEFORE INSERT ON events WHEN NEW.kind = '"
            + std::string(kind) + "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;";
        ASSERT_TRUE(connection->exec(sql).has_value());
    }

private:
    static std::optional<zerudur_events::writer::EventLog> open_log(const std::filesystem::path& path,
                                                                    const zerudur_events::store::LogScope& scope)
    {
        std::filesystem::create_directories(path.parent_path());
        auto log = zerudur_events::writer::EventLog::open(path, scope);
        EXPECT_TRUE(log.has_value()) << (log ? "" : log.error().to_string());
        if (!log)
            return std::nullopt;
        return std::move(*log);
    }

    // In construction order: the folder first, the log last.
    platform_test::TempDir m_dir {};
    zerudur_events::store::LogScope m_scope;
    std::filesystem::path m_path;
    std::optional<zerudur_events::writer::EventLog> m_log;
    int m_triggers = 0;
};

} // namespace zerudur_router::test
