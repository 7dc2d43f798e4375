// The hibernation supervisor: the supervised loop `hibernate_supervisor`. Sessions nobody has talked
// to for a while should not keep a task, an open log writer and a model binding alive; every 30 s
// this loop asks the coordinator registry to park the subtrees of idle projects, then retires the
// root assistant's idle conversations other than the canonical and the active one. A retired or
// parked session keeps everything in its log; the next message stands it up again.
//
// Everything is held weakly: a tick that finds the registry gone (the host is shutting down) does
// nothing. A conversation with a background job still running is never retired (retiring would end
// the job); its finished jobs' notices are delivered instead. The conversation table is locked only
// to copy what the tick needs, never across a call out.
#pragma once

#include "vudivir_iduz/supervise.h"
#include "vudivir_iduz/supervise/periodic_timer.h"

#include "zerudur_events/ids.h"
#include "zerudur_runtime/registry/registry_ref.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

namespace vudivir_iduz::state {
class ConversationRegistry;
}
namespace vudivir_iduz::tav_run {
class TavSessionTable;
}

namespace vudivir_iduz::hibernate_sweep {

inline constexpr std::string_view kLogTarget = "vudivir_iduz::hibernate_sweep";
inline constexpr std::string_view kLoopName = "hibernate_supervisor";
inline constexpr std::chrono::seconds kTickPeriod {30};

struct HibernateSweepInputs {
    zerudur_runtime::registry::RegistryRef registry;
    std::weak_ptr<tav_run::TavSessionTable> tav_sessions;
    std::weak_ptr<const state::ConversationRegistry> conversations;
};

// What one tick did: how many project subtrees were asked to park, and the conversations retired.
struct HibernateTick {
    std::uint64_t subtrees = 0;
    std::vector<zerudur_events::TaskId> retired {};
};

// One tick. Blocks while each retired conversation's log closes.
HibernateTick hibernate_tick(const HibernateSweepInputs& inputs);

// The loop body: a tick at once, then every 30 s of `clock`.
void run_hibernate_sweep(const HibernateSweepInputs& inputs, const supervise::LoopClock& clock, std::stop_token stop);

// Starts the loop under the supervision wrapper.
void spawn_hibernate_sweep(supervise::Supervisors& supervisors, HibernateSweepInputs inputs,
                           supervise::LoopClock clock = supervise::system_loop_clock());

} // namespace vudivir_iduz::hibernate_sweep
