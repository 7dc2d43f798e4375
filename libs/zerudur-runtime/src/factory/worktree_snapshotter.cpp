#include "zerudur_runtime/factory/worktree_snapshotter.h"

#include "platform/log.h"
#include "zerudur_snapshot/engine.h"

#include <exception>

namespace zerudur_runtime::factory {

namespace {

// The engine logs its own failures; only what escapes it as an exception is logged here, with the
// same line, so a broken capture still never ends the session's turn.
void capture_quietly(zerudur_snapshot::TurnSnapshotter& engine, const std::filesystem::path& worktree, std::string_view actor,
                     std::stop_token stop)
{
    try {
        (void)engine.capture(worktree, actor, std::move(stop));
    } catch (const std::exception& failure) {
        platform::log::warn("zerudur_runtime::factory::worktree_snapshotter",
                            "worktree snapshot capture failed; the next turn's scan will recapture", {{"error", failure.what()}});
    }
}

} // namespace

EngineWorktreeSnapshotter::EngineWorktreeSnapshotter(std::shared_ptr<zerudur_snapshot::TurnSnapshotter> engine)
    : m_engine(std::move(engine))
{
}

void EngineWorktreeSnapshotter::capture(const std::filesystem::path& worktree, const platform::CancellationToken& cancel,
                                        std::string_view actor_id)
{
    if (m_engine)
        capture_quietly(*m_engine, worktree, actor_id, cancel.stop_token());
}

void prime_worktree_snapshots(std::shared_ptr<zerudur_snapshot::TurnSnapshotter> engine, std::filesystem::path worktree,
                              std::string actor, platform::BlockingPool& pool, platform::CancellationToken cancel)
{
    if (!engine || worktree.empty())
        return;
    // Nobody waits for the answer: the capture's result only matters to the timeline it writes.
    (void)pool.submit("snapshot-prime", [engine = std::move(engine), worktree = std::move(worktree), actor = std::move(actor),
                                         cancel = std::move(cancel)] {
        if (!cancel.is_cancelled())
            capture_quietly(*engine, worktree, actor, cancel.stop_token());
    });
}

} // namespace zerudur_runtime::factory
