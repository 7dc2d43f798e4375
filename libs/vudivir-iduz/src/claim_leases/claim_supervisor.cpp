#include "vudivir_iduz/claim_leases/claim_supervisor.h"

#include "platform/log.h"
#include "zerudur_runtime/registry/claim_notices.h"
#include "zerudur_runtime/registry/registry.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace vudivir_iduz::claim_leases {

namespace claims = zerudur_runtime::claims;

std::uint64_t sweep_lapsed_claim_leases(const ClaimLeaseSources& sources, claims::Instant now)
{
    const auto registry = sources.registry.lock();
    const auto notices = sources.notices.lock();
    if (!registry || !notices || registry->is_shutting_down())
        return 0;

    // Both sweeps at the one instant, before any notice goes out.
    claims::ClaimChanges local;
    if (sources.host_claims) {
        for (const auto& table : sources.host_claims->all_tables()) {
            auto changes = table->sweep(now);
            std::ranges::move(changes.handovers, std::back_inserter(local.handovers));
            std::ranges::move(changes.notices, std::back_inserter(local.notices));
            local.reclaimed += changes.reclaimed;
        }
    }
    // The registry reads its claim clock once for all of its tables; the host builds it on the same
    // steady clock this loop runs on.
    const auto projects = registry->sweep_claim_leases();
    const std::uint64_t count = local.handovers.size() + local.reclaimed + projects.granted.size() + projects.count;

    // Strictly one after the other, each awaited: a slow delivery delays the rest of the tick and,
    // through the skipping timer, the next sweep, never overlapping it.
    for (const auto& handover : local.handovers)
        notices->notify_file_freed(std::nullopt, handover.new_holder, handover.key).wait();
    for (const auto& grant : projects.granted)
        notices->notify_file_freed(grant.project, grant.handover.new_holder, grant.handover.key).wait();
    for (const auto& notice : local.notices)
        notices->notify_claim_contended(std::nullopt, notice.holder, notice.key, notice.first_waiter).wait();
    for (const auto& contention : projects.contended)
        notices->notify_claim_contended(contention.project, contention.notice.holder, contention.notice.key, contention.notice.first_waiter)
            .wait();

    if (count > 0)
        platform::log::debug(kLogTarget, "reclaimed or transferred lapsed file-claim leases across all coordinators", {{"count", count}});
    return count;
}

void run_claim_supervisor(const ClaimLeaseSources& sources, const supervise::LoopClock& clock, std::stop_token stop)
{
    supervise::run_periodic(kSweepPeriod, clock, std::move(stop), [&] { (void)sweep_lapsed_claim_leases(sources, clock.now()); });
}

void spawn_claim_supervisor(supervise::Supervisors& supervisors, ClaimLeaseSources sources, supervise::LoopClock clock)
{
    supervisors.spawn_supervised_loop(std::string(kLoopName), [sources = std::move(sources), clock = std::move(clock)]() -> supervise::LoopBody {
        return [sources, clock](std::stop_token stop) { run_claim_supervisor(sources, clock, std::move(stop)); };
    });
}

} // namespace vudivir_iduz::claim_leases
