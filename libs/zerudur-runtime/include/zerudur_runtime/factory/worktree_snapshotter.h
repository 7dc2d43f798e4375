// The run loop's per-turn snapshot, over the snapshot engine.
//
// After a tool batch that changed the worktree the run loop asks its session's `WorktreeSnapshotter`
// to capture the worktree. `EngineWorktreeSnapshotter` hands that to the engine's `TurnSnapshotter`
// under the session's actor id, so the timeline row names the session. A capture is a side duty of
// the turn: a failure is logged once by the engine ("worktree snapshot capture failed; the next
// turn's scan will recapture") and never reaches the turn, because the next capture still stages
// every difference between the shadow index and the worktree.
//
// The first capture of a store initialises the shadow repository and stages the whole worktree,
// which on a large project takes seconds. `prime_worktree_snapshots` does that work on a blocking
// pool when a project's Orchestrator stands up, so no turn pays for it; the capture takes the
// worktree lock, so a turn that ends while priming runs waits for it and then stages only its own
// changes.
#pragma once

#include "platform/blocking_pool.h"
#include "platform/cancellation.h"
#include "zerudur_core/run/agent_session.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zerudur_snapshot {
class TurnSnapshotter;
}

namespace zerudur_runtime::factory {

// Stateless apart from the engine: one object serves every session of the process, from any thread.
class EngineWorktreeSnapshotter final : public zerudur_core::run::WorktreeSnapshotter {
public:
    explicit EngineWorktreeSnapshotter(std::shared_ptr<zerudur_snapshot::TurnSnapshotter> engine);

    // Blocks until the capture ends; `cancel` stops it at its next cancellation point. Never throws.
    void capture(const std::filesystem::path& worktree, const platform::CancellationToken& cancel,
                 std::string_view actor_id) override;

    [[nodiscard]] const std::shared_ptr<zerudur_snapshot::TurnSnapshotter>& engine() const { return m_engine; }

private:
    std::shared_ptr<zerudur_snapshot::TurnSnapshotter> m_engine;
};

// Queues the store's first capture (or, for a store already primed, a capture of whatever changed
// while no session ran) on `pool` and returns at once. `cancel` abandons it; the pool's shutdown
// waits for a capture already under way.
void prime_worktree_snapshots(std::shared_ptr<zerudur_snapshot::TurnSnapshotter> engine, std::filesystem::path worktree,
                              std::string actor, platform::BlockingPool& pool, platform::CancellationToken cancel);

} // namespace zerudur_runtime::factory
