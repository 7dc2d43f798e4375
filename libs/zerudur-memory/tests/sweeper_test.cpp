// The embedding sweeper's passes against the fake OpenRouter: batches of 64 in id order, failures
// charged only for bad vectors, given up after 8, nothing changed when the call fails.
#include "fake_embedder.h"
#include "memory_test_support.h"

#include "zerudur_memory/sweeper.h"

#include <gtest/gtest.h>

namespace zerudur_memory::sweeper {
namespace {

using test::count_rows;
using test::EmbedMode;

void insert_pending(store::MemoryStore& memory, int count, std::int64_t failures = 0)
{
    auto lease = memory.writer();
    auto statement = lease.connection().prepare(
        "INSERT INTO entries (tier, scope, kind, content, session_id, actor_role, created_at, event_ts, embed_failures) "
        "VALUES ('short', 'project:p', 'text', ?1, 's', 'r', 1, 42, ?2)");
    ASSERT_TRUE(statement.has_value());
    for (int index = 0; index < count; ++index) {
        statement->reset();
        ASSERT_TRUE(statement->bind_text(1, "memory number " + std::to_string(index)).has_value());
        ASSERT_TRUE(statement->bind_int64(2, failures).has_value());
        ASSERT_TRUE(statement->step().has_value());
    }
}

TEST(EmbeddingSweeper, FillsMissingVectorsSixtyFourAtATime)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    test::FakeEmbedder embedder;
    EXPECT_EQ(sweep_once(*memory, *embedder.router).value(), 0u);
    EXPECT_EQ(embedder.requests(), 0u);
    insert_pending(*memory, 100);
    EXPECT_EQ(sweep_once(*memory, *embedder.router).value(), 64u);
    EXPECT_EQ(count_rows(*memory, "SELECT max(id) FROM entries WHERE embedding_present = 1"), 64);
    EXPECT_EQ(sweep_once(*memory, *embedder.router).value(), 36u);
    EXPECT_EQ(sweep_once(*memory, *embedder.router).value(), 0u);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM vec_index WHERE scope = 'project:p' AND tier = 'short' AND "
                                  "session_id = 's' AND event_ts = 42"),
              100);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entries WHERE embed_call_id IS NULL"), 0);
}

TEST(EmbeddingSweeper, GivesUpAfterEightFailedPasses)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    test::FakeEmbedder embedder;
    insert_pending(*memory, 2);

    embedder.set_mode(EmbedMode::ServerError);
    EXPECT_FALSE(sweep_once(*memory, *embedder.router).has_value());
    EXPECT_EQ(count_rows(*memory, "SELECT sum(embed_failures) FROM entries"), 0) << "a failed call charges nobody";

    embedder.set_mode(EmbedMode::Zero);
    for (int pass = 1; pass <= 8; ++pass) {
        EXPECT_EQ(sweep_once(*memory, *embedder.router).value(), 0u);
        EXPECT_EQ(count_rows(*memory, "SELECT min(embed_failures) FROM entries"), pass);
    }
    const auto requests = embedder.requests();
    embedder.set_mode(EmbedMode::Hashed);
    EXPECT_EQ(sweep_once(*memory, *embedder.router).value(), 0u);
    EXPECT_EQ(embedder.requests(), requests) << "given-up rows are never selected again";
    EXPECT_TRUE(pending_embeddings(*memory).value().empty());
}

} // namespace
} // namespace zerudur_memory::sweeper
