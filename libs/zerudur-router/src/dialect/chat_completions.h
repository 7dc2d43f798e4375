// The chat-completions wire dialect (the `openrouter` endpoint kind): the check every chat request
// passes first, the canonical request hash the call journal records, and the streamed request body.
//
// Encoders are pure functions of the request and the binding: a request that cannot be expressed
// fails with one ConfigError and nothing is sent. Bodies are JSON trees whose objects keep their
// members in ascending byte order at every level.
#pragma once

#include "platform/blake3.h"
#include "redozuv_ivadidad/model_binding.h"
#include "zerudur_core/model/chat_request.h"
#include "zerudur_core/model/router_error.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

namespace zerudur_router::dialect {

using redozuv_ivadidad::ModelBinding;
using zerudur_core::model::ChatRequest;
using zerudur_core::model::RouterError;

// "chat request requires at least one message" for an empty message list.
[[nodiscard]] std::expected<void, RouterError> validate_chat_request(const ChatRequest& request);

// The compact canonical text of the binding and the request that the hash covers.
[[nodiscard]] std::expected<std::string, RouterError> canonical_request_text(const ModelBinding& binding, const ChatRequest& request);
// BLAKE3 of the canonical text; reasoning records and cache marks do not count.
[[nodiscard]] std::expected<platform::Blake3Digest, RouterError> canonical_request_hash(const ModelBinding& binding,
                                                                                        const ChatRequest& request);

// The streamed OpenRouter request body.
[[nodiscard]] std::expected<nlohmann::json, RouterError> encode_chat_completions(const ModelBinding& binding,
                                                                                 const ChatRequest& request,
                                                                                 bool allow_provider_fallback);

// The slug's vendor part (before the first "/", without one leading "~") is "anthropic" in any
// ASCII case.
[[nodiscard]] bool is_anthropic_model(std::string_view slug);

} // namespace zerudur_router::dialect
