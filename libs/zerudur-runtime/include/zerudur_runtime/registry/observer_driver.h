// The coordinator's side of task observation: the registry drives each group's observer session for
// the project hubs' feeders.
//
// A feeder hands the driver one trajectory window at a time. The driver finds the group's observer
// (the session of role observer whose parent is the group's anchor, live first, then dormant), wakes
// it with the window as a directive that carries a reply slot, and waits for the observer's turn to
// report. The observer runs unattended, so an escalation it parks on is ruled on automatically
// (denied), at most three times per observation; a fourth park, or a park the driver cannot rule on,
// recycles the observer by cancelling its session token, and the anchor's next stand-up brings a
// fresh one. A feeder whose wait is stopped, or a failure after a ruling was attempted, cancels the
// observer too, so no observer is left parked with nobody to rule for it.
//
// The driver holds the registry weakly: it is made before the registry (the hubs need it first) and
// bound once the registry exists. Any thread may call it; `observe` blocks the feeder's thread.
#pragma once

#include "platform/guarded.h"
#include "zerudur_runtime/registry/registry_ref.h"
#include "zerudur_runtime/registry/roster.h"
#include "zerudur_runtime/task_observer/hub.h"

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace zerudur_runtime::registry {

inline constexpr std::uint32_t kMaxObserverRulings = 3;
inline constexpr std::string_view kObserverRulingRationale = "the observer runs unattended; gated actions are denied — continue without it";
inline constexpr std::string_view kObserverTurnCancelledText = "observer turn cancelled before reporting";

// The group's observer: a session of role observer whose parent is `anchor`, live first, then
// dormant; the greatest handle when there are several. On the roster the caller has locked.
[[nodiscard]] std::optional<SessionHandle> group_observer_of(const Roster& roster, std::string_view anchor);

class RegistryObserverDriver final : public task_observer::ObserverDriver {
public:
    RegistryObserverDriver() = default;
    explicit RegistryObserverDriver(RegistryRef registry)
        : m_registry(Binding {.registry = std::move(registry), .bound = true})
    {
    }

    // Binds the registry once it exists; a second call keeps the first.
    void bind(RegistryRef registry);

    // The host's observer switch, read without a lock; off once the registry is gone.
    [[nodiscard]] bool observation_enabled() override;
    // Whether the group may be observed now: its anchor is not fenced.
    [[nodiscard]] bool observer_ready(std::string_view anchor) override;
    // True for an unknown handle; otherwise whether no pause, hold, fault or freeze fences it.
    [[nodiscard]] bool session_unfenced(std::string_view handle);
    [[nodiscard]] task_observer::ObservationOutcome observe(std::string_view anchor, std::string window_text, std::stop_token stop) override;

private:
    [[nodiscard]] std::shared_ptr<StandardCoordinatorRegistry> registry() const;

    struct Binding {
        RegistryRef registry {};
        bool bound = false;
    };
    platform::Guarded<Binding> m_registry {};
};

} // namespace zerudur_runtime::registry
