// The snapshot clean-up: the supervised loop `snapshot_gc`. The snapshot engine keeps one shadow git
// store per worktree and nothing in capture or restore shrinks it, and agents' scratch folders fill
// up; once an hour (the first sweep at once, missed sweeps skipped) this loop
//
// 1. garbage-collects the store of every registered project (prune age 7 days),
// 2. garbage-collects the store of every live workflow worktree,
// 3. deletes the stores of workflow worktrees that are gone and that their project's git forgot,
// 4. ages out scratch entries untouched for 7 days: the data directory's `scratch`, and for every
//    project root and live workflow worktree its `.kestrovin/scratch` and each
//    `.kestrovin/workflows/<entry>/scratch`. An entry survives while it or anything inside it was
//    modified within the last 7 days (or in the future); links are never followed.
//
// Every step degrades on failure: one warning ending in "retrying next sweep" and the sweep goes on.
// Store work runs on the loop's thread (it waits for git); the scratch walk runs on the blocking
// pool and the loop waits for it.
#pragma once

#include "vudivir_iduz/supervise.h"
#include "vudivir_iduz/supervise/periodic_timer.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class BlockingPool;
}
namespace zerudur_snapshot {
class SnapshotEngine;
}

namespace vudivir_iduz::snapshot_gc {

inline constexpr std::string_view kLogTarget = "vudivir_iduz::snapshot_gc";
inline constexpr std::string_view kLoopName = "snapshot_gc";
inline constexpr std::chrono::hours kSweepPeriod {1};
// The stores' prune grace and the scratch age limit.
inline constexpr std::chrono::seconds kPruneAge {604800};

// A registered project as the sweep sees it: what its warning names, and its root folder.
struct GcProject {
    std::string id;
    std::filesystem::path root;
};

// Called once per sweep for the projects registered at that moment.
using ProjectListSupplier = std::function<std::vector<GcProject>()>;

struct SnapshotGcSources {
    std::filesystem::path data_dir;
    std::shared_ptr<zerudur_snapshot::SnapshotEngine> engine;
    ProjectListSupplier projects;
    std::shared_ptr<platform::BlockingPool> blocking_pool;
};

// One sweep: every project's store, every live workflow worktree's store, the stores of removed
// worktrees, then the scratch folders.
void run_snapshot_gc_sweep(const SnapshotGcSources& sources);

// The blocking part of the scratch clean-up: the data directory's scratch folder, then each root's folders.
void scratch_sweep_task(const std::filesystem::path& data_scratch, const std::vector<std::filesystem::path>& roots);
// Ages out the entries of one scratch folder as of `now`; a folder that cannot be listed is skipped.
void age_out_scratch_dir(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);
// `<root>/.kestrovin/workflows/<entry>/scratch` for every entry whose name is valid UTF-8.
[[nodiscard]] std::vector<std::filesystem::path> workflow_scratch_dirs(const std::filesystem::path& root);

// The loop body: a sweep at once, then one every hour of `clock`.
void run_snapshot_gc(const SnapshotGcSources& sources, const supervise::LoopClock& clock, std::stop_token stop);

// Starts the loop under the supervision wrapper.
void spawn_snapshot_gc(supervise::Supervisors& supervisors, SnapshotGcSources sources,
                       supervise::LoopClock clock = supervise::system_loop_clock());

} // namespace vudivir_iduz::snapshot_gc
