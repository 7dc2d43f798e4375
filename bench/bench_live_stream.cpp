// The live stream hub on its hot path: streamed model text published as one answer delta per token,
// flushed every 256 tokens (about what a 50 ms flusher sees at a fast model's pace) to one
// interface sink. The baseline does the least the same job needs: append each token under a mutex
// and, at each flush, write the gathered text as one JSON string. The ratio (ours / baseline, CPU
// time) is what to watch: coalescing must keep a token's cost near an append under a short lock.
#include "ratio_report.h"
#include "vudivir_iduz/live_stream.h"

#include <benchmark/benchmark.h>

#include <iomanip>
#include <iostream>
#include <mutex>
#include <string>

namespace {

constexpr int kTokens = 100000;
constexpr int kTokensPerFlush = 256;
const std::string kSession = "implementer-0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f";

void hub_answer_deltas(benchmark::State& state)
{
    using namespace vudivir_iduz;
    for (auto _ : state) {
        live_stream::LiveStream hub;
        auto [sink, receiver] = live_stream::QueueLiveSink::open(1, kTokens);
        hub.subscribe(sink);
        for (int token = 0; token < kTokens; ++token) {
            hub.publish(live_event::AnswerDelta {kSession, "tok "});
            if (token % kTokensPerFlush == kTokensPerFlush - 1)
                hub.flush_now();
        }
        hub.flush_now();
        std::size_t bytes = 0;
        while (auto item = receiver.try_recv())
            bytes += (*item)->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kTokens);
}

void append_under_mutex_baseline(benchmark::State& state)
{
    for (auto _ : state) {
        std::mutex mutex;
        std::string pending;
        std::size_t bytes = 0;
        const auto flush = [&] {
            std::string out = R"({"type":"deltaBatch","deltas":[{"type":"answerDelta","sessionId":")" + kSession + R"(","delta":")";
            out += pending;
            out += "\"}]}";
            pending.clear();
            bytes += out.size();
        };
        for (int token = 0; token < kTokens; ++token) {
            std::lock_guard lock(mutex);
            pending += "tok ";
            if (token % kTokensPerFlush == kTokensPerFlush - 1)
                flush();
        }
        flush();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kTokens);
}

BENCHMARK(hub_answer_deltas)->Unit(benchmark::kMillisecond);
BENCHMARK(append_under_mutex_baseline)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    kestrovin_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ratio = reporter.ratio("hub_answer_deltas", "append_under_mutex_baseline", kestrovin_bench::Clock::cpu);
    if (ratio)
        std::cout << "live stream hub / append-under-mutex baseline: " << std::fixed << std::setprecision(2) << *ratio << '\n';
    return 0;
}
