// The host's side of retiring wake directives. A model-binding change that cannot take effect at once
// waits in the settings (`pending_wake_bindings`, keyed by session handle) until the session next
// wakes and applies it. Once applied, the settings file must forget it; the router does not write
// settings, so it reports each applied directive to the listener the host registered, and the host
// batches the reports and removes them from the settings on a drain task.
//
// `WakeDirectiveQueue` is that batch: the listener appends under a short mutex and, when no drain is
// scheduled, starts one drain task; the drain takes every queued report, and under the settings write
// lock removes each directive that still equals the stored one (one replaced since stays), saves
// `settings.json`, swaps the saved settings in and hands them to the router. It ends when it finds
// the queue empty, clearing the scheduled flag under the same mutex, so no report is ever left
// without a drain and at most one drain runs. The settings and the router are held weakly: a drain
// that finds them gone at exit ends quietly.
//
// Ownership: the host state owns the queue and releases it on its own thread, which joins the drain
// task. The router holds only a forwarding listener with a weak reference to the queue, so neither
// keeps the other alive. The listener may be called from any thread and never waits for the drain.
#pragma once

#include "redozuv_ivadidad/model_binding.h"
#include "redozuv_ivadidad/settings.h"

#include "platform/task.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_router::router {
class Router;
}
namespace vudivir_iduz::settings_access {
class SettingsAccess;
}

namespace vudivir_iduz::wake_bindings {

inline constexpr std::string_view kLogTarget = "vudivir_iduz::wake_bindings";

// One applied directive as the router reported it.
struct CompletedWakeDirective {
    std::string session;
    redozuv_ivadidad::WakeBindingDirective directive;
    friend bool operator==(const CompletedWakeDirective&, const CompletedWakeDirective&) = default;
};

// Removes from `settings.pending_wake_bindings` each report's directive, in order, when the stored one
// equals it in every field; how many were removed.
std::size_t remove_completed_wake_directives(redozuv_ivadidad::Settings& settings, std::span<const CompletedWakeDirective> completed);

class WakeDirectiveQueue {
public:
    WakeDirectiveQueue(std::weak_ptr<settings_access::SettingsAccess> settings, std::weak_ptr<zerudur_router::router::Router> router);
    WakeDirectiveQueue(const WakeDirectiveQueue&) = delete;
    WakeDirectiveQueue& operator=(const WakeDirectiveQueue&) = delete;
    // Joins the drain task, which finishes the batch in hand first. Never on the drain task itself.
    ~WakeDirectiveQueue();

    // The listener: queues a copy of the report and starts a drain unless one is scheduled.
    void queue_completed_wake_directive(std::string_view session, const redozuv_ivadidad::WakeBindingDirective& directive);

    // Reports still waiting for a drain (for tests and diagnostics).
    [[nodiscard]] std::size_t queued() const;
    // Whether a drain is scheduled or running.
    [[nodiscard]] bool drain_scheduled() const;
    // Waits for the drain task started last, if any, to end; for the owner's orderly shutdown.
    void join_drain();

private:
    // The drain task's body.
    void drain();

    std::weak_ptr<settings_access::SettingsAccess> m_settings;
    std::weak_ptr<zerudur_router::router::Router> m_router;
    mutable std::mutex m_mutex;
    std::vector<CompletedWakeDirective> m_entries; // guarded by m_mutex, in arrival order
    bool m_drain_scheduled = false;                // guarded by m_mutex
    std::optional<platform::Task> m_drain_task;    // guarded by m_mutex; joined outside it
};

// Registers the queue's listener with the router (`Router::set_wake_binding_sink`); the router keeps
// the first listener it is given and drops a later one.
void install_wake_listener(zerudur_router::router::Router& router, const std::shared_ptr<WakeDirectiveQueue>& queue);

} // namespace vudivir_iduz::wake_bindings
