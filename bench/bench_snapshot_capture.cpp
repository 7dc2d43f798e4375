// Capture of a worktree of 20,000 small files (`--files=N` for another size) in which 10 files
// changed since the last capture, against plain `git add -A && git write-tree` with its own git
// directory and index over the same tree. Both sides change the same 10 files before each run; the
// ratio printed at the end (capture / baseline, real time) is what to watch. The tree is built once
// per process, not per iteration.
//
// A store's first capture initialises the shadow repository and stages the whole worktree; the
// runtime primes it when a project's Orchestrator stands up, so no turn pays it. It is compared with
// `git init && git add -A && git write-tree` into a fresh git directory: staging must stay linear in
// the number of files, as git's own is.
#include "zerudur_snapshot/engine.h"

#include "platform/process.h"
#include "ratio_report.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>
#include <string_view>

namespace {

constexpr int kFilesPerFolder = 100;
constexpr int kChangedFiles = 10;
// The tree's size: 20,000 files unless `--files=N` asks for another (the smoke run takes a small one).
int g_files = 20'000;

int folder_count() { return std::max(1, (g_files + kFilesPerFolder - 1) / kFilesPerFolder); }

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
        for (int folder = 0; folder < folder_count(); ++folder) {
            const auto dir = worktree() / ("dir" + std::to_string(folder));
            std::filesystem::create_directories(dir);
            for (int file = 0; file < kFilesPerFolder && folder * kFilesPerFolder + file < g_files; ++file)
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
            const int folder = (i * 17) % folder_count();
            const int file = (i * 7 + 3) % std::min(kFilesPerFolder, g_files);
            write_file(worktree() / ("dir" + std::to_string(folder)) / ("file" + std::to_string(file) + ".txt"),
                       "round " + std::to_string(m_round) + " of " + std::to_string(i) + "\n");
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

bool run_git(const std::vector<std::string>& args, const std::filesystem::path& git_dir = workspace().baseline_git_dir())
{
    const auto& w = workspace();
    platform::ProcessOptions options {
        .program = "git",
        .args = args,
        .working_directory = w.worktree(),
        .environment = {.set = {{"GIT_DIR", git_dir.native()},
                                {"GIT_WORK_TREE", w.worktree().native()},
                                {"GIT_INDEX_FILE", (git_dir / "bench-index").native()}}},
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

// Each iteration stages the whole tree into a git directory that does not exist yet.
void git_add_first_baseline(benchmark::State& state)
{
    auto& w = workspace();
    long round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto git_dir = w.data().parent_path() / ("first-" + std::to_string(++round) + ".git");
        state.ResumeTiming();
        const bool ran = run_git({"init", "-q"}, git_dir) && run_git({"add", "-A"}, git_dir) && run_git({"write-tree"}, git_dir);
        state.PauseTiming();
        std::error_code ignored;
        std::filesystem::remove_all(git_dir, ignored);
        state.ResumeTiming();
        if (!ran) {
            state.SkipWithError("baseline first add failed");
            return;
        }
    }
}

BENCHMARK(snapshot_capture)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(git_add_write_tree_baseline)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(snapshot_primed_first_capture)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(git_add_first_baseline)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Our one argument is taken out before Google Benchmark reads the rest.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("--files=")) {
            g_files = std::max(1, std::atoi(argv[i] + 8));
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;

    kestrovin_bench::RatioReporter reporter;
    if (!kestrovin_bench::run_benchmarks(argc, argv, reporter))
        return 1;

    reporter.print_ratio("snapshot capture / git add -A && git write-tree baseline", "snapshot_capture/real_time",
                         "git_add_write_tree_baseline/real_time", kestrovin_bench::Clock::real);
    reporter.print_ratio("first capture / git init && git add -A && git write-tree baseline",
                         "snapshot_primed_first_capture/iterations:1/real_time",
                         "git_add_first_baseline/iterations:1/real_time", kestrovin_bench::Clock::real);
    if (const auto primed = reporter.seconds_per_iteration("snapshot_primed_first_capture/iterations:1/real_time", kestrovin_bench::Clock::real))
        std::cout << "primed first capture of " << g_files << " files: " << std::fixed << std::setprecision(1) << *primed * 1000.0 << " ms\n";
    return 0;
}
