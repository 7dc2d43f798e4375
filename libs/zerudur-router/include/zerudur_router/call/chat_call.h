// Pieces of the streamed chat call (`router::Router::chat`) that other parts of the system read:
// recognising a provider's "the prompt is too long" refusal, and the stable session identifier some
// endpoints use to keep a session's prompt cache.
#pragma once

#include "zerudur_core/model/router_error.h"

#include <string>
#include <string_view>

namespace zerudur_router::call {

// The route of the chat call on OpenRouter, under the router's base address.
inline constexpr std::string_view kChatCompletionsPath = "/api/v1/chat/completions";

// Whether the error's text says the request did not fit the model's context window (matched
// ignoring case).
[[nodiscard]] bool is_context_overflow(const zerudur_core::model::RouterError& error);

// A version-5 UUID in the OID name space over the session key, as 36 lower-case characters: the same
// session always yields the same identifier, across calls and restarts.
[[nodiscard]] std::string session_identifier(std::string_view session_key);

} // namespace zerudur_router::call
