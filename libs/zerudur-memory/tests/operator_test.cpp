// Operator memory entries: the texts of refused input, then one entry's life (author, duplicate,
// visibility from other views, forget and restore with their audit rows, edit and its rollback).
#include "fake_embedder.h"
#include "memory_test_support.h"

#include "zerudur_memory/operator.h"

#include <gtest/gtest.h>

namespace zerudur_memory::operator_entries {
namespace {

using test::count_rows;

TEST(OperatorEntries, RefusedInputHasItsTextAndCostsNoEmbedding)
{
    test::FakeEmbedder embedder;
    std::string four_byte_max;
    for (std::size_t index = 0; index < kMaxOperatorContentCharacters; ++index)
        four_byte_max += "\xF0\x9F\x98\x80";
    struct Case {
        std::string_view name;
        std::string category;
        std::string content;
        std::string_view text;
    };
    const Case cases[] = {
        {"capital category", "Fact", "x", "invalid category Fact"},
        {"empty category before empty content", "", "", "invalid category "},
        {"blank content", "fact", "   \n", "content must not be empty"},
        {"too long", "fact", four_byte_max + "a", "content exceeds maximum length (32769 > 32768 characters)"},
        {"exactly the limit", "fact", four_byte_max, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = embedder.requests();
        auto prepared = author_operator_memory(*embedder.router, "operator", "user", c.category, c.content, std::nullopt);
        if (c.text.empty()) {
            EXPECT_TRUE(prepared.has_value());
            continue;
        }
        ASSERT_FALSE(prepared.has_value());
        EXPECT_EQ(prepared.error().to_string(), c.text);
        EXPECT_EQ(embedder.requests(), before);
    }
}

TEST(OperatorEntries, AnEntryLivesInItsViewScopes)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    test::FakeEmbedder embedder;
    const std::string view = "project:a";
    auto rule = author_operator_memory(*embedder.router, "operator", view, "rule", "always run the tests", 0.4).value();
    EXPECT_FALSE(rule.confidence.has_value());
    auto fact = author_operator_memory(*embedder.router, "operator", view, "fact", "the build uses ninja", std::nullopt).value();
    EXPECT_EQ(fact.confidence, 1.0);
    const auto id = operator_author_entry(*memory, view, "fact", "the build uses ninja", fact).value();
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM vec_index WHERE tier = 'long' AND session_id = 'operator-panel'"), 1);
    auto duplicate = operator_author_entry(*memory, view, "fact", "the build uses ninja", fact);
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_TRUE(duplicate.error().is_constraint());
    EXPECT_TRUE(operator_author_entry(*memory, "project:b", "fact", "the build uses ninja", fact).has_value());

    for (auto result : {lookup_entry_tier(*memory, id, "project:b"), set_entry_active(*memory, id, "project:b", false, "operator")}) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), "entry not found or not visible in scope");
    }
    EXPECT_FALSE(load_operator_entry(*memory, id, "project:b").has_value());
    EXPECT_TRUE(lookup_entry_tier(*memory, id, view).has_value());

    ASSERT_TRUE(set_entry_active(*memory, id, view, false, "operator").has_value());
    ASSERT_TRUE(set_entry_active(*memory, id, view, false, "operator").has_value());
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entry_audit WHERE action = 'forget'"), 2);
    const auto again = operator_author_entry(*memory, view, "fact", "the build uses ninja", fact);
    ASSERT_TRUE(again.has_value()) << "a forgotten entry no longer blocks its content";
    EXPECT_FALSE(set_entry_active(*memory, id, view, true, "operator").has_value()) << "restoring would duplicate it";

    const auto snapshot = load_operator_entry(*memory, *again, view).value();
    auto edited = author_operator_memory(*embedder.router, "operator", "user", "procedural", "run scripts/test", std::nullopt).value();
    ASSERT_TRUE(operator_edit_entry(*memory, *again, view, "procedural", "run scripts/test", "user", edited).has_value());
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM vec_index WHERE rowid = " + std::to_string(*again) + " AND scope = 'user'"), 1);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM fts WHERE fts MATCH 'scripts'"), 1);
    ASSERT_TRUE(restore_operator_entry(*memory, *again, view, snapshot).has_value());
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM vec_index WHERE rowid = " + std::to_string(*again) + " AND scope = 'project:a'"), 1);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM fts WHERE fts MATCH 'scripts'"), 0);

    EXPECT_FALSE(operator_edit_entry(*memory, 9999, view, "fact", "x", view, edited).has_value());
    ASSERT_TRUE(delete_operator_entry(*memory, *again, view).has_value());
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM vec_index WHERE rowid = " + std::to_string(*again)), 0);
    EXPECT_EQ(operator_memory_authored_event(id, view, "fact", fact.content_hash).content_hash, fact.content_hash);
}

} // namespace
} // namespace zerudur_memory::operator_entries
