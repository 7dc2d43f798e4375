#include "ratio_report.h"

#include <iomanip>
#include <iostream>

namespace kestrovin_bench {

void RatioReporter::ReportRuns(const std::vector<Run>& runs)
{
    for (const auto& run : runs) {
        // Aggregates (mean, median) and failed runs carry no time per iteration worth comparing.
        if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations <= 0)
            continue;
        const auto iterations = static_cast<double>(run.iterations);
        m_times[run.benchmark_name()] = {run.real_accumulated_time / iterations, run.cpu_accumulated_time / iterations};
    }
    ConsoleReporter::ReportRuns(runs);
}

std::optional<double> RatioReporter::seconds_per_iteration(std::string_view name, Clock clock) const
{
    const auto found = m_times.find(name);
    if (found == m_times.end())
        return std::nullopt;
    return clock == Clock::real ? found->second.real_seconds : found->second.cpu_seconds;
}

std::optional<double> RatioReporter::ratio(std::string_view numerator, std::string_view denominator, Clock clock) const
{
    const auto top = seconds_per_iteration(numerator, clock);
    const auto bottom = seconds_per_iteration(denominator, clock);
    if (!top || !bottom || *top <= 0.0 || *bottom <= 0.0)
        return std::nullopt;
    return *top / *bottom;
}

void RatioReporter::print_ratio(std::string_view label, std::string_view numerator, std::string_view denominator, Clock clock) const
{
    if (const auto found = ratio(numerator, denominator, clock))
        std::cout << label << ": " << std::fixed << std::setprecision(2) << *found << '\n';
}

bool run_benchmarks(int argc, char** argv, RatioReporter& reporter)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

} // namespace kestrovin_bench
