// The host's boot over a data folder that holds 1,000 task logs, against the least any boot must do
// with them: open each log and read its tip. The boot opens each log once, for the recovery survey
// and the open-question scan together, reading several logs at once, then builds the router, the
// registry and the rest of the state; the ratio shows what that costs over the bare reads (one
// after another), and the wall time of one boot is the figure that matters (goal: under a second).
#include "vudivir_iduz/state/app_state.h"

#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/factory/session_handle.h"

#include "host_fixture.h"
#include "ratio_report.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace events = zerudur_events;
namespace schema = zerudur_events::schema;

constexpr std::size_t kTaskLogs = 1000;

std::filesystem::path bench_root() { return kestrovin_bench::bench_root("start-host"); }

// One finished implementer session per log, as genesis and one turn leave it.
const std::vector<std::filesystem::path>& task_logs()
{
    static const std::vector<std::filesystem::path> logs = [] {
        std::vector<std::filesystem::path> paths;
        const auto data = kestrovin_bench::host_data_dir(bench_root());
        const events::ProjectId project {events::new_v7_uuid()};
        for (std::size_t index = 0; index < kTaskLogs; ++index) {
            const events::TaskId task {events::new_v7_uuid()};
            const auto path = events::store::task_events_db_path(data, task);
            std::filesystem::create_directories(path.parent_path());
            auto log = events::writer::EventLog::open(path, events::store::LogScope::task(task));
            if (!log) {
                std::fprintf(stderr, "could not create a task log: %s\n", log.error().to_string().c_str());
                std::exit(1);
            }
            const auto handle = zerudur_runtime::factory::make_session_handle("implementer", task.value);
            const std::vector<schema::EventPayload> written {
                schema::RunStarted {events::RunId {events::new_v7_uuid()}},
                schema::SessionScope {.project_id = project, .agent_type = schema::AgentRole::Implementer, .workflow = std::nullopt},
                schema::PromptReceived {.source = schema::PromptSource {schema::PromptSource::Operator {"desktop"}},
                                        .body = "go",
                                        .client_refs = {},
                                        .sent_at_epoch_micros = std::nullopt},
                schema::RunFinished {events::RunId {events::new_v7_uuid()}, schema::RunOutcome {schema::RunOutcome::Completed {}}},
            };
            for (const auto& event : written)
                (void)log->writer.append(event, handle).value();
            log->close();
            paths.push_back(path);
        }
        return paths;
    }();
    return logs;
}

void BM_StartHost(benchmark::State& state)
{
    (void)task_logs();
    const auto options = kestrovin_bench::host_boot_options(bench_root());
    for (auto _ : state) {
        auto booted = vudivir_iduz::state::start_host(options);
        if (!booted) {
            state.SkipWithError(booted.error().error.c_str());
            break;
        }
        benchmark::DoNotOptimize(booted->canonical_tav);
    }
}
BENCHMARK(BM_StartHost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenEachLogAndReadItsTip(benchmark::State& state)
{
    const auto& logs = task_logs();
    for (auto _ : state) {
        for (const auto& path : logs) {
            auto reader = events::reader::EventReader::open(path);
            if (!reader) {
                state.SkipWithError(reader.error().to_string().c_str());
                return;
            }
            benchmark::DoNotOptimize(reader->max_seq());
        }
    }
}
BENCHMARK(BM_OpenEachLogAndReadItsTip)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    kestrovin_bench::RatioReporter reporter;
    const bool ran = kestrovin_bench::run_benchmarks(argc, argv, reporter);
    std::filesystem::remove_all(bench_root());
    if (!ran)
        return 1;
    reporter.print_ratio("start_host over 1000 task logs / open each log and read its tip", "BM_StartHost/real_time",
                         "BM_OpenEachLogAndReadItsTip/real_time", kestrovin_bench::Clock::real);
    if (const auto boot = reporter.seconds_per_iteration("BM_StartHost/real_time", kestrovin_bench::Clock::real))
        std::printf("start_host wall time over %zu task logs: %.3f s (goal: under 1 s)\n", kTaskLogs, *boot);
    return 0;
}
