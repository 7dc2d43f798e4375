// The read-only queries over memory.db: the scopes that hold memories, pages of entries with
// filters, one entry with its relations, and the walk of the relation graph from one entry. Every
// query that takes a view scope applies the visibility rule (the scope itself, "user", "role:...").
// Each runs on one pooled reader (the page and its count on two) and never writes; blocking calls.
#pragma once

#include "zerudur_memory/error.h"
#include "zerudur_memory/store/store.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_memory::store {

// Stored as a tag by callers that persist it: never renumber.
enum class ScopeWidening : std::uint8_t { None = 0, Roles = 1, RolesAndProjects = 2 };

struct MemoryListFilter {
    std::optional<std::string> view_scope {};
    std::optional<std::string> scope {};
    std::optional<std::string> tier {};
    std::optional<std::string> category {};
    std::optional<std::string> kind {};
    std::optional<bool> active {};
    std::optional<std::int64_t> event_ts_from {};
    std::optional<std::int64_t> event_ts_to {};
    std::optional<std::int64_t> recall_count_min {};
};

struct MemoryListEntry {
    std::int64_t id = 0;
    std::string kind;
    std::string tier;
    std::optional<std::string> category;
    std::string scope;
    bool active = true;
    std::int64_t event_ts = 0;
    std::int64_t recall_count = 0;
    std::string content_preview;
    friend bool operator==(const MemoryListEntry&, const MemoryListEntry&) = default;
};

struct MemoryListPage {
    std::vector<MemoryListEntry> entries;
    std::int64_t total = 0;
    std::uint32_t limit = 0;
    std::uint32_t offset = 0;
};

struct MemoryEntryNeighbor {
    std::int64_t neighbor_id = 0;
    std::string relation;
    std::string content_preview;
    friend bool operator==(const MemoryEntryNeighbor&, const MemoryEntryNeighbor&) = default;
};

struct MemoryEntryDetail {
    std::int64_t id = 0;
    std::string kind;
    std::string tier;
    std::optional<std::string> category;
    std::string scope;
    std::string content;
    std::optional<std::string> source_event_log;
    std::optional<std::int64_t> source_event_seq;
    std::int64_t recall_count = 0;
    std::optional<std::string> embed_call_id;
    std::vector<MemoryEntryNeighbor> neighbors;
};

struct NeighborHit {
    std::int64_t id = 0;
    std::string scope;
    std::optional<std::string> category;
    std::string tier;
    std::string content;
    std::int64_t hops = 0;
    std::string actor_role;
    std::optional<std::string> prompt_source;
    std::int64_t event_ts = 0;
    friend bool operator==(const NeighborHit&, const NeighborHit&) = default;
};

inline constexpr std::int64_t kInspectNeighborLimit = 32;

[[nodiscard]] std::expected<std::vector<std::string>, MemoryError> list_scopes(MemoryStore& store, std::vector<std::string> scopes,
                                                                               ScopeWidening widening);
[[nodiscard]] std::expected<MemoryListPage, MemoryError> list_entries(MemoryStore& store, const MemoryListFilter& filter,
                                                                      std::uint32_t limit, std::uint32_t offset);
// Only long entries visible from the view scope; NotFound otherwise.
[[nodiscard]] std::expected<MemoryEntryDetail, MemoryError> inspect_entry(MemoryStore& store, std::int64_t id,
                                                                          std::string_view view_scope);
[[nodiscard]] std::expected<std::vector<NeighborHit>, MemoryError> neighbors(MemoryStore& store, std::int64_t id,
                                                                             std::int64_t depth, std::vector<std::string> scopes,
                                                                             std::optional<std::string> tier,
                                                                             ScopeWidening widening);
// The relation walk on a given connection: every entry reached from `id` within `depth` hops through
// active entries of the scopes (and tier), each once with its fewest hops; ordered by hops, then id.
[[nodiscard]] std::expected<std::vector<NeighborHit>, MemoryError> neighbor_walk(platform::Connection& connection, std::int64_t id,
                                                                                 std::int64_t depth,
                                                                                 std::span<const std::string> scopes,
                                                                                 const std::optional<std::string>& tier);

} // namespace zerudur_memory::store
