// The turn's transcript projection: extending the session's projector by the few events a model
// call adds, against projecting the whole window again from the log, over a 2,000-event session
// with no compaction boundary (the window is the whole log). Both end in the same frame; the ratio
// is the full projection's time over the incremental one's.
#include "zerudur_core/model/transcript.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "ratio_report.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace model = zerudur_core::model;
namespace schema = zerudur_events::schema;
using zerudur_events::EventSeq;

constexpr int kSessionEvents = 2000;
// What one model call typically adds before the next: a tool call, its result and a line of text.
constexpr EventSeq kNewEvents = 4;
constexpr std::string_view kHandle = "esme-00001";
constexpr std::string_view kSystemText = "You are a careful worker.";

std::filesystem::path bench_root() { return std::filesystem::temp_directory_path() / ("kestrovin-bench-" + std::to_string(::getpid())); }

// A session of prompts, assistant text and tool calls with their results, as a turn writes them.
std::filesystem::path populated_session()
{
    const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
    const auto path = zerudur_events::store::task_events_db_path(bench_root() / "transcript", task);
    std::filesystem::create_directories(path.parent_path());
    auto log = zerudur_events::writer::EventLog::open(path, zerudur_events::store::LogScope::task(task)).value();
    const auto append = [&log](schema::EventPayload payload) { return log.writer.append(std::move(payload), "agent:esme-00001:worker").value(); };
    int written = 0;
    for (int turn = 0; written < kSessionEvents; ++turn) {
        const std::string n = std::to_string(turn);
        append(schema::PromptReceived {.source = schema::PromptSource {schema::PromptSource::Operator {"desktop"}},
                                       .body = "step " + n + ": keep going",
                                       .client_refs = {},
                                       .sent_at_epoch_micros = std::nullopt});
        append(schema::AssistantTextAppended {"Looking at file " + n + "."});
        written += 2;
        for (int call = 0; call < 3 && written < kSessionEvents; ++call) {
            const EventSeq use = append(schema::ToolUseAppended {.tool = "Read",
                                                                 .call_id = "c" + n + "-" + std::to_string(call),
                                                                 .args = schema::JsonValue(schema::JsonValue::Object {{"path", schema::JsonValue("src/" + n + ".cpp")}})});
            append(schema::ToolResultAppended {.caused_by = use, .result_inline = std::string(600, 'r'), .status = {}});
            written += 2;
        }
    }
    return path;
}

const std::filesystem::path& session_path()
{
    static const std::filesystem::path path = populated_session();
    return path;
}

void BM_ProjectWholeWindow(benchmark::State& state)
{
    auto reader = zerudur_events::reader::EventReader::open(session_path()).value();
    const EventSeq bound = reader.max_seq().value().value_or(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(model::project_messages_up_to(reader, kSystemText, kHandle, bound).value().size());
}
BENCHMARK(BM_ProjectWholeWindow);

void BM_ExtendProjection(benchmark::State& state)
{
    auto reader = zerudur_events::reader::EventReader::open(session_path()).value();
    const EventSeq bound = reader.max_seq().value().value_or(0);
    for (auto _ : state) {
        state.PauseTiming();
        model::TranscriptProjector projector {std::string(kHandle)};
        (void)projector.extend(reader, bound - kNewEvents).value();
        state.ResumeTiming();
        (void)projector.extend(reader, bound).value();
        benchmark::DoNotOptimize(projector.messages(kSystemText).value().size());
    }
}
BENCHMARK(BM_ExtendProjection);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    kestrovin_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (const auto value = reporter.ratio("BM_ProjectWholeWindow", "BM_ExtendProjection", kestrovin_bench::Clock::cpu))
        std::printf("BM_ProjectWholeWindow / BM_ExtendProjection = %.2f\n", *value);
    std::filesystem::remove_all(bench_root());
    benchmark::Shutdown();
    return 0;
}
