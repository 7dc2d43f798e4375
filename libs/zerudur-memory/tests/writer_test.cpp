// The embedding writer against the fake OpenRouter, and the short-row writer on a real store.
#include "fake_embedder.h"
#include "memory_test_support.h"

#include "zerudur_memory/writer.h"

#include <gtest/gtest.h>

namespace zerudur_memory::writer {
namespace {

using test::count_rows;
using test::EmbedMode;

TEST(EmbedTexts, BatchesByCountAndBytesAndSkipsOversizedTexts)
{
    test::FakeEmbedder embedder;
    std::vector<std::string> many(257, "word");
    for (std::size_t index = 0; index < many.size(); ++index)
        many[index] += std::to_string(index);
    auto embedded = embed_texts(*embedder.router, kSweeperActor, std::nullopt, many);
    ASSERT_TRUE(embedded.has_value()) << embedded.error().to_string();
    auto inputs = embedder.request_inputs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].size(), 256u);
    EXPECT_EQ(inputs[1].size(), 1u);
    EXPECT_TRUE(std::all_of(embedded->call_ids.begin(), embedded->call_ids.end(), [](const auto& id) { return !id.empty(); }));
    EXPECT_TRUE(embedded->vectors[256].has_value());

    const std::vector<std::string> sized = {"ten bytes.", std::string(kMaxEmbedInputBytes + 1, 'x'),
                                            std::string(kMaxEmbedInputBytes, 'y')};
    auto mixed = embed_texts(*embedder.router, kSweeperActor, std::nullopt, sized);
    ASSERT_TRUE(mixed.has_value());
    inputs = embedder.request_inputs();
    ASSERT_EQ(inputs.size(), 4u) << "the pending text goes alone before the 1 MiB one";
    EXPECT_EQ(inputs[2], std::vector<std::string> {"ten bytes."});
    EXPECT_EQ(inputs[3].size(), 1u);
    EXPECT_FALSE(mixed->vectors[1].has_value());
    EXPECT_TRUE(mixed->call_ids[1].empty());
    EXPECT_TRUE(mixed->vectors[0].has_value());

    EXPECT_TRUE(embed_texts(*embedder.router, kSweeperActor, std::nullopt, {}).value().vectors.empty());
    EXPECT_EQ(embedder.requests(), 4u) << "no texts, no request";
}

TEST(EmbedTexts, BadAnswersFailTheWholeCall)
{
    struct Case {
        EmbedMode mode;
        std::vector<std::string> texts;
        std::string_view text;
    };
    const std::string huge(kMaxEmbedInputBytes + 1, 'x');
    const Case cases[] = {
        // The router refuses a short answer itself, before the writer counts the vectors.
        {EmbedMode::Short, {"a", "b", "c", "d"}, "router: parse error: embed data length 3 != input count 4"},
        {EmbedMode::OffGrid, {huge, "one", "two"},
         "decode: embedding vector 1: coordinate 0 is not on OpenRouter's 1/128 signed-INT8 grid: 0.001"},
    };
    for (const auto& c : cases) {
        test::FakeEmbedder embedder;
        embedder.set_mode(c.mode);
        auto embedded = embed_texts(*embedder.router, kSweeperActor, std::nullopt, c.texts);
        ASSERT_FALSE(embedded.has_value());
        EXPECT_EQ(embedded.error().to_string(), c.text);
    }
    test::FakeEmbedder zero;
    zero.set_mode(EmbedMode::Zero);
    auto embedded = embed_texts(*zero.router, kSweeperActor, std::nullopt, {"all zero"});
    ASSERT_TRUE(embedded.has_value());
    EXPECT_FALSE(embedded->vectors[0].has_value());
    EXPECT_FALSE(embedded->call_ids[0].empty());
}

ShortRow row(std::int64_t seq, std::string content, std::int64_t chunk = 0)
{
    return ShortRow {.source_event_seq = seq, .content = std::move(content), .prompt_source = std::nullopt,
                     .scope = "project:p", .session_id = "s", .actor_role = "worker", .source_event_log = "log",
                     .chunk_ordinal = chunk, .created_at = 1, .event_ts = 2, .kind = ShortRowKind::Prompt};
}

TEST(WriteShortRows, IdempotentWithRelationsResolvedInTheBatch)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    const std::vector<ShortRow> rows = {row(3, "question"), row(5, "chunk zero"), row(5, "chunk one", 1), row(6, "reply")};
    std::vector<std::optional<store::QuantizedEmbedding>> vectors(4);
    vectors[0] = store::QuantizedEmbedding(1024, 3);
    const std::vector<RowRelation> relations = {
        {.from = {RowRef::Index {2}}, .to = {RowRef::Index {1}}, .relation = "chunk_of", .created_at = 1},
        {.from = {RowRef::Seq {6}}, .to = {RowRef::Seq {5}}, .relation = "replies_to", .created_at = 1},
        {.from = {RowRef::Seq {6}}, .to = {RowRef::Seq {99}}, .relation = "replies_to", .created_at = 1},
        {.from = {RowRef::Index {9}}, .to = {RowRef::Index {0}}, .relation = "chunk_of", .created_at = 1},
    };
    auto first = store::write_transaction(*memory, [&](platform::Connection& connection) {
        return write_short_rows(connection, rows, vectors, relations, "");
    });
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(first->ids.size(), 4u);
    EXPECT_EQ(first->appended.size(), 4u);
    EXPECT_EQ(first->appended[0].content_hash, content_hash("question"));
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entry_relations"), 2);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entry_relations r JOIN entries e ON e.id = r.to_id WHERE "
                                  "r.relation = 'replies_to' AND e.chunk_ordinal = 1"),
              1)
        << "a seq names the last chunk of its event";
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM vec_index"), 1);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entries WHERE embed_call_id IS NULL AND prompt_source IS NULL"), 4);

    auto again = store::write_transaction(*memory, [&](platform::Connection& connection) {
        return write_short_rows(connection, rows, vectors, relations, "call");
    });
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->ids, first->ids);
    EXPECT_TRUE(again->appended.empty());
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entries"), 4);

    const std::vector<std::optional<store::QuantizedEmbedding>> short_vectors(1);
    auto partial = store::write_transaction(*memory, [&](platform::Connection& connection) {
        return write_short_rows(connection, std::vector<ShortRow> {row(8, "a"), row(9, "b")}, short_vectors, {}, "");
    });
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(partial->ids.size(), 1u) << "rows past the vector list are not written";
}

} // namespace
} // namespace zerudur_memory::writer
