// The settings' endpoint kinds as the event log stores them: the router's call journal and the
// session's binding-switch record write the same values.
#pragma once

#include "redozuv_ivadidad/model_binding.h"
#include "zerudur_events/schema/common.h"

namespace zerudur_core::model {

[[nodiscard]] zerudur_events::schema::EndpointKind stored_endpoint_kind(redozuv_ivadidad::EndpointKind kind);

} // namespace zerudur_core::model
