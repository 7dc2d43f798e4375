// Events of the long-term memory: stored rows, recalls, the two-stage consolidation and memories
// the operator wrote by hand. Memory vocabulary (scope, tier, category, kind) travels as text.
#pragma once

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/common.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zerudur_events::schema {

// Stored by name; never renumber or reorder.
enum class ConsolidationKind : std::uint8_t { Pre, Final };

// How long each stage of one recall took, in milliseconds.
struct RecallTimings {
    std::uint32_t embed_ms = 0;
    std::uint32_t semantic_ms = 0;
    std::uint32_t lexical_ms = 0;
    std::uint32_t scan_wait_ms = 0;
    std::uint32_t rerank_ms = 0;
    std::uint32_t total_ms = 0;

    friend bool operator==(const RecallTimings&, const RecallTimings&) = default;
};

// One recalled memory as a "memory.recalled" event carries it.
struct RecalledHit {
    std::int64_t entry_id = 0;
    std::string content;
    std::string tier;
    std::string scope;
    std::optional<std::string> category;
    std::string actor_role;
    std::optional<std::string> prompt_source;
    std::string kind;
    std::int64_t event_ts_micros = 0;

    friend bool operator==(const RecalledHit&, const RecalledHit&) = default;
};

// "memory.appended"
struct MemoryAppended {
    std::int64_t entry_id = 0;
    Digest32 content_hash {};
    std::string scope;
    std::string kind;
    std::string session_id;
    std::optional<std::string> source_event_log;
    std::optional<EventSeq> source_event_seq;

    friend bool operator==(const MemoryAppended&, const MemoryAppended&) = default;
};

// "memory.recall.performed"
struct MemoryRecallPerformed {
    Digest32 query_hash {};
    std::vector<std::int64_t> hits;
    std::string scope_filter;
    std::string embed_call_id;
    std::string rerank_call_id;
    bool degraded = false;
    std::optional<RecallTimings> timings;

    friend bool operator==(const MemoryRecallPerformed&, const MemoryRecallPerformed&) = default;
};

// "memory.consolidation.requested"
struct ConsolidationRequested {
    ConsolidationKind kind = ConsolidationKind::Pre;
    std::string project_scope;
    std::optional<std::string> claim_id;

    friend bool operator==(const ConsolidationRequested&, const ConsolidationRequested&) = default;
};

// "memory.pre_consolidator.claimed"
struct PreConsolidatorClaimed {
    std::string claim_id;
    std::string worker_id;
    std::int64_t short_id_lo = 0;
    std::int64_t short_id_hi = 0;

    friend bool operator==(const PreConsolidatorClaimed&, const PreConsolidatorClaimed&) = default;
};

// "memory.consolidation.draft.emitted"
struct ConsolidationDraftEmitted {
    std::string draft_id;
    std::string claim_id;
    std::string category;
    std::string scope;
    Digest32 content_hash {};

    friend bool operator==(const ConsolidationDraftEmitted&, const ConsolidationDraftEmitted&) = default;
};

// "memory.consolidation.finalized"
struct ConsolidationFinalized {
    std::string drain_id;
    std::uint32_t produced_long_count = 0;
    std::uint32_t superseded_long_count = 0;
    std::string llm_call_id;

    friend bool operator==(const ConsolidationFinalized&, const ConsolidationFinalized&) = default;
};

// "memory.consolidation.aborted"
struct ConsolidationAborted {
    std::optional<std::string> claim_id;
    std::optional<std::string> drain_id;
    std::string reason;

    friend bool operator==(const ConsolidationAborted&, const ConsolidationAborted&) = default;
};

// "memory.operator.authored"
struct OperatorMemoryAuthored {
    std::int64_t entry_id = 0;
    std::string scope;
    std::string category;
    Digest32 content_hash {};

    friend bool operator==(const OperatorMemoryAuthored&, const OperatorMemoryAuthored&) = default;
};

// "memory.recalled"
struct MemoryRecalled {
    std::vector<std::string> lines;
    std::vector<RecalledHit> hits;

    friend bool operator==(const MemoryRecalled&, const MemoryRecalled&) = default;
};

} // namespace zerudur_events::schema
