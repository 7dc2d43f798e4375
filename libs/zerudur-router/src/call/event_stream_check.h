// The check a Kimi or MiniMax answer passes before its body is treated as an event stream: these
// endpoints may answer 200 with a JSON error instead of a stream, and that must become a typed
// failure rather than a decoder error on the first byte.
#pragma once

#include "platform/http_client.h"
#include "redozuv_ivadidad/model_binding.h"
#include "zerudur_core/model/router_error.h"

#include <expected>
#include <stop_token>

namespace zerudur_router::call {

// How much of a refused body the error quotes.
inline constexpr std::size_t kRefusedBodyExcerptBytes = 256;

// Whether a content-type (tab and visible ASCII only) names an event stream, in any letter case.
[[nodiscard]] bool is_event_stream_content_type(std::string_view content_type);

// The answer unchanged when its status is not 2xx or it is an event stream; otherwise its body is
// read and the failure it describes is returned (Auth with the plan's endpoint kind, Overloaded or
// GenerationFailed; Network when the body cannot be read).
[[nodiscard]] std::expected<platform::HttpStream, zerudur_core::model::RouterError> check_event_stream(
    platform::HttpStream answer, redozuv_ivadidad::EndpointKind kind, std::stop_token stop);

} // namespace zerudur_router::call
