// The checks of a consolidator's submission. One function per submission kind serves both the
// submit tool (on every call, so the model can correct itself) and the consolidation driver (once
// more on the accepted arguments, before it writes), so the two always judge a submission alike.
//
// The pure checks (drafts, batch accounting, final-pass commits) touch nothing. The final-pass
// submission check also asks the memory store which named long-term memories the drain may
// supersede or relate to, through `LongMemoryReach`, which the memory crate implements; it blocks.
// Everything here may run on any thread.
#pragma once

#include "vaziror_ururu/memory/consolidation_records.h"
#include "vaziror_ururu/memory/consolidator_output_error.h"

#include "platform/guarded.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vaziror_ururu::memory {

// One short-tier row shown to the pre pass (the memory store's `PreBatchRow`).
struct ShortRow {
    std::int64_t id = 0;
    std::string content {};
    std::string kind {};
    std::string scope {};
    std::optional<std::string> prompt_source {};
    bool operator==(const ShortRow&) const = default;
};

// One draft waiting for the final pass, as a drain loaded it.
struct PendingDraft {
    std::string draft_id {};
    std::string category {};
    std::string scope {}; // resolved by the pre pass
    std::string content {};
    std::vector<std::int64_t> covers_short_ids {}; // in stored order
    double confidence = 0.0;
    bool operator==(const PendingDraft&) const = default;
};

// One memory the final pass writes.
struct KeptMemory {
    std::string draft_id {};
    std::string category {};
    std::string scope {};
    std::string content {};
    std::vector<std::int64_t> source_short_ids {}; // ascending, each once
    std::vector<std::int64_t> supersede_long_ids {};
    std::vector<std::string> related_to_drafts {};
    std::vector<std::int64_t> related_to_long_ids {};
    std::string_view outcome = "kept"; // "kept", or "merged" when a draft merged into it
    double confidence = 0.0;
    bool operator==(const KeptMemory&) const = default;
};

struct ValidatedPreBatch {
    std::vector<PreMemoryDraft> drafts {}; // scopes resolved, contents unchanged
    std::vector<std::int64_t> discarded_short_ids {}; // as submitted
    std::set<std::int64_t> covered {};
};

// The write-scope rule: "user"; "role:" and `tav`, a built-in role slug or a custom agent name; for
// the caller `role:tav` any scope beginning "project:"; otherwise only the caller's own scope.
[[nodiscard]] bool scope_admissible(std::string_view scope, std::string_view caller_scope, const std::vector<std::string>& agent_names);

[[nodiscard]] std::expected<ValidatedPreBatch, ConsolidatorOutputError> validate_pre_drafts(const PreConsolidatorOutput& output,
    std::string_view caller_scope, const std::vector<std::string>& agent_names);
[[nodiscard]] std::expected<void, ConsolidatorOutputError> check_batch_accounting(const std::vector<std::int64_t>& batch_ids,
    const std::set<std::int64_t>& covered, const std::vector<std::int64_t>& discarded);
[[nodiscard]] std::expected<std::vector<KeptMemory>, ConsolidatorOutputError> validate_final_pass_output(
    const std::vector<PendingDraft>& drafts, const std::vector<FinalCommit>& commits, std::string_view caller_scope,
    const std::vector<std::string>& agent_names);

// ---- Whole submissions.

// Why a submission was refused: its arguments did not read as the record (`Shape`, whose text is the
// whole shape message), or a check failed (`Check`, the check's text).
struct SubmissionRefusal {
    enum class Stage : std::uint8_t { Shape, Check };
    Stage stage = Stage::Check;
    std::string text {};
    // The pre pass's batch-accounting failures, which the tool follows with a reminder.
    bool accounting = false;
    // A failure that is not the model's doing (the store could not answer).
    bool internal = false;

    // The text the submit tool hands back to the model.
    [[nodiscard]] std::string tool_text() const;
    // The text after "a submission the submit tool accepted failed re-validation: " in the driver's
    // abort reason: the shape text alone, or "could not validate the submission: " and the check.
    [[nodiscard]] std::string revalidation_text() const;
};

struct AcceptedPreSubmission {
    PreConsolidatorOutput output {}; // scopes resolved
    std::size_t memories = 0;
    std::size_t discarded = 0;
};

// Reads the arguments as a `PreConsolidatorOutput`, checks each draft, then the accounting against
// the rows shown.
[[nodiscard]] std::expected<AcceptedPreSubmission, SubmissionRefusal> validate_pre_submission(const nlohmann::json& arguments,
    std::string_view drain_scope, const std::vector<ShortRow>& batch, const std::vector<std::string>& agent_names);

// The long-term memories a drain may touch, as the memory store answers. Implemented by the memory
// crate; both calls block on the store.
class LongMemoryReach {
public:
    virtual ~LongMemoryReach() = default;
    // Of `ids`, those naming an active, machine-authored long-tier entry within the drain's reach.
    [[nodiscard]] virtual std::expected<std::unordered_set<std::int64_t>, std::string> supersedable_long_ids(
        const std::vector<std::int64_t>& ids, std::string_view drain_scope) const = 0;
    // Of `ids`, those naming an active long-tier entry within the drain's reach (operator rows too).
    [[nodiscard]] virtual std::expected<std::unordered_set<std::int64_t>, std::string> relatable_long_ids(
        const std::vector<std::int64_t>& ids, std::string_view drain_scope) const = 0;
};

// The long-term memory ids the session's `SearchMemory` and `MemoryNeighbors` returned during the
// run; shared with those tools, which add to it.
using RetrievedLongIds = platform::Guarded<std::unordered_set<std::int64_t>>;

struct AcceptedFinalSubmission {
    FinalPassOutput output {};
    std::vector<KeptMemory> kept {};
    std::size_t superseded = 0; // the sum of the kept memories' supersede lists
};

// Reads the arguments as a `FinalPassOutput`, resolves the commits, then checks the named long-term
// memories: none both superseded and related, every one retrieved this pass, every one within reach.
[[nodiscard]] std::expected<AcceptedFinalSubmission, SubmissionRefusal> validate_final_submission(const nlohmann::json& arguments,
    std::string_view drain_scope, const std::vector<PendingDraft>& drafts, const std::vector<std::string>& agent_names,
    RetrievedLongIds& retrieved, const LongMemoryReach& reach);

} // namespace vaziror_ururu::memory
