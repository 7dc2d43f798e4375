// The per-endpoint pieces of a chat call: how the request is written, where it is sent and which
// decoder reads the answer. `Router::chat` looks the binding's endpoint kind up here and is otherwise
// the same for every endpoint; a wire format is added by adding its row.
#pragma once

#include "platform/cancellation.h"
#include "redozuv_ivadidad/model_binding.h"
#include "zerudur_core/model/router_error.h"
#include "zerudur_router/router/router.h"
#include "zerudur_router/sse/stream_event.h"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zerudur_router::call {

struct WireDialect {
    redozuv_ivadidad::EndpointKind kind;
    // The JSON body to send, from the call (its request's provider-fallback flag already set).
    std::expected<std::string, zerudur_core::model::RouterError> (*encode)(const router::ChatCall& call);
    // The request URL under the endpoint's base.
    std::string (*url)(std::string_view base_url);
    // The decoder over the answer's body; it cancels `token` when it fails.
    std::unique_ptr<sse::DecodedStream> (*make_decoder)(sse::ChunkSource body, platform::CancellationToken token);
};

// Nothing for an endpoint kind whose wire format this build does not speak.
[[nodiscard]] const WireDialect* wire_dialect_for(redozuv_ivadidad::EndpointKind kind);

} // namespace zerudur_router::call
