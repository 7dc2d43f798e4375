// The workflow run state of a Leader's log: folding its workflow events into a `WorkflowRunState`
// against a bare typed read of the same rows (the same indexed query, decoded, nothing folded), over
// a 100,000-event log of which 2,000 are workflow events. The ratio is the fold's time over the
// bare read's; the fold should add little to the read (goal: at most 1.2).
#include "duridov_ezedidod/definition/workflow_definition.h"
#include "duridov_ezedidod/engine/run_state.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "ratio_report.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <unistd.h>

namespace {

namespace schema = zerudur_events::schema;
namespace definition = duridov_ezedidod::definition;
namespace engine = duridov_ezedidod::engine;

constexpr int kLogEvents = 100'000;
constexpr int kWorkflowEvents = 2'000;
constexpr std::string_view kWorkflow = "bench-flow";

std::filesystem::path bench_root() { return std::filesystem::temp_directory_path() / ("kestrovin-bench-wf-" + std::to_string(::getpid())); }

definition::WorkflowDefinition bench_definition()
{
    definition::WorkflowDefinition workflow {.id = std::string(kWorkflow), .phases = {}};
    for (int index = 0; index < 8; ++index) {
        workflow.phases.push_back(definition::PhaseSpec {
            .name = "phase-" + std::to_string(index), .kind = definition::PhaseKind::Exploration, .instruction = "work", .consumes = {}, .produces = {}});
    }
    return workflow;
}

// One workflow event of a Leader's steady rhythm: entered, completed, approved or returned.
schema::EventPayload workflow_event(int index)
{
    const std::string phase = "phase-" + std::to_string((index / 4) % 8);
    switch (index % 4) {
    case 0:
        return schema::WorkflowPhaseEntered {.workflow_id = std::string(kWorkflow), .phase = phase, .kind = "exploration"};
    case 1:
        return schema::WorkflowPhaseCompleted {.workflow_id = std::string(kWorkflow), .phase = phase, .outcome = {}};
    case 2:
        return schema::WorkflowPhaseReturned {.workflow_id = std::string(kWorkflow), .phase = phase, .reason = "again"};
    default:
        return schema::WorkflowPhaseApproved {.workflow_id = std::string(kWorkflow), .phase = phase};
    }
}

std::filesystem::path populated_log()
{
    const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
    const auto path = zerudur_events::store::task_events_db_path(bench_root(), task);
    std::filesystem::create_directories(path.parent_path());
    auto log = zerudur_events::writer::EventLog::open(path, zerudur_events::store::LogScope::task(task)).value();
    std::vector<schema::EventPayload> payloads;
    payloads.reserve(kLogEvents);
    payloads.push_back(schema::WorkflowComposed {.workflow_id = std::string(kWorkflow), .revision = 0,
                                                 .phases = definition::encode_workflow_definition_value(bench_definition()).value()});
    const int spacing = kLogEvents / kWorkflowEvents;
    for (int index = 1; index < kLogEvents; ++index) {
        if (index % spacing == 0)
            payloads.push_back(workflow_event(index / spacing));
        else
            payloads.push_back(schema::AssistantTextAppended {"working on step " + std::to_string(index)});
    }
    std::vector<zerudur_events::writer::AppendEntry> batch;
    for (std::size_t start = 0; start < payloads.size(); start += 1000) {
        batch.clear();
        for (std::size_t index = start; index < std::min(payloads.size(), start + 1000); ++index)
            batch.push_back(zerudur_events::writer::AppendEntry {.payload = payloads[index], .actor_id = "agent:leader-1:leader", .seed = std::nullopt});
        (void)log.writer.append_batch(batch).value();
    }
    log.close();
    return path;
}

const std::filesystem::path& log_path()
{
    static const std::filesystem::path path = populated_log();
    return path;
}

void BM_BareTypedRead(benchmark::State& state)
{
    auto reader = zerudur_events::reader::EventReader::open(log_path()).value();
    for (auto _ : state) {
        auto events = reader.of_kinds_in_range(engine::workflow_event_kinds(), 1, std::numeric_limits<std::int64_t>::max()).value();
        benchmark::DoNotOptimize(events.size());
    }
}
BENCHMARK(BM_BareTypedRead);

void BM_FoldRunState(benchmark::State& state)
{
    auto reader = zerudur_events::reader::EventReader::open(log_path()).value();
    for (auto _ : state) {
        auto folded = engine::collect_workflow_board_events(reader, kWorkflow).value();
        benchmark::DoNotOptimize(folded.second);
    }
}
BENCHMARK(BM_FoldRunState);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    kestrovin_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("workflow run state fold / bare typed read (goal <= 1.2)", "BM_FoldRunState", "BM_BareTypedRead", kestrovin_bench::Clock::cpu);
    std::filesystem::remove_all(bench_root());
    benchmark::Shutdown();
    return 0;
}
