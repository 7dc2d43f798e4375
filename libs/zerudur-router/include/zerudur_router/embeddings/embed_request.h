// The embeddings call's wire pieces: the checks a batch passes before anything else, the digest
// that names a batch (the cache key and the journalled request hash), the request body and the
// decoding of the provider's answer. Pure functions, any thread.
#pragma once

#include "platform/blake3.h"
#include "zerudur_core/model/router_error.h"
#include "zerudur_events/ids.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_router::embeddings {

using zerudur_core::model::RouterError;

inline constexpr std::string_view kEmbedModel = "perplexity/pplx-embed-v1-0.6b";
inline constexpr std::string_view kEmbedPath = "/api/v1/embeddings";
inline constexpr std::string_view kEmbedUpstreamTag = "openrouter:auto";
inline constexpr std::size_t kMaxEmbedInputs = 256;
inline constexpr std::size_t kMaxEmbedInputBytes = 1048576;
inline constexpr std::size_t kMaxEmbedVectorLength = 1024;

struct EmbedRequest {
    // Vector k of the answer belongs to text k.
    std::vector<std::string> inputs {};
    // The actor under which the call's records are appended.
    std::string actor {};
    std::optional<zerudur_events::ProjectId> project_id {};
};

struct EmbedResponse {
    // Absent when the provider reported none (it is resolved later); 0 on a cache hit.
    std::optional<std::uint64_t> cost_usd_micros {};
    std::uint32_t prompt_tokens = 0;
    std::uint32_t total_tokens = 0;
    std::vector<std::vector<float>> vectors {};
    // On a cache hit: the call that produced the vectors.
    std::string call_id {};
    friend bool operator==(const EmbedResponse&, const EmbedResponse&) = default;
};

struct DecodedEmbedResponse {
    std::optional<double> cost {};
    std::vector<std::vector<float>> vectors {};
    std::optional<std::string> generation_id {};
    std::uint32_t prompt_tokens = 0;
    std::uint32_t total_tokens = 0;
};

[[nodiscard]] std::expected<void, RouterError> validate_embed_request(const std::vector<std::string>& inputs);
// BLAKE3 of {"model":…,"inputs":[…]} written compactly.
[[nodiscard]] platform::Blake3Digest embed_request_canonical_hash(const std::vector<std::string>& inputs);
// {"input":[…],"model":…} as compact JSON text.
[[nodiscard]] std::string embed_request_body(const std::vector<std::string>& inputs);
// Rows ordered by their `index`, which must then read 0, 1, 2 … with one row per input.
[[nodiscard]] std::expected<DecodedEmbedResponse, RouterError> decode_embed_response(std::string_view body, std::size_t expected_count);

} // namespace zerudur_router::embeddings
