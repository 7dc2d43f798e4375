// Operator memory entries: the memory side of the memory panel's write, edit, forget and restore.
// Authoring validates the category and content before anything else (so a bad request costs no
// embedding call), embeds the content, then writes a long row; an edit keeps a snapshot so the
// command can write it back when its event cannot be persisted. Every entry the operator touches
// must be visible from the view scope the command resolved (its own scope, "user" or "role:...").
//
// `author_operator_memory` embeds through the router and holds no database lock meanwhile; the
// store operations block and take the store's locks themselves.
#pragma once

#include "zerudur_memory/error.h"
#include "zerudur_memory/store/store.h"
#include "zerudur_memory/store/vectors.h"

#include "zerudur_events/schema/memory.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace zerudur_router::router {
class Router;
}

namespace zerudur_memory::operator_entries {

inline constexpr std::size_t kMaxOperatorContentCharacters = 32768;
inline constexpr std::string_view kOperatorSession = "operator-panel";
inline constexpr std::string_view kOperatorRole = "operator";

[[nodiscard]] std::expected<void, MemoryError> validate_memory_category(std::string_view category);
[[nodiscard]] std::expected<void, MemoryError> validate_memory_content(std::string_view content);

struct PreparedOperatorMemory {
    std::optional<double> confidence {};
    std::optional<store::QuantizedEmbedding> embedding {};
    std::array<std::uint8_t, 32> content_hash {};
    std::int64_t now = 0;
};

struct OperatorEntrySnapshot {
    std::string category;
    std::string scope;
    std::string content;
    std::vector<std::uint8_t> content_hash;
    std::optional<double> confidence;
    std::int64_t event_ts = 0;
    std::string session_id;
    bool embedding_present = false;
    std::string actor_role;
    std::optional<store::QuantizedEmbedding> embedding;
};

[[nodiscard]] std::expected<PreparedOperatorMemory, MemoryError>
author_operator_memory(zerudur_router::router::Router& router, std::string_view actor, std::string_view entry_scope,
                       std::string_view category, std::string_view content, std::optional<double> confidence,
                       std::stop_token stop = {});
[[nodiscard]] std::expected<std::int64_t, MemoryError> operator_author_entry(store::MemoryStore& store,
                                                                             std::string_view entry_scope,
                                                                             std::string_view category,
                                                                             std::string_view content,
                                                                             const PreparedOperatorMemory& prepared);
[[nodiscard]] std::expected<void, MemoryError> lookup_entry_tier(store::MemoryStore& store, std::int64_t id,
                                                                 std::string_view view_scope);
[[nodiscard]] std::expected<OperatorEntrySnapshot, MemoryError> load_operator_entry(store::MemoryStore& store, std::int64_t id,
                                                                                    std::string_view view_scope);
[[nodiscard]] std::expected<void, MemoryError> operator_edit_entry(store::MemoryStore& store, std::int64_t id,
                                                                   std::string_view view_scope, std::string_view category,
                                                                   std::string_view content, std::string_view new_scope,
                                                                   const PreparedOperatorMemory& prepared);
[[nodiscard]] std::expected<void, MemoryError> set_entry_active(store::MemoryStore& store, std::int64_t id,
                                                                std::string_view view_scope, bool active,
                                                                std::string_view actor);
[[nodiscard]] std::expected<void, MemoryError> delete_operator_entry(store::MemoryStore& store, std::int64_t id,
                                                                     std::string_view view_scope);
[[nodiscard]] std::expected<void, MemoryError> restore_operator_entry(store::MemoryStore& store, std::int64_t id,
                                                                      std::string_view view_scope,
                                                                      const OperatorEntrySnapshot& snapshot);
[[nodiscard]] zerudur_events::schema::OperatorMemoryAuthored
operator_memory_authored_event(std::int64_t id, std::string_view scope, std::string_view category,
                               const std::array<std::uint8_t, 32>& content_hash);

} // namespace zerudur_memory::operator_entries
