#include "zerudur_core/model/endpoint_kind.h"

namespace zerudur_core::model {

zerudur_events::schema::EndpointKind stored_endpoint_kind(redozuv_ivadidad::EndpointKind kind)
{
    using redozuv_ivadidad::EndpointKind;
    using Stored = zerudur_events::schema::EndpointKind;
    switch (kind) {
    case EndpointKind::Openrouter:
        return Stored::OpenRouter;
    case EndpointKind::OpenaiPlan:
        return Stored::OpenAiPlan;
    case EndpointKind::XaiPlan:
        return Stored::XaiPlan;
    case EndpointKind::KimiPlan:
        return Stored::KimiPlan;
    case EndpointKind::MinimaxPlan:
        return Stored::MiniMaxPlan;
    }
    return Stored::OpenRouter;
}

} // namespace zerudur_core::model
