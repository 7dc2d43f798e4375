// The file-claim lease supervisor: the supervised loop `claim_supervisor`. Claim tables do not watch
// the clock themselves; every 30 s this loop sweeps the host's tables (those of sessions outside any
// project) and every project's tables at one instant, so a lease its holder has neither renewed nor
// released for 240 s passes to its first waiter or is released, and then delivers the notices that
// follow, one after the other: every file-freed notice (host tables first) before any
// claim-contended notice. The sweeps change the tables before any notice goes out, so a waiter
// already holds the file when it is told.
//
// The registry and the notice sink are held weakly: a tick that finds the registry gone (the host is
// shutting down) sweeps nothing, since nobody could be told of a handover.
#pragma once

#include "vudivir_iduz/supervise.h"
#include "vudivir_iduz/supervise/periodic_timer.h"

#include "zerudur_runtime/claims/claim_notice_sink.h"
#include "zerudur_runtime/claims/claim_table.h"
#include "zerudur_runtime/registry/registry_ref.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>

namespace vudivir_iduz::claim_leases {

inline constexpr std::string_view kLogTarget = "vudivir_iduz::claim_leases";
inline constexpr std::string_view kLoopName = "claim_supervisor";
inline constexpr std::chrono::seconds kSweepPeriod {30};

struct ClaimLeaseSources {
    // The claim tables of sessions outside any project (the runtime services' set).
    std::shared_ptr<zerudur_runtime::claims::ClaimTableSet> host_claims;
    // Sweeps every project's tables.
    zerudur_runtime::registry::RegistryRef registry;
    // Where the notices go: the registry in production.
    std::weak_ptr<zerudur_runtime::claims::ClaimNoticeSink> notices;
};

// One tick: the host's tables at `now`, the registry's at the instant its claim clock reads (the
// same steady clock in the host), then every notice. Answers the lapsed leases reclaimed or handed
// on (contended claims are not counted).
std::uint64_t sweep_lapsed_claim_leases(const ClaimLeaseSources& sources, zerudur_runtime::claims::Instant now);

// The loop body: a tick at once, then every 30 s of `clock`.
void run_claim_supervisor(const ClaimLeaseSources& sources, const supervise::LoopClock& clock, std::stop_token stop);

// Starts the loop under the supervision wrapper.
void spawn_claim_supervisor(supervise::Supervisors& supervisors, ClaimLeaseSources sources,
                            supervise::LoopClock clock = supervise::system_loop_clock());

} // namespace vudivir_iduz::claim_leases
