// Reading consolidator submissions from tool arguments. Single-threaded.
#include "vaziror_ururu/memory/consolidation_records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vaziror_ururu::memory {
namespace {

using nlohmann::json;

TEST(ConsolidationRecords, ReadsPreSubmissionsInBothForms)
{
    auto object = read_pre_consolidator_output(json::parse(R"({"memories":[{"category":"fact","scope":"project","content":"c",
        "confidence":1,"covers_short_ids":[3,1]}],"discarded_short_ids":[2]})"));
    ASSERT_TRUE(object.has_value()) << object.error();
    EXPECT_EQ(object->memories.at(0), (PreMemoryDraft { "fact", "project", "c", 1.0, { 3, 1 } }));
    EXPECT_EQ(object->discarded_short_ids, (std::vector<std::int64_t> { 2 }));

    auto array = read_pre_consolidator_output(json::parse(R"([[["episodic","user","x",0.5,[7]]],[]])"));
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(array->memories.at(0), (PreMemoryDraft { "episodic", "user", "x", 0.5, { 7 } }));
}

TEST(ConsolidationRecords, RefusesWhatDoesNotReadAsAPreSubmission)
{
    struct Case {
        std::string_view name, arguments, names;
    };
    const Case cases[] = {
        { "missing discarded list", R"({"memories":[]})", "missing field `discarded_short_ids`" },
        { "unknown draft key", R"({"memories":[{"category":"fact","scope":"user","content":"c","confidence":1,"covers_short_ids":[1],"why":1}],
            "discarded_short_ids":[]})",
            "unknown field `why`" },
        { "fractional id", R"({"memories":[],"discarded_short_ids":[12.0]})", "discarded_short_ids[0]: invalid type: floating point" },
        { "id above the signed range", R"({"memories":[],"discarded_short_ids":[9223372036854775808]})", "expected i64" },
        { "text as confidence", R"({"memories":[["fact","user","c","high",[1]]],"discarded_short_ids":[]})", "memories[0].confidence" },
        { "string where a list is due", R"({"memories":"none","discarded_short_ids":[]})", "expected a sequence" },
        { "short array", R"([[]])", "invalid length 1" },
        { "not a record", R"("memories")", "expected struct PreConsolidatorOutput" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_pre_consolidator_output(json::parse(c.arguments));
        ASSERT_FALSE(read.has_value());
        EXPECT_NE(read.error().find(c.names), std::string::npos) << read.error();
    }
}

TEST(ConsolidationRecords, ReadsFinalCommitsWithTheirAbsentValues)
{
    auto read = read_final_pass_output(json::parse(R"({"commits":[
        {"draft_id":"a","action":"keep","edited_content":null,"edited_scope":"  ","supersede_long_ids":[]},
        {"draft_id":"b","action":"merge","merged_with":""},
        ["c","discard"],
        {"draft_id":"d","action":"Keep","edited_content":" kept as sent ","related_to_drafts":["a"],"related_to_long_ids":[4]}]})"));
    ASSERT_TRUE(read.has_value()) << read.error();
    const auto& commits = read->commits;
    EXPECT_EQ(commits[0], (FinalCommit { .draft_id = "a", .action = "keep" }));
    EXPECT_EQ(commits[1], (FinalCommit { .draft_id = "b", .action = "merge" }));
    EXPECT_EQ(commits[2], (FinalCommit { .draft_id = "c", .action = "discard" }));
    EXPECT_EQ(commits[3].action, "Keep");
    EXPECT_EQ(commits[3].edited_content, " kept as sent ");
    EXPECT_EQ(commits[3].related_to_drafts, (std::vector<std::string> { "a" }));
    EXPECT_EQ(commits[3].related_to_long_ids, (std::vector<std::int64_t> { 4 }));
}

TEST(ConsolidationRecords, RefusesWhatDoesNotReadAsFinalCommits)
{
    struct Case {
        std::string_view name, arguments, names;
    };
    const Case cases[] = {
        { "null relation list", R"({"commits":[{"draft_id":"a","action":"keep","related_to_drafts":null}]})", "related_to_drafts" },
        { "one-element commit", R"({"commits":[["a"]]})", "invalid length 1" },
        { "nine-element commit", R"({"commits":[["a","keep",null,null,null,[],[],[],1]]})", "invalid length 9" },
        { "fractional supersede", R"({"commits":[{"draft_id":"a","action":"keep","supersede_long_ids":[12.0]}]})", "supersede_long_ids[0]" },
        { "missing commits", R"({})", "missing field `commits`" },
        { "unknown key", R"({"commits":[],"extra":1})", "unknown field `extra`" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_final_pass_output(json::parse(c.arguments));
        ASSERT_FALSE(read.has_value());
        EXPECT_NE(read.error().find(c.names), std::string::npos) << read.error();
    }
}

} // namespace
} // namespace vaziror_ururu::memory
