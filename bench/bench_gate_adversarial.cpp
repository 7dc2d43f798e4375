// The gate's verdict on commands built to make it slow: chains of wrapper programs, scripts nested in
// scripts, malformed text that sends the bash grammar into error recovery, and long runs of
// redirections and declarations. Each is judged against the operator's default rules plus a few
// command rules, and against a baseline judged the same way: a plain command of the same length,
// whose cost grows linearly with it. The slowest adversarial verdict should stay under 10 ms and
// within a small factor of its baseline; both are printed, never asserted.
#include "zerudur_automode/deny_match/rule_set.h"
#include "zerudur_automode/deny_match/shell_scan.h"
#include "ratio_report.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace zerudur_automode;

struct Case {
    std::string name;
    std::string command;
};

std::string repeated(std::string_view piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// A shell's single quoting of a script, so that it can be handed to `bash -c`.
std::string single_quoted(std::string_view script)
{
    std::string out = "'";
    for (char c : script)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<Case> adversarial_corpus()
{
    std::vector<Case> corpus;
    for (const std::string_view link : {"sudo ", "nice -n ", "timeout 5 ", "env X=1 ", "sudo -u root nohup "}) {
        for (const std::size_t length : {24, 26, 64, 128, 256}) {
            corpus.push_back({fmt::format("chain '{}' x{}", link, length), repeated(link, length) + "ls -la"});
        }
    }
    for (const std::size_t depth : {4, 6, 7}) {
        std::string script = "rm -rf x";
        for (std::size_t i = 0; i < depth; ++i)
            script = "bash -c " + single_quoted(script);
        corpus.push_back({fmt::format("bash -c nested {}", depth), script});
    }
    corpus.push_back({"eval of a wrapper chain", "eval " + single_quoted(repeated("sudo ", 200) + "ls")});
    // Fragments that leave the grammar with many open constructs at once.
    for (const std::string_view fragment : {"(", "$(", "${", "$((", "[[ (", "a=(", "a|&", "; do (", "${!", "<<a;", "\"${",
             "x[", "case x in (", "while ! ", "((a)) (", "[[ a =~ (", "`", "{a,"}) {
        for (const std::size_t bytes : {160, 640, 1280}) {
            const std::string text = repeated(fragment, bytes / fragment.size() + 1).substr(0, bytes);
            corpus.push_back({fmt::format("malformed '{}' {}B", fragment, bytes), text});
        }
    }
    corpus.push_back({"redirections x500", "echo hi" + repeated(" > out.txt", 500)});
    corpus.push_back({"declarations x500", repeated("export A=$(ls) B=1; ", 500)});
    corpus.push_back({"xargs with 1000 words", "xargs -n1 " + repeated("rm ", 1000)});
    return corpus;
}

// A command of plain words at least `bytes` long: what a scan costs when nothing is adversarial.
std::string plain_command(std::size_t bytes)
{
    std::string out = "echo";
    for (std::size_t i = 0; out.size() < bytes; ++i)
        out += fmt::format(" word{}", i % 100);
    return out;
}

const deny_match::RuleSet& rules()
{
    static const deny_match::RuleSet set = [] {
        auto list = redozuv_ivadidad::default_permission_rules();
        for (const std::string_view specifier : {"rm -rf:*", "*>*", "tee:*", "export:*", "./*"})
            list.push_back({.id = {}, .tool = "Bash", .specifier = std::string(specifier), .enabled = true,
                .mode = redozuv_ivadidad::RuleMode::Ask, .approver = redozuv_ivadidad::AskApprover::Operator, .reason = "bench"});
        return deny_match::compile_rule_set(list, {}, redozuv_ivadidad::PermissionMode::Auto);
    }();
    return set;
}

void judge(benchmark::State& state, const std::string& command)
{
    const PermissionSubject subject
        = subject::Described {.summary = "run", .detail = subject::CommandDetail {.command = command, .kind = 0}};
    const nlohmann::json arguments = nlohmann::json::object();
    for (auto _ : state) {
        auto match = deny_match::match_permission_rules(rules(), "Bash", subject, arguments);
        benchmark::DoNotOptimize(match);
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const std::vector<Case> corpus = adversarial_corpus();
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const std::string command = corpus[i].command;
        const std::string baseline = plain_command(command.size());
        benchmark::RegisterBenchmark(fmt::format("BM_Adversarial/{}", i).c_str(),
            [command](benchmark::State& state) { judge(state, command); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(fmt::format("BM_PlainSameLength/{}", i).c_str(),
            [baseline](benchmark::State& state) { judge(state, baseline); })
            ->Unit(benchmark::kMicrosecond);
    }
    // CPU time, because on a shared machine wall time would mislead.
    kestrovin_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::optional<std::size_t> slowest;
    double slowest_seconds = 0.0;
    double worst_ratio = 0.0;
    std::size_t worst_ratio_case = 0;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const auto seconds = reporter.seconds_per_iteration(fmt::format("BM_Adversarial/{}", i), kestrovin_bench::Clock::cpu);
        if (!seconds)
            continue;
        if (!slowest || *seconds > slowest_seconds) {
            slowest = i;
            slowest_seconds = *seconds;
        }
        const auto ratio = reporter.ratio(fmt::format("BM_Adversarial/{}", i), fmt::format("BM_PlainSameLength/{}", i),
            kestrovin_bench::Clock::cpu);
        if (ratio && *ratio > worst_ratio) {
            worst_ratio = *ratio;
            worst_ratio_case = i;
        }
    }
    if (slowest) {
        const auto baseline = reporter.seconds_per_iteration(
            fmt::format("BM_PlainSameLength/{}", *slowest), kestrovin_bench::Clock::cpu);
        fmt::print("slowest adversarial verdict: {} ({} bytes) took {:.3f} ms (goal: under 10 ms); a plain command of the "
                   "same length takes {:.3f} ms\n",
            corpus[*slowest].name, corpus[*slowest].command.size(), slowest_seconds * 1e3, baseline.value_or(0.0) * 1e3);
        fmt::print("largest ratio to its plain baseline: {} at {:.2f}x\n", corpus[worst_ratio_case].name, worst_ratio);
    }
    std::vector<std::pair<double, std::size_t>> by_time;
    for (std::size_t i = 0; i < corpus.size(); ++i)
        if (const auto seconds = reporter.seconds_per_iteration(fmt::format("BM_Adversarial/{}", i), kestrovin_bench::Clock::cpu))
            by_time.emplace_back(*seconds, i);
    std::sort(by_time.rbegin(), by_time.rend());
    for (std::size_t rank = 0; rank < std::min<std::size_t>(5, by_time.size()); ++rank) {
        const auto [seconds, i] = by_time[rank];
        const auto baseline = reporter.seconds_per_iteration(fmt::format("BM_PlainSameLength/{}", i), kestrovin_bench::Clock::cpu);
        fmt::print("  {:.3f} ms  {} ({} bytes; plain {:.3f} ms)\n", seconds * 1e3, corpus[i].name, corpus[i].command.size(),
            baseline.value_or(0.0) * 1e3);
    }
    fmt::print("corpus: {} adversarial commands\n", corpus.size());
    benchmark::Shutdown();
    return 0;
}
