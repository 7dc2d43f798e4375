// Field tables of the memory events and the two records nested in them. The memory vocabulary
// (scope, tier, kind, category, actor role, prompt source) travels as free text: the memory store
// owns its forms, so nothing here checks them.
//
// In the array form every value is positional and required, `timings` of a recall included; the
// one exception is `scan_wait_ms`, which older recalls did not measure and which reads as 0 when
// missing.
#include "schema/records/bodies.h"
#include "schema/records/common_codec.h"

#include "zerudur_events/schema/memory.h"

namespace zerudur_events::schema::codec {

namespace {

constexpr std::array<std::string_view, 2> kConsolidationKindNames { "Pre", "Final" };
constexpr auto kConsolidationKind = unit_enum<ConsolidationKind>(kConsolidationKindNames);

constexpr std::uint32_t zero_milliseconds()
{
    return 0;
}

constexpr auto kRecallTimingsTable = record<RecallTimings>("struct RecallTimings",
    required("embed_ms", &RecallTimings::embed_ms, kU32),
    required("semantic_ms", &RecallTimings::semantic_ms, kU32),
    required("lexical_ms", &RecallTimings::lexical_ms, kU32),
    defaulted("scan_wait_ms", &RecallTimings::scan_wait_ms, kU32, &zero_milliseconds),
    required("rerank_ms", &RecallTimings::rerank_ms, kU32),
    required("total_ms", &RecallTimings::total_ms, kU32));
constexpr RecordCodec kRecallTimings { &kRecallTimingsTable };

constexpr auto kRecalledHitTable = record<RecalledHit>("struct RecalledHit",
    required("entry_id", &RecalledHit::entry_id, kI64),
    required("content", &RecalledHit::content, kString),
    required("tier", &RecalledHit::tier, kString),
    required("scope", &RecalledHit::scope, kString),
    optional("category", &RecalledHit::category, kString),
    required("actor_role", &RecalledHit::actor_role, kString),
    optional("prompt_source", &RecalledHit::prompt_source, kString),
    required("kind", &RecalledHit::kind, kString),
    required("event_ts_micros", &RecalledHit::event_ts_micros, kI64));
constexpr RecordCodec kRecalledHit { &kRecalledHitTable };

// The store writes both source keys or neither, but each reads on its own.
constexpr auto kMemoryAppendedTable = record<MemoryAppended>("struct variant EventPayload::MemoryAppended",
    required("entry_id", &MemoryAppended::entry_id, kI64),
    required("content_hash", &MemoryAppended::content_hash, kDigest),
    required("scope", &MemoryAppended::scope, kString),
    required("kind", &MemoryAppended::kind, kString),
    required("session_id", &MemoryAppended::session_id, kString),
    optional("source_event_log", &MemoryAppended::source_event_log, kString),
    optional("source_event_seq", &MemoryAppended::source_event_seq, kI64));

constexpr auto kMemoryRecallPerformedTable = record<MemoryRecallPerformed>("struct variant EventPayload::MemoryRecallPerformed",
    required("query_hash", &MemoryRecallPerformed::query_hash, kDigest),
    required("hits", &MemoryRecallPerformed::hits, list(kI64)),
    required("scope_filter", &MemoryRecallPerformed::scope_filter, kString),
    required("embed_call_id", &MemoryRecallPerformed::embed_call_id, kString),
    required("rerank_call_id", &MemoryRecallPerformed::rerank_call_id, kString),
    required("degraded", &MemoryRecallPerformed::degraded, kBool),
    optional("timings", &MemoryRecallPerformed::timings, kRecallTimings));

constexpr auto kConsolidationRequestedTable = record<ConsolidationRequested>("struct variant EventPayload::ConsolidationRequested",
    required("kind", &ConsolidationRequested::kind, kConsolidationKind),
    required("project_scope", &ConsolidationRequested::project_scope, kString),
    optional("claim_id", &ConsolidationRequested::claim_id, kString));

// The bounds are taken as written; the store, not the codec, keeps lo at or below hi.
constexpr auto kPreConsolidatorClaimedTable = record<PreConsolidatorClaimed>("struct variant EventPayload::PreConsolidatorClaimed",
    required("claim_id", &PreConsolidatorClaimed::claim_id, kString),
    required("worker_id", &PreConsolidatorClaimed::worker_id, kString),
    required("short_id_lo", &PreConsolidatorClaimed::short_id_lo, kI64),
    required("short_id_hi", &PreConsolidatorClaimed::short_id_hi, kI64));

constexpr auto kConsolidationDraftEmittedTable = record<ConsolidationDraftEmitted>("struct variant EventPayload::ConsolidationDraftEmitted",
    required("draft_id", &ConsolidationDraftEmitted::draft_id, kString),
    required("claim_id", &ConsolidationDraftEmitted::claim_id, kString),
    required("category", &ConsolidationDraftEmitted::category, kString),
    required("scope", &ConsolidationDraftEmitted::scope, kString),
    required("content_hash", &ConsolidationDraftEmitted::content_hash, kDigest));

constexpr auto kConsolidationFinalizedTable = record<ConsolidationFinalized>("struct variant EventPayload::ConsolidationFinalized",
    required("drain_id", &ConsolidationFinalized::drain_id, kString),
    required("produced_long_count", &ConsolidationFinalized::produced_long_count, kU32),
    required("superseded_long_count", &ConsolidationFinalized::superseded_long_count, kU32),
    required("llm_call_id", &ConsolidationFinalized::llm_call_id, kString));

constexpr auto kConsolidationAbortedTable = record<ConsolidationAborted>("struct variant EventPayload::ConsolidationAborted",
    optional("claim_id", &ConsolidationAborted::claim_id, kString),
    optional("drain_id", &ConsolidationAborted::drain_id, kString),
    required("reason", &ConsolidationAborted::reason, kString));

constexpr auto kOperatorMemoryAuthoredTable = record<OperatorMemoryAuthored>("struct variant EventPayload::OperatorMemoryAuthored",
    required("entry_id", &OperatorMemoryAuthored::entry_id, kI64),
    required("scope", &OperatorMemoryAuthored::scope, kString),
    required("category", &OperatorMemoryAuthored::category, kString),
    required("content_hash", &OperatorMemoryAuthored::content_hash, kDigest));

constexpr auto kMemoryRecalledTable = record<MemoryRecalled>("struct variant EventPayload::MemoryRecalled",
    required("lines", &MemoryRecalled::lines, list(kString)),
    required("hits", &MemoryRecalled::hits, list(kRecalledHit)));

} // namespace

Status decode_body(JsonReader& reader, MemoryAppended& out) { return read_record(reader, kMemoryAppendedTable, out); }
void encode_body(JsonWriter& writer, const MemoryAppended& value) { write_record(writer, kMemoryAppendedTable, value); }
Status decode_body(JsonReader& reader, MemoryRecallPerformed& out) { return read_record(reader, kMemoryRecallPerformedTable, out); }
void encode_body(JsonWriter& writer, const MemoryRecallPerformed& value) { write_record(writer, kMemoryRecallPerformedTable, value); }
Status decode_body(JsonReader& reader, ConsolidationRequested& out) { return read_record(reader, kConsolidationRequestedTable, out); }
void encode_body(JsonWriter& writer, const ConsolidationRequested& value) { write_record(writer, kConsolidationRequestedTable, value); }
Status decode_body(JsonReader& reader, PreConsolidatorClaimed& out) { return read_record(reader, kPreConsolidatorClaimedTable, out); }
void encode_body(JsonWriter& writer, const PreConsolidatorClaimed& value) { write_record(writer, kPreConsolidatorClaimedTable, value); }
Status decode_body(JsonReader& reader, ConsolidationDraftEmitted& out) { return read_record(reader, kConsolidationDraftEmittedTable, out); }
void encode_body(JsonWriter& writer, const ConsolidationDraftEmitted& value) { write_record(writer, kConsolidationDraftEmittedTable, value); }
Status decode_body(JsonReader& reader, ConsolidationFinalized& out) { return read_record(reader, kConsolidationFinalizedTable, out); }
void encode_body(JsonWriter& writer, const ConsolidationFinalized& value) { write_record(writer, kConsolidationFinalizedTable, value); }
Status decode_body(JsonReader& reader, ConsolidationAborted& out) { return read_record(reader, kConsolidationAbortedTable, out); }
void encode_body(JsonWriter& writer, const ConsolidationAborted& value) { write_record(writer, kConsolidationAbortedTable, value); }
Status decode_body(JsonReader& reader, OperatorMemoryAuthored& out) { return read_record(reader, kOperatorMemoryAuthoredTable, out); }
void encode_body(JsonWriter& writer, const OperatorMemoryAuthored& value) { write_record(writer, kOperatorMemoryAuthoredTable, value); }
Status decode_body(JsonReader& reader, MemoryRecalled& out) { return read_record(reader, kMemoryRecalledTable, out); }
void encode_body(JsonWriter& writer, const MemoryRecalled& value) { write_record(writer, kMemoryRecalledTable, value); }

} // namespace zerudur_events::schema::codec
