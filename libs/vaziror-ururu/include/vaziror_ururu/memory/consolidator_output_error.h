// `ConsolidatorOutputError`: the one error of the memory consolidation pipeline, from the checks of
// a consolidator's submission to the store, router and archive failures of the passes.
//
// It lives beside the submit tools because the tools and the consolidation driver run the same
// checks (consolidation_checks.h) and must word a refusal alike; the memory crate above wraps its
// own failures into the first six kinds by their display text. Every text a check produces is
// written for the model: it names the offending ids and says how to fix the submission.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vaziror_ururu::memory {

// Stored nowhere; the order is the order of the display table.
enum class ConsolidatorOutputErrorKind : std::uint8_t {
    Sqlite,
    Router,
    Store,
    Json,
    Io,
    BackgroundTask,
    CoverageGap,
    UnknownShortIds,
    CoverDiscardOverlap,
    DuplicateDiscardedIds,
    DuplicateCoveredIds,
    EmptyCoverage,
    InvalidScope,
    InvalidCategory,
    InvalidConfidence,
    EmptyLlmResponse,
    MalformedLlmResponse,
    ContentTooLong,
    FinalPass,
};

// The largest kept or drafted memory, in Unicode scalar values.
inline constexpr std::size_t kMaxConsolidatedContent = 1000;

struct ConsolidatorOutputError {
    ConsolidatorOutputErrorKind kind = ConsolidatorOutputErrorKind::FinalPass;
    // The wrapped cause's text, the scope, category or message, by kind.
    std::string text {};
    // The id-list kinds: sorted ascending, each once.
    std::vector<std::int64_t> ids {};
    double confidence = 0.0;     // InvalidConfidence
    std::uint64_t length = 0;    // ContentTooLong: the actual length
    std::uint64_t maximum = 0;   // ContentTooLong

    [[nodiscard]] static ConsolidatorOutputError with_text(ConsolidatorOutputErrorKind kind, std::string text);
    [[nodiscard]] static ConsolidatorOutputError with_ids(ConsolidatorOutputErrorKind kind, std::vector<std::int64_t> ids);
    [[nodiscard]] static ConsolidatorOutputError final_pass(std::string message);
    [[nodiscard]] static ConsolidatorOutputError content_too_long(std::uint64_t length, std::uint64_t maximum);
    [[nodiscard]] static ConsolidatorOutputError invalid_confidence(double confidence);

    [[nodiscard]] std::string display() const;
    bool operator==(const ConsolidatorOutputError&) const = default;
};

// "[3, 7, 12]": the ids in the given order.
[[nodiscard]] std::string render_id_list(const std::vector<std::int64_t>& ids);
// The number in plain decimal without exponent, with the fewest digits that read back as the same
// double: 2 → "2", 1.0000001 → "1.0000001", NaN → "NaN".
[[nodiscard]] std::string render_plain_number(double value);

} // namespace vaziror_ururu::memory
