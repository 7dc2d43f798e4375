#include "vudivir_iduz/tav_run/tav_session_table.h"

namespace vudivir_iduz::tav_run {

void SlotNotifier::notify_all()
{
    {
        std::lock_guard lock(m_mutex);
        m_notified = true;
    }
    m_cv.notify_all();
}

bool SlotNotifier::wait_for(std::chrono::milliseconds bound)
{
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, bound, [this] { return m_notified; });
}

void SessionDone::mark_done()
{
    {
        std::lock_guard lock(m_mutex);
        m_done = true;
    }
    m_cv.notify_all();
}

bool SessionDone::wait_for(std::chrono::milliseconds bound)
{
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, bound, [this] { return m_done; });
}

bool SessionDone::is_done()
{
    std::lock_guard lock(m_mutex);
    return m_done;
}

void BackgroundJobsCell::set_once(std::vector<vaziror_ururu::exec::FinishedJob> finished)
{
    std::lock_guard lock(mutex);
    if (!jobs)
        jobs = std::move(finished);
}

std::vector<vaziror_ururu::exec::FinishedJob> BackgroundJobsCell::take()
{
    std::lock_guard lock(mutex);
    if (!jobs)
        return {};
    return std::exchange(*jobs, {});
}

void BackgroundJobsCell::set_live(std::weak_ptr<vaziror_ururu::exec::BackgroundJobs> registry)
{
    std::lock_guard lock(mutex);
    live = std::move(registry);
}

std::shared_ptr<vaziror_ururu::exec::BackgroundJobs> BackgroundJobsCell::live_jobs()
{
    std::weak_ptr<vaziror_ururu::exec::BackgroundJobs> copy;
    {
        std::lock_guard lock(mutex);
        copy = live;
    }
    return copy.lock();
}

std::optional<zerudur_events::TaskId> TavSessionTable::canonical()
{
    return with_lock([](const TavTableState& table) { return table.canonical; });
}

std::optional<zerudur_events::TaskId> TavSessionTable::active()
{
    return with_lock([](const TavTableState& table) { return table.active; });
}

void TavSessionTable::set_active(const zerudur_events::TaskId& task)
{
    with_lock([&](TavTableState& table) { table.active = task; });
}

std::optional<TavSlot> TavSessionTable::slot(const zerudur_events::TaskId& task)
{
    return with_lock([&](const TavTableState& table) -> std::optional<TavSlot> {
        auto found = table.slots.find(task);
        if (found == table.slots.end())
            return std::nullopt;
        return found->second;
    });
}

} // namespace vudivir_iduz::tav_run
