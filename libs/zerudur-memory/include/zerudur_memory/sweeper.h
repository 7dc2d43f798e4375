// The embedding sweeper: the one background path that gives rows written without a vector their
// vector. Each pass takes the oldest 64 rows lacking one, embeds them through the memory writer and
// stores what came back; a row whose embedding keeps failing is given up after 8 failed passes and
// stays findable by full text only. A failed embedding call changes no row.
//
// `sweep_once` is one pass; the host's supervised `memory_sweeper` loop runs passes back to back
// while they embed something and pauses 30 s otherwise. Blocking calls.
#pragma once

#include "zerudur_memory/error.h"
#include "zerudur_memory/store/store.h"
#include "zerudur_memory/store/vectors.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace zerudur_router::router {
class Router;
}

namespace zerudur_memory::sweeper {

inline constexpr std::int64_t kMaxEmbedFailures = 8;
inline constexpr std::int64_t kSweepBatch = 64;
inline constexpr std::chrono::seconds kSweepPause {30};

struct PendingEmbedRow {
    std::int64_t id = 0;
    std::string content {};
    std::int64_t embed_failures = 0;
    std::string scope {};
    std::string tier {};
    std::string session_id {};
    std::int64_t event_ts = 0;
};

[[nodiscard]] std::expected<std::vector<PendingEmbedRow>, MemoryError> pending_embeddings(store::MemoryStore& store);
// Stores each candidate's 1024-value vector, or charges it one failure; the number embedded.
[[nodiscard]] std::expected<std::size_t, MemoryError>
apply_embedding_backfill(store::MemoryStore& store, std::span<const PendingEmbedRow> candidates,
                         std::span<const std::optional<store::QuantizedEmbedding>> vectors,
                         std::span<const std::string> call_ids);
// One pass: read, embed, apply. The number of rows that received a vector.
[[nodiscard]] std::expected<std::size_t, MemoryError> sweep_once(store::MemoryStore& store,
                                                                 zerudur_router::router::Router& router,
                                                                 std::stop_token stop = {});

} // namespace zerudur_memory::sweeper
