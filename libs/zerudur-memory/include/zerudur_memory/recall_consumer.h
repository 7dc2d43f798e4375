// Recall bookkeeping in the store: what recall has already done, read back by the recall pipeline.
// The recall tail applies each log's `memory.recall.performed` events once (per-log cursor) to the
// recalled entries' `recall_count` and `last_recalled_at`; injected facts remember which entries a
// session was shown; the novelty state keeps each session's last query per trigger kind, guarded by
// a generation that every final-pass commit raises.
//
// Blocking calls; writes hold the store's writer for their whole transaction, so two appliers of one
// log never count an event twice.
#pragma once

#include "zerudur_memory/error.h"
#include "zerudur_memory/store/store.h"

#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerudur_memory::recall_consumer {

// Stored in meta keys ("last_query_embedding:<session>:prompt"): never rename.
enum class NoveltyKind : std::uint8_t { Prompt, MidTurn };
[[nodiscard]] std::string_view novelty_kind_text(NoveltyKind kind);
[[nodiscard]] std::string last_query_key(std::string_view session_id, NoveltyKind kind);

struct RecallItem {
    std::int64_t seq = 0;
    zerudur_events::schema::EventPayload payload;
};

// Applies the items above the log's cursor in one transaction; the number of recall events applied.
// With a tip the cursor moves at least to it.
[[nodiscard]] std::expected<std::size_t, MemoryError> apply_recall_events(store::MemoryStore& store, std::string_view log,
                                                                          std::span<const RecallItem> items,
                                                                          std::optional<std::int64_t> tip);
[[nodiscard]] std::expected<std::int64_t, MemoryError> recall_cursor(store::MemoryStore& store, std::string_view log);
// Everything the log holds beyond its cursor, up to its tip.
[[nodiscard]] std::expected<std::size_t, MemoryError> catch_up_recall_events(zerudur_events::reader::EventReader& reader,
                                                                             store::MemoryStore& store, std::string_view log);

[[nodiscard]] std::expected<std::vector<std::int64_t>, MemoryError> injected_entry_ids(store::MemoryStore& store,
                                                                                       std::string_view session_id);
[[nodiscard]] std::expected<void, MemoryError> record_injected_facts(store::MemoryStore& store, std::string_view session_id,
                                                                     std::span<const std::int64_t> entry_ids,
                                                                     std::int64_t injected_at);
[[nodiscard]] std::expected<std::int64_t, MemoryError> novelty_generation(store::MemoryStore& store);
// Writes nothing (and succeeds) when the generation moved since the caller read it.
[[nodiscard]] std::expected<void, MemoryError> put_last_query_embedding(store::MemoryStore& store, std::string_view session_id,
                                                                        NoveltyKind kind, std::span<const std::uint8_t> vector,
                                                                        std::int64_t generation, std::int64_t updated_at);
// The reset of the novelty state at every final-pass commit is `consolidator::reset_novelty`.

// (1 + ln(1 + max(count, 0))) * exp(-age / 30 days), the age from the last recall or else the event.
[[nodiscard]] std::pair<double, std::int64_t> recall_frequency_weight(std::int64_t id, std::int64_t recall_count,
                                                                      std::optional<std::int64_t> last_recalled_at,
                                                                      std::int64_t event_ts, std::int64_t now);

} // namespace zerudur_memory::recall_consumer
