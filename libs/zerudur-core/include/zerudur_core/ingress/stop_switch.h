// The switch through which a stop, a pause, an archive, a despawn or hibernation cancel the run a
// session is executing right now, without touching its later runs.
//
// Each run arms the switch with a fresh cancellation token and watches its own copy; whoever wants
// the current run to stop fires the switch, which cancels whatever token is armed. Copies of the
// switch share one state (the session's ingress owns it; the registry and the host's stop command
// hold copies). Any thread may fire; the session's run loop arms. The lock is held only for the swap
// or the cancel, and cancelling runs the token's callbacks after it is released.
#pragma once

#include "platform/cancellation.h"

#include <memory>

namespace zerudur_core::ingress {

class StopSwitch {
public:
    // Holds a fresh, uncancelled token.
    StopSwitch();

    StopSwitch(const StopSwitch&) = default;
    StopSwitch& operator=(const StopSwitch&) = default;
    StopSwitch(StopSwitch&&) noexcept = default;
    StopSwitch& operator=(StopSwitch&&) noexcept = default;
    ~StopSwitch() = default;

    // Stores a fresh token in place of the armed one (which is dropped, not cancelled) and returns
    // it for the new run to watch.
    [[nodiscard]] platform::CancellationToken arm();
    // Cancels the armed token. Firing twice has the effect of once.
    void fire_stop() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace zerudur_core::ingress
