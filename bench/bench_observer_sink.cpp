// Streamed text through a session's display sink with its group's observer hub and feeder attached,
// against the same sink over the bare display broadcast (no hub). Every watched session's deltas take
// this path, so the hub must not slow the stream: the printed ratio is the bare time over the hub's
// (goal: at least 0.8). The feeder drains the hub every 20,000 characters and hands each window to a
// driver that stands for the observer's turn, so the draining and window rendering are part of what
// is measured.
#include "zerudur_runtime/factory/display_sink.h"
#include "zerudur_runtime/task_observer/hub.h"

#include "ratio_report.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

namespace factory = zerudur_runtime::factory;
namespace obs = zerudur_runtime::task_observer;

constexpr int kDeltas = 20'000;
const std::string kDelta = "the session streams another short piece ";

// An observation turn is a model call of its own, seconds long; the driver stands for a quick one
// (20 ms), so the feeder drains as it would under a live stream rather than spinning on an observer
// that answers at once.
class ObserverTurnDriver final : public obs::ObserverDriver {
public:
    bool observation_enabled() override { return true; }
    bool observer_ready(std::string_view) override { return true; }
    obs::ObservationOutcome observe(std::string_view, std::string window, std::stop_token stop) override
    {
        benchmark::DoNotOptimize(window.size());
        static_cast<void>(platform::sleep_for(std::chrono::milliseconds(20), stop));
        return {};
    }
};

void stream(factory::SessionDisplaySink& sink, platform::BroadcastReceiver<factory::DisplayEvent>& live)
{
    for (int i = 0; i < kDeltas; ++i) {
        sink.answer_delta(kDelta);
        // The live stream loop reads what the sink sends; reading as it goes keeps the ring short.
        if (i % 64 == 0)
            while (live.try_recv())
                ;
    }
}

void sink_with_observer_hub(benchmark::State& state)
{
    auto [firehose, keeper] = platform::make_broadcast<factory::DisplayEvent>(factory::kDisplayFirehoseCapacity);
    auto driver = std::make_shared<ObserverTurnDriver>();
    auto hubs = obs::ObserverHubRegistry::create(obs::ObserverHubsParts {
        .firehose = [firehose] { return std::optional {firehose}; },
        .driver = driver,
        .feeder_clock = std::make_shared<obs::SystemFeederClock>(),
        .wall_clock = {},
    });
    auto sink = hubs->sink_for(4, false, "implementer-bench", {}, std::string("orchestrator-bench"));
    auto live = keeper;
    for (auto _ : state)
        stream(*sink, live);
    state.SetItemsProcessed(state.iterations() * kDeltas);
}

void bare_display_broadcast(benchmark::State& state)
{
    auto [firehose, keeper] = platform::make_broadcast<factory::DisplayEvent>(factory::kDisplayFirehoseCapacity);
    factory::SessionDisplaySink sink("implementer-bench", std::string("orchestrator-bench"), firehose, nullptr);
    auto live = keeper;
    for (auto _ : state)
        stream(sink, live);
    state.SetItemsProcessed(state.iterations() * kDeltas);
}

} // namespace

BENCHMARK(sink_with_observer_hub)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bare_display_broadcast)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    kestrovin_bench::RatioReporter reporter;
    if (!kestrovin_bench::run_benchmarks(argc, argv, reporter))
        return 1;
    reporter.print_ratio("bare display broadcast / display sink with observer hub and feeder (goal >= 0.8)", "bare_display_broadcast/real_time",
                         "sink_with_observer_hub/real_time", kestrovin_bench::Clock::real);
    return 0;
}
