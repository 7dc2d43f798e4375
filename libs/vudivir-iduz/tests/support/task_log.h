// A real task log in a data folder, written through the event writer, for tests of the readers
// that open logs by task id. The fixture thread is the only writer.
#pragma once

#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vudivir_iduz::test_support {

class TaskLog {
public:
    TaskLog(const std::filesystem::path& data_dir, std::string label)
        : m_task {platform::new_uuid_v7()}
        , m_session(std::move(label) + "-" + m_task.to_string())
        , m_path(zerudur_events::store::task_events_db_path(data_dir, m_task))
    {
        std::filesystem::create_directories(m_path.parent_path());
        auto log = zerudur_events::writer::EventLog::open(m_path, zerudur_events::store::LogScope::task(m_task));
        EXPECT_TRUE(log) << log.error().to_string();
        if (log)
            m_log.emplace(std::move(*log));
    }

    [[nodiscard]] const zerudur_events::TaskId& task() const { return m_task; }
    [[nodiscard]] const std::string& session_id() const { return m_session; }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    zerudur_events::EventSeq append(const zerudur_events::schema::EventPayload& payload, std::string actor = "operator:desktop")
    {
        const auto seq = m_log->writer.append(payload, actor);
        EXPECT_TRUE(seq) << seq.error().to_string();
        return seq.value_or(0);
    }

    // Many events in one transaction, for logs of thousands of events.
    void append_many(const std::vector<zerudur_events::schema::EventPayload>& payloads)
    {
        std::vector<zerudur_events::writer::AppendEntry> entries;
        entries.reserve(payloads.size());
        for (const auto& payload : payloads)
            entries.push_back({payload, "operator:desktop"});
        const auto seqs = m_log->writer.append_batch(entries);
        ASSERT_TRUE(seqs) << seqs.error().to_string();
    }

    void close() { m_log.reset(); }

private:
    zerudur_events::TaskId m_task;
    std::string m_session;
    std::filesystem::path m_path;
    std::optional<zerudur_events::writer::EventLog> m_log;
};

} // namespace vudivir_iduz::test_support
