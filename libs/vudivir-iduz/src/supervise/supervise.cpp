#include "vudivir_iduz/supervise.h"

#include "platform/log.h"
#include "platform/sleep.h"

#include <utility>

namespace vudivir_iduz::supervise {

namespace {

enum class BodyOutcome : std::uint8_t { Returned, Panicked };

// Runs one body on the calling thread. The panic's message is not read: the records never carry it.
BodyOutcome run_body(LoopBody& body, const std::stop_token& stop)
{
    try {
        body(stop);
        return BodyOutcome::Returned;
    } catch (...) {
        return BodyOutcome::Panicked;
    }
}

} // namespace

const SupervisorClock& system_supervisor_clock()
{
    static const SupervisorClock clock {
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep = [](std::chrono::nanoseconds delay, std::stop_token stop) {
            return platform::sleep_for(std::chrono::duration_cast<platform::Deadline::Clock::duration>(delay), std::move(stop));
        },
    };
    return clock;
}

std::optional<std::chrono::seconds> supervisor_backoff_delay(std::uint32_t streak)
{
    if (streak >= kGiveUpStreak)
        return std::nullopt;
    const std::uint32_t counted = streak == 0 ? 1 : streak;
    return std::chrono::seconds {std::int64_t {1} << (counted - 1)};
}

void run_supervised(std::string_view name, LoopFactory& factory, std::stop_token stop, const SupervisorClock& clock)
{
    std::uint32_t streak = 0;
    auto window_start = clock.now();
    while (true) {
        // A stop that came during the back-off, or before the first start, is a cancellation.
        if (stop.stop_requested())
            return;
        LoopBody body = factory();
        const BodyOutcome outcome = run_body(body, stop);
        // The body is gone before the next one is made: two bodies of one loop never overlap.
        body = nullptr;
        // A body that ended because the host is shutting down was cancelled, whatever it did on the
        // way out: no record, no restart.
        if (stop.stop_requested())
            return;
        if (outcome == BodyOutcome::Returned) {
            platform::log::debug(kLogTarget, "supervised loop returned cleanly; not restarting (its input closed)",
                                 {{"loop_name", name}});
            return;
        }
        const auto now = clock.now();
        if (now - window_start > kPanicWindow) {
            streak = 0;
            window_start = now;
        }
        ++streak;
        const auto backoff = supervisor_backoff_delay(streak);
        if (!backoff) {
            platform::log::error(kLogTarget,
                                 "supervised loop panicked repeatedly; giving up \u2014 this subsystem is down until the app restarts",
                                 {{"loop_name", name}, {"streak", streak}});
            return;
        }
        const auto backoff_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*backoff).count());
        platform::log::error(kLogTarget, "supervised loop PANICKED; restarting after backoff",
                             {{"loop_name", name}, {"streak", streak}, {"backoff_ms", backoff_ms}});
        if (!clock.sleep(*backoff, stop))
            return;
    }
}

void run_background_task(std::string_view name, LoopBody body, std::stop_token stop)
{
    const BodyOutcome outcome = run_body(body, stop);
    if (outcome == BodyOutcome::Panicked)
        platform::log::error(kLogTarget, "background task PANICKED and stopped", {{"task", name}});
}

Supervisors::Supervisors(SupervisorClock clock)
    : m_clock(std::move(clock))
{
}

Supervisors::~Supervisors()
{
    stop_all();
}

void Supervisors::spawn_supervised_loop(std::string name, LoopFactory factory)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
    }
    std::string thread_name = name;
    keep(platform::Task::spawn(std::move(thread_name),
                               [name = std::move(name), factory = std::move(factory), clock = m_clock](std::stop_token stop) mutable {
                                   run_supervised(name, factory, std::move(stop), clock);
                               }));
}

void Supervisors::spawn_background_task(std::string name, LoopBody body)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
    }
    std::string thread_name = name;
    keep(platform::Task::spawn(std::move(thread_name), [name = std::move(name), body = std::move(body)](std::stop_token stop) mutable {
        run_background_task(name, std::move(body), std::move(stop));
    }));
}

void Supervisors::keep(platform::Task task)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopped) {
            m_tasks.push_back(std::move(task));
            return;
        }
    }
    // `stop_all` ran while this task was being spawned: stop and join it here, outside the lock.
    task.request_stop();
    static_cast<void>(task.join());
}

void Supervisors::stop_all()
{
    std::vector<platform::Task> tasks;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        tasks.swap(m_tasks);
    }
    for (auto& task : tasks)
        task.request_stop();
    // The wrappers contain every panic of their bodies, so a join never reports one.
    for (auto& task : tasks)
        static_cast<void>(task.join());
}

} // namespace vudivir_iduz::supervise
