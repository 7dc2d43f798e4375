// The services the host plugs into the router. The router holds each as a shared interface object
// and calls it from whichever thread makes the call, without holding any lock of its own: an
// implementation does its own locking and returns quickly.
//
// The desktop host installs the credit observer and the safety-screen observer (the plan sources are
// in cost/plan_sources.h); the extension sink and the scope credentials hook stay
// absent there, and then every call that would reach them does nothing.
#pragma once

#include "redozuv_ivadidad/model_binding.h"
#include "redozuv_ivadidad/secret.h"
#include "zerudur_core/model/router_error.h"
#include "zerudur_router/cost/plan_sources.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace zerudur_router::router {

using redozuv_ivadidad::EndpointKind;
using zerudur_core::model::RouterError;
using zerudur_router::PlanProvider;
using zerudur_router::PlanTokenSource;
using zerudur_router::PlanUsageObserver;
using zerudur_router::SharedPlanCredentials;

// Kimi and MiniMax plans are paid for by subscription, not per call.
[[nodiscard]] bool plan_is_metered_per_call(PlanProvider plan);

// Told of OpenRouter-bound calls that ran out of credits and of those that got through.
class CreditObserver {
public:
    CreditObserver() = default;
    CreditObserver(const CreditObserver&) = delete;
    CreditObserver& operator=(const CreditObserver&) = delete;
    virtual ~CreditObserver() = default;

    virtual void on_credits_exhausted() = 0;
    virtual void on_upstream_success() = 0;
};

// Told how the automatic-mode safety screen's own model calls fare.
class SafetyScreenObserver {
public:
    SafetyScreenObserver() = default;
    SafetyScreenObserver(const SafetyScreenObserver&) = delete;
    SafetyScreenObserver& operator=(const SafetyScreenObserver&) = delete;
    virtual ~SafetyScreenObserver() = default;

    virtual void on_safety_model_rejected(std::string_view model, std::string_view upstream, std::string_view error_text) = 0;
    virtual void on_safety_model_answered() = 0;
};

// An optional observer of the host's sessions; absent in the desktop build.
class RouterExtensionSink {
public:
    RouterExtensionSink() = default;
    RouterExtensionSink(const RouterExtensionSink&) = delete;
    RouterExtensionSink& operator=(const RouterExtensionSink&) = delete;
    virtual ~RouterExtensionSink() = default;

    [[nodiscard]] virtual std::uint32_t on_session_report(std::string_view session_key, std::uint32_t value) = 0;
    virtual void on_scope_announced(const std::array<std::uint8_t, 16>& scope) = 0;
    virtual void on_scope_closed(const std::array<std::uint8_t, 16>& scope) = 0;
};

enum class WakeBindingStatus : std::uint8_t { NotSet, Recorded, Refused };

// Where the router forwards a session's binding directives once the host has set it.
class WakeBindingSink {
public:
    WakeBindingSink() = default;
    WakeBindingSink(const WakeBindingSink&) = delete;
    WakeBindingSink& operator=(const WakeBindingSink&) = delete;
    virtual ~WakeBindingSink() = default;

    [[nodiscard]] virtual WakeBindingStatus record_binding(std::string_view session_key,
                                                           const redozuv_ivadidad::WakeBindingDirective& directive) = 0;
};

// The credentials a call made inside an open scope uses instead of the router's own: an OpenRouter
// key, or a plan's credentials.
using ScopeCredentials = std::variant<redozuv_ivadidad::SecretString, SharedPlanCredentials>;

class ScopeCredentialsHook {
public:
    ScopeCredentialsHook() = default;
    ScopeCredentialsHook(const ScopeCredentialsHook&) = delete;
    ScopeCredentialsHook& operator=(const ScopeCredentialsHook&) = delete;
    virtual ~ScopeCredentialsHook() = default;

    [[nodiscard]] virtual std::optional<ScopeCredentials> credentials_for_scope(const std::array<std::uint8_t, 16>& scope) = 0;
};

} // namespace zerudur_router::router
