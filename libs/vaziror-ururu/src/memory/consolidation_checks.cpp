#include "vaziror_ururu/memory/consolidation_checks.h"

#include "vaziror_ururu/collab/roles.h"

#include "platform/utf8.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

namespace vaziror_ururu::memory {

namespace {

using Kind = ConsolidatorOutputErrorKind;

constexpr std::string_view kTavScope = "role:tav";

constexpr std::string_view kPreShapeTail
    = ". Expected `memories` (each with category, scope, content, confidence, covers_short_ids) and `discarded_short_ids`.";
constexpr std::string_view kFinalShapeTail = ". Expected `commits`, each with a draft_id and an action of \"keep\", \"merge\", or \"discard\".";
constexpr std::string_view kAccountingReminder
    = ". Every short row in this batch must land on exactly one side — listed in one or more memories' `covers_short_ids`, or in "
      "`discarded_short_ids`, never both. One row may support several distinct memories.";
constexpr std::string_view kNotYourFault = " — this is not a problem with your submission. Try once more; if it fails again, stop.";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::vector<std::int64_t> sorted_unique(std::vector<std::int64_t> ids)
{
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Ids that occur more than once, sorted, each once.
std::vector<std::int64_t> repeated_ids(const std::vector<std::int64_t>& ids)
{
    std::unordered_map<std::int64_t, std::size_t> counts;
    for (auto id : ids)
        ++counts[id];
    std::vector<std::int64_t> repeated;
    for (const auto& [id, count] : counts)
        if (count > 1)
            repeated.push_back(id);
    return sorted_unique(std::move(repeated));
}

bool is_category(std::string_view category) { return category == "fact" || category == "episodic" || category == "procedural"; }

std::string reach_text(std::string_view drain_scope)
{
    if (drain_scope == kTavScope)
        return "your own scope (`role:tav`), the global `user` scope, any `role:` scope, or any project's scope";
    return fmt::format("this project (`{}`), the global `user` scope, or a `role:` scope — never another project's", drain_scope);
}

// Ids in submission order that the predicate picks, each kept where it first occurs.
template <typename Pick>
std::vector<std::int64_t> pick_ids(const std::vector<std::int64_t>& ids, Pick pick)
{
    std::vector<std::int64_t> out;
    for (auto id : ids)
        if (pick(id))
            out.push_back(id);
    return out;
}

SubmissionRefusal shape_refusal(std::string text) { return SubmissionRefusal { SubmissionRefusal::Stage::Shape, std::move(text) }; }

SubmissionRefusal check_refusal(const ConsolidatorOutputError& error, bool accounting = false)
{
    return SubmissionRefusal { SubmissionRefusal::Stage::Check, error.display(), accounting };
}

SubmissionRefusal model_refusal(std::string text) { return SubmissionRefusal { SubmissionRefusal::Stage::Check, std::move(text) }; }

} // namespace

bool scope_admissible(std::string_view scope, std::string_view caller_scope, const std::vector<std::string>& agent_names)
{
    if (scope == "user")
        return true;
    if (starts_with(scope, "role:")) {
        auto role = scope.substr(5);
        if (role == "tav" || collab::agent_role_from_slug(role).has_value())
            return true;
        if (std::find(agent_names.begin(), agent_names.end(), role) != agent_names.end())
            return true;
    }
    if (caller_scope == kTavScope && starts_with(scope, "project:") && scope.size() > 8)
        return true;
    return scope == caller_scope;
}

std::expected<ValidatedPreBatch, ConsolidatorOutputError> validate_pre_drafts(const PreConsolidatorOutput& output,
    std::string_view caller_scope, const std::vector<std::string>& agent_names)
{
    ValidatedPreBatch batch;
    for (const auto& draft : output.memories) {
        if (!is_category(draft.category))
            return std::unexpected(ConsolidatorOutputError::with_text(Kind::InvalidCategory, draft.category));
        if (!(draft.confidence >= 0.0 && draft.confidence <= 1.0))
            return std::unexpected(ConsolidatorOutputError::invalid_confidence(draft.confidence));
        std::string resolved = draft.scope;
        if (draft.scope == "project") {
            if (caller_scope == kTavScope)
                return std::unexpected(ConsolidatorOutputError::with_text(Kind::InvalidScope, draft.scope));
            resolved = std::string(caller_scope);
        }
        if (!scope_admissible(resolved, caller_scope, agent_names))
            return std::unexpected(ConsolidatorOutputError::with_text(Kind::InvalidScope, draft.scope));
        if (platform::is_blank(draft.content))
            return std::unexpected(ConsolidatorOutputError::final_pass("empty draft content"));
        auto length = platform::count_utf8_scalars(draft.content);
        if (length > kMaxConsolidatedContent)
            return std::unexpected(ConsolidatorOutputError::content_too_long(length, kMaxConsolidatedContent));
        if (draft.covers_short_ids.empty())
            return std::unexpected(ConsolidatorOutputError::with_ids(Kind::EmptyCoverage, {}));
        if (auto repeated = repeated_ids(draft.covers_short_ids); !repeated.empty())
            return std::unexpected(ConsolidatorOutputError::with_ids(Kind::DuplicateCoveredIds, std::move(repeated)));
        batch.covered.insert(draft.covers_short_ids.begin(), draft.covers_short_ids.end());
        auto accepted = draft;
        accepted.scope = std::move(resolved);
        batch.drafts.push_back(std::move(accepted));
    }
    batch.discarded_short_ids = output.discarded_short_ids;
    return batch;
}

std::expected<void, ConsolidatorOutputError> check_batch_accounting(const std::vector<std::int64_t>& batch_ids,
    const std::set<std::int64_t>& covered, const std::vector<std::int64_t>& discarded)
{
    if (auto repeated = repeated_ids(discarded); !repeated.empty())
        return std::unexpected(ConsolidatorOutputError::with_ids(Kind::DuplicateDiscardedIds, std::move(repeated)));
    std::set<std::int64_t> discarded_set(discarded.begin(), discarded.end());
    std::vector<std::int64_t> overlap;
    for (auto id : discarded_set)
        if (covered.contains(id))
            overlap.push_back(id);
    if (!overlap.empty())
        return std::unexpected(ConsolidatorOutputError::with_ids(Kind::CoverDiscardOverlap, std::move(overlap)));
    std::set<std::int64_t> shown(batch_ids.begin(), batch_ids.end());
    std::vector<std::int64_t> unknown;
    for (auto id : covered)
        if (!shown.contains(id))
            unknown.push_back(id);
    for (auto id : discarded_set)
        if (!shown.contains(id))
            unknown.push_back(id);
    if (!unknown.empty())
        return std::unexpected(ConsolidatorOutputError::with_ids(Kind::UnknownShortIds, sorted_unique(std::move(unknown))));
    std::vector<std::int64_t> gap;
    for (auto id : shown)
        if (!covered.contains(id) && !discarded_set.contains(id))
            gap.push_back(id);
    if (!gap.empty())
        return std::unexpected(ConsolidatorOutputError::with_ids(Kind::CoverageGap, std::move(gap)));
    return {};
}

std::expected<std::vector<KeptMemory>, ConsolidatorOutputError> validate_final_pass_output(const std::vector<PendingDraft>& drafts,
    const std::vector<FinalCommit>& commits, std::string_view caller_scope, const std::vector<std::string>& agent_names)
{
    std::unordered_map<std::string, const PendingDraft*> by_id;
    for (const auto& draft : drafts)
        by_id.emplace(draft.draft_id, &draft);
    std::unordered_set<std::string> kept_ids;
    for (const auto& commit : commits)
        if (commit.action == "keep")
            kept_ids.insert(commit.draft_id);

    std::vector<KeptMemory> kept;
    std::unordered_set<std::string> committed;
    std::map<std::string, std::vector<std::int64_t>> merged_sources;
    for (const auto& commit : commits) {
        const auto& id = commit.draft_id;
        if (committed.contains(id))
            return std::unexpected(ConsolidatorOutputError::final_pass("duplicate commit for draft " + id));
        auto found = by_id.find(id);
        if (found == by_id.end())
            return std::unexpected(ConsolidatorOutputError::final_pass("unknown draft_id " + id));
        const auto& draft = *found->second;
        committed.insert(id);
        if (commit.action == "keep") {
            if (commit.merged_with)
                return std::unexpected(ConsolidatorOutputError::final_pass(
                    "the commit for draft " + id + " keeps it but also names merged_with — merged_with belongs to a merge, not a keep"));
            auto scope = commit.edited_scope.value_or(draft.scope);
            auto content = commit.edited_content.value_or(draft.content);
            auto length = platform::count_utf8_scalars(content);
            if (length > kMaxConsolidatedContent)
                return std::unexpected(ConsolidatorOutputError::content_too_long(length, kMaxConsolidatedContent));
            if (!scope_admissible(scope, caller_scope, agent_names))
                return std::unexpected(ConsolidatorOutputError::with_text(Kind::InvalidScope, scope));
            for (const auto& related : commit.related_to_drafts) {
                if (related == id)
                    return std::unexpected(ConsolidatorOutputError::final_pass("related_to_drafts self-reference"));
                if (!by_id.contains(related))
                    return std::unexpected(
                        ConsolidatorOutputError::final_pass("related_to_drafts names " + related + ", which is not a draft in this batch"));
                if (!kept_ids.contains(related))
                    return std::unexpected(ConsolidatorOutputError::final_pass("related_to_drafts names " + related
                        + ", which is not being kept — a relation can only point at a draft you are keeping"));
            }
            kept.push_back(KeptMemory { .draft_id = id,
                .category = draft.category,
                .scope = std::move(scope),
                .content = std::move(content),
                .source_short_ids = draft.covers_short_ids,
                .supersede_long_ids = commit.supersede_long_ids,
                .related_to_drafts = commit.related_to_drafts,
                .related_to_long_ids = commit.related_to_long_ids,
                .outcome = "kept",
                .confidence = draft.confidence });
        } else if (commit.action == "merge") {
            if (commit.edited_content || commit.edited_scope || !commit.supersede_long_ids.empty() || !commit.related_to_drafts.empty()
                || !commit.related_to_long_ids.empty())
                return std::unexpected(ConsolidatorOutputError::final_pass("the commit for draft " + id
                    + " merges it but also carries keep-only fields (edited_content, edited_scope, supersede_long_ids, related_to_drafts, "
                      "or related_to_long_ids) — a merge takes only merged_with"));
            if (!commit.merged_with)
                return std::unexpected(ConsolidatorOutputError::final_pass("merge missing merged_with"));
            const auto& target = *commit.merged_with;
            if (target == id)
                return std::unexpected(ConsolidatorOutputError::final_pass("merge self-reference"));
            if (!kept_ids.contains(target))
                return std::unexpected(ConsolidatorOutputError::final_pass("merge target " + target + " is not a kept survivor"));
            auto& sources = merged_sources[target];
            sources.insert(sources.end(), draft.covers_short_ids.begin(), draft.covers_short_ids.end());
        } else if (commit.action == "discard") {
            if (commit.merged_with || commit.edited_content || commit.edited_scope || !commit.supersede_long_ids.empty()
                || !commit.related_to_drafts.empty() || !commit.related_to_long_ids.empty())
                return std::unexpected(ConsolidatorOutputError::final_pass(
                    "the commit for draft " + id + " discards it but also carries other fields — a discard takes only draft_id and action"));
        } else {
            return std::unexpected(ConsolidatorOutputError::final_pass("unknown action " + commit.action));
        }
    }
    if (committed.size() != drafts.size())
        return std::unexpected(ConsolidatorOutputError::final_pass("commits must cover every pending draft"));
    for (auto& memory : kept) {
        if (auto sources = merged_sources.find(memory.draft_id); sources != merged_sources.end()) {
            memory.source_short_ids.insert(memory.source_short_ids.end(), sources->second.begin(), sources->second.end());
            memory.outcome = "merged";
        }
        memory.source_short_ids = sorted_unique(std::move(memory.source_short_ids));
    }
    return kept;
}

std::string SubmissionRefusal::tool_text() const
{
    auto out = text;
    if (accounting)
        out += kAccountingReminder;
    if (internal)
        out += kNotYourFault;
    return out;
}

std::string SubmissionRefusal::revalidation_text() const
{
    if (stage == Stage::Shape)
        return text;
    return "could not validate the submission: " + text;
}

std::expected<AcceptedPreSubmission, SubmissionRefusal> validate_pre_submission(const nlohmann::json& arguments, std::string_view drain_scope,
    const std::vector<ShortRow>& batch, const std::vector<std::string>& agent_names)
{
    auto output = read_pre_consolidator_output(arguments);
    if (!output)
        return std::unexpected(shape_refusal("the submitted arguments do not match the expected shape: " + output.error() + std::string(kPreShapeTail)));
    auto validated = validate_pre_drafts(*output, drain_scope, agent_names);
    if (!validated)
        return std::unexpected(check_refusal(validated.error()));
    std::vector<std::int64_t> batch_ids;
    batch_ids.reserve(batch.size());
    for (const auto& row : batch)
        batch_ids.push_back(row.id);
    if (auto accounted = check_batch_accounting(batch_ids, validated->covered, validated->discarded_short_ids); !accounted)
        return std::unexpected(check_refusal(accounted.error(), true));
    AcceptedPreSubmission accepted;
    accepted.memories = validated->drafts.size();
    accepted.discarded = validated->discarded_short_ids.size();
    accepted.output.memories = std::move(validated->drafts);
    accepted.output.discarded_short_ids = std::move(validated->discarded_short_ids);
    return accepted;
}

std::expected<AcceptedFinalSubmission, SubmissionRefusal> validate_final_submission(const nlohmann::json& arguments,
    std::string_view drain_scope, const std::vector<PendingDraft>& drafts, const std::vector<std::string>& agent_names,
    RetrievedLongIds& retrieved, const LongMemoryReach& reach)
{
    auto output = read_final_pass_output(arguments);
    if (!output)
        return std::unexpected(shape_refusal("the submitted arguments do not match the expected shape: " + output.error() + std::string(kFinalShapeTail)));
    auto kept = validate_final_pass_output(drafts, output->commits, drain_scope, agent_names);
    if (!kept)
        return std::unexpected(check_refusal(kept.error()));

    std::vector<std::int64_t> supersedes;
    std::vector<std::int64_t> relations;
    for (const auto& commit : output->commits) {
        supersedes.insert(supersedes.end(), commit.supersede_long_ids.begin(), commit.supersede_long_ids.end());
        relations.insert(relations.end(), commit.related_to_long_ids.begin(), commit.related_to_long_ids.end());
    }
    std::unordered_set<std::int64_t> superseded_set(supersedes.begin(), supersedes.end());
    if (auto overlap = pick_ids(relations, [&](std::int64_t id) { return superseded_set.contains(id); }); !overlap.empty())
        return std::unexpected(model_refusal("related_to_long_ids " + render_id_list(overlap)
            + " are also being superseded in this submission. A deleted memory cannot remain a relation target: remove the relation or do not "
              "supersede that memory."));

    auto was_retrieved = [&](std::int64_t id) { return retrieved.with_lock([id](const auto& ids) { return ids.contains(id); }); };
    auto internal = [](std::string text) { return SubmissionRefusal { SubmissionRefusal::Stage::Check, std::move(text), false, true }; };
    if (!supersedes.empty()) {
        if (auto unretrieved = pick_ids(supersedes, [&](std::int64_t id) { return !was_retrieved(id); }); !unretrieved.empty())
            return std::unexpected(model_refusal("supersede_long_ids " + render_id_list(unretrieved)
                + " were not retrieved this pass. A supersede is a deletion, so you may only name a row you have actually read: search for it "
                  "with SearchMemory (or walk to it with MemoryNeighbors) and read it first, then supersede the id you saw — or drop the "
                  "supersede and just keep the draft."));
        auto allowed = reach.supersedable_long_ids(supersedes, drain_scope);
        if (!allowed)
            return std::unexpected(internal(allowed.error()));
        if (auto refused = pick_ids(supersedes, [&](std::int64_t id) { return !allowed->contains(id); }); !refused.empty())
            return std::unexpected(model_refusal("supersede_long_ids " + render_id_list(refused)
                + " cannot be superseded by this drain. A supersede may only name a long-tier row that is active, machine-authored, and in a "
                  "scope this drain can search: "
                + reach_text(drain_scope)
                + ". An operator-authored row and an id that does not exist are refused as well. Retrieve the row and check it before "
                  "superseding it — or drop the supersede and just keep the draft."));
    }
    if (!relations.empty()) {
        if (auto unretrieved = pick_ids(relations, [&](std::int64_t id) { return !was_retrieved(id); }); !unretrieved.empty())
            return std::unexpected(model_refusal("related_to_long_ids " + render_id_list(unretrieved)
                + " were not retrieved this pass. Search for each existing memory with SearchMemory, or walk to it with MemoryNeighbors, before "
                  "recording the relationship."));
        auto allowed = reach.relatable_long_ids(relations, drain_scope);
        if (!allowed)
            return std::unexpected(internal(allowed.error()));
        if (auto refused = pick_ids(relations, [&](std::int64_t id) { return !allowed->contains(id); }); !refused.empty())
            return std::unexpected(model_refusal("related_to_long_ids " + render_id_list(refused)
                + " do not name active long-term memories in a scope this drain can search. Retrieve valid targets and use their ids; "
                  "operator-authored memories are allowed because relating does not modify them."));
    }
    AcceptedFinalSubmission accepted;
    for (const auto& memory : *kept)
        accepted.superseded += memory.supersede_long_ids.size();
    accepted.kept = std::move(*kept);
    accepted.output = std::move(*output);
    return accepted;
}

} // namespace vaziror_ururu::memory
