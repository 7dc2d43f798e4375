// The bounded channel against the plainest queue that does the same job: a mutex, a deque and two
// condition variables, bounded to the same capacity. One producer and one consumer thread move a fixed
// number of integers; the ratio printed at the end (ours / baseline, real time) is what to watch.
#include "platform/channel.h"
#include "ratio_report.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int kItems = 100000;
// The capacity of an event log writer's queue: the bounded channel's main user.
constexpr std::size_t kCapacity = 256;

class BaselineQueue {
public:
    void push(int value)
    {
        std::unique_lock lock(m_mutex);
        m_has_room.wait(lock, [&] { return m_items.size() < kCapacity; });
        m_items.push_back(value);
        lock.unlock();
        m_has_item.notify_one();
    }

    int pop()
    {
        std::unique_lock lock(m_mutex);
        m_has_item.wait(lock, [&] { return !m_items.empty(); });
        const int value = m_items.front();
        m_items.pop_front();
        lock.unlock();
        m_has_room.notify_one();
        return value;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_has_item;
    std::condition_variable m_has_room;
    std::deque<int> m_items;
};

void bounded_channel(benchmark::State& state)
{
    for (auto _ : state) {
        auto [tx, rx] = platform::make_bounded_channel<int>(kCapacity);
        std::jthread producer([tx = std::move(tx)]() mutable {
            for (int value = 0; value < kItems; ++value) {
                if (!tx.send(value, {}).has_value())
                    return;
            }
        });
        long long sum = 0;
        for (;;) {
            auto value = rx.recv({});
            if (!value.has_value())
                break;
            sum += *value;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void mutex_deque_baseline(benchmark::State& state)
{
    for (auto _ : state) {
        BaselineQueue queue;
        std::jthread producer([&queue] {
            for (int value = 0; value < kItems; ++value)
                queue.push(value);
        });
        long long sum = 0;
        for (int count = 0; count < kItems; ++count)
            sum += queue.pop();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(bounded_channel)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(mutex_deque_baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    kestrovin_bench::RatioReporter reporter;
    if (!kestrovin_bench::run_benchmarks(argc, argv, reporter))
        return 1;

    reporter.print_ratio("bounded channel / mutex-and-deque baseline", "bounded_channel/real_time", "mutex_deque_baseline/real_time",
                         kestrovin_bench::Clock::real);
    return 0;
}
