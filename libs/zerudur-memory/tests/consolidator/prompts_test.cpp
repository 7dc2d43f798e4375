// The consolidator passes' input documents and abort notices. Pure; single-threaded.
#include "zerudur_memory/consolidator/prompts.h"

#include <gtest/gtest.h>

namespace zerudur_memory::consolidator {
namespace {

using vaziror_ururu::memory::PendingDraft;
using vaziror_ururu::memory::ShortRow;

std::string repeat(std::string_view piece, std::size_t count)
{
    std::string out;
    for (std::size_t index = 0; index < count; ++index)
        out += piece;
    return out;
}

TEST(ConsolidatorPrompts, PrePassDocument)
{
    EXPECT_EQ(build_pre_pass_input("role:tav", {}), "{\n  \"project_scope\": \"role:tav\",\n  \"short_rows\": []\n}");
    EXPECT_EQ(build_pre_pass_input("role:tav", { ShortRow { 7, "a \"q\" \\ \t\nλόγος", "prompt", "user", "operator:desktop" } }),
        "{\n  \"project_scope\": \"role:tav\",\n  \"short_rows\": [\n    {\n      \"content\": \"a \\\"q\\\" \\\\ \\t\\nλόγος\",\n      \"id\": 7,\n"
        "      \"kind\": \"prompt\",\n      \"prompt_source\": \"operator:desktop\",\n      \"scope\": \"user\"\n    }\n  ]\n}");

    struct Case {
        std::string_view name;
        std::string content;
        std::string expected_tail;
    };
    const Case cases[] = {
        { "exactly 8000", repeat("a", 8000), repeat("a", 8) + "\"" },
        { "8001", repeat("a", 8001), "a\\n[truncated: 1 of 8001 characters omitted]\"" },
        { "8001 two-byte characters", repeat("é", 8001), "é\\n[truncated: 1 of 8001 characters omitted]\"" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = build_pre_pass_input("p", { ShortRow { 1, c.content, "text", "user", std::nullopt } });
        auto content_end = document.find("\",\n      \"id\"");
        ASSERT_NE(content_end, std::string::npos);
        EXPECT_EQ(document.substr(content_end + 1 - c.expected_tail.size(), c.expected_tail.size()), c.expected_tail);
        EXPECT_NE(document.find("\"prompt_source\": null"), std::string::npos);
    }
}

TEST(ConsolidatorPrompts, FinalPassDocument)
{
    auto document = build_final_pass_input("project:x", { PendingDraft { "d1", "fact", "user", "c", { 12, 3 }, 0.8 }, PendingDraft { "d2", "fact", "user", "c", { 1 }, 1.0 } },
        "fact: 1 rows\n");
    EXPECT_EQ(document,
        "{\n  \"existing_long_index\": \"fact: 1 rows\\n\",\n  \"pending_drafts\": [\n    {\n      \"category\": \"fact\",\n      \"confidence\": 0.8,\n"
        "      \"content\": \"c\",\n      \"covers_short_ids\": [\n        12,\n        3\n      ],\n      \"draft_id\": \"d1\",\n      \"scope\": \"user\"\n"
        "    },\n    {\n      \"category\": \"fact\",\n      \"confidence\": 1.0,\n      \"content\": \"c\",\n      \"covers_short_ids\": [\n        1\n"
        "      ],\n      \"draft_id\": \"d2\",\n      \"scope\": \"user\"\n    }\n  ],\n  \"project_scope\": \"project:x\"\n}");
}

TEST(ConsolidatorPrompts, AbortReasonsAndEvents)
{
    EXPECT_EQ(consolidation_abort_reason(OneshotError { OneshotErrorKind::AbortedOnSafety, "R" }), "safety: aborted on safety: R");
    EXPECT_EQ(consolidation_abort_reason(OneshotError { OneshotErrorKind::LeaseLost, "gone" }), "lease lost: gone");
    auto events = consolidation_aborted_events("c1", "empty short batch");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events.front().kind(), "memory.consolidation.aborted");
    EXPECT_TRUE(pre_consolidator_prompt().starts_with("You are the memory pre-consolidator for an autonomous multi-agent coding zerudur."));
    EXPECT_TRUE(final_pass_prompt().starts_with("You are the memory final-pass consolidator for an autonomous multi-agent coding zerudur."));
}

} // namespace
} // namespace zerudur_memory::consolidator
