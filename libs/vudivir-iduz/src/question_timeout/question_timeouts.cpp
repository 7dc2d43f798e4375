#include "vudivir_iduz/question_timeout/question_timeouts.h"

#include "platform/log.h"
#include "platform/sleep.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_runtime/registry/registry.h"

#include <algorithm>
#include <limits>

namespace vudivir_iduz::question_timeout {

QuestionClock system_question_clock()
{
    return QuestionClock {
        .wall = platform::WallClock {},
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep_until = [](SteadyTime until, std::stop_token stop) { return platform::sleep_until(platform::Deadline::at(until), std::move(stop)); },
    };
}

QuestionTimeouts::QuestionTimeouts(QuestionClock clock)
    : m_clock(std::move(clock))
{
    const auto system = system_question_clock();
    if (!m_clock.now)
        m_clock.now = system.now;
    if (!m_clock.sleep_until)
        m_clock.sleep_until = system.sleep_until;
}

void QuestionTimeouts::arm(std::string_view session_handle, std::int64_t asked_at_epoch_micros,
                           std::span<const zerudur_events::schema::UserQuestion> open_questions)
{
    const std::int64_t now = m_clock.wall.now_epoch_micros();
    const std::uint64_t generation = m_generation.fetch_add(1);
    // A time in the future counts as asked now; the difference saturates rather than overflows.
    std::uint64_t elapsed = 0;
    if (now > asked_at_epoch_micros)
        elapsed = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(asked_at_epoch_micros);
    const auto window = static_cast<std::uint64_t>(kAnswerWindow.count());
    const std::chrono::microseconds remaining {elapsed >= window ? 0 : static_cast<std::int64_t>(window - elapsed)};
    const SteadyTime deadline = m_clock.now() + remaining;

    QuestionTimeoutEntry entry {.question_ids = {}, .deadline = deadline, .next_attempt = deadline, .generation = generation};
    entry.question_ids.reserve(open_questions.size());
    for (const auto& question : open_questions)
        entry.question_ids.push_back(question.question_id);
    {
        std::lock_guard lock(m_mutex);
        m_entries.insert_or_assign(std::string(session_handle), std::move(entry));
    }
    signal();
}

void QuestionTimeouts::disarm(std::string_view session_handle)
{
    {
        std::lock_guard lock(m_mutex);
        if (const auto found = m_entries.find(session_handle); found != m_entries.end())
            m_entries.erase(found);
    }
    signal();
}

void QuestionTimeouts::release_overdue(std::string_view session_handle)
{
    const SteadyTime now = m_clock.now();
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_entries.find(session_handle);
        if (found == m_entries.end() || now < found->second.deadline)
            return;
        found->second.next_attempt = now;
    }
    signal();
}

std::optional<QuestionTimeoutEntry> QuestionTimeouts::entry(std::string_view session_handle) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(session_handle);
    if (found == m_entries.end())
        return std::nullopt;
    return found->second;
}

std::size_t QuestionTimeouts::size() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

void QuestionTimeouts::signal()
{
    std::optional<std::stop_source> waiter;
    {
        std::lock_guard lock(m_mutex);
        ++m_changes;
        waiter = m_waiter;
    }
    // Outside the lock: requesting the stop runs the waiting sleep's wake-up.
    if (waiter)
        waiter->request_stop();
}

SchedulerWake QuestionTimeouts::wait_for_due_or_change(std::stop_token stop)
{
    std::stop_source wake;
    SteadyTime until = SteadyTime::max();
    {
        std::lock_guard lock(m_mutex);
        if (m_changes != m_changes_seen) {
            m_changes_seen = m_changes;
            return SchedulerWake::TableChanged;
        }
        for (const auto& [handle, entry] : m_entries)
            until = std::min(until, entry.next_attempt);
        m_waiter = wake;
    }
    // A change signalled from here on stops `wake`, as does the loop's own stop.
    bool reached = false;
    {
        std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
        reached = m_clock.sleep_until(until, wake.get_token());
    }
    {
        std::lock_guard lock(m_mutex);
        m_waiter.reset();
        m_changes_seen = m_changes;
    }
    if (stop.stop_requested())
        return SchedulerWake::Stopped;
    return reached ? SchedulerWake::Due : SchedulerWake::TableChanged;
}

WakeWithAnswers registry_wake(zerudur_runtime::registry::RegistryRef registry)
{
    return [registry = std::move(registry)](std::string_view handle, zerudur_core::ingress::IngressItem answers) -> std::expected<void, std::string> {
        const auto live = registry.lock();
        if (!live)
            return std::unexpected(std::string("the coordinator registry is shutting down"));
        auto woken = live->wake_session(handle, std::move(answers));
        if (!woken)
            return std::unexpected(woken.error().to_string());
        return {};
    };
}

void QuestionTimeouts::deliver_due(const zerudur_runtime::registry::RegistryRef& registry)
{
    deliver_due(registry_wake(registry));
}

void QuestionTimeouts::deliver_due(const WakeWithAnswers& wake)
{
    struct Due {
        std::string handle;
        std::uint64_t generation;
        std::vector<std::string> question_ids;
    };
    const SteadyTime now = m_clock.now();
    std::vector<Due> due;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [handle, entry] : m_entries) {
            if (entry.next_attempt <= now)
                due.push_back(Due {.handle = handle, .generation = entry.generation, .question_ids = entry.question_ids});
        }
    }
    for (auto& item : due) {
        const auto woken = wake(item.handle, zerudur_core::ingress::question_timeout_answers(item.question_ids));
        const bool delivered = woken.has_value();
        if (!delivered)
            platform::log::warn(kLogTarget, "question timeout delivery unavailable; retrying",
                                {{"session", item.handle}, {"error", woken.error()}});

        std::lock_guard lock(m_mutex);
        const auto found = m_entries.find(item.handle);
        if (found == m_entries.end() || found->second.generation != item.generation)
            continue; // re-armed or disarmed meanwhile: the newer entry is left as it is
        if (delivered)
            m_entries.erase(found);
        else
            found->second.next_attempt = now + kRetryDelay;
    }
}

void run_question_timeout_scheduler(QuestionTimeouts& table, const zerudur_runtime::registry::RegistryRef& registry, std::stop_token stop)
{
    const WakeWithAnswers wake = registry_wake(registry);
    for (;;) {
        switch (table.wait_for_due_or_change(stop)) {
        case SchedulerWake::Stopped:
            return;
        case SchedulerWake::TableChanged:
            break;
        case SchedulerWake::Due:
            table.deliver_due(wake);
            break;
        }
    }
}

void spawn_question_timeout_scheduler(supervise::Supervisors& supervisors, std::shared_ptr<QuestionTimeouts> table,
                                      zerudur_runtime::registry::RegistryRef registry)
{
    supervisors.spawn_supervised_loop(std::string(kSchedulerName), [table = std::move(table), registry = std::move(registry)]() -> supervise::LoopBody {
        return [table, registry](std::stop_token stop) { run_question_timeout_scheduler(*table, registry, std::move(stop)); };
    });
}

} // namespace vudivir_iduz::question_timeout
