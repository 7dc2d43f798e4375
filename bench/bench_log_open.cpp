// Opening an existing event log against the least plain SQLite needs to reach its newest row.
//
// The host opens every task log at start-up, and a thousand logs is an ordinary count, so opening
// must not grow with a log's size. The log here is about 70 MB of 1 KB tool results, written through
// the store and checkpointed into the file. `EventLog::open` (size and header check, writer
// connection and settings, schema check, last seq, writer thread, read connection) and its close are
// measured against `sqlite3_open_v2` plus one SELECT of the last row and a close, in the same run.
// A third run shows what reading every page on open (SQLite's quick check) would cost on the same
// file. Printed: our time over the baseline's, so 1.0 means no overhead.
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "ratio_report.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace zerudur_events;

constexpr std::size_t kBatches = 49;
constexpr std::size_t kEventsPerBatch = 1000;

struct BenchLog {
    std::filesystem::path path;
    store::LogScope scope;
};

std::filesystem::path bench_root()
{
    return std::filesystem::temp_directory_path() / ("kestrovin-bench-" + std::to_string(::getpid()));
}

void check(int rc, sqlite3* db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        std::abort();
    }
}

// Built once per run and shared by every benchmark, so all of them open the very same bytes.
const BenchLog& large_log()
{
    static const BenchLog log = [] {
        const TaskId task {new_v7_uuid()};
        const auto path = store::task_events_db_path(bench_root() / "open", task);
        std::filesystem::create_directories(path.parent_path());
        const auto scope = store::LogScope::task(task);
        {
            auto opened = writer::EventLog::open(path, scope).value();
            const schema::EventPayload result(schema::ToolResultAppended {41, std::string(1024, 'r'), schema::ToolStatus {}});
            const std::vector<writer::AppendEntry> batch(kEventsPerBatch, writer::AppendEntry {result, "agent:implementer-00001:worker"});
            for (std::size_t i = 0; i < kBatches; ++i)
                (void)opened.writer.append_batch(batch).value();
        }
        // Fold the write-ahead file into the log, as a log closed at shutdown is found at start-up.
        sqlite3* db = nullptr;
        check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
        check(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr), db);
        sqlite3_close(db);
        std::printf("log of %.1f MB, %zu events\n", static_cast<double>(std::filesystem::file_size(path)) / 1e6, kBatches * kEventsPerBatch);
        return BenchLog {path, scope};
    }();
    return log;
}

void BM_OpenLogWithWriter(benchmark::State& state)
{
    const auto& log = large_log();
    for (auto _ : state) {
        auto opened = writer::EventLog::open(log.path, log.scope);
        if (!opened) {
            state.SkipWithError(opened.error().to_string().c_str());
            break;
        }
        benchmark::DoNotOptimize(opened->writer.last_seq());
    }
}
BENCHMARK(BM_OpenLogWithWriter)->Unit(benchmark::kMillisecond);

std::int64_t select_one_int(sqlite3* db, const char* sql)
{
    sqlite3_stmt* select = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &select, nullptr), db);
    check(sqlite3_step(select), db);
    const std::int64_t value = sqlite3_column_int64(select, 0);
    sqlite3_finalize(select);
    return value;
}

void BM_OpenRawSqliteLastRow(benchmark::State& state)
{
    const auto& log = large_log();
    for (auto _ : state) {
        sqlite3* db = nullptr;
        check(sqlite3_open_v2(log.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
        benchmark::DoNotOptimize(select_one_int(db, "SELECT seq FROM events ORDER BY seq DESC LIMIT 1"));
        sqlite3_close(db);
    }
}
BENCHMARK(BM_OpenRawSqliteLastRow)->Unit(benchmark::kMillisecond);

// What the open would cost if it read every page first.
void BM_OpenRawSqliteQuickCheck(benchmark::State& state)
{
    const auto& log = large_log();
    for (auto _ : state) {
        sqlite3* db = nullptr;
        check(sqlite3_open_v2(log.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
        sqlite3_stmt* verdict = nullptr;
        check(sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &verdict, nullptr), db);
        check(sqlite3_step(verdict), db);
        sqlite3_finalize(verdict);
        sqlite3_close(db);
    }
}
BENCHMARK(BM_OpenRawSqliteQuickCheck)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    kestrovin_bench::RatioReporter reporter;
    const bool ran = kestrovin_bench::run_benchmarks(argc, argv, reporter);
    std::filesystem::remove_all(bench_root());
    if (!ran)
        return 1;
    reporter.print_ratio("open with the writer / plain open and last-row read", "BM_OpenLogWithWriter", "BM_OpenRawSqliteLastRow",
                         kestrovin_bench::Clock::real);
    reporter.print_ratio("full page check / plain open and last-row read", "BM_OpenRawSqliteQuickCheck", "BM_OpenRawSqliteLastRow",
                         kestrovin_bench::Clock::real);
    return 0;
}
