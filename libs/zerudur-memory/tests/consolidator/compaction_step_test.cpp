// The consolidation step after a compaction, on a real memory.db. Single-threaded.
#include "zerudur_memory/consolidator/compaction_step.h"

#include "memory_test_support.h"

#include <fmt/core.h>

namespace zerudur_memory::consolidator {
namespace {

constexpr std::string_view kScope = "project:0190f0e0-0000-7000-8000-000000000001";
constexpr std::string_view kSession = "implementer-0190f0e0-0000-7000-8000-0000000000aa";

void exec(store::MemoryStore& memory, const std::string& text)
{
    auto lease = memory.writer();
    ASSERT_TRUE(lease.connection().exec(text).has_value()) << text;
}

std::vector<std::string> describe(const std::vector<zerudur_events::schema::EventPayload>& payloads)
{
    std::vector<std::string> out;
    for (const auto& payload : payloads) {
        const auto& request = std::get<zerudur_events::schema::ConsolidationRequested>(payload.value);
        out.push_back(fmt::format("{}:{}", request.kind == zerudur_events::schema::ConsolidationKind::Pre ? "Pre" : "Final", request.claim_id.value_or("-")));
    }
    return out;
}

TEST(CompactionStep, QueuesOnceAndRepeatsTheSameRequests)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    for (int id = 1; id <= 3; ++id)
        exec(*memory, fmt::format("INSERT INTO entries (id, tier, scope, kind, content, session_id, actor_role, created_at, event_ts, birth_compaction) "
                                  "VALUES ({}, 'short', '{}', 'text', 'r', '{}', 'implementer', 1, 1, 0)",
                          id, kScope, kSession));
    auto first = record_compaction(*memory, kScope, kSession, 40, 1);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    ASSERT_EQ(first->size(), 1U);
    auto again = record_compaction(*memory, kScope, kSession, 40, 2);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(describe(*again), describe(*first));
    EXPECT_EQ(test::count_rows(*memory, "SELECT COUNT(*) FROM consolidation_claims"), 1);

    // Ten undrained drafts add one Final request, even with nothing new to claim.
    for (int index = 0; index < 10; ++index)
        exec(*memory, fmt::format("INSERT INTO consolidation_drafts (draft_id, claim_id, project_scope, category, scope, content, confidence, "
                                  "superseded_short_ids, produced_at) VALUES ('d{}', 'c', '{}', 'fact', 'user', 'x', 0.5, '[]', 1)",
                          index, kScope));
    auto next = record_compaction(*memory, kScope, kSession, 41, 3);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(describe(*next), (std::vector<std::string> { "Final:-" }));
}

} // namespace
} // namespace zerudur_memory::consolidator
