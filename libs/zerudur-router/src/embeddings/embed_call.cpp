#include "zerudur_router/embeddings/embed_request.h"

#include "../router/non_streaming.h"

#include "platform/try.h"

namespace zerudur_router::embeddings {

namespace schema = zerudur_events::schema;

namespace {

struct EmbedCallKind {
    using Output = EmbedResponse;
    using Decoded = DecodedEmbedResponse;

    static std::expected<Decoded, RouterError> decode(std::string_view body, std::size_t expected_count)
    {
        return decode_embed_response(body, expected_count);
    }

    // Settles the cost before the completed record: a reported cost is converted, an absent one is
    // left to the generation lookup (or abandoned without an id).
    static std::expected<Output, RouterError> complete(Decoded decoded, const cost::OpenRouterUpstream& upstream, std::string_view call_id,
                                                       std::string_view actor)
    {
        std::optional<std::string_view> generation_id;
        if (decoded.generation_id.has_value())
            generation_id = *decoded.generation_id;
        auto cost = KV_TRY(cost::settle_call_cost(decoded.cost, upstream, call_id, actor, generation_id));
        return EmbedResponse {
            .cost_usd_micros = cost,
            .prompt_tokens = decoded.prompt_tokens,
            .total_tokens = decoded.total_tokens,
            .vectors = std::move(decoded.vectors),
            .call_id = std::string(call_id),
        };
    }

    static schema::EventPayload completed_record(std::string_view call_id, const Output& output)
    {
        return schema::EmbeddingCallCompleted {.call_id = std::string(call_id),
                                               .prompt_tokens = output.prompt_tokens,
                                               .total_tokens = output.total_tokens,
                                               .cost_usd_micros = output.cost_usd_micros};
    }

    static schema::EventPayload failed_record(std::string_view call_id, const RouterError& error)
    {
        return schema::EmbeddingCallFailed {.call_id = std::string(call_id), .reason = error.journal_summary(), .retryable = error.is_retryable()};
    }
};

} // namespace

} // namespace zerudur_router::embeddings

namespace zerudur_router::router {

using zerudur_core::model::RouterError;

std::expected<embeddings::EmbedResponse, RouterError> Router::embed(embeddings::EmbedRequest request, std::stop_token stop)
{
    KV_TRY(embeddings::validate_embed_request(request.inputs));
    auto call_id = zerudur_events::new_v7_uuid().to_string();
    const auto request_hash = embeddings::embed_request_canonical_hash(request.inputs);

    auto cached = m_embed_cache.with_lock([&](const embeddings::EmbedCache& cache) { return cache.get(request_hash); });
    if (cached.has_value())
        return embeddings::EmbedResponse {.cost_usd_micros = 0,
                                          .prompt_tokens = 0,
                                          .total_tokens = 0,
                                          .vectors = std::move(cached->vectors),
                                          .call_id = std::move(cached->call_id)};

    const auto input_count = static_cast<std::uint32_t>(request.inputs.size());
    zerudur_events::schema::EmbeddingCallStarted started {
        .call_id = call_id,
        .model = std::string(embeddings::kEmbedModel),
        .input_count = input_count,
        .request_canonical_hash = request_hash,
        .project_id = request.project_id,
    };
    auto body = embeddings::embed_request_body(request.inputs);

    auto permit = acquire_aux_permit(stop);
    if (!permit) {
        if (permit.error().cancelled)
            return std::unexpected(non_streaming::dropped_error());
        return std::unexpected(std::move(permit.error().error));
    }
    auto upstream = KV_TRY(openrouter_client());

    zerudur_events::schema::EmbeddingCallFailed dropped {
        .call_id = call_id, .reason = std::string(non_streaming::kDroppedReason), .retryable = false};
    auto outcome = non_streaming::call_aux<embeddings::EmbedCallKind>(*this,
                                                                       non_streaming::AuxCallDescriptor {
                                                                           .upstream = std::move(upstream),
                                                                           .call_id = call_id,
                                                                           .actor = std::move(request.actor),
                                                                           .started = std::move(started),
                                                                           .dropped = std::move(dropped),
                                                                           .body = std::move(body),
                                                                           .path = std::string(embeddings::kEmbedPath),
                                                                           .model = std::string(embeddings::kEmbedModel),
                                                                           .upstream_tag = std::string(embeddings::kEmbedUpstreamTag),
                                                                           .permit = std::move(*permit),
                                                                           .expected_count = request.inputs.size(),
                                                                       },
                                                                       std::move(stop));
    if (!outcome)
        return outcome;
    m_embed_cache.with_lock([&](embeddings::EmbedCache& cache) {
        cache.insert(request_hash, embeddings::EmbedCacheEntry {.vectors = outcome->vectors, .call_id = outcome->call_id});
    });
    return outcome;
}

} // namespace zerudur_router::router
