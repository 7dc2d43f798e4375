// The router's view of the operator's provider plans (ChatGPT, xAI, Kimi, MiniMax used as model
// providers): their credentials, and the three interfaces through which the router reaches the host's
// plan engines. The host implements them (one plan engine per plan) and registers them with the router
// at boot; the router only calls them.
//
// Implementations are shared by every session and must be safe to call from any thread; calls may
// block (a token refresh goes over the network) and take the caller's stop token.
#pragma once

#include "zerudur_core/model/router_error.h"

#include "redozuv_ivadidad/model_binding.h"
#include "redozuv_ivadidad/secret.h"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace zerudur_router {

using zerudur_core::model::RouterError;

// Fixed order: the index of a plan's catalog slot and of its descriptor. Never reorder.
enum class PlanProvider : std::uint8_t { ChatGpt = 0, Xai = 1, Kimi = 2, Minimax = 3 };

inline constexpr std::size_t kPlanProviderCount = 4;

[[nodiscard]] const std::array<PlanProvider, kPlanProviderCount>& all_plan_providers();
// "ChatGPT", "xAI", "Kimi", "MiniMax".
[[nodiscard]] std::string_view plan_display_name(PlanProvider plan);
// openai_plan, xai_plan, kimi_plan, minimax_plan; absent for openrouter.
[[nodiscard]] std::optional<PlanProvider> plan_for_endpoint(redozuv_ivadidad::EndpointKind kind);
[[nodiscard]] redozuv_ivadidad::EndpointKind endpoint_for_plan(PlanProvider plan);

// A plan's credentials as its engine hands them out, shared between a call and its cost step.
struct PlanCredentials {
    std::string api_base_url {};
    std::optional<std::string> account_id {};
    redozuv_ivadidad::SecretString access_token {};
    PlanProvider plan = PlanProvider::ChatGpt;
};

// One usage window of a plan (a share of the allowance in use, its length and reset).
struct PlanUsageWindow {
    double used_percent = 0.0;
    std::optional<std::uint32_t> window_minutes {};
    std::optional<std::int64_t> resets_at {};
    bool operator==(const PlanUsageWindow&) const = default;
};

struct PlanCredits {
    // Prepaid balance in US dollars; present only when there is a balance above zero.
    std::optional<double> balance {};
    // Billed by usage: a prepaid balance or an on-demand cap above zero.
    bool has_credits = false;
    bool unlimited = false;
    bool overage_limit_reached = false;
    bool operator==(const PlanCredits&) const = default;
};

// A reading of a plan's usage, as the usage meter shows it and the xAI cost step prices calls by.
struct PlanUsage {
    std::optional<std::string> plan_type {};
    PlanUsageWindow primary {};
    std::optional<PlanUsageWindow> secondary {};
    bool allowed = true;
    bool limit_reached = false;
    std::optional<std::string> limit_reached_type {};
    PlanCredits credits {};
    bool operator==(const PlanUsage&) const = default;
};

using SharedPlanCredentials = std::shared_ptr<const PlanCredentials>;

// Hands out a plan's credentials for bearer authorization.
class PlanTokenSource {
public:
    virtual ~PlanTokenSource() = default;
    // The current credentials, refreshed first when they are about to expire.
    [[nodiscard]] virtual std::expected<SharedPlanCredentials, RouterError> access_token(std::stop_token stop) = 0;
    // The credentials after a forced refresh (after the upstream refused the current ones).
    [[nodiscard]] virtual std::expected<SharedPlanCredentials, RouterError> refreshed_access_token(std::stop_token stop) = 0;
};

// Receives what the router learns about a plan's usage.
class PlanUsageObserver {
public:
    virtual ~PlanUsageObserver() = default;
    virtual void observe_usage(const PlanUsage& usage) = 0;
    // Settles a prepaid balance just read (micro-dollars) against the engine's baseline and yields the
    // drop charged to the call: nothing and no change for an absent balance; with no baseline the
    // balance is seated and nothing is yielded; otherwise baseline − balance (0 when the balance is
    // higher) and the baseline becomes the lower of the two. Atomic per engine.
    [[nodiscard]] virtual std::optional<std::uint64_t> note_prepaid_balance(std::optional<std::uint64_t> balance_micros) = 0;
};

// The credential a plan's catalog is fetched with (used by catalog warm-ups).
class PlanCredentialSource {
public:
    virtual ~PlanCredentialSource() = default;
    [[nodiscard]] virtual std::expected<SharedPlanCredentials, RouterError> current_credential(std::stop_token stop) = 0;
};

} // namespace zerudur_router
