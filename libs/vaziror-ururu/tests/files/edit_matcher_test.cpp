#include "files/edit_matcher.h"

#include <gtest/gtest.h>

namespace vaziror_ururu::files {
namespace {

TEST(EditMatcher, Outcomes)
{
    struct Case {
        std::string_view name;
        std::string file, old_text, new_text;
        ReplaceAll replace_all;
        std::expected<EditOutcome, EditMatchError> expected;
    };
    using E = EditMatchErrorKind;
    auto ok = [](std::string text, std::uint64_t count, MatchTier tier) -> std::expected<EditOutcome, EditMatchError> {
        return EditOutcome {std::move(text), count, tier};
    };
    auto fail = [](E kind, std::uint64_t count = 0) -> std::expected<EditOutcome, EditMatchError> {
        return std::unexpected(EditMatchError {kind, count});
    };
    const Case cases[] = {
        {"exact unique", "alpha beta\n", "beta", "gamma", ReplaceAll::No, ok("alpha gamma\n", 1, MatchTier::Exact)},
        {"crlf file takes lf old", "one\r\ntwo\r\n", "one\n", "uno\n", ReplaceAll::No, ok("uno\r\ntwo\r\n", 1, MatchTier::Exact)},
        {"byte-order mark kept", "\xEF\xBB\xBFhello", "hello", "bye", ReplaceAll::No, ok("\xEF\xBB\xBF" "bye", 1, MatchTier::Exact)},
        {"overlapping count", "aaaa", "aa", "b", ReplaceAll::No, fail(E::Ambiguous, 3)},
        {"replace all non-overlapping", "aaaa", "aa", "b", ReplaceAll::Yes, ok("bb", 2, MatchTier::Exact)},
        {"empty old", "abc", "", "", ReplaceAll::No, fail(E::EmptyOld)},
        {"identical after line endings", "a\r\nb", "a\r\n", "a\n", ReplaceAll::No, fail(E::Identical)},
        {"no match", "abc", "xyz", "q", ReplaceAll::No, fail(E::NoMatch)},
        {"trailing whitespace tier", "x\nvalue = 1   \ny\n", "value = 1\n", "value = 2\n", ReplaceAll::No,
         ok("x\nvalue = 2\ny\n", 1, MatchTier::TrailingWhitespace)},
        {"typographic tier", "say \xE2\x80\x98hi\xE2\x80\x99\nnext", "say 'hi'", "say hello", ReplaceAll::No,
         ok("say hello\nnext", 1, MatchTier::Typographic)},
        {"typographic fragment not found", "he said \xE2\x80\x98hi\xE2\x80\x99 twice", "'hi'", "hello", ReplaceAll::No,
         fail(E::NoMatch)},
        {"last line without final newline", "a\nlast  ", "last\n", "end\n", ReplaceAll::No,
         ok("a\nend", 1, MatchTier::TrailingWhitespace)},
        {"two line windows", "k \nz\nk \nz", "k\nz", "m", ReplaceAll::No, fail(E::Ambiguous, 2)},
        {"leading whitespace counts", "  indented  \nnext", "indented\nnext", "y", ReplaceAll::No, fail(E::NoMatch)},
        {"crlf line tier keeps the file endings", "a \r\nb\r\n", "a\n", "c\nd\n", ReplaceAll::No,
         ok("c\r\nd\r\nb\r\n", 1, MatchTier::TrailingWhitespace)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = apply_edit(c.file, c.old_text, c.new_text, c.replace_all);
        EXPECT_EQ(outcome, c.expected);
    }
}

TEST(EditMatcher, ErrorTexts)
{
    EXPECT_EQ((EditMatchError {EditMatchErrorKind::Ambiguous, 3}.to_string()),
              "old_string is not unique (3 matches). Add surrounding context to identify a single occurrence, or set "
              "replace_all to replace every one.");
    EXPECT_EQ(EditMatchError {EditMatchErrorKind::Identical}.to_string(),
              "old_string and new_string are identical — no change to apply.");
    EXPECT_EQ(normalize_typography("a\xE2\x80\x94" "b\xC2\xA0 "), "a-b");
    EXPECT_EQ(normalize_typography("\xE2\x80\x80x"), "\xE2\x80\x80x"); // U+2000 is kept
}

} // namespace
} // namespace vaziror_ururu::files
