// Field tables of the model router's journal: call starts, terminals, cost resolution and web-search
// citations.
//
// Three keys are left out when writing and read back through their defaults: `kind` of a chat start
// when the endpoint is OpenRouter, `plan_credits_micros` of a completion when the call used no
// plan credits, and `usage` of a chat call's failure when it reported none. All may also be left off
// the end of the array form. A present `kind` must name an
// endpoint: null there is refused rather than read as OpenRouter, so a damaged value never passes
// for the default.
#include "schema/records/bodies.h"
#include "schema/records/common_codec.h"

namespace zerudur_events::schema::codec {

namespace {

constexpr std::array<std::string_view, 5> kFinishReasonNames { "Stop", "Length", "ToolCalls", "ContentFilter", "Error" };
constexpr auto kFinishReason = unit_enum<FinishReason>(kFinishReasonNames);

constexpr std::optional<std::uint64_t> no_plan_credits()
{
    return std::nullopt;
}

constexpr auto kUrlCitationTable = record<UrlCitation>("struct UrlCitation",
    required("url", &UrlCitation::url, kString),
    required("title", &UrlCitation::title, kString));
constexpr RecordCodec kUrlCitation { &kUrlCitationTable };

constexpr auto kLlmCallStartedTable = record<LlmCallStarted>("struct variant EventPayload::LlmCallStarted",
    required("call_id", &LlmCallStarted::call_id, kString),
    required("role", &LlmCallStarted::role, kString),
    required("model", &LlmCallStarted::model, kString),
    required("upstream", &LlmCallStarted::upstream, kString),
    required("request_canonical_hash", &LlmCallStarted::request_canonical_hash, kDigest),
    optional("project_id", &LlmCallStarted::project_id, kProjectId),
    omitted_when(defaulted("kind", &LlmCallStarted::kind, kEndpointKind, &default_endpoint_kind), &is_default_endpoint_kind));

constexpr auto kLlmCallCompletedTable = record<LlmCallCompleted>("struct variant EventPayload::LlmCallCompleted",
    required("call_id", &LlmCallCompleted::call_id, kString),
    required("finish_reason", &LlmCallCompleted::finish_reason, kFinishReason),
    required("prompt_tokens", &LlmCallCompleted::prompt_tokens, kU32),
    required("completion_tokens", &LlmCallCompleted::completion_tokens, kU32),
    required("reasoning_tokens", &LlmCallCompleted::reasoning_tokens, kU32),
    required("cached_tokens", &LlmCallCompleted::cached_tokens, kU32),
    required("cache_write_tokens", &LlmCallCompleted::cache_write_tokens, kU32),
    optional("cost_usd_micros", &LlmCallCompleted::cost_usd_micros, kU64),
    omitted_when_absent(defaulted("plan_credits_micros", &LlmCallCompleted::plan_credits_micros, kU64, &no_plan_credits)));

constexpr auto kLlmCallCancelledTable = record<LlmCallCancelled>("struct variant EventPayload::LlmCallCancelled",
    required("call_id", &LlmCallCancelled::call_id, kString),
    required("by_actor", &LlmCallCancelled::by_actor, kString));

// The three failure kinds share one shape and differ only in the variant they name.
template <typename Failure>
constexpr auto failure_table(std::string_view expecting)
{
    return record<Failure>(expecting,
        required("call_id", &Failure::call_id, kString),
        required("reason", &Failure::reason, kString),
        required("retryable", &Failure::retryable, kBool));
}

constexpr std::optional<FailedCallUsage> no_usage()
{
    return std::nullopt;
}

constexpr auto kFailedCallUsageTable = record<FailedCallUsage>("struct FailedCallUsage",
    required("prompt_tokens", &FailedCallUsage::prompt_tokens, kU32),
    required("completion_tokens", &FailedCallUsage::completion_tokens, kU32),
    required("reasoning_tokens", &FailedCallUsage::reasoning_tokens, kU32),
    required("cached_tokens", &FailedCallUsage::cached_tokens, kU32),
    required("cache_write_tokens", &FailedCallUsage::cache_write_tokens, kU32),
    optional("cost_usd_micros", &FailedCallUsage::cost_usd_micros, kU64));
constexpr RecordCodec kFailedCallUsage { &kFailedCallUsageTable };

// A chat call's failure shares the shape and adds the usage it reported, left out when there was none
// so that failures without it are stored as they always were.
constexpr auto kLlmCallFailedTable = record<LlmCallFailed>("struct variant EventPayload::LlmCallFailed",
    required("call_id", &LlmCallFailed::call_id, kString),
    required("reason", &LlmCallFailed::reason, kString),
    required("retryable", &LlmCallFailed::retryable, kBool),
    omitted_when_absent(defaulted("usage", &LlmCallFailed::usage, kFailedCallUsage, &no_usage)));
constexpr auto kEmbeddingCallFailedTable = failure_table<EmbeddingCallFailed>("struct variant EventPayload::EmbeddingCallFailed");
constexpr auto kRerankCallFailedTable = failure_table<RerankCallFailed>("struct variant EventPayload::RerankCallFailed");

constexpr auto kEmbeddingCallStartedTable = record<EmbeddingCallStarted>("struct variant EventPayload::EmbeddingCallStarted",
    required("call_id", &EmbeddingCallStarted::call_id, kString),
    required("model", &EmbeddingCallStarted::model, kString),
    required("input_count", &EmbeddingCallStarted::input_count, kU32),
    required("request_canonical_hash", &EmbeddingCallStarted::request_canonical_hash, kDigest),
    optional("project_id", &EmbeddingCallStarted::project_id, kProjectId));

constexpr auto kEmbeddingCallCompletedTable = record<EmbeddingCallCompleted>("struct variant EventPayload::EmbeddingCallCompleted",
    required("call_id", &EmbeddingCallCompleted::call_id, kString),
    required("prompt_tokens", &EmbeddingCallCompleted::prompt_tokens, kU32),
    required("total_tokens", &EmbeddingCallCompleted::total_tokens, kU32),
    optional("cost_usd_micros", &EmbeddingCallCompleted::cost_usd_micros, kU64));

constexpr auto kRerankCallStartedTable = record<RerankCallStarted>("struct variant EventPayload::RerankCallStarted",
    required("call_id", &RerankCallStarted::call_id, kString),
    required("model", &RerankCallStarted::model, kString),
    required("query_chars", &RerankCallStarted::query_chars, kU32),
    required("document_count", &RerankCallStarted::document_count, kU32),
    required("request_canonical_hash", &RerankCallStarted::request_canonical_hash, kDigest),
    optional("project_id", &RerankCallStarted::project_id, kProjectId));

constexpr auto kRerankCallCompletedTable = record<RerankCallCompleted>("struct variant EventPayload::RerankCallCompleted",
    required("call_id", &RerankCallCompleted::call_id, kString),
    required("total_tokens", &RerankCallCompleted::total_tokens, kU32),
    optional("cost_usd_micros", &RerankCallCompleted::cost_usd_micros, kU64));

// A resolved cost is the point of the event: unlike the completion's cost it is never optional.
constexpr auto kCallCostResolvedTable = record<CallCostResolved>("struct variant EventPayload::CallCostResolved",
    required("call_id", &CallCostResolved::call_id, kString),
    required("cost_usd_micros", &CallCostResolved::cost_usd_micros, kU64));

constexpr auto kCostResolutionPendingTable = record<CostResolutionPending>("struct variant EventPayload::CostResolutionPending",
    required("call_id", &CostResolutionPending::call_id, kString),
    required("generation_id", &CostResolutionPending::generation_id, kString));

constexpr auto kCostResolutionAbandonedTable = record<CostResolutionAbandoned>("struct variant EventPayload::CostResolutionAbandoned",
    required("call_id", &CostResolutionAbandoned::call_id, kString),
    required("reason", &CostResolutionAbandoned::reason, kString));

constexpr auto kWebSearchPerformedTable = record<WebSearchPerformed>("struct variant EventPayload::WebSearchPerformed",
    required("call_id", &WebSearchPerformed::call_id, kString),
    required("citations", &WebSearchPerformed::citations, list(kUrlCitation)));

} // namespace

Status decode_body(JsonReader& reader, LlmCallStarted& out) { return read_record(reader, kLlmCallStartedTable, out); }
void encode_body(JsonWriter& writer, const LlmCallStarted& value) { write_record(writer, kLlmCallStartedTable, value); }
Status decode_body(JsonReader& reader, LlmCallCompleted& out) { return read_record(reader, kLlmCallCompletedTable, out); }
void encode_body(JsonWriter& writer, const LlmCallCompleted& value) { write_record(writer, kLlmCallCompletedTable, value); }
Status decode_body(JsonReader& reader, LlmCallCancelled& out) { return read_record(reader, kLlmCallCancelledTable, out); }
void encode_body(JsonWriter& writer, const LlmCallCancelled& value) { write_record(writer, kLlmCallCancelledTable, value); }
Status decode_body(JsonReader& reader, LlmCallFailed& out) { return read_record(reader, kLlmCallFailedTable, out); }
void encode_body(JsonWriter& writer, const LlmCallFailed& value) { write_record(writer, kLlmCallFailedTable, value); }
Status decode_body(JsonReader& reader, EmbeddingCallStarted& out) { return read_record(reader, kEmbeddingCallStartedTable, out); }
void encode_body(JsonWriter& writer, const EmbeddingCallStarted& value) { write_record(writer, kEmbeddingCallStartedTable, value); }
Status decode_body(JsonReader& reader, EmbeddingCallCompleted& out) { return read_record(reader, kEmbeddingCallCompletedTable, out); }
void encode_body(JsonWriter& writer, const EmbeddingCallCompleted& value) { write_record(writer, kEmbeddingCallCompletedTable, value); }
Status decode_body(JsonReader& reader, EmbeddingCallFailed& out) { return read_record(reader, kEmbeddingCallFailedTable, out); }
void encode_body(JsonWriter& writer, const EmbeddingCallFailed& value) { write_record(writer, kEmbeddingCallFailedTable, value); }
Status decode_body(JsonReader& reader, RerankCallStarted& out) { return read_record(reader, kRerankCallStartedTable, out); }
void encode_body(JsonWriter& writer, const RerankCallStarted& value) { write_record(writer, kRerankCallStartedTable, value); }
Status decode_body(JsonReader& reader, RerankCallCompleted& out) { return read_record(reader, kRerankCallCompletedTable, out); }
void encode_body(JsonWriter& writer, const RerankCallCompleted& value) { write_record(writer, kRerankCallCompletedTable, value); }
Status decode_body(JsonReader& reader, RerankCallFailed& out) { return read_record(reader, kRerankCallFailedTable, out); }
void encode_body(JsonWriter& writer, const RerankCallFailed& value) { write_record(writer, kRerankCallFailedTable, value); }
Status decode_body(JsonReader& reader, CallCostResolved& out) { return read_record(reader, kCallCostResolvedTable, out); }
void encode_body(JsonWriter& writer, const CallCostResolved& value) { write_record(writer, kCallCostResolvedTable, value); }
Status decode_body(JsonReader& reader, CostResolutionPending& out) { return read_record(reader, kCostResolutionPendingTable, out); }
void encode_body(JsonWriter& writer, const CostResolutionPending& value) { write_record(writer, kCostResolutionPendingTable, value); }
Status decode_body(JsonReader& reader, CostResolutionAbandoned& out) { return read_record(reader, kCostResolutionAbandonedTable, out); }
void encode_body(JsonWriter& writer, const CostResolutionAbandoned& value) { write_record(writer, kCostResolutionAbandonedTable, value); }
Status decode_body(JsonReader& reader, WebSearchPerformed& out) { return read_record(reader, kWebSearchPerformedTable, out); }
void encode_body(JsonWriter& writer, const WebSearchPerformed& value) { write_record(writer, kWebSearchPerformedTable, value); }

} // namespace zerudur_events::schema::codec
