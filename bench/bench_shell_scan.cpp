// Reading a typical agent shell command through the gate's scan step, against a bare parse of the
// same text with the bash grammar. The scan parses once and then walks the tree for every simple
// command, its unquoted and unwrapped forms and any `bash -c` script; the ratio says what that walk
// costs on top of the parse itself.
#include "zerudur_automode/deny_match/shell_scan.h"
#include "ratio_report.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <tree_sitter/api.h>

#include <string_view>

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace {

constexpr std::string_view kCommand
    = R"(cd "$HOME/src/app" && git diff --stat HEAD~1 | tail -n 5; FOO=1 npm test -- --watch=false 2>&1 | grep -v '^$' > /tmp/test.log || bash -c 'echo "tests failed" >&2; exit 1')";

void BM_BareParse(benchmark::State& state)
{
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, tree_sitter_bash());
    for (auto _ : state) {
        TSTree* tree = ts_parser_parse_string(parser, nullptr, kCommand.data(), static_cast<std::uint32_t>(kCommand.size()));
        benchmark::DoNotOptimize(ts_tree_root_node(tree));
        ts_tree_delete(tree);
    }
    ts_parser_delete(parser);
}

void BM_GateScan(benchmark::State& state)
{
    for (auto _ : state) {
        auto scan = zerudur_automode::deny_match::scan_shell_commands(kCommand, false);
        benchmark::DoNotOptimize(scan.commands.data());
    }
}

BENCHMARK(BM_BareParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GateScan)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // CPU time, because on a shared machine wall time would mislead.
    kestrovin_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (const auto ratio = reporter.ratio("BM_GateScan", "BM_BareParse", kestrovin_bench::Clock::cpu))
        fmt::print("gate scan takes {:.2f}x a bare parse of the same command\n", *ratio);
    benchmark::Shutdown();
    return 0;
}
