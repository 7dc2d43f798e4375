#include "vudivir_iduz/wake_bindings/wake_directive_queue.h"

#include "vudivir_iduz/settings_access/settings_access.h"

#include "platform/log.h"
#include "zerudur_router/router/hooks.h"
#include "zerudur_router/router/router.h"

namespace vudivir_iduz::wake_bindings {

namespace {

// The router's listener: forwards to the queue while the host still holds it.
class QueueListener final : public zerudur_router::router::WakeBindingSink {
public:
    explicit QueueListener(std::weak_ptr<WakeDirectiveQueue> queue)
        : m_queue(std::move(queue))
    {
    }
    zerudur_router::router::WakeBindingStatus record_binding(std::string_view session_key,
                                                             const redozuv_ivadidad::WakeBindingDirective& directive) override
    {
        const auto queue = m_queue.lock();
        if (!queue)
            return zerudur_router::router::WakeBindingStatus::Refused;
        queue->queue_completed_wake_directive(session_key, directive);
        return zerudur_router::router::WakeBindingStatus::Recorded;
    }

private:
    std::weak_ptr<WakeDirectiveQueue> m_queue;
};

} // namespace

std::size_t remove_completed_wake_directives(redozuv_ivadidad::Settings& settings, std::span<const CompletedWakeDirective> completed)
{
    std::size_t removed = 0;
    for (const auto& report : completed) {
        const auto stored = settings.pending_wake_bindings.find(report.session);
        // A directive replaced after it was applied is a newer change: it stays.
        if (stored == settings.pending_wake_bindings.end() || !(stored->second == report.directive))
            continue;
        settings.pending_wake_bindings.erase(stored);
        ++removed;
    }
    return removed;
}

WakeDirectiveQueue::WakeDirectiveQueue(std::weak_ptr<settings_access::SettingsAccess> settings,
                                       std::weak_ptr<zerudur_router::router::Router> router)
    : m_settings(std::move(settings))
    , m_router(std::move(router))
{
}

WakeDirectiveQueue::~WakeDirectiveQueue()
{
    join_drain();
}

void WakeDirectiveQueue::join_drain()
{
    std::optional<platform::Task> task;
    {
        std::lock_guard lock(m_mutex);
        task = std::move(m_drain_task);
        m_drain_task.reset();
    }
    if (task)
        (void)task->join();
}

void WakeDirectiveQueue::queue_completed_wake_directive(std::string_view session, const redozuv_ivadidad::WakeBindingDirective& directive)
{
    CompletedWakeDirective report {.session = std::string(session), .directive = directive};
    std::optional<platform::Task> finished;
    {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(report));
        if (m_drain_scheduled)
            return; // the drain that is scheduled takes this report too
        m_drain_scheduled = true;
        // The previous drain cleared the flag under this mutex as its last step, so it is ending; it
        // is joined below, outside the lock. The new drain's body takes this mutex first, so it
        // cannot start its work before the lock is released.
        finished = std::move(m_drain_task);
        m_drain_task.emplace(platform::Task::spawn("wake_directive_drain", [this](std::stop_token) { drain(); }));
    }
    if (finished)
        (void)finished->join();
}

std::size_t WakeDirectiveQueue::queued() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

bool WakeDirectiveQueue::drain_scheduled() const
{
    std::lock_guard lock(m_mutex);
    return m_drain_scheduled;
}

void WakeDirectiveQueue::drain()
{
    for (;;) {
        std::vector<CompletedWakeDirective> batch;
        {
            std::lock_guard lock(m_mutex);
            if (m_entries.empty()) {
                m_drain_scheduled = false;
                return;
            }
            batch.swap(m_entries);
        }
        const auto settings = m_settings.lock();
        const auto router = m_router.lock();
        if (!settings || !router) {
            // The host is shutting down; the reports go with it.
            std::lock_guard lock(m_mutex);
            m_drain_scheduled = false;
            return;
        }

        auto guard = settings->settings_write_lock();
        auto updated = settings->read_settings();
        if (remove_completed_wake_directives(updated, batch) == 0)
            continue;
        if (auto saved = updated.save(); !saved) {
            // The in-memory settings stay as they were; the directives stay pending until they are
            // applied again or swept as stale.
            platform::log::warn(kLogTarget, "could not persist completed wake directives' removal",
                                {{"error", saved.error().to_string()}, {"reports", batch.size()}});
            continue;
        }
        settings->replace_settings(guard, updated);
        router->store_bindings(std::make_shared<const redozuv_ivadidad::Settings>(std::move(updated)));
    }
}

void install_wake_listener(zerudur_router::router::Router& router, const std::shared_ptr<WakeDirectiveQueue>& queue)
{
    router.set_wake_binding_sink(std::make_shared<QueueListener>(queue));
}

} // namespace vudivir_iduz::wake_bindings
