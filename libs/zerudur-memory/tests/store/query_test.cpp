// The memory queries over a small graph: visibility from a view scope, list filters and paging, the
// inspection with its relations, and the neighbour walk with widening.
#include "memory_test_support.h"

#include "zerudur_memory/store/query.h"

#include <gtest/gtest.h>

namespace zerudur_memory::store {
namespace {

// ids: 1 long project:a, 2 long user, 3 long project:b, 4 long role:worker, 5 short project:a,
// 6 long project:a inactive. Relations: 1-2, 2-3, 2-4, 4-6, 5-1.
void fill(MemoryStore& memory)
{
    auto lease = memory.writer();
    ASSERT_TRUE(lease.connection()
                    .exec("INSERT INTO entries (id, tier, category, scope, kind, content, content_hash, session_id, "
                          "actor_role, created_at, event_ts, active, recall_count, embed_call_id) VALUES "
                          "(1, 'long', 'fact', 'project:a', 'text', 'one', zeroblob(32), 's', 'r', 1, 10, 1, 3, 'call-1'),"
                          "(2, 'long', 'rule', 'user', 'text', 'two', zeroblob(32), 's', 'r', 1, 20, 1, 0, NULL),"
                          "(3, 'long', 'fact', 'project:b', 'text', 'three', zeroblob(32), 's', 'r', 1, 30, 1, 0, NULL),"
                          "(4, 'long', 'fact', 'role:worker', 'text', 'four', zeroblob(32), 's', 'r', 1, 40, 1, 0, NULL),"
                          "(5, 'short', NULL, 'project:a', 'prompt', 'five', NULL, 's', 'r', 1, 50, 1, 0, NULL),"
                          "(6, 'long', 'fact', 'project:a', 'text', 'six', zeroblob(32), 's', 'r', 1, 60, 0, 0, NULL);"
                          "INSERT INTO entry_relations VALUES (1, 2, 'related_to', 1, NULL), (2, 3, 'related_to', 1, NULL), "
                          "(2, 4, 'related_to', 1, NULL), (4, 6, 'related_to', 1, NULL), (5, 1, 'replies_to', 1, NULL);")
                    .has_value());
}

std::vector<std::int64_t> ids_of(const MemoryListPage& page)
{
    std::vector<std::int64_t> ids;
    for (const auto& entry : page.entries)
        ids.push_back(entry.id);
    return ids;
}

TEST(MemoryQueries, ListFiltersPagesAndCounts)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    fill(*memory);
    struct Case {
        std::string_view name;
        MemoryListFilter filter;
        std::uint32_t limit;
        std::uint32_t offset;
        std::vector<std::int64_t> ids;
        std::int64_t total;
    };
    const Case cases[] = {
        {"everything, newest first", {}, 10, 0, {6, 5, 4, 3, 2, 1}, 6},
        {"view of project a", {.view_scope = "project:a"}, 10, 0, {6, 5, 4, 2, 1}, 5},
        {"view wins over scope", {.view_scope = "project:b", .scope = "project:a"}, 10, 0, {4, 3, 2}, 3},
        {"active long rules", {.tier = "long", .category = "rule", .active = true}, 10, 0, {2}, 1},
        {"time window and recalls", {.event_ts_from = 10, .event_ts_to = 30, .recall_count_min = 1}, 10, 0, {1}, 1},
        {"second page", {}, 2, 2, {4, 3}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = list_entries(*memory, c.filter, c.limit, c.offset);
        ASSERT_TRUE(page.has_value()) << page.error().to_string();
        EXPECT_EQ(ids_of(*page), c.ids);
        EXPECT_EQ(page->total, c.total);
    }
    auto scopes = list_scopes(*memory, {"project:a"}, ScopeWidening::RolesAndProjects).value();
    EXPECT_EQ(scopes.front(), "project:a");
    EXPECT_EQ(scopes.size(), 3u) << "role:worker and project:b added once each";
}

TEST(MemoryQueries, InspectShowsVisibleRelationsOnly)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    fill(*memory);
    auto detail = inspect_entry(*memory, 2, "project:a");
    ASSERT_TRUE(detail.has_value());
    std::vector<std::int64_t> related;
    for (const auto& neighbor : detail->neighbors)
        related.push_back(neighbor.neighbor_id);
    EXPECT_EQ(related, (std::vector<std::int64_t> {4, 1})) << "project:b's entry is not shown from project:a";
    EXPECT_EQ(inspect_entry(*memory, 1, "project:a")->embed_call_id, "call-1");
    for (auto [id, view] : {std::pair<std::int64_t, std::string> {3, "project:a"}, {5, "project:a"}, {99, "project:a"}}) {
        auto refused = inspect_entry(*memory, id, view);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().to_string(), "entry not found or not visible in scope");
    }
}

TEST(MemoryQueries, NeighbourWalkStaysInItsScopes)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    fill(*memory);
    struct Case {
        std::string_view name;
        std::int64_t start;
        std::int64_t depth;
        std::vector<std::string> scopes;
        std::optional<std::string> tier;
        ScopeWidening widening;
        std::vector<std::pair<std::int64_t, std::int64_t>> hits; // id, hops
    };
    const Case cases[] = {
        {"one hop", 1, 1, {"project:a", "user"}, std::nullopt, ScopeWidening::None, {{2, 1}, {5, 1}}},
        {"two hops, roles widened", 1, 2, {"project:a", "user"}, std::nullopt, ScopeWidening::Roles, {{2, 1}, {5, 1}, {4, 2}}},
        {"long only", 1, 3, {"project:a", "user"}, "long", ScopeWidening::RolesAndProjects, {{2, 1}, {3, 2}, {4, 2}}},
        {"start outside the scopes", 3, 2, {"project:a"}, std::nullopt, ScopeWidening::None, {}},
        {"depth zero", 1, 0, {"project:a"}, std::nullopt, ScopeWidening::None, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto walked = neighbors(*memory, c.start, c.depth, c.scopes, c.tier, c.widening);
        ASSERT_TRUE(walked.has_value()) << walked.error().to_string();
        std::vector<std::pair<std::int64_t, std::int64_t>> hits;
        for (const auto& hit : *walked)
            hits.emplace_back(hit.id, hit.hops);
        EXPECT_EQ(hits, c.hits);
    }
}

} // namespace
} // namespace zerudur_memory::store
