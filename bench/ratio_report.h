// Every bench measures our path against a baseline in the same run and prints how the two compare.
// This reporter prints Google Benchmark's usual table and keeps each benchmark's time per iteration,
// so main can work out the ratio once all runs are done.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovin_bench {

// Which clock a ratio compares: wall time for work spread over threads or child processes, CPU
// time where a busy shared machine would make wall time mislead.
enum class Clock { real, cpu };

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;

    // Seconds per iteration of the run named as Google Benchmark prints it (including suffixes such
    // as "/real_time"); empty when that benchmark did not run, failed or was filtered out.
    [[nodiscard]] std::optional<double> seconds_per_iteration(std::string_view name, Clock clock) const;

    // numerator's time over denominator's, on the same clock; empty unless both ran and took time.
    [[nodiscard]] std::optional<double> ratio(std::string_view numerator, std::string_view denominator, Clock clock) const;

    // Prints "<label>: <ratio>" with two decimals when both benchmarks ran.
    void print_ratio(std::string_view label, std::string_view numerator, std::string_view denominator, Clock clock) const;

private:
    struct Times {
        double real_seconds = 0.0;
        double cpu_seconds = 0.0;
    };
    std::map<std::string, Times, std::less<>> m_times;
};

// Runs the benchmarks the command line selects through `reporter`; false on an unknown argument.
[[nodiscard]] bool run_benchmarks(int argc, char** argv, RatioReporter& reporter);

} // namespace kestrovin_bench
