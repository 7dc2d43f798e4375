#include "vaziror_ururu/memory/submit_tools.h"

#include <fmt/core.h>

#include <utility>

namespace vaziror_ururu::memory {

namespace {

using nlohmann::json;

constexpr std::string_view kPreDescription
    = "Submit your consolidation of this batch — the memories worth keeping, and the short-term rows worth discarding. This is how you "
      "finish: the arguments you pass ARE your answer, and there is no summary to write afterwards. Every short row you were given must "
      "land on exactly one side: named in one or more memories' `covers_short_ids`, or listed in `discarded_short_ids` — never both, "
      "never neither. One row may support several distinct memories. Deciding that a batch holds nothing worth keeping is a legitimate "
      "answer — send an empty `memories` list and discard the rest — but you must still submit it. If the submission is not valid, it "
      "comes straight back to you saying why, and you fix it and submit again.";

constexpr std::string_view kFinalDescription
    = "Submit your decision on every pending draft. This is how you finish: the arguments you pass ARE your answer, and there is no "
      "summary to write afterwards. Each draft gets exactly one commit — `keep` it (rewriting its content or scope if you want to), "
      "`merge` it into another draft you are keeping, or `discard` it. To REPLACE an existing long-term memory, keep the draft and name "
      "the row it replaces in `supersede_long_ids`: superseding is not an action of its own, and it is a deletion, so retrieve the row and "
      "read it before you name it. If the submission is not valid, it comes straight back to you saying why, and you fix it and submit "
      "again.";

json id_list_schema(std::string_view description)
{
    return json { { "type", "array" }, { "items", { { "type", "integer" } } }, { "description", description } };
}

json pre_schema()
{
    json draft_properties {
        { "category",
            { { "type", "string" }, { "enum", { "fact", "episodic", "procedural" } },
                { "description",
                    "`fact` — something true about the world or the code. `episodic` — something that happened. `procedural` — how to do "
                    "something here." } } },
        { "scope",
            { { "type", "string" },
                { "description",
                    "Who this memory belongs to. `project` — this project alone (the usual answer). `user` — true of the operator or their "
                    "machine everywhere, across every project. `role:<role>` (e.g. `role:leader`) — true for every agent of that role. You "
                    "cannot write into another project's memory." } } },
        { "content",
            { { "type", "string" },
                { "description",
                    fmt::format("The memory itself: one crisp fact, lesson, or event, standing on its own without the conversation around "
                                "it. At most {} characters — a longer body has not been distilled, and is rejected.",
                        kMaxConsolidatedContent) } } },
        { "confidence",
            { { "type", "number" }, { "minimum", 0 }, { "maximum", 1 }, { "description", "How sure you are this is true and worth keeping." } } },
        { "covers_short_ids",
            id_list_schema("The short-term rows this memory distils. At least one — a memory with no source row is refused. A row that "
                           "evidences two distinct memories belongs in both lists; just never twice in this one.") },
    };
    json draft { { "type", "object" }, { "additionalProperties", false },
        { "required", { "category", "scope", "content", "confidence", "covers_short_ids" } }, { "properties", std::move(draft_properties) } };
    return json { { "type", "object" }, { "additionalProperties", false }, { "required", { "memories", "discarded_short_ids" } },
        { "properties",
            { { "memories",
                  { { "type", "array" },
                      { "description", "The memories worth keeping from this batch — distilled, not transcribed. Empty is a valid answer when nothing is." },
                      { "items", std::move(draft) } } },
                { "discarded_short_ids",
                    id_list_schema("Short-term rows not worth remembering. Every row you were given must appear here or under some memory's "
                                   "`covers_short_ids` — never both, never neither, and never twice in this list.") } } } };
}

json final_schema()
{
    json commit_properties {
        { "draft_id", { { "type", "string" }, { "description", "The draft this commit decides." } } },
        { "action",
            { { "type", "string" }, { "enum", { "keep", "merge", "discard" } },
                { "description",
                    "`keep` — write it into long-term memory. `merge` — fold it into another draft you are keeping (name that draft in "
                    "`merged_with`); its sources transfer to that one. `discard` — it is redundant, trivial, or already known; nothing is "
                    "written." } } },
        { "edited_content",
            { { "type", "string" }, { "description", "Rewrite the draft's body before storing it (a `keep`). Omit to store it as drafted." } } },
        { "edited_scope",
            { { "type", "string" },
                { "description",
                    "Re-scope the draft before storing it (a `keep`): `user` or `role:<role>` if it turns out to be true beyond this project. "
                    "An ordinary project drain cannot move it into another project; a Tav-origin drain may name any fully qualified project "
                    "scope." } } },
        { "merged_with",
            { { "type", "string" },
                { "description", "For a `merge`: the draft this one folds into. It must be a draft you are KEEPING, and it cannot be this one." } } },
        { "supersede_long_ids",
            id_list_schema("For a `keep`: existing long-term memories this one REPLACES — they are deleted. Only a machine-written row in a "
                           "scope you can search may be superseded, and only one you retrieved first; the replacement need not share its "
                           "scope. A memory that is merely related is not superseded.") },
        { "related_to_drafts",
            { { "type", "array" }, { "items", { { "type", "string" } } },
                { "description",
                    "For a `keep`: other drafts in this batch this memory is meaningfully related to. A true relationship MUST be recorded; "
                    "one side naming the other is enough. Both drafts must be kept." } } },
        { "related_to_long_ids",
            id_list_schema("For a `keep`: existing long-term memories this one is meaningfully related to. A true relationship MUST be "
                           "recorded. Each target must first be retrieved with SearchMemory or MemoryNeighbors, must be in a scope this drain "
                           "can search, and must not also be superseded.") },
    };
    json commit { { "type", "object" }, { "additionalProperties", false }, { "required", { "draft_id", "action" } },
        { "properties", std::move(commit_properties) } };
    return json { { "type", "object" }, { "additionalProperties", false }, { "required", { "commits" } },
        { "properties",
            { { "commits",
                { { "type", "array" }, { "description", "One commit per pending draft — every draft, exactly once." }, { "items", std::move(commit) } } } } } };
}

std::string plural(std::size_t count, std::string_view one, std::string_view many) { return std::string(count == 1 ? one : many); }

} // namespace

SubmitPreDraftsTool::SubmitPreDraftsTool(std::string drain_scope, std::vector<ShortRow> batch, std::vector<std::string> agent_names)
    : m_drain_scope(std::move(drain_scope))
    , m_batch(std::move(batch))
    , m_agent_names(std::move(agent_names))
    , m_schema(pre_schema())
{
}

SubmitPreDraftsTool::~SubmitPreDraftsTool() = default;

std::string_view SubmitPreDraftsTool::name() const { return kSubmitPreDraftsName; }
std::string_view SubmitPreDraftsTool::description() const { return kPreDescription; }
const json& SubmitPreDraftsTool::input_schema() const { return m_schema; }

ToolResult SubmitPreDraftsTool::execute(const json& arguments, const ToolContext&, const platform::CancellationToken&) const
{
    auto accepted = validate_pre_submission(arguments, m_drain_scope, m_batch, m_agent_names);
    if (!accepted)
        return ToolOutput::failure(accepted.error().tool_text());
    return ToolOutput::plain(fmt::format("Recorded {} memor{} and {} discarded row{}. Consolidation of this batch is complete.", accepted->memories,
        plural(accepted->memories, "y", "ies"), accepted->discarded, plural(accepted->discarded, "", "s")));
}

SubmitFinalCommitsTool::SubmitFinalCommitsTool(std::shared_ptr<const LongMemoryReach> reach, std::string drain_scope,
    std::vector<PendingDraft> drafts, std::shared_ptr<RetrievedLongIds> retrieved, std::vector<std::string> agent_names)
    : m_reach(std::move(reach))
    , m_drain_scope(std::move(drain_scope))
    , m_drafts(std::move(drafts))
    , m_retrieved(std::move(retrieved))
    , m_agent_names(std::move(agent_names))
    , m_schema(final_schema())
{
}

SubmitFinalCommitsTool::~SubmitFinalCommitsTool() = default;

std::string_view SubmitFinalCommitsTool::name() const { return kSubmitFinalCommitsName; }
std::string_view SubmitFinalCommitsTool::description() const { return kFinalDescription; }
const json& SubmitFinalCommitsTool::input_schema() const { return m_schema; }

ToolResult SubmitFinalCommitsTool::execute(const json& arguments, const ToolContext&, const platform::CancellationToken& cancel) const
{
    if (cancel.is_cancelled())
        return std::unexpected(ToolCallError::cancelled(std::string(kSubmitFinalCommitsName)));
    auto accepted = validate_final_submission(arguments, m_drain_scope, m_drafts, m_agent_names, *m_retrieved, *m_reach);
    if (!accepted)
        return ToolOutput::failure(accepted.error().tool_text());
    auto drafts = m_drafts.size();
    auto kept = accepted->kept.size();
    auto superseded = accepted->superseded;
    return ToolOutput::plain(fmt::format("Recorded decisions for {} draft{}: {} kept or merged, {} existing memor{} superseded. This drain is complete.",
        drafts, plural(drafts, "", "s"), kept, superseded, plural(superseded, "y", "ies")));
}

} // namespace vaziror_ururu::memory
