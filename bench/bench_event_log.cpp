// The event log against plain SQLite, measured in the same run.
//
// Appending: a typical 1 KB tool result through `EventWriterHandle::append` (queue, writer thread,
// key, encoding, one transaction) against a raw insert loop on a connection with the same settings
// and one transaction per insert. Batching: one tool call's events (a 1 KB result and two follow-up
// events) through one `append_batch` against the same three events appended one by one. Reading: one
// kind through `EventReader` (rows decoded into typed payloads) against a raw SELECT of the same
// rows. Each ratio is baseline time over ours, so 1.0 means no overhead; the append goal is at least
// 0.8, and the batch ratio says how much faster one transaction per tool call is.
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "ratio_report.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace zerudur_events;

constexpr int kReadRows = 2000;

schema::EventPayload tool_result()
{
    return schema::EventPayload(schema::ToolResultAppended {41, std::string(1024, 'r'), schema::ToolStatus {}});
}

std::filesystem::path fresh_dir(std::string_view name)
{
    auto dir = std::filesystem::temp_directory_path() / ("kestrovin-bench-" + std::to_string(::getpid())) / std::string(name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

writer::EventLog open_task_log(std::string_view name)
{
    const TaskId task {new_v7_uuid()};
    const auto path = store::task_events_db_path(fresh_dir(name), task);
    std::filesystem::create_directories(path.parent_path());
    return writer::EventLog::open(path, store::LogScope::task(task)).value();
}

void check(int rc, sqlite3* db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

// A writer connection with the log's settings on a log file the store created.
sqlite3* open_raw(const std::filesystem::path& path)
{
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
    check(sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000; PRAGMA cache_size = -16000;"
                           "PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY; PRAGMA journal_size_limit = 16777216;",
              nullptr, nullptr, nullptr),
        db);
    return db;
}

void BM_AppendThroughHandle(benchmark::State& state)
{
    auto log = open_task_log("append-handle");
    for (auto _ : state)
        benchmark::DoNotOptimize(log.writer.append(tool_result(), "agent:implementer-00001:worker").value());
}
BENCHMARK(BM_AppendThroughHandle);

void BM_AppendRawSqlite(benchmark::State& state)
{
    const auto path = open_task_log("append-raw").writer.path();
    sqlite3* db = open_raw(path);
    const std::string payload = schema::encode_payload(tool_result()).value();
    std::int64_t counter = 0;
    for (auto _ : state) {
        const auto key = new_v7_uuid();
        ++counter;
        check(sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr), db);
        sqlite3_stmt* insert = nullptr;
        check(sqlite3_prepare_v2(db, "INSERT INTO events(kind, payload, idempotency_key, actor_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5) RETURNING seq", -1, &insert, nullptr), db);
        sqlite3_bind_text(insert, 1, "tool.result.appended", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
        sqlite3_bind_blob(insert, 3, key.bytes.data(), 16, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, "agent:implementer-00001:worker", -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 5, counter);
        check(sqlite3_step(insert), db);
        benchmark::DoNotOptimize(sqlite3_column_int64(insert, 0));
        check(sqlite3_step(insert), db);
        sqlite3_finalize(insert);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
    sqlite3_close(db);
}
BENCHMARK(BM_AppendRawSqlite);

std::vector<writer::AppendEntry> tool_call_events()
{
    const std::string actor = "agent:implementer-00001:worker";
    return {
        {tool_result(), actor},
        {schema::EventPayload(schema::RunStarted {RunId {new_v7_uuid()}}), actor},
        {schema::EventPayload(schema::RunStarted {RunId {new_v7_uuid()}}), actor},
    };
}

void BM_ToolCallOneByOne(benchmark::State& state)
{
    auto log = open_task_log("tool-call-single");
    const auto events = tool_call_events();
    for (auto _ : state) {
        for (const auto& event : events)
            benchmark::DoNotOptimize(log.writer.append(event.payload, event.actor_id).value());
    }
}
BENCHMARK(BM_ToolCallOneByOne);

void BM_ToolCallBatched(benchmark::State& state)
{
    auto log = open_task_log("tool-call-batch");
    const auto events = tool_call_events();
    for (auto _ : state)
        benchmark::DoNotOptimize(log.writer.append_batch(events).value());
}
BENCHMARK(BM_ToolCallBatched);

std::filesystem::path populated_log()
{
    auto log = open_task_log("read");
    for (int i = 0; i < kReadRows; ++i)
        (void)log.writer.append(i % 2 == 0 ? tool_result() : schema::EventPayload(schema::RunStarted {RunId {new_v7_uuid()}}), "operator:desktop").value();
    return log.writer.path();
}

void BM_ReadKindThroughReader(benchmark::State& state)
{
    const auto path = populated_log();
    auto reader = reader::EventReader::open(path).value();
    for (auto _ : state)
        benchmark::DoNotOptimize(reader.of_kind_in_range("tool.result.appended", 1, kReadRows).value().size());
}
BENCHMARK(BM_ReadKindThroughReader);

void BM_ReadKindRawSelect(benchmark::State& state)
{
    const auto path = populated_log();
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
    for (auto _ : state) {
        sqlite3_stmt* select = nullptr;
        check(sqlite3_prepare_v2(db, "SELECT seq, payload, actor_id, idempotency_key, created_at, kind FROM events WHERE kind = ?1 AND seq BETWEEN ?2 AND ?3 ORDER BY seq ASC",
                  -1, &select, nullptr),
            db);
        sqlite3_bind_text(select, 1, "tool.result.appended", -1, SQLITE_STATIC);
        sqlite3_bind_int64(select, 2, 1);
        sqlite3_bind_int64(select, 3, kReadRows);
        std::size_t rows = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
            std::string payload(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)), static_cast<std::size_t>(sqlite3_column_bytes(select, 1)));
            benchmark::DoNotOptimize(payload.data());
            ++rows;
        }
        sqlite3_finalize(select);
        benchmark::DoNotOptimize(rows);
    }
    sqlite3_close(db);
}
BENCHMARK(BM_ReadKindRawSelect);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    kestrovin_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ratio = [&](const char* baseline, const char* ours) {
        if (const auto value = reporter.ratio(baseline, ours, kestrovin_bench::Clock::real))
            std::printf("%s / %s = %.2f\n", baseline, ours, *value);
    };
    ratio("BM_AppendRawSqlite", "BM_AppendThroughHandle");
    ratio("BM_ToolCallOneByOne", "BM_ToolCallBatched");
    ratio("BM_ReadKindRawSelect", "BM_ReadKindThroughReader");
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("kestrovin-bench-" + std::to_string(::getpid())));
    benchmark::Shutdown();
    return 0;
}
