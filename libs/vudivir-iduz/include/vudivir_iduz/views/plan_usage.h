// The usage meter of a connected provider plan (the OpenAI ChatGPT plan, xAI, Kimi, MiniMax) as the
// interface shows it: how much of each rate window is used, whether a limit is reached, and the
// plan's credits. The figures are read from the provider's usage endpoint by the plan service; this
// header fixes the record it hands on, and `encode_plan_usage` gives the encoded value that a plan's
// status carries under `usage` in the `planChanged` event.
//
// Keys are lower camel case and every key is always written: an absent window, type or balance is
// null, `families` is an empty array when the provider reports none, and `credits` is never null.
// A percentage or balance that is not a finite number is written as null.
#pragma once

#include "vudivir_iduz/live_event.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vudivir_iduz::views {

// One rate window.
struct PlanUsageWindow {
    double used_percent = 0;                     // "usedPercent"; null when not finite
    std::optional<std::int64_t> window_minutes {}; // "windowMinutes"
    std::optional<std::int64_t> resets_at {};      // "resetsAt", as the provider reports it
    friend bool operator==(const PlanUsageWindow&, const PlanUsageWindow&) = default;
};

// The limits of one model family of the plan.
struct PlanUsageFamily {
    std::string label {};
    bool limit_reached = false; // "limitReached"
    std::optional<PlanUsageWindow> primary {};
    std::optional<PlanUsageWindow> secondary {};
    friend bool operator==(const PlanUsageFamily&, const PlanUsageFamily&) = default;
};

struct PlanCredits {
    bool has_credits = false;           // "hasCredits"
    bool unlimited = false;
    bool overage_limit_reached = false; // "overageLimitReached"
    std::optional<double> balance {};   // null when absent or not finite
    friend bool operator==(const PlanCredits&, const PlanCredits&) = default;
};

struct PlanUsageView {
    std::optional<std::string> plan_type {}; // "planType"
    bool allowed = false;
    bool limit_reached = false;                       // "limitReached"
    std::optional<std::string> limit_reached_type {}; // "limitReachedType"
    std::optional<PlanUsageWindow> primary {};
    std::optional<PlanUsageWindow> secondary {};
    std::vector<PlanUsageFamily> families {};
    PlanCredits credits {};
    friend bool operator==(const PlanUsageView&, const PlanUsageView&) = default;
};

// The value of a plan status's `usage`; fails only for an integer the interface cannot hold.
[[nodiscard]] std::expected<live_event::EncodedJson, live_event::LiveEncodeError> encode_plan_usage(const PlanUsageView& usage);

} // namespace vudivir_iduz::views
