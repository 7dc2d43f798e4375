// The records a memory consolidator hands in through its submit tool, and the strict reading of a
// tool call's JSON arguments into them.
//
// A pre-consolidation session answers with a `PreConsolidatorOutput` (`SubmitPreDrafts`); a
// final-pass session answers with a `FinalPassOutput` (`SubmitFinalCommits`). The submit tools read
// every call with these functions, and the consolidation driver reads the accepted arguments again
// with the same functions before it commits, so both sides agree on what was submitted.
//
// Reading is strict and stops at the first problem: unknown keys and missing required fields are
// refused by name, integers must be whole JSON numbers that fit 64 signed bits, texts must be JSON
// strings. A record may also come as an array of its field values in declaration order; optional
// trailing elements may be left off. The checks of content (scopes, coverage, merge targets) are not
// reading rules: they live in consolidation_checks.h. Pure functions; any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vaziror_ururu::memory {

// One memory the pre pass proposes. Fields in declaration order (the array form follows it).
struct PreMemoryDraft {
    std::string category {}; // "fact", "episodic" or "procedural"; enforced by the checks
    std::string scope {};    // "project", "user", "role:<role>" or a fully qualified scope
    std::string content {};
    double confidence = 0.0;
    std::vector<std::int64_t> covers_short_ids {};
    bool operator==(const PreMemoryDraft&) const = default;
};

struct PreConsolidatorOutput {
    std::vector<PreMemoryDraft> memories {};
    std::vector<std::int64_t> discarded_short_ids {};
    bool operator==(const PreConsolidatorOutput&) const = default;
};

// The decision on one pending draft. An optional text reads as absent when its key is missing, its
// value is null or it is blank; otherwise it is kept exactly as sent. A missing list reads as empty.
struct FinalCommit {
    std::string draft_id {};
    std::string action {}; // "keep", "merge" or "discard"; any other text is refused by the checks
    std::optional<std::string> edited_content {};
    std::optional<std::string> edited_scope {};
    std::optional<std::string> merged_with {};
    std::vector<std::int64_t> supersede_long_ids {};
    std::vector<std::string> related_to_drafts {};
    std::vector<std::int64_t> related_to_long_ids {};
    bool operator==(const FinalCommit&) const = default;
};

struct FinalPassOutput {
    std::vector<FinalCommit> commits {};
    bool operator==(const FinalPassOutput&) const = default;
};

// The reading error's text names the offending key or value kind, for example "missing field
// `discarded_short_ids` in struct PreConsolidatorOutput" or "memories[0].covers_short_ids[1]: invalid
// type: floating point `12.0`, expected i64".
[[nodiscard]] std::expected<PreConsolidatorOutput, std::string> read_pre_consolidator_output(const nlohmann::json& value);
[[nodiscard]] std::expected<FinalPassOutput, std::string> read_final_pass_output(const nlohmann::json& value);

} // namespace vaziror_ururu::memory
