#include "zerudur_router/cost/plan_sources.h"

namespace zerudur_router {

const std::array<PlanProvider, kPlanProviderCount>& all_plan_providers()
{
    static constexpr std::array<PlanProvider, kPlanProviderCount> kAll {PlanProvider::ChatGpt, PlanProvider::Xai, PlanProvider::Kimi,
                                                                       PlanProvider::Minimax};
    return kAll;
}

std::string_view plan_display_name(PlanProvider plan)
{
    switch (plan) {
    case PlanProvider::ChatGpt:
        return "ChatGPT";
    case PlanProvider::Xai:
        return "xAI";
    case PlanProvider::Kimi:
        return "Kimi";
    case PlanProvider::Minimax:
        return "MiniMax";
    }
    return "ChatGPT";
}

std::optional<PlanProvider> plan_for_endpoint(redozuv_ivadidad::EndpointKind kind)
{
    using redozuv_ivadidad::EndpointKind;
    switch (kind) {
    case EndpointKind::Openrouter:
        return std::nullopt;
    case EndpointKind::OpenaiPlan:
        return PlanProvider::ChatGpt;
    case EndpointKind::XaiPlan:
        return PlanProvider::Xai;
    case EndpointKind::KimiPlan:
        return PlanProvider::Kimi;
    case EndpointKind::MinimaxPlan:
        return PlanProvider::Minimax;
    }
    return std::nullopt;
}

redozuv_ivadidad::EndpointKind endpoint_for_plan(PlanProvider plan)
{
    using redozuv_ivadidad::EndpointKind;
    switch (plan) {
    case PlanProvider::ChatGpt:
        return EndpointKind::OpenaiPlan;
    case PlanProvider::Xai:
        return EndpointKind::XaiPlan;
    case PlanProvider::Kimi:
        return EndpointKind::KimiPlan;
    case PlanProvider::Minimax:
        return EndpointKind::MinimaxPlan;
    }
    return EndpointKind::OpenaiPlan;
}

} // namespace zerudur_router
