// The model router's journal: start and terminal events of every chat, embedding and rerank call,
// the later resolution of a call's cost, and the citations of a web search.
#pragma once

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/common.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zerudur_events::schema {

// Stored by name; never renumber or reorder.
enum class FinishReason : std::uint8_t { Stop, Length, ToolCalls, ContentFilter, Error };

struct UrlCitation {
    std::string url;
    std::string title;
    friend bool operator==(const UrlCitation&, const UrlCitation&) = default;
};

// "llm.call.started"; `kind` is left out when OpenRouter.
struct LlmCallStarted {
    std::string call_id;
    std::string role;
    std::string model;
    std::string upstream;
    Digest32 request_canonical_hash {};
    std::optional<ProjectId> project_id;
    EndpointKind kind = EndpointKind::OpenRouter;

    friend bool operator==(const LlmCallStarted&, const LlmCallStarted&) = default;
};

// "llm.call.completed"; `plan_credits_micros` is left out when absent.
struct LlmCallCompleted {
    std::string call_id;
    FinishReason finish_reason = FinishReason::Stop;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t reasoning_tokens = 0;
    std::uint32_t cached_tokens = 0;
    std::uint32_t cache_write_tokens = 0;
    std::optional<std::uint64_t> cost_usd_micros;
    std::optional<std::uint64_t> plan_credits_micros;

    friend bool operator==(const LlmCallCompleted&, const LlmCallCompleted&) = default;
};

// "llm.call.cancelled"
struct LlmCallCancelled {
    std::string call_id;
    std::string by_actor;
    friend bool operator==(const LlmCallCancelled&, const LlmCallCancelled&) = default;
};

// What a failed call had already used, when the stream reported it before failing (a provider's
// in-stream error often comes with the usage it bills).
struct FailedCallUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t reasoning_tokens = 0;
    std::uint32_t cached_tokens = 0;
    std::uint32_t cache_write_tokens = 0;
    std::optional<std::uint64_t> cost_usd_micros;

    friend bool operator==(const FailedCallUsage&, const FailedCallUsage&) = default;
};

// "llm.call.failed"; `usage` is left out when the call reported none.
struct LlmCallFailed {
    std::string call_id;
    std::string reason;
    bool retryable = false;
    std::optional<FailedCallUsage> usage;
    friend bool operator==(const LlmCallFailed&, const LlmCallFailed&) = default;
};

// "embedding.call.started"
struct EmbeddingCallStarted {
    std::string call_id;
    std::string model;
    std::uint32_t input_count = 0;
    Digest32 request_canonical_hash {};
    std::optional<ProjectId> project_id;

    friend bool operator==(const EmbeddingCallStarted&, const EmbeddingCallStarted&) = default;
};

// "embedding.call.completed"
struct EmbeddingCallCompleted {
    std::string call_id;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t total_tokens = 0;
    std::optional<std::uint64_t> cost_usd_micros;

    friend bool operator==(const EmbeddingCallCompleted&, const EmbeddingCallCompleted&) = default;
};

// "embedding.call.failed"
struct EmbeddingCallFailed {
    std::string call_id;
    std::string reason;
    bool retryable = false;
    friend bool operator==(const EmbeddingCallFailed&, const EmbeddingCallFailed&) = default;
};

// "rerank.call.started"
struct RerankCallStarted {
    std::string call_id;
    std::string model;
    std::uint32_t query_chars = 0;
    std::uint32_t document_count = 0;
    Digest32 request_canonical_hash {};
    std::optional<ProjectId> project_id;

    friend bool operator==(const RerankCallStarted&, const RerankCallStarted&) = default;
};

// "rerank.call.completed"
struct RerankCallCompleted {
    std::string call_id;
    std::uint32_t total_tokens = 0;
    std::optional<std::uint64_t> cost_usd_micros;

    friend bool operator==(const RerankCallCompleted&, const RerankCallCompleted&) = default;
};

// "rerank.call.failed"
struct RerankCallFailed {
    std::string call_id;
    std::string reason;
    bool retryable = false;
    friend bool operator==(const RerankCallFailed&, const RerankCallFailed&) = default;
};

// "call.cost.resolved"
struct CallCostResolved {
    std::string call_id;
    std::uint64_t cost_usd_micros = 0;
    friend bool operator==(const CallCostResolved&, const CallCostResolved&) = default;
};

// "call.cost.resolution.pending"
struct CostResolutionPending {
    std::string call_id;
    std::string generation_id;
    friend bool operator==(const CostResolutionPending&, const CostResolutionPending&) = default;
};

// "call.cost.resolution.abandoned"
struct CostResolutionAbandoned {
    std::string call_id;
    std::string reason;
    friend bool operator==(const CostResolutionAbandoned&, const CostResolutionAbandoned&) = default;
};

// "web.search.performed"
struct WebSearchPerformed {
    std::string call_id;
    std::vector<UrlCitation> citations;
    friend bool operator==(const WebSearchPerformed&, const WebSearchPerformed&) = default;
};

} // namespace zerudur_events::schema
