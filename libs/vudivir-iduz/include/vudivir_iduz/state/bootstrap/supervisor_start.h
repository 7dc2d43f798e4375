// The start of the host's background loops, once per process, after the boot and before the root
// assistant stands up. Each loop runs under the restarting supervision wrapper (supervise.h) in the
// host state's `Supervisors`, in this order: `budget_watch`, the live stream's 50 ms delta flusher (a
// plain task, not restarted), `project_delta`, `pause_delta`, `session_delta`, `conversation_delta`,
// `credit_alert`, `safety_degrade`, `notification_seed` (one-shot), `live_stream` (only when the
// runtime holds the display firehose) and `liveness_sweep`. Loops whose bodies the host does not have
// yet (the wake-binding, memory, claim, snapshot and hibernation sweeps, workflow routes, the account
// and plan watches) are not started.
//
// The loops stop with the host: the state's `Supervisors` is released first of all its members, and
// it stops and joins every loop before anything they reach goes. The loops hold shares of what they
// use, and the safety degradation reaches the state itself through the posture command, so the state
// must stay where it is (not be moved) while the loops run. Call it on the thread that owns the
// state; it returns at once.
#pragma once

#include "vudivir_iduz/credit_alerts/credit_alerts.h"
#include "vudivir_iduz/delta_loops/loop_clock.h"

#include <string_view>

namespace vudivir_iduz::state {
struct AppState;
}

namespace vudivir_iduz::state::bootstrap {

struct BackgroundLoopOptions {
    // The clock of the periodic loops (liveness sweep, budget watch).
    delta_loops::LoopClock clock = delta_loops::system_loop_clock();
    // The provider pages the out-of-credits texts point the operator at.
    credit_alerts::CreditPages credit_pages {};
};

void supervisor_start(AppState& state, BackgroundLoopOptions options = {});

} // namespace vudivir_iduz::state::bootstrap
