// The format of memory.db: the build constants of the embedder and the one schema script the store
// runs on every open.
//
// Every statement of the script is idempotent (IF NOT EXISTS, INSERT OR IGNORE), so running it over
// an existing database changes nothing; columns an older database lacks are added by the open's
// migration, which runs first. The table and index names are stored in the file and named by reads
// (the rules band reads `INDEXED BY idx_entries_rules`): never rename them.
//
// One deliberate difference from a plain per-seq outbox: `compaction_outbox` is keyed by the log and
// the compaction seq together. Every session log counts from 1, so a key of the seq alone would let
// two sessions compacting at one seq collide and let a tail resume another log's row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zerudur_memory::store {

inline constexpr std::size_t kEmbeddingDim = 1024;
inline constexpr std::string_view kFtsTokenizer = "porter unicode61 remove_diacritics 2";
inline constexpr std::string_view kEmbeddingModel = "perplexity/pplx-embed-v1-0.6b";
inline constexpr std::uint32_t kSchemaVersion = 3;
// The one earlier embedder whose databases the boot open discards and rebuilds.
inline constexpr std::string_view kLegacyEmbeddingModel = "perplexity/pplx-embed-v1-4b";
inline constexpr std::string_view kLegacyEmbeddingDim = "2560";

inline constexpr std::int64_t kPreAgeEvictionCompactions = 5;
inline constexpr std::int64_t kMaxPreClaimAttempts = 3;
inline constexpr std::int64_t kMaxFinalDrainAttempts = 3;

// The cursor tables, each keyed by the source event log.
inline constexpr std::string_view kRecallCursorTable = "recall_processed_seq";
inline constexpr std::string_view kCompactionCursorTable = "compaction_processed_seq";
inline constexpr std::string_view kShortTempCursorTable = "short_temp_processed_seq";

// The script for the given width, tokenizer and model slug, in the fixed statement order.
[[nodiscard]] std::string memory_schema_script(std::size_t embedding_dim, std::string_view tokenizer,
                                               std::string_view embedding_model);
// The script for this build's values.
[[nodiscard]] std::string memory_schema_script();

} // namespace zerudur_memory::store
