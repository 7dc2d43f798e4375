// The session-end drain: when a session ends, the events of its log that no compaction projected
// become short rows in one transaction (with the vectors staged for them), the session's short rows
// are marked max-aged, and its unprocessed rows are queued for pre-consolidation.
//
// The claims are queued by the consolidation store's `queue_claims` (consolidator/store.h).
//
// Session ids: every row of a session log is keyed by the log's name (the task id text), both by the
// memory tail's staging and by this drain, so the two meet on one key. Blocking calls.
#pragma once

#include "zerudur_memory/error.h"
#include "zerudur_memory/projector.h"
#include "zerudur_memory/store/store.h"
#include "zerudur_memory/store/vectors.h"

#include "zerudur_events/reader/stored_event.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_memory::session_drain {

struct SessionDrainResult {
    // The claims this drain queued, in range order.
    std::vector<std::string> queued_claim_ids {};
    // Every claim of the session still queued, oldest first: one consolidator tick each.
    std::vector<std::string> queued_session_claim_ids {};
};

// The store side of the drain, one transaction: rows (no call id), their temps deleted, the
// session's short rows max-aged, claims queued, the queued list read.
[[nodiscard]] std::expected<SessionDrainResult, MemoryError>
commit_session_drain(store::MemoryStore& store, std::string_view session_id, std::string_view project_scope,
                     std::string_view source_log, std::span<const ShortRow> rows,
                     std::span<const std::optional<store::QuantizedEmbedding>> vectors,
                     std::span<const RowRelation> relations, std::int64_t now);

// The whole drain: projection of the events, the staged vectors, the commit.
[[nodiscard]] std::expected<SessionDrainResult, MemoryError>
project_session_events(store::MemoryStore& store, std::string_view scope, std::string_view session_id,
                       std::string_view source_log, std::span<const zerudur_events::reader::StoredEvent> events);

} // namespace zerudur_memory::session_drain
