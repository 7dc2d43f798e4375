// The `liveness_sweep` loop: every 30 seconds (the first sweep at once, missed ticks skipped) it
// judges whether each running session has gone quiet and prunes the live projection's per-session
// maps to the roster.
//
// A session counts only when it runs in this process, is not frozen and not dormant; it is stale when
// its turn is not active, the projection holds a last-touch time for it, and more than 90 s have
// passed since. A judgement is published (`livenessChanged`, "stale" or "live") when it differs from
// the last one published for the session, or when a session not judged before is stale. Then the
// remembered judgements and the last-touch times keep only the sessions that counted, and the other
// per-session maps keep every listed session; a project whose phase that pruning changed gets
// `projectPhaseChanged`.
//
// One body per supervisor thread owns its map; the projection's maps are pruned one at a time under
// their own locks, and nothing is published under one.
#pragma once

#include "vudivir_iduz/delta_loops/loop_clock.h"
#include "vudivir_iduz/delta_loops/loop_host.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>

namespace vudivir_iduz::delta_loops {

inline constexpr std::chrono::seconds kLivenessSweepPeriod {30};
inline constexpr std::int64_t kStaleAfterMicros = 90'000'000;

class LivenessSweep {
public:
    explicit LivenessSweep(LoopHost host);

    // One sweep at `now_epoch_micros`.
    void sweep(std::int64_t now_epoch_micros);
    // Sweeps at once and then every period of `clock` until `stop`.
    void run(std::stop_token stop, const LoopClock& clock);

private:
    LoopHost m_host;
    std::map<std::string, bool, std::less<>> m_stale; // the last judgement published per session
};

} // namespace vudivir_iduz::delta_loops
