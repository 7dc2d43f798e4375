// The interface records on their heaviest replies: a `session_list` of 1,000 entries and a full
// spend report (every breakdown filled), written through the records' field tables, against the
// same JSON built by hand as a JSON tree (keys inserted in the reply's order) and dumped directly.
// The ratios (ours / tree, CPU time) are what to watch: the tables and the integer check before
// writing must not cost more than building the tree would.
#include "ratio_report.h"
#include "vudivir_iduz/views/session_list_entry.h"
#include "vudivir_iduz/views/spend_records.h"
#include "vudivir_iduz/views/view_codec.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace vudivir_iduz;
using nlohmann::ordered_json;

constexpr int kSessions = 1000;

std::vector<views::SessionListEntry> make_sessions()
{
    std::vector<views::SessionListEntry> sessions;
    sessions.reserve(kSessions);
    for (int i = 0; i < kSessions; ++i) {
        views::SessionListEntry entry {.session_id = "implementer-0191c1a2-7b3c-7d4e-8f50-" + std::to_string(100000000000 + i),
                                       .role = views::EscalationRole::Peer,
                                       .name = "Implementer " + std::to_string(i),
                                       .liveness = views::Liveness::Live,
                                       .turn_active = i % 3 == 0};
        if (i % 2 == 0) {
            entry.agent_type = "implementer";
            entry.project_id = "0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f";
            entry.parent_id = "leader-0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f";
            entry.title = "Wire the spend panel";
        }
        sessions.push_back(std::move(entry));
    }
    return sessions;
}

views::SpendReport make_report()
{
    views::SpendReport report {.window = {views::AnalyticsWindow::Span {views::SpanUnit::Day, 30}}, .generated_at_epoch_ms = 1'765'000'000'000,
                               .total_usd_micros = 123'456'789, .prev_total_usd_micros = 100'000'000, .delta_pct = 23.456789,
                               .total_calls = 4242, .total_tokens = 98'765'432, .active_projects = 12};
    for (int i = 0; i < 50; ++i) {
        const std::uint64_t n = static_cast<std::uint64_t>(i) + 1;
        report.by_project.push_back({.project_id = platform::Uuid {}, .name = "project " + std::to_string(i), .usd_micros = n * 1000, .tokens = n * 77, .calls = n});
        report.by_model.push_back({.model = "vendor/model-" + std::to_string(i), .usd_micros = n * 999, .calls = n, .tokens = n * 88});
        report.by_role.push_back({.role = "role_" + std::to_string(i), .usd_micros = n * 5, .tokens = n, .calls = n});
        report.by_feature.push_back({.workflow_id = "wf-" + std::to_string(i), .project_name = "Tav", .usd_micros = n, .tokens = n, .calls = n});
    }
    for (int day = 0; day < 365; ++day)
        report.daily.push_back({.day_epoch_ms = 1'735'689'600'000 + day * 86'400'000LL, .usd_micros = 1000, .tokens = 10});
    return report;
}

ordered_json session_tree(const views::SessionListEntry& entry)
{
    static constexpr const char* kRoles[] = {"tav", "orchestrator", "leader", "peer", "observer", "subagent"};
    static constexpr const char* kLiveness[] = {"live", "stale", "unknown", "faulted", "dormant"};
    ordered_json object = ordered_json::object();
    object["sessionId"] = entry.session_id;
    object["role"] = kRoles[static_cast<int>(entry.role)];
    if (entry.agent_type)
        object["agentType"] = *entry.agent_type;
    if (entry.project_id)
        object["projectId"] = *entry.project_id;
    if (entry.parent_id)
        object["parentId"] = *entry.parent_id;
    object["name"] = entry.name;
    object["liveness"] = kLiveness[static_cast<int>(entry.liveness)];
    object["dormant"] = entry.dormant;
    object["parkedFailed"] = entry.parked_failed;
    object["turnActive"] = entry.turn_active;
    if (entry.title)
        object["title"] = *entry.title;
    object["archived"] = entry.archived;
    return object;
}

ordered_json report_tree(const views::SpendReport& report)
{
    ordered_json object = ordered_json::object();
    const auto& span = std::get<views::AnalyticsWindow::Span>(report.window.value);
    object["window"] = {{"kind", "span"}, {"unit", "day"}, {"count", span.count}};
    object["generatedAtEpochMs"] = report.generated_at_epoch_ms;
    object["totalUsdMicros"] = report.total_usd_micros;
    object["prevTotalUsdMicros"] = report.prev_total_usd_micros;
    object["deltaPct"] = report.delta_pct ? ordered_json(*report.delta_pct) : ordered_json(nullptr);
    object["totalCalls"] = report.total_calls;
    object["totalTokens"] = report.total_tokens;
    object["unpricedCalls"] = report.unpriced_calls;
    object["totalPlanCreditsMicros"] = report.total_plan_credits_micros;
    object["totalEstimatedUsdMicros"] = report.total_estimated_usd_micros;
    object["activeProjects"] = report.active_projects;
    auto& projects = object["byProject"] = ordered_json::array();
    for (const auto& row : report.by_project)
        projects.push_back({{"projectId", row.project_id ? ordered_json(row.project_id->to_string()) : ordered_json(nullptr)}, {"name", row.name},
                            {"usdMicros", row.usd_micros}, {"planCreditsMicros", row.plan_credits_micros}, {"tokens", row.tokens}, {"calls", row.calls}});
    auto& models = object["byModel"] = ordered_json::array();
    for (const auto& row : report.by_model)
        models.push_back({{"model", row.model}, {"usdMicros", row.usd_micros}, {"planCreditsMicros", row.plan_credits_micros}, {"calls", row.calls},
                          {"tokens", row.tokens}});
    auto& roles = object["byRole"] = ordered_json::array();
    for (const auto& row : report.by_role)
        roles.push_back({{"role", row.role}, {"usdMicros", row.usd_micros}, {"planCreditsMicros", row.plan_credits_micros}, {"tokens", row.tokens},
                         {"calls", row.calls}});
    auto& features = object["byFeature"] = ordered_json::array();
    for (const auto& row : report.by_feature)
        features.push_back({{"workflowId", row.workflow_id}, {"projectId", row.project_id ? ordered_json(row.project_id->to_string()) : ordered_json(nullptr)},
                            {"projectName", row.project_name}, {"usdMicros", row.usd_micros}, {"planCreditsMicros", row.plan_credits_micros},
                            {"tokens", row.tokens}, {"calls", row.calls}});
    auto& daily = object["daily"] = ordered_json::array();
    for (const auto& row : report.daily)
        daily.push_back({{"dayEpochMs", row.day_epoch_ms}, {"usdMicros", row.usd_micros}, {"planCreditsMicros", row.plan_credits_micros}, {"tokens", row.tokens}});
    object["unreadableLogs"] = report.unreadable_logs;
    return object;
}

void session_list_tables(benchmark::State& state)
{
    const auto sessions = make_sessions();
    for (auto _ : state) {
        auto text = views::encode_view_list(sessions);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * kSessions);
}

void session_list_tree(benchmark::State& state)
{
    const auto sessions = make_sessions();
    for (auto _ : state) {
        ordered_json list = ordered_json::array();
        for (const auto& entry : sessions)
            list.push_back(session_tree(entry));
        auto text = list.dump();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * kSessions);
}

void spend_report_tables(benchmark::State& state)
{
    const auto report = make_report();
    for (auto _ : state) {
        auto text = views::encode_view(report);
        benchmark::DoNotOptimize(text);
    }
}

void spend_report_tree(benchmark::State& state)
{
    const auto report = make_report();
    for (auto _ : state) {
        auto text = report_tree(report).dump();
        benchmark::DoNotOptimize(text);
    }
}

BENCHMARK(session_list_tables)->Unit(benchmark::kMicrosecond);
BENCHMARK(session_list_tree)->Unit(benchmark::kMicrosecond);
BENCHMARK(spend_report_tables)->Unit(benchmark::kMicrosecond);
BENCHMARK(spend_report_tree)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Both paths must write the same text, or the ratio compares different work.
    if (views::encode_view_list(make_sessions()).value() != [] {
            ordered_json list = ordered_json::array();
            for (const auto& entry : make_sessions())
                list.push_back(session_tree(entry));
            return list.dump();
        }()) {
        return 2;
    }

    kestrovin_bench::RatioReporter reporter;
    if (!kestrovin_bench::run_benchmarks(argc, argv, reporter))
        return 1;

    reporter.print_ratio("session_list of 1,000, field tables / hand-built tree", "session_list_tables", "session_list_tree", kestrovin_bench::Clock::cpu);
    reporter.print_ratio("full spend report, field tables / hand-built tree", "spend_report_tables", "spend_report_tree", kestrovin_bench::Clock::cpu);
    return 0;
}
