#include "vudivir_iduz/snapshot_gc/snapshot_gc.h"

#include "platform/blocking_pool.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "zerudur_snapshot/engine.h"
#include "zerudur_snapshot/store_gc.h"

#include <sys/stat.h>

#include <optional>

namespace vudivir_iduz::snapshot_gc {

namespace {

std::string io_text(const std::error_code& error)
{
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::optional<std::chrono::system_clock::time_point> modified_at(const struct stat& info)
{
    const auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

// Depth first from the entry itself, links never followed: fresh as soon as one path was modified
// within the age limit (or in the future). Unknown when no modification time could be read at all.
enum class Freshness : std::uint8_t { Fresh, Stale, Unknown };

Freshness entry_freshness(const std::filesystem::path& entry, std::chrono::system_clock::time_point now)
{
    bool read_any = false;
    std::vector<std::filesystem::path> stack {entry};
    while (!stack.empty()) {
        const auto path = std::move(stack.back());
        stack.pop_back();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            continue;
        if (const auto modified = modified_at(info)) {
            if (*modified > now || now - *modified < kPruneAge)
                return Freshness::Fresh;
            read_any = true;
        }
        if (S_ISDIR(info.st_mode)) {
            std::error_code error;
            for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
                stack.push_back(it->path());
        }
    }
    return read_any ? Freshness::Stale : Freshness::Unknown;
}

} // namespace

void age_out_scratch_dir(const std::filesystem::path& folder, std::chrono::system_clock::time_point now)
{
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error)
        return; // absent or unreadable: nothing to do
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator end; !error && it != end; it.increment(error))
        entries.push_back(it->path());

    for (const auto& entry : entries) {
        if (entry_freshness(entry, now) != Freshness::Stale)
            continue;
        struct stat info {};
        std::error_code removed;
        if (::lstat(entry.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            std::filesystem::remove_all(entry, removed);
        else
            std::filesystem::remove(entry, removed);
        if (removed)
            platform::log::warn(kLogTarget, "could not age out a scratch entry; retrying next sweep", {{"entry", entry}, {"error", io_text(removed)}});
    }
}

std::vector<std::filesystem::path> workflow_scratch_dirs(const std::filesystem::path& root)
{
    std::vector<std::filesystem::path> dirs;
    std::error_code error;
    std::filesystem::directory_iterator it(root / ".kestrovin" / "workflows", error);
    for (std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        if (platform::is_valid_utf8(it->path().filename().native()))
            dirs.push_back(it->path() / "scratch");
    }
    return dirs;
}

void scratch_sweep_task(const std::filesystem::path& data_scratch, const std::vector<std::filesystem::path>& roots)
{
    const auto now = std::chrono::system_clock::now();
    age_out_scratch_dir(data_scratch, now);
    for (const auto& root : roots) {
        age_out_scratch_dir(root / ".kestrovin" / "scratch", now);
        for (const auto& folder : workflow_scratch_dirs(root))
            age_out_scratch_dir(folder, now);
    }
}

void run_snapshot_gc_sweep(const SnapshotGcSources& sources)
{
    auto& engine = *sources.engine;

    // 1. Every registered project's store.
    const auto projects = sources.projects ? sources.projects() : std::vector<GcProject> {};
    for (const auto& project : projects) {
        if (auto collected = zerudur_snapshot::gc_snapshot_store(engine, project.root, kPruneAge); !collected)
            platform::log::warn(kLogTarget, "snapshot gc failed for a project; retrying next sweep",
                                {{"project", project.id}, {"error", collected.error().to_string()}});
    }

    // 2. Every live workflow worktree's store.
    std::vector<std::filesystem::path> worktrees;
    if (auto live = zerudur_snapshot::list_live_isolated_worktrees(engine); live) {
        worktrees = std::move(*live);
    } else {
        platform::log::warn(kLogTarget, "could not enumerate live workflow worktrees for snapshot gc; retrying next sweep",
                            {{"error", live.error().to_string()}});
    }
    for (const auto& worktree : worktrees) {
        if (auto collected = zerudur_snapshot::gc_snapshot_store(engine, worktree, kPruneAge); !collected)
            platform::log::warn(kLogTarget, "snapshot gc failed for a live workflow worktree; retrying next sweep",
                                {{"worktree", worktree}, {"error", collected.error().to_string()}});
    }

    // 3. The stores of removed workflow worktrees; how many went is not logged.
    if (auto pruned = zerudur_snapshot::prune_removed_worktree_stores(engine); !pruned)
        platform::log::warn(kLogTarget, "snapshot cleanup failed for removed workflow worktrees; retrying next sweep",
                            {{"error", pruned.error().to_string()}});

    // 4. Scratch, on the blocking pool.
    std::vector<std::filesystem::path> roots;
    for (const auto& project : projects)
        roots.push_back(project.root);
    roots.insert(roots.end(), worktrees.begin(), worktrees.end());
    auto scratch = sources.data_dir / "scratch";
    if (!sources.blocking_pool) {
        scratch_sweep_task(scratch, roots);
        return;
    }
    auto finished = sources.blocking_pool->submit("scratch_sweep", [scratch = std::move(scratch), roots = std::move(roots)] {
        scratch_sweep_task(scratch, roots);
    });
    // Not stop-aware: the walk is not cancelled, and the loop ends once it is over.
    auto outcome = finished.recv({});
    if (!outcome)
        platform::log::warn(kLogTarget, "the scratch sweep did not finish; retrying next sweep", {{"error", std::string(display_text(outcome.error().kind))}});
    else if (!*outcome)
        platform::log::warn(kLogTarget, "the scratch sweep did not finish; retrying next sweep", {{"error", outcome->error().to_string()}});
}

void run_snapshot_gc(const SnapshotGcSources& sources, const supervise::LoopClock& clock, std::stop_token stop)
{
    supervise::run_periodic(kSweepPeriod, clock, std::move(stop), [&] { run_snapshot_gc_sweep(sources); });
}

void spawn_snapshot_gc(supervise::Supervisors& supervisors, SnapshotGcSources sources, supervise::LoopClock clock)
{
    supervisors.spawn_supervised_loop(std::string(kLoopName), [sources = std::move(sources), clock = std::move(clock)]() -> supervise::LoopBody {
        return [sources, clock](std::stop_token stop) { run_snapshot_gc(sources, clock, std::move(stop)); };
    });
}

} // namespace vudivir_iduz::snapshot_gc
