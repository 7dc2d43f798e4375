// Streamed model output on its whole host path: 1,000,000 display events from 8 sessions, sent into
// the live display firehose in rounds of 1,000 (one round fits the firehose's 1024 slots, so no
// receiver lags), read by the `live_stream` loop on its own thread, which touches the live projection
// and publishes each event on the hub, which coalesces the text and hands every batch and event to a
// counting interface sink. Each round ends with a turn end, which flushes the round's text; the
// sender waits for it at the sink before the next round. The baseline sends the same rounds through
// the bare broadcast channel to a thread that only counts them. The ratio (ours / baseline, wall
// time, since two threads take part) and our events per second are what to watch.
#include "ratio_report.h"
#include "vudivir_iduz/live_stream.h"
#include "vudivir_iduz/live_stream/live_projection.h"
#include "vudivir_iduz/live_stream/live_stream_loop.h"

#include "platform/broadcast.h"
#include "platform/task.h"
#include "zerudur_runtime/factory/display_sink.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace display = zerudur_runtime::factory::display;
using zerudur_runtime::factory::DisplayEvent;

constexpr std::size_t kEvents = 1'000'000;
constexpr std::size_t kRound = 1'000;
constexpr std::size_t kSessions = 8;

// The events of one round: reasoning, answer and tool-output chunks of the 8 sessions in turn, and a
// turn end last.
std::vector<DisplayEvent> one_round()
{
    std::vector<std::string> sessions;
    for (std::size_t index = 0; index < kSessions; ++index)
        sessions.push_back("implementer-0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1" + std::to_string(index));
    std::vector<DisplayEvent> round;
    round.reserve(kRound);
    for (std::size_t index = 0; index + 1 < kRound; ++index) {
        const auto& session = sessions[index % kSessions];
        switch ((index / kSessions) % 4) {
        case 0:
            round.push_back({session, display::ReasoningDelta {"think "}});
            break;
        case 3:
            round.push_back({session, display::ToolOutputDelta {.text = "line\n", .tool_use = 7}});
            break;
        default:
            round.push_back({session, display::AnswerDelta {"tok "}});
            break;
        }
    }
    round.push_back({sessions.front(), display::TurnEnded {}});
    return round;
}

// Counts what the hub hands the interface; the sender waits here for each round's turn end.
class CountingSink final : public vudivir_iduz::live_stream::LiveSink {
public:
    [[nodiscard]] std::uint32_t channel_id() const override { return 1; }
    bool send(const vudivir_iduz::live_stream::EncodedLiveEvent& event) override
    {
        m_bytes += event->size();
        // A turn end is the only event of a round that is not a batch.
        if (event->starts_with(R"({"type":"turnActive")")) {
            {
                std::lock_guard lock(m_mutex);
                ++m_rounds;
            }
            m_round_done.notify_one();
        }
        return true;
    }
    void wait_for_rounds(std::size_t rounds)
    {
        std::unique_lock lock(m_mutex);
        m_round_done.wait(lock, [&] { return m_rounds >= rounds; });
    }
    [[nodiscard]] std::size_t bytes() const { return m_bytes; }

private:
    std::size_t m_bytes = 0; // touched only inside `send`, which the hub serialises
    std::mutex m_mutex;
    std::condition_variable m_round_done;
    std::size_t m_rounds = 0; // guarded by m_mutex
};

void live_stream_loop_path(benchmark::State& state)
{
    using namespace vudivir_iduz::live_stream;
    const auto round = one_round();
    for (auto _ : state) {
        auto [firehose, receiver] = platform::make_broadcast<DisplayEvent>(zerudur_runtime::factory::kDisplayFirehoseCapacity);
        LiveProjection projection;
        LiveStream hub;
        auto sink = std::make_shared<CountingSink>();
        hub.subscribe(sink);
        auto loop = platform::Task::spawn("live_stream", [&, receiver = std::move(receiver)](std::stop_token stop) mutable {
            run_live_stream_loop(std::move(receiver), projection, hub, std::move(stop));
        });
        for (std::size_t sent = 0; sent < kEvents; sent += kRound) {
            for (const auto& event : round)
                static_cast<void>(firehose.send(event));
            sink->wait_for_rounds(sent / kRound + 1);
        }
        loop.request_stop();
        static_cast<void>(loop.join());
        benchmark::DoNotOptimize(sink->bytes());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}

void bare_broadcast_baseline(benchmark::State& state)
{
    const auto round = one_round();
    for (auto _ : state) {
        auto [firehose, receiver] = platform::make_broadcast<DisplayEvent>(zerudur_runtime::factory::kDisplayFirehoseCapacity);
        std::mutex mutex;
        std::condition_variable counted;
        std::size_t received = 0; // guarded by mutex
        auto reader = platform::Task::spawn("baseline", [&, receiver = std::move(receiver)](std::stop_token stop) mutable {
            while (auto event = receiver.recv(stop)) {
                benchmark::DoNotOptimize(event->session_key.size());
                {
                    std::lock_guard lock(mutex);
                    ++received;
                }
                counted.notify_one();
            }
        });
        for (std::size_t sent = 0; sent < kEvents; sent += kRound) {
            for (const auto& event : round)
                static_cast<void>(firehose.send(event));
            std::unique_lock lock(mutex);
            counted.wait(lock, [&] { return received >= sent + kRound; });
        }
        reader.request_stop();
        static_cast<void>(reader.join());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}

BENCHMARK(live_stream_loop_path)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(bare_broadcast_baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    kestrovin_bench::RatioReporter reporter;
    if (!kestrovin_bench::run_benchmarks(argc, argv, reporter))
        return 1;

    reporter.print_ratio("live stream loop path / bare broadcast baseline", "live_stream_loop_path/iterations:1/real_time",
                         "bare_broadcast_baseline/iterations:1/real_time", kestrovin_bench::Clock::real);
    if (const auto seconds = reporter.seconds_per_iteration("live_stream_loop_path/iterations:1/real_time", kestrovin_bench::Clock::real))
        std::printf("live stream loop path: %.0f events per second\n", static_cast<double>(kEvents) / *seconds);
    if (const auto seconds = reporter.seconds_per_iteration("bare_broadcast_baseline/iterations:1/real_time", kestrovin_bench::Clock::real))
        std::printf("bare broadcast baseline: %.0f events per second\n", static_cast<double>(kEvents) / *seconds);
    return 0;
}
