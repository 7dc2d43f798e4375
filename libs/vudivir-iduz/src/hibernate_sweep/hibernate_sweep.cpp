#include "vudivir_iduz/hibernate_sweep/hibernate_sweep.h"

#include "vudivir_iduz/state/conversation_registry.h"
#include "vudivir_iduz/tav_run/tav_runs.h"
#include "vudivir_iduz/tav_run/tav_session_table.h"

#include "platform/log.h"
#include "zerudur_runtime/registry/registry.h"

namespace vudivir_iduz::hibernate_sweep {

namespace {

// One live, non-canonical, non-active conversation as the scan saw it.
struct Candidate {
    zerudur_events::TaskId task {};
    std::shared_ptr<zerudur_core::ingress::IngressShared> ingress {};
    std::shared_ptr<tav_run::BackgroundJobsCell> jobs {};
};

} // namespace

HibernateTick hibernate_tick(const HibernateSweepInputs& inputs)
{
    HibernateTick tick;
    std::optional<std::chrono::seconds> threshold;
    {
        auto registry = inputs.registry.lock();
        if (!registry || registry->is_shutting_down())
            return tick;
        tick.subtrees = registry->hibernate_idle_subtrees();
        threshold = registry->hibernate_idle_threshold();
    }
    if (tick.subtrees > 0)
        platform::log::debug(kLogTarget, "hibernated idle project subtrees to their logs", {{"count", tick.subtrees}});
    if (!threshold)
        return tick;
    auto table = inputs.tav_sessions.lock();
    if (!table)
        return tick;

    // Only copies leave the lock: the job and idle questions are asked after it is released.
    auto candidates = table->with_lock([](const tav_run::TavTableState& state) {
        std::vector<Candidate> found;
        for (const auto& [task, slot] : state.slots) {
            if (state.canonical == std::optional(task) || state.active == std::optional(task))
                continue;
            if (const auto* live = std::get_if<tav_run::TavSlot::Live>(&slot.value))
                found.push_back(Candidate {task, live->ingress_shared, live->background_jobs});
        }
        return found;
    });

    std::vector<std::shared_ptr<vaziror_ururu::exec::BackgroundJobs>> to_flush;
    std::vector<zerudur_events::TaskId> to_retire;
    for (auto& candidate : candidates) {
        if (auto jobs = candidate.jobs ? candidate.jobs->live_jobs() : nullptr; jobs && jobs->has_live_jobs()) {
            // A running job keeps its conversation awake; what has finished is told now.
            to_flush.push_back(std::move(jobs));
            continue;
        }
        const auto idle = candidate.ingress ? candidate.ingress->idle_for() : std::nullopt;
        if (idle && *idle >= *threshold)
            to_retire.push_back(candidate.task);
    }
    candidates.clear();
    for (const auto& jobs : to_flush)
        jobs->flush_finished();
    to_flush.clear();

    auto conversations = inputs.conversations.lock();
    for (const auto& task : to_retire) {
        // A conversation that was created but never started stays as it is, and so does one the
        // index does not know; the retire itself checks again that it is still live and neither
        // canonical nor active.
        auto entry = conversations ? conversations->get(task) : std::nullopt;
        if (!entry || entry->status == state::ConversationStatus::Pending)
            continue;
        tav_run::stop_tav_session(table, task, tav_run::StopCurrentRun::No);
        tick.retired.push_back(task);
    }
    return tick;
}

void run_hibernate_sweep(const HibernateSweepInputs& inputs, const supervise::LoopClock& clock, std::stop_token stop)
{
    supervise::run_periodic(kTickPeriod, clock, std::move(stop), [&] { static_cast<void>(hibernate_tick(inputs)); });
}

void spawn_hibernate_sweep(supervise::Supervisors& supervisors, HibernateSweepInputs inputs, supervise::LoopClock clock)
{
    supervisors.spawn_supervised_loop(std::string(kLoopName), [inputs = std::move(inputs), clock = std::move(clock)]() -> supervise::LoopBody {
        return [inputs, clock](std::stop_token stop) { run_hibernate_sweep(inputs, clock, std::move(stop)); };
    });
}

} // namespace vudivir_iduz::hibernate_sweep
