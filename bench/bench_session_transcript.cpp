// The window's `session_transcript` read: the newest page (200 items) of a 100,000-event session
// log, as the host's transcript reader builds it and the command encodes it, against a raw SELECT of
// the same rows (the page's window, the transcript kinds only) with the payload columns read and
// nothing decoded. The ratio is the reader's time over the raw SELECT's: what decoding the rows into
// items and paging backwards from the tip cost on top of fetching them.
#include "ratio_report.h"

#include "vudivir_iduz/transcript/task_log_readers.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/schema/tool.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace schema = zerudur_events::schema;

constexpr int kLogEvents = 100000;
constexpr int kBatch = 1000;

std::filesystem::path bench_root() { return std::filesystem::temp_directory_path() / ("kestrovin-bench-transcript-" + std::to_string(::getpid())); }

struct Session {
    std::filesystem::path data_dir;
    std::string session_id;
    std::filesystem::path log_path;
    std::int64_t window_start = 0;
    std::int64_t tip = 0;
};

// A long-running session: prompts, answers, tool calls and their results, as turns write them.
Session populated_session()
{
    Session session;
    session.data_dir = bench_root();
    const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
    session.session_id = "implementer-" + task.to_string();
    session.log_path = zerudur_events::store::task_events_db_path(session.data_dir, task);
    std::filesystem::create_directories(session.log_path.parent_path());
    auto log = zerudur_events::writer::EventLog::open(session.log_path, zerudur_events::store::LogScope::task(task)).value();
    std::int64_t seq = 0;
    while (seq < kLogEvents) {
        std::vector<zerudur_events::writer::AppendEntry> batch;
        for (int index = 0; index < kBatch && seq < kLogEvents; ++index, ++seq) {
            const std::string n = std::to_string(seq);
            switch (seq % 4) {
            case 0:
                batch.push_back({schema::PromptReceived {schema::PromptSource {schema::PromptSource::Operator {"desktop"}}, "step " + n + ": keep going", {}, std::nullopt},
                    "operator:desktop"});
                break;
            case 1: batch.push_back({schema::AssistantTextAppended {"Looking at file " + n + "."}, "agent:implementer-x:worker"}); break;
            case 2:
                batch.push_back({schema::ToolUseAppended {"Read", "c" + n, schema::JsonValue(schema::JsonValue::Object {{"path", schema::JsonValue("src/" + n + ".cpp")}})},
                    "agent:implementer-x:worker"});
                break;
            default:
                batch.push_back({schema::ToolResultAppended {.caused_by = seq, .result_inline = std::string(400, 'r'), .status = {}}, "agent:implementer-x:worker"});
                break;
            }
        }
        (void)log.writer.append_batch(batch).value();
    }
    const auto page = vudivir_iduz::transcript::read_transcript_tip(session.data_dir, session.session_id, std::nullopt).value();
    session.window_start = std::stoll(page.turns.front().id());
    session.tip = std::stoll(page.turns.back().id());
    return session;
}

const Session& session()
{
    static const Session value = populated_session();
    return value;
}

void BM_SessionTranscriptTip(benchmark::State& state)
{
    const auto& s = session();
    for (auto _ : state) {
        auto page = vudivir_iduz::transcript::read_transcript_tip(s.data_dir, s.session_id, std::nullopt).value();
        benchmark::DoNotOptimize(vudivir_iduz::transcript::encode_transcript_page(page).size());
    }
}
BENCHMARK(BM_SessionTranscriptTip)->Unit(benchmark::kMicrosecond);

// The same rows straight from SQLite on a connection of its own, opened per read as the reader does.
void BM_RawSelectSameRows(benchmark::State& state)
{
    const auto& s = session();
    std::string sql = "SELECT seq, payload, actor_id, idempotency_key, created_at, kind FROM events WHERE seq BETWEEN ?1 AND ?2 AND kind IN (";
    const auto& kinds = vudivir_iduz::transcript::transcript_kinds();
    for (std::size_t index = 0; index < kinds.size(); ++index)
        sql += (index == 0 ? "?" : ",?") + std::to_string(index + 3);
    sql += ") ORDER BY seq";
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(s.log_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
        sqlite3_bind_int64(statement, 1, s.window_start);
        sqlite3_bind_int64(statement, 2, s.tip);
        for (std::size_t index = 0; index < kinds.size(); ++index)
            sqlite3_bind_text(statement, static_cast<int>(index + 3), kinds[index].c_str(), -1, SQLITE_STATIC);
        std::size_t bytes = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, 1));
            benchmark::DoNotOptimize(sqlite3_column_text(statement, 1));
            benchmark::DoNotOptimize(sqlite3_column_text(statement, 2));
            benchmark::DoNotOptimize(sqlite3_column_int64(statement, 4));
            benchmark::DoNotOptimize(sqlite3_column_text(statement, 5));
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_RawSelectSameRows)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    kestrovin_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (const auto value = reporter.ratio("BM_SessionTranscriptTip", "BM_RawSelectSameRows", kestrovin_bench::Clock::cpu))
        std::printf("BM_SessionTranscriptTip / BM_RawSelectSameRows = %.2f\n", *value);
    std::filesystem::remove_all(bench_root());
    benchmark::Shutdown();
    return 0;
}
