// The spend panel's records: the window the operator picks (`AnalyticsWindow`, also read from the
// `window` argument of `analytics_get` and `session_spend_get`), the report of `analytics_get`
// (`SpendReport` with its rows by project, model, role, workflow and day) and the subtree figures of
// `session_spend_get` (`SubtreeSpend`).
//
// Money is in whole micro-dollars, plan credits in millionths, times in epoch milliseconds; sums
// saturate instead of wrapping (`saturating_add`). Every key is always written: a project id or a
// `deltaPct` that is absent is null, and `deltaPct` is also null when it is not finite. The window is
// tagged by `kind` ("allTime", "today", "span" with `unit` and `count`); a malformed window is
// refused against "internally tagged enum AnalyticsWindow". Encoded and decoded through
// views/view_codec.h. Plain values; any thread.
#pragma once

#include "platform/uuid.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vudivir_iduz::views {

// Sent by name: never reorder.
enum class SpanUnit : std::uint8_t { Hour, Day, Month, Year }; // "hour", "day", "month", "year"

struct AnalyticsWindow {
    struct AllTime {
        friend bool operator==(const AllTime&, const AllTime&) = default;
    };
    struct Today {
        friend bool operator==(const Today&, const Today&) = default;
    };
    struct Span {
        SpanUnit unit {};
        std::uint32_t count = 0;
        friend bool operator==(const Span&, const Span&) = default;
    };
    std::variant<AllTime, Today, Span> value;
    friend bool operator==(const AnalyticsWindow&, const AnalyticsWindow&) = default;
};

[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t left, std::uint64_t right)
{
    return right > std::numeric_limits<std::uint64_t>::max() - left ? std::numeric_limits<std::uint64_t>::max() : left + right;
}

struct SpendTotals {
    std::uint64_t usd_micros = 0;          // "usdMicros"
    std::uint64_t plan_credits_micros = 0; // "planCreditsMicros"
    std::uint64_t tokens = 0;
    std::uint64_t calls = 0;
    std::uint64_t unpriced_calls = 0; // "unpricedCalls"
    friend bool operator==(const SpendTotals&, const SpendTotals&) = default;
};

struct SubtreeSpend {
    AnalyticsWindow window {};
    SpendTotals own {};
    SpendTotals subtree {};
    std::uint32_t subtree_agents = 0;  // "subtreeAgents"
    std::uint64_t unreadable_logs = 0; // "unreadableLogs"
    friend bool operator==(const SubtreeSpend&, const SubtreeSpend&) = default;
};

struct ProjectSpend {
    std::optional<platform::Uuid> project_id {}; // null for the calls outside any project
    std::string name {};
    std::uint64_t usd_micros = 0;
    std::uint64_t plan_credits_micros = 0;
    std::uint64_t tokens = 0;
    std::uint64_t calls = 0;
    friend bool operator==(const ProjectSpend&, const ProjectSpend&) = default;
};

// `calls` is written before `tokens` in this row only.
struct ModelSpend {
    std::string model {};
    std::uint64_t usd_micros = 0;
    std::uint64_t plan_credits_micros = 0;
    std::uint64_t calls = 0;
    std::uint64_t tokens = 0;
    friend bool operator==(const ModelSpend&, const ModelSpend&) = default;
};

struct RoleSpend {
    std::string role {};
    std::uint64_t usd_micros = 0;
    std::uint64_t plan_credits_micros = 0;
    std::uint64_t tokens = 0;
    std::uint64_t calls = 0;
    friend bool operator==(const RoleSpend&, const RoleSpend&) = default;
};

struct WorkflowSpend {
    std::string workflow_id {};
    std::optional<platform::Uuid> project_id {}; // null when the workflow has no project
    std::string project_name {};
    std::uint64_t usd_micros = 0;
    std::uint64_t plan_credits_micros = 0;
    std::uint64_t tokens = 0;
    std::uint64_t calls = 0;
    friend bool operator==(const WorkflowSpend&, const WorkflowSpend&) = default;
};

struct DailySpend {
    std::int64_t day_epoch_ms = 0; // "dayEpochMs", 00:00 UTC
    std::uint64_t usd_micros = 0;
    std::uint64_t plan_credits_micros = 0;
    std::uint64_t tokens = 0;
    friend bool operator==(const DailySpend&, const DailySpend&) = default;
};

struct SpendReport {
    AnalyticsWindow window {};
    std::int64_t generated_at_epoch_ms = 0;      // "generatedAtEpochMs"
    std::uint64_t total_usd_micros = 0;          // "totalUsdMicros"
    std::uint64_t prev_total_usd_micros = 0;     // "prevTotalUsdMicros"
    std::optional<double> delta_pct {};          // "deltaPct", null when absent or not finite
    std::uint64_t total_calls = 0;               // "totalCalls"
    std::uint64_t total_tokens = 0;              // "totalTokens"
    std::uint64_t unpriced_calls = 0;            // "unpricedCalls"
    std::uint64_t total_plan_credits_micros = 0; // "totalPlanCreditsMicros"
    std::uint64_t total_estimated_usd_micros = 0; // "totalEstimatedUsdMicros"
    std::uint32_t active_projects = 0;           // "activeProjects"
    std::vector<ProjectSpend> by_project {};     // "byProject"
    std::vector<ModelSpend> by_model {};         // "byModel"
    std::vector<RoleSpend> by_role {};           // "byRole"
    std::vector<WorkflowSpend> by_feature {};    // "byFeature"
    std::vector<DailySpend> daily {};
    std::uint64_t unreadable_logs = 0;           // "unreadableLogs"
    friend bool operator==(const SpendReport&, const SpendReport&) = default;
};

} // namespace vudivir_iduz::views
