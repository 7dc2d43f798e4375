// Small helpers shared by the store tests: a task log folder in a temporary directory, payloads
// that every build of the vocabulary can write, and raw row inserts for rows the writer would never
// produce (wrong key lengths, foreign payloads).
#pragma once

#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"

#include "platform/sqlite.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace zerudur_events::store_test {

inline schema::EventPayload run_started()
{
    return schema::EventPayload(schema::RunStarted {RunId {new_v7_uuid()}});
}

struct TaskLog {
    store::LogScope scope;
    std::filesystem::path path;
};

inline TaskLog make_task_log(const std::filesystem::path& data_dir)
{
    const TaskId task {new_v7_uuid()};
    auto path = store::task_events_db_path(data_dir, task);
    std::filesystem::create_directories(path.parent_path());
    return {store::LogScope::task(task), path};
}

// Inserts a row directly, bypassing the writer; `key` may have any length.
inline void insert_raw_row(const std::filesystem::path& path, std::string_view kind, std::string_view payload, const std::vector<std::uint8_t>& key,
    std::string_view actor = "operator:desktop", std::int64_t created_at = 1)
{
    auto connection = platform::Connection::open(path, {.mode = platform::OpenMode::ReadWrite}).value();
    auto insert = connection.prepare("INSERT INTO events(kind, payload, idempotency_key, actor_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5)").value();
    ASSERT_TRUE(insert.bind_text(1, kind));
    ASSERT_TRUE(insert.bind_text(2, payload));
    ASSERT_TRUE(insert.bind_blob(3, key));
    ASSERT_TRUE(insert.bind_text(4, actor));
    ASSERT_TRUE(insert.bind_int64(5, created_at));
    auto step = insert.step();
    ASSERT_TRUE(step) << step.error().to_string();
}

inline std::vector<std::uint8_t> fresh_key(std::size_t length = 16)
{
    const auto uuid = new_v7_uuid();
    std::vector<std::uint8_t> key(uuid.bytes.begin(), uuid.bytes.end());
    key.resize(length, 0xab);
    return key;
}

} // namespace zerudur_events::store_test
