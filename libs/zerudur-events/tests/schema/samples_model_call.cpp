#include "schema/samples.h"

namespace zerudur_events::schema::test {

std::vector<EventPayload> sample_payloads_model_call()
{
    Digest32 digest {};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(255 - i * 5);
    ProjectId project { sample_uuid("0190f3a2-7b1c-7d4e-8f00-0000000000a1") };
    return {
        LlmCallStarted { "0190f3a2-7b1c-7d4e-8f00-000000000001", "implementer", "vendor/model-a", "openrouter", digest, project, EndpointKind::OpenRouter },
        LlmCallStarted { "c2", "auto_mode_safety", "model-b", "xai", Digest32 {}, std::nullopt, EndpointKind::XaiPlan },
        LlmCallCompleted { "c1", FinishReason::ToolCalls, 4294967295U, 2, 3, 4, 5, 1234, std::nullopt },
        LlmCallCompleted { "c2", FinishReason::ContentFilter, 0, 0, 0, 0, 0, std::nullopt, 18446744073709551615ULL },
        LlmCallCancelled { "c3", "operator:desktop" },
        LlmCallFailed { "c4", "rate limited \"429\"\n", true, std::nullopt },
        LlmCallFailed { "c7", "provider crashed", false, FailedCallUsage { 12, 3, 1, 4, 0, 250 } },
        LlmCallFailed { "c8", "provider crashed", true, FailedCallUsage { 4294967295U, 0, 0, 0, 5, std::nullopt } },
        EmbeddingCallStarted { "e1", "perplexity/pplx-embed-v1-0.6b", 16, digest, project },
        EmbeddingCallStarted { "e2", "perplexity/pplx-embed-v1-0.6b", 1, digest, std::nullopt },
        EmbeddingCallCompleted { "e1", 10, 12, 7 },
        EmbeddingCallCompleted { "e2", 0, 0, std::nullopt },
        EmbeddingCallFailed { "e3", "dropped before a response", false },
        RerankCallStarted { "r1", "voyageai/rerank-2.5-lite", 42, 8, digest, project },
        RerankCallStarted { "r2", "voyageai/rerank-2.5-lite", 0, 0, digest, std::nullopt },
        RerankCallCompleted { "r1", 99, std::nullopt },
        RerankCallCompleted { "r2", 1, 0 },
        RerankCallFailed { "r3", "dropped before a response", true },
        CallCostResolved { "c1", 0 },
        CostResolutionPending { "c1", "gen-123" },
        CostResolutionAbandoned { "c1", "upstream omitted usage.cost and generation id" },
        WebSearchPerformed { "c5", {} },
        WebSearchPerformed { "c6", { UrlCitation { "https://example.org/a?b=1&c=2", "A page — with ünïcode" }, UrlCitation { "https://example.org/b", "" } } },
    };
}

} // namespace zerudur_events::schema::test
