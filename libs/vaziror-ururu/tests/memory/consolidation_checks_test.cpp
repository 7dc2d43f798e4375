// The checks of consolidator submissions and the two submit tools over them. Single-threaded; the
// store's reach is a table in the test.
#include "vaziror_ururu/memory/consolidation_checks.h"
#include "vaziror_ururu/memory/submit_tools.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace vaziror_ururu::memory {
namespace {

using nlohmann::json;
using Kind = ConsolidatorOutputErrorKind;

constexpr std::string_view kProject = "project:0190f0e0-0000-7000-8000-000000000001";
constexpr std::string_view kOtherProject = "project:0190f0e0-0000-7000-8000-000000000002";
const std::vector<std::string> kAgents { "nobody-custom" };

PreMemoryDraft draft(std::string scope = "project", std::string content = "the build needs ninja", std::vector<std::int64_t> covers = { 1 })
{
    return PreMemoryDraft { "fact", std::move(scope), std::move(content), 0.8, std::move(covers) };
}

std::string repeat(std::string_view piece, std::size_t count)
{
    std::string out;
    for (std::size_t index = 0; index < count; ++index)
        out += piece;
    return out;
}

TEST(ConsolidationChecks, ErrorTextsFollowTheirTable)
{
    struct Case {
        ConsolidatorOutputError error;
        std::string_view text;
    };
    const Case cases[] = {
        { ConsolidatorOutputError::with_text(Kind::Sqlite, "disk I/O error"), "sqlite: disk I/O error" },
        { ConsolidatorOutputError::with_text(Kind::Router, "timed out"), "router: timed out" },
        { ConsolidatorOutputError::with_text(Kind::Store, "entry not found or not visible in scope"),
            "memory store: entry not found or not visible in scope" },
        { ConsolidatorOutputError::with_text(Kind::Json, "eof"), "json: eof" },
        { ConsolidatorOutputError::with_text(Kind::Io, "denied"), "archive io: denied" },
        { ConsolidatorOutputError::with_text(Kind::BackgroundTask, "panicked"), "background task: panicked" },
        { ConsolidatorOutputError::with_ids(Kind::CoverageGap, { 4 }),
            "short ids [4] were shown in this batch but are still unaccounted for — list each in one or more memories' covers_short_ids, or "
            "in discarded_short_ids" },
        { ConsolidatorOutputError::with_ids(Kind::UnknownShortIds, { 3, 7, 12 }),
            "short ids [3, 7, 12] were not in this batch — you may only account for the rows you were shown" },
        { ConsolidatorOutputError::with_ids(Kind::CoverDiscardOverlap, { 3 }),
            "short ids [3] are listed as both covered and discarded — a row is one or the other, never both" },
        { ConsolidatorOutputError::with_ids(Kind::DuplicateDiscardedIds, { 5 }), "discarded_short_ids repeats short ids [5] — list each discarded row once" },
        { ConsolidatorOutputError::with_ids(Kind::DuplicateCoveredIds, { 4 }),
            "a memory draft repeats short ids [4] in its covers_short_ids — list each source row once per memory" },
        { ConsolidatorOutputError::with_ids(Kind::EmptyCoverage, {}), "a memory draft covers no short rows — every memory must distil at least one source row" },
        { ConsolidatorOutputError::with_text(Kind::InvalidScope, "project"), "invalid scope project" },
        { ConsolidatorOutputError::with_text(Kind::InvalidCategory, "Fact"), "invalid category Fact" },
        { ConsolidatorOutputError::invalid_confidence(1.0000001), "invalid confidence 1.0000001" },
        { ConsolidatorOutputError::with_text(Kind::EmptyLlmResponse, ""), "llm returned empty content" },
        { ConsolidatorOutputError::with_text(Kind::MalformedLlmResponse, "no json"), "malformed llm response: no json" },
        { ConsolidatorOutputError::content_too_long(1001, 1000), "consolidator content exceeds maximum length (1001 > 1000 characters)" },
        { ConsolidatorOutputError::final_pass("merge self-reference"), "final pass: merge self-reference" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(std::size(cases), static_cast<std::size_t>(Kind::FinalPass) + 1);
}

TEST(ConsolidationChecks, RendersConfidencePlainly)
{
    struct Case {
        double value;
        std::string_view text;
    };
    const Case cases[] = { { 2.0, "2" }, { 1.0000001, "1.0000001" }, { -0.5, "-0.5" }, { 1e-7, "0.0000001" }, { 1.5e20, "150000000000000000000" },
        { std::numeric_limits<double>::quiet_NaN(), "NaN" } };
    for (const auto& c : cases)
        EXPECT_EQ(render_plain_number(c.value), c.text);
}

TEST(ConsolidationChecks, PreDraftsAreCheckedInOrderAndScopesResolved)
{
    struct Case {
        std::string_view name;
        PreMemoryDraft draft;
        std::string_view caller;
        std::optional<std::string> scope_or_error; // the resolved scope, or the error's text after "!"
    };
    auto with_category = [](std::string category) {
        auto d = draft();
        d.category = std::move(category);
        return d;
    };
    auto with_confidence = [](double confidence) {
        auto d = draft();
        d.confidence = confidence;
        return d;
    };
    const Case cases[] = {
        { "project resolves to the drain", draft(), kProject, std::string(kProject) },
        { "project refused for tav", draft(), "role:tav", "!invalid scope project" },
        { "built-in role", draft("role:leader"), kProject, "role:leader" },
        { "custom agent", draft("role:nobody-custom"), kProject, "role:nobody-custom" },
        { "unknown role", draft("role:nobody"), kProject, "!invalid scope role:nobody" },
        { "other project from a project", draft(std::string(kOtherProject)), kProject, "!invalid scope " + std::string(kOtherProject) },
        { "other project from tav", draft(std::string(kOtherProject)), "role:tav", std::string(kOtherProject) },
        { "capital category", with_category("Fact"), kProject, "!invalid category Fact" },
        { "confidence one", with_confidence(1.0), kProject, std::string(kProject) },
        { "confidence minus zero", with_confidence(-0.0), kProject, std::string(kProject) },
        { "confidence above one", with_confidence(1.0000001), kProject, "!invalid confidence 1.0000001" },
        { "confidence nan", with_confidence(std::nan("")), kProject, "!invalid confidence NaN" },
        { "blank content", draft("project", " \n\t\u3000"), kProject, "!final pass: empty draft content" },
        { "1000 three-byte characters", draft("project", repeat("語", 1000)), kProject, std::string(kProject) },
        { "1001 characters", draft("project", repeat("a", 1001)), kProject,
            "!consolidator content exceeds maximum length (1001 > 1000 characters)" },
        { "no coverage", draft("project", "c", {}), kProject, "!a memory draft covers no short rows — every memory must distil at least one source row" },
        { "repeated coverage", draft("project", "c", { 4, 4, 9, 4 }), kProject,
            "!a memory draft repeats short ids [4] in its covers_short_ids — list each source row once per memory" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = validate_pre_drafts(PreConsolidatorOutput { { c.draft }, {} }, c.caller, kAgents);
        if (c.scope_or_error->starts_with("!")) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().display(), c.scope_or_error->substr(1));
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(result->drafts.at(0).scope, *c.scope_or_error);
            EXPECT_EQ(result->drafts.at(0).content, c.draft.content);
        }
    }
}

TEST(ConsolidationChecks, BatchAccountingReportsTheFirstFailure)
{
    struct Case {
        std::string_view name;
        std::set<std::int64_t> covered;
        std::vector<std::int64_t> discarded;
        std::optional<Kind> kind;
        std::vector<std::int64_t> ids;
    };
    const Case cases[] = {
        { "complete", { 1, 2 }, { 3, 4 }, std::nullopt, {} },
        { "repeated discard", { 1, 2, 3 }, { 4, 5, 5 }, Kind::DuplicateDiscardedIds, { 5 } },
        { "covered and discarded", { 1, 2, 3 }, { 3, 4 }, Kind::CoverDiscardOverlap, { 3 } },
        { "outside the batch", { 1, 2, 99 }, { 3, 4 }, Kind::UnknownShortIds, { 99 } },
        { "unaccounted", { 1, 2 }, { 3 }, Kind::CoverageGap, { 4 } },
        { "everything discarded", {}, { 1, 2, 3, 4 }, std::nullopt, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = check_batch_accounting({ 1, 2, 3, 4 }, c.covered, c.discarded);
        if (!c.kind) {
            EXPECT_TRUE(result.has_value());
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, *c.kind);
        EXPECT_EQ(result.error().ids, c.ids);
    }
}

std::vector<PendingDraft> three_drafts()
{
    return { PendingDraft { "d1", "fact", std::string(kProject), "one", { 5, 2 }, 0.8 },
        PendingDraft { "d2", "fact", std::string(kProject), "two", { 2, 8 }, 0.6 },
        PendingDraft { "d3", "episodic", "user", "three", { 9 }, 0.5 } };
}

TEST(ConsolidationChecks, FinalPassFoldsMergesIntoTheirSurvivor)
{
    std::vector<FinalCommit> commits { { .draft_id = "d2", .action = "merge", .merged_with = "d1" },
        { .draft_id = "d1", .action = "keep", .supersede_long_ids = { 40 } }, { .draft_id = "d3", .action = "discard" } };
    auto kept = validate_final_pass_output(three_drafts(), commits, kProject, kAgents);
    ASSERT_TRUE(kept.has_value()) << kept.error().display();
    ASSERT_EQ(kept->size(), 1U);
    EXPECT_EQ(kept->at(0).draft_id, "d1");
    EXPECT_EQ(kept->at(0).source_short_ids, (std::vector<std::int64_t> { 2, 5, 8 }));
    EXPECT_EQ(kept->at(0).outcome, "merged");
    EXPECT_EQ(kept->at(0).supersede_long_ids, (std::vector<std::int64_t> { 40 }));

    auto none = validate_final_pass_output({}, {}, kProject, kAgents);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST(ConsolidationChecks, FinalPassRefusesBadCommits)
{
    using Commits = std::vector<FinalCommit>;
    FinalCommit keep1 { .draft_id = "d1", .action = "keep" };
    FinalCommit keep2 { .draft_id = "d2", .action = "keep" };
    FinalCommit discard3 { .draft_id = "d3", .action = "discard" };
    struct Case {
        std::string_view name;
        Commits commits;
        std::string text;
    };
    const Case cases[] = {
        { "duplicate", { keep1, keep2, discard3, { .draft_id = "d1", .action = "discard" } }, "final pass: duplicate commit for draft d1" },
        { "unknown draft", { keep1, keep2, { .draft_id = "d9", .action = "keep" } }, "final pass: unknown draft_id d9" },
        { "capital action", { keep1, keep2, { .draft_id = "d3", .action = "Keep" } }, "final pass: unknown action Keep" },
        { "keep with merged_with", { { .draft_id = "d1", .action = "keep", .merged_with = "d2" }, keep2, discard3 },
            "final pass: the commit for draft d1 keeps it but also names merged_with — merged_with belongs to a merge, not a keep" },
        { "merge with keep-only field", { keep1, { .draft_id = "d2", .action = "merge", .edited_scope = "user", .merged_with = "d1" }, discard3 },
            "final pass: the commit for draft d2 merges it but also carries keep-only fields (edited_content, edited_scope, supersede_long_ids, "
            "related_to_drafts, or related_to_long_ids) — a merge takes only merged_with" },
        { "merge without target", { keep1, { .draft_id = "d2", .action = "merge" }, discard3 }, "final pass: merge missing merged_with" },
        { "merge into itself", { keep1, { .draft_id = "d2", .action = "merge", .merged_with = "d2" }, discard3 }, "final pass: merge self-reference" },
        { "merge into a merged draft",
            { keep1, { .draft_id = "d2", .action = "merge", .merged_with = "d1" }, { .draft_id = "d3", .action = "merge", .merged_with = "d2" } },
            "final pass: merge target d2 is not a kept survivor" },
        { "discard with a field", { keep1, keep2, { .draft_id = "d3", .action = "discard", .related_to_long_ids = { 1 } } },
            "final pass: the commit for draft d3 discards it but also carries other fields — a discard takes only draft_id and action" },
        { "relation to itself", { { .draft_id = "d1", .action = "keep", .related_to_drafts = { "d1" } }, keep2, discard3 },
            "final pass: related_to_drafts self-reference" },
        { "relation outside the batch", { { .draft_id = "d1", .action = "keep", .related_to_drafts = { "dx" } }, keep2, discard3 },
            "final pass: related_to_drafts names dx, which is not a draft in this batch" },
        { "relation to a discard", { { .draft_id = "d1", .action = "keep", .related_to_drafts = { "d3" } }, keep2, discard3 },
            "final pass: related_to_drafts names d3, which is not being kept — a relation can only point at a draft you are keeping" },
        { "edited scope project", { { .draft_id = "d1", .action = "keep", .edited_scope = "project" }, keep2, discard3 }, "invalid scope project" },
        { "edited content too long", { { .draft_id = "d1", .action = "keep", .edited_content = repeat("b", 1001) }, keep2, discard3 },
            "consolidator content exceeds maximum length (1001 > 1000 characters)" },
        { "a draft left out", { keep1, keep2 }, "final pass: commits must cover every pending draft" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = validate_final_pass_output(three_drafts(), c.commits, kProject, kAgents);
        ASSERT_FALSE(kept.has_value());
        EXPECT_EQ(kept.error().display(), c.text);
    }
    // A merge may name a survivor whose keep commit comes later; 1000 characters are allowed.
    auto later = validate_final_pass_output(three_drafts(),
        { { .draft_id = "d2", .action = "merge", .merged_with = "d1" }, { .draft_id = "d1", .action = "keep", .edited_content = repeat("b", 1000) },
            discard3 },
        kProject, kAgents);
    EXPECT_TRUE(later.has_value());
}

TEST(SubmitPreDrafts, AnswersWithCountsOrTheRefusal)
{
    std::vector<ShortRow> batch { { .id = 1 }, { .id = 2 }, { .id = 3 } };
    SubmitPreDraftsTool tool(std::string(kProject), batch, kAgents);
    auto call = [&](std::string_view arguments) {
        auto result = tool.execute(json::parse(arguments), ToolContext {}, platform::CancellationToken::never());
        EXPECT_TRUE(result.has_value());
        return *result;
    };
    struct Case {
        std::string_view name, arguments, text;
        bool refused;
    };
    const Case cases[] = {
        { "one memory, two discards",
            R"({"memories":[{"category":"fact","scope":"project","content":"c","confidence":0.5,"covers_short_ids":[1]}],"discarded_short_ids":[2,3]})",
            "Recorded 1 memory and 2 discarded rows. Consolidation of this batch is complete.", false },
        { "no memories, one discard... of three", R"({"memories":[],"discarded_short_ids":[1,2,3]})",
            "Recorded 0 memories and 3 discarded rows. Consolidation of this batch is complete.", false },
        { "one row twice covered",
            R"({"memories":[{"category":"fact","scope":"user","content":"a","confidence":1,"covers_short_ids":[1,2]},
                           {"category":"fact","scope":"user","content":"b","confidence":0,"covers_short_ids":[1]}],"discarded_short_ids":[3]})",
            "Recorded 2 memories and 1 discarded row. Consolidation of this batch is complete.", false },
        { "missing discards", R"({"memories":[]})",
            "the submitted arguments do not match the expected shape: missing field `discarded_short_ids` in struct PreConsolidatorOutput. "
            "Expected `memories` (each with category, scope, content, confidence, covers_short_ids) and `discarded_short_ids`.",
            true },
        { "unaccounted row", R"({"memories":[],"discarded_short_ids":[1,2]})",
            "short ids [3] were shown in this batch but are still unaccounted for — list each in one or more memories' covers_short_ids, or in "
            "discarded_short_ids. Every short row in this batch must land on exactly one side — listed in one or more memories' "
            "`covers_short_ids`, or in `discarded_short_ids`, never both. One row may support several distinct memories.",
            true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = call(c.arguments);
        EXPECT_EQ(output.text, c.text);
        EXPECT_EQ(output.is_error(), c.refused);
    }
    // The memory checks come before the accounting: a long draft is refused though every row is named.
    auto long_draft = json::parse(R"({"memories":[{"category":"fact","scope":"project","confidence":0.5,"covers_short_ids":[1,2,3]}],"discarded_short_ids":[]})");
    long_draft["memories"][0]["content"] = repeat("x", 1001);
    auto refused = tool.execute(long_draft, ToolContext {}, platform::CancellationToken::never());
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->text, "consolidator content exceeds maximum length (1001 > 1000 characters)");
}

// The store's answer as a table: which ids are machine-written and which are within reach.
class TableReach final : public LongMemoryReach {
public:
    std::unordered_set<std::int64_t> supersedable {};
    std::unordered_set<std::int64_t> relatable {};
    bool fail = false;
    mutable int queries = 0;

    [[nodiscard]] std::expected<std::unordered_set<std::int64_t>, std::string> supersedable_long_ids(const std::vector<std::int64_t>& ids,
        std::string_view) const override
    {
        return answer(ids, supersedable);
    }
    [[nodiscard]] std::expected<std::unordered_set<std::int64_t>, std::string> relatable_long_ids(const std::vector<std::int64_t>& ids,
        std::string_view) const override
    {
        return answer(ids, relatable);
    }

private:
    std::expected<std::unordered_set<std::int64_t>, std::string> answer(const std::vector<std::int64_t>& ids, const std::unordered_set<std::int64_t>& known) const
    {
        ++queries;
        if (fail)
            return std::unexpected("sqlite: database is locked");
        std::unordered_set<std::int64_t> out;
        for (auto id : ids)
            if (known.contains(id))
                out.insert(id);
        return out;
    }
};

TEST(SubmitFinalCommits, ChecksTheNamedLongMemories)
{
    auto reach = std::make_shared<TableReach>();
    reach->supersedable = { 10 };
    reach->relatable = { 10, 11 };
    auto retrieved = std::make_shared<RetrievedLongIds>(std::unordered_set<std::int64_t> { 10, 11, 12 });
    auto submit = [&](std::string_view scope, std::string_view commits) {
        SubmitFinalCommitsTool tool(reach, std::string(scope), three_drafts(), retrieved, kAgents);
        auto result = tool.execute(json::parse(commits), ToolContext {}, platform::CancellationToken::never());
        EXPECT_TRUE(result.has_value());
        return *result;
    };
    const std::string tail = R"(,{"draft_id":"d2","action":"merge","merged_with":"d1"},{"draft_id":"d3","action":"discard"}]})";
    struct Case {
        std::string_view name;
        std::string first_commit;
        std::string text;
        bool refused;
    };
    const Case cases[] = {
        { "plain keep", R"({"commits":[{"draft_id":"d1","action":"keep"})",
            "Recorded decisions for 3 drafts: 1 kept or merged, 0 existing memories superseded. This drain is complete.", false },
        { "supersede and relate", R"({"commits":[{"draft_id":"d1","action":"keep","supersede_long_ids":[10],"related_to_long_ids":[11]})",
            "Recorded decisions for 3 drafts: 1 kept or merged, 1 existing memory superseded. This drain is complete.", false },
        { "superseded and related", R"({"commits":[{"draft_id":"d1","action":"keep","supersede_long_ids":[10],"related_to_long_ids":[10]})",
            "related_to_long_ids [10] are also being superseded in this submission. A deleted memory cannot remain a relation target: remove the "
            "relation or do not supersede that memory.",
            true },
        { "never retrieved", R"({"commits":[{"draft_id":"d1","action":"keep","supersede_long_ids":[99,10]})",
            "supersede_long_ids [99] were not retrieved this pass. A supersede is a deletion, so you may only name a row you have actually "
            "read: search for it with SearchMemory (or walk to it with MemoryNeighbors) and read it first, then supersede the id you saw — or "
            "drop the supersede and just keep the draft.",
            true },
        { "operator row superseded", R"({"commits":[{"draft_id":"d1","action":"keep","supersede_long_ids":[11]})",
            "supersede_long_ids [11] cannot be superseded by this drain. A supersede may only name a long-tier row that is active, "
            "machine-authored, and in a scope this drain can search: this project (`"
                + std::string(kProject)
                + "`), the global `user` scope, or a `role:` scope — never another project's. An operator-authored row and an id that does not "
                  "exist are refused as well. Retrieve the row and check it before superseding it — or drop the supersede and just keep the draft.",
            true },
        { "relation out of reach", R"({"commits":[{"draft_id":"d1","action":"keep","related_to_long_ids":[12]})",
            "related_to_long_ids [12] do not name active long-term memories in a scope this drain can search. Retrieve valid targets and use "
            "their ids; operator-authored memories are allowed because relating does not modify them.",
            true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = submit(kProject, c.first_commit + tail);
        EXPECT_EQ(output.text, c.text);
        EXPECT_EQ(output.is_error(), c.refused);
    }

    auto tav = submit("role:tav", R"({"commits":[{"draft_id":"d1","action":"keep","supersede_long_ids":[11]})" + tail);
    EXPECT_NE(tav.text.find("your own scope (`role:tav`), the global `user` scope, any `role:` scope, or any project's scope"), std::string::npos);

    reach->fail = true;
    auto failed = submit(kProject, R"({"commits":[{"draft_id":"d1","action":"keep","supersede_long_ids":[10]})" + tail);
    EXPECT_EQ(failed.text, "sqlite: database is locked — this is not a problem with your submission. Try once more; if it fails again, stop.");
    EXPECT_TRUE(failed.is_error());

    // No long ids named: the store is not asked.
    reach->queries = 0;
    reach->fail = false;
    submit(kProject, R"({"commits":[{"draft_id":"d1","action":"keep"})" + tail);
    EXPECT_EQ(reach->queries, 0);
}

TEST(SubmitFinalCommits, SingularSummary)
{
    auto reach = std::make_shared<TableReach>();
    SubmitFinalCommitsTool tool(reach, std::string(kProject), { three_drafts().front() }, std::make_shared<RetrievedLongIds>(), kAgents);
    auto result = tool.execute(json::parse(R"({"commits":[["d1","keep"]]})"), ToolContext {}, platform::CancellationToken::never());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "Recorded decisions for 1 draft: 1 kept or merged, 0 existing memories superseded. This drain is complete.");
}

} // namespace
} // namespace vaziror_ururu::memory
