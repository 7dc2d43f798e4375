// Capture of a worktree of 20,000 small files in which 10 files changed since the last capture,
// against plain `git add -A && git write-tree` with its own git directory and index over the same
// tree. Both sides change the same 10 files before each run; the ratio printed at the end (capture /
// baseline, real time) is what to watch. The tree is built once per process, not per iteration.
//
// A store's first capture initialises the shadow repository and stages the whole worktree; the
// runtime primes it when a project's Orchestrator stands up, so no turn pays it. Its time is printed
// on its own line: it is what stand-up hands to the blocking pool, not a per-turn cost.
#include "zerudur_snapshot/engine.h"

#include "platform/process.h"
#include "ratio_report.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>

namespace {

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100; // 20,000 files in all
constexpr int kChangedFiles = 10;

void write_file(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class Workspace {
public:
    Workspace()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kv-bench-snapshot-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        m_root = pattern;
        std::filesystem::create_directories(worktree());
        for (int folder = 0; folder < kFolders; ++folder) {
            const auto dir = worktree() / ("dir" + std::to_string(folder));
            std::filesystem::create_directories(dir);
            for (int file = 0; file < kFilesPerFolder; ++file)
                write_file(dir / ("file" + std::to_string(file) + ".txt"),
                           "line one of " + std::to_string(folder * kFilesPerFolder + file) + "\nline two\n");
        }
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    [[nodiscard]] std::filesystem::path worktree() const { return m_root / "worktree"; }
    [[nodiscard]] std::filesystem::path data() const { return m_root / "data"; }
    [[nodiscard]] std::filesystem::path baseline_git_dir() const { return m_root / "baseline.git"; }

    // Rewrites the same 10 files with content never seen before.
    void change_files()
    {
        ++m_round;
        for (int i = 0; i < kChangedFiles; ++i) {
            write_file(worktree() / ("dir" + std::to_string(i * 17)) / "file3.txt",
                       "round " + std::to_string(m_round) + "\n");
        }
    }

private:
    std::filesystem::path m_root;
    long m_round = 0;
};

Workspace& workspace()
{
    static Workspace instance;
    return instance;
}

bool run_git(const std::vector<std::string>& args)
{
    const auto& w = workspace();
    platform::ProcessOptions options {
        .program = "git",
        .args = args,
        .working_directory = w.worktree(),
        .environment = {.set = {{"GIT_DIR", w.baseline_git_dir().native()},
                                {"GIT_WORK_TREE", w.worktree().native()},
                                {"GIT_INDEX_FILE", (w.baseline_git_dir() / "bench-index").native()}}},
    };
    auto output = platform::run_process(options);
    return output && output->exit.status.success();
}

void snapshot_capture(benchmark::State& state)
{
    auto& w = workspace();
    zerudur_snapshot::SnapshotEngine engine(w.data());
    if (!engine.capture(w.worktree(), "bench", {})) {
        state.SkipWithError("first capture failed");
        return;
    }
    for (auto _ : state) {
        w.change_files();
        auto tree = engine.capture(w.worktree(), "bench", {});
        if (!tree || !*tree) {
            state.SkipWithError("capture recorded nothing");
            return;
        }
    }
}

// Each iteration captures into a store that does not exist yet, as priming does.
void snapshot_primed_first_capture(benchmark::State& state)
{
    auto& w = workspace();
    long store = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto data = w.data().parent_path() / ("prime-" + std::to_string(++store));
        zerudur_snapshot::SnapshotEngine engine(data);
        state.ResumeTiming();
        auto tree = engine.capture(w.worktree(), "bench", {});
        state.PauseTiming();
        std::error_code ignored;
        std::filesystem::remove_all(data, ignored);
        state.ResumeTiming();
        if (!tree || !*tree) {
            state.SkipWithError("first capture recorded nothing");
            return;
        }
    }
}

void git_add_write_tree_baseline(benchmark::State& state)
{
    auto& w = workspace();
    if (!run_git({"init", "-q"}) || !run_git({"add", "-A"}) || !run_git({"write-tree"})) {
        state.SkipWithError("baseline setup failed");
        return;
    }
    for (auto _ : state) {
        w.change_files();
        if (!run_git({"add", "-A"}) || !run_git({"write-tree"})) {
            state.SkipWithError("baseline run failed");
            return;
        }
    }
}

BENCHMARK(snapshot_capture)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(git_add_write_tree_baseline)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(snapshot_primed_first_capture)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    kestrovin_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ratio = reporter.ratio("snapshot_capture/real_time", "git_add_write_tree_baseline/real_time", kestrovin_bench::Clock::real);
    if (ratio)
        std::cout << "snapshot capture / git add -A && git write-tree baseline: " << std::fixed << std::setprecision(2) << *ratio
                  << '\n';
    if (const auto primed = reporter.seconds_per_iteration("snapshot_primed_first_capture/iterations:1/real_time", kestrovin_bench::Clock::real))
        std::cout << "primed first capture of 20,000 files: " << std::fixed << std::setprecision(1) << *primed * 1000.0 << " ms\n";
    return 0;
}
