// The matcher of `Edit`: finds `old_string` in a file's text and replaces it.
//
// Three tiers, the first that finds anything wins: an exact match (after reconciling the file's line
// endings and leading byte-order mark with the strings), then whole lines compared without trailing
// white space, then whole lines compared after mapping typographic quotes, dashes and spaces to
// ASCII. A match must be unique unless every occurrence is to be replaced, so an ambiguous edit is
// refused rather than applied in the wrong place. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vaziror_ururu::files {

enum class MatchTier : std::uint8_t { Exact = 0, TrailingWhitespace = 1, Typographic = 2 };

enum class EditMatchErrorKind : std::uint8_t { Identical, EmptyOld, NoMatch, Ambiguous };

struct EditMatchError {
    EditMatchErrorKind kind = EditMatchErrorKind::NoMatch;
    std::uint64_t match_count = 0; // `Ambiguous` only

    // The text the model reads.
    [[nodiscard]] std::string to_string() const;
    bool operator==(const EditMatchError&) const = default;
};

struct EditOutcome {
    std::string text {};
    std::uint64_t replacements = 0;
    MatchTier tier = MatchTier::Exact;
    bool operator==(const EditOutcome&) const = default;
};

enum class ReplaceAll : bool { No = false, Yes = true };

[[nodiscard]] std::expected<EditOutcome, EditMatchError> apply_edit(std::string_view file_text, std::string_view old_text,
                                                                     std::string_view new_text, ReplaceAll replace_all);

// Typographic spaces, dashes and quotes mapped to ASCII, then trailing white space removed.
[[nodiscard]] std::string normalize_typography(std::string_view line);

} // namespace vaziror_ururu::files
