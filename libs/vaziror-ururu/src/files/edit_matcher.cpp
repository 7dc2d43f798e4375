#include "files/edit_matcher.h"

#include "files/text.h"

#include <fmt/core.h>

#include <optional>
#include <vector>

namespace vaziror_ururu::files {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

void replace_all_in(std::string& text, std::string_view from, std::string_view to)
{
    std::size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        position += to.size();
    }
}

std::string normalize_line_endings(std::string_view text, bool file_uses_crlf)
{
    std::string normalized(text);
    replace_all_in(normalized, "\r\n", "\n");
    if (file_uses_crlf)
        replace_all_in(normalized, "\n", "\r\n");
    return normalized;
}

std::expected<EditOutcome, EditMatchError> replace_exact(std::string_view text, std::string_view old_text,
                                                         std::string_view new_text, ReplaceAll replace_all)
{
    if (old_text.empty())
        return std::unexpected(EditMatchError {EditMatchErrorKind::EmptyOld});
    if (old_text == new_text)
        return std::unexpected(EditMatchError {EditMatchErrorKind::Identical});
    std::uint64_t count = 0;
    std::size_t first = std::string_view::npos;
    for (auto position = text.find(old_text); position != std::string_view::npos;
         position = text.find(old_text, position + 1)) {
        if (count == 0)
            first = position;
        ++count;
    }
    if (count == 0)
        return std::unexpected(EditMatchError {EditMatchErrorKind::NoMatch});
    if (replace_all == ReplaceAll::No) {
        if (count > 1)
            return std::unexpected(EditMatchError {EditMatchErrorKind::Ambiguous, count});
        std::string result(text.substr(0, first));
        result += new_text;
        result += text.substr(first + old_text.size());
        return EditOutcome {.text = std::move(result), .replacements = 1, .tier = MatchTier::Exact};
    }
    std::string result;
    std::uint64_t replacements = 0;
    std::size_t position = 0;
    for (auto found = text.find(old_text); found != std::string_view::npos; found = text.find(old_text, position)) {
        result += text.substr(position, found - position);
        result += new_text;
        position = found + old_text.size();
        ++replacements;
    }
    result += text.substr(position);
    return EditOutcome {.text = std::move(result), .replacements = replacements, .tier = MatchTier::Exact};
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t position = 0;
    while (true) {
        auto newline = text.find('\n', position);
        if (newline == std::string_view::npos) {
            lines.push_back(text.substr(position));
            break;
        }
        lines.push_back(text.substr(position, newline - position));
        position = newline + 1;
    }
    return lines;
}

// The ASCII stand-in of a typographic character, or nothing to keep it.
std::optional<char> typographic_replacement(char32_t c)
{
    if (c == 0xA0 || (c >= 0x2002 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000)
        return ' ';
    if ((c >= 0x2010 && c <= 0x2015) || c == 0x2212)
        return '-';
    if (c >= 0x2018 && c <= 0x201B)
        return '\'';
    if (c >= 0x201C && c <= 0x201F)
        return '"';
    return std::nullopt;
}

enum class LineMode : std::uint8_t { TrailingWhitespace, Typographic };

bool lines_equal(std::string_view a, std::string_view b, LineMode mode)
{
    if (mode == LineMode::TrailingWhitespace)
        return trim_trailing_unicode_whitespace(a) == trim_trailing_unicode_whitespace(b);
    return normalize_typography(a) == normalize_typography(b);
}

std::vector<std::size_t> find_line_windows(const std::vector<std::string_view>& lines,
                                           const std::vector<std::string_view>& old_lines, LineMode mode)
{
    std::vector<std::size_t> starts;
    for (std::size_t start = 0; start + old_lines.size() <= lines.size(); ++start) {
        bool matches = true;
        for (std::size_t offset = 0; offset < old_lines.size() && matches; ++offset)
            matches = lines_equal(lines[start + offset], old_lines[offset], mode);
        if (matches)
            starts.push_back(start);
    }
    return starts;
}

std::string splice_lines(std::vector<std::string_view> lines, const std::vector<std::size_t>& starts,
                         std::size_t old_count, const std::vector<std::string_view>& new_lines)
{
    for (auto start = starts.rbegin(); start != starts.rend(); ++start) {
        auto at = lines.begin() + static_cast<std::ptrdiff_t>(*start);
        at = lines.erase(at, at + static_cast<std::ptrdiff_t>(old_count));
        lines.insert(at, new_lines.begin(), new_lines.end());
    }
    std::string joined;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (index > 0)
            joined.push_back('\n');
        joined += lines[index];
    }
    return joined;
}

// Nothing when no window matched in either mode.
std::optional<std::expected<EditOutcome, EditMatchError>> replace_by_lines(const std::vector<std::string_view>& lines,
                                                                           const std::vector<std::string_view>& old_lines,
                                                                           const std::vector<std::string_view>& new_lines,
                                                                           ReplaceAll replace_all)
{
    if (old_lines.size() > lines.size())
        return std::nullopt;
    for (auto [mode, tier] : {std::pair {LineMode::TrailingWhitespace, MatchTier::TrailingWhitespace},
                              std::pair {LineMode::Typographic, MatchTier::Typographic}}) {
        auto windows = find_line_windows(lines, old_lines, mode);
        if (windows.empty())
            continue;
        std::vector<std::size_t> chosen;
        if (replace_all == ReplaceAll::No) {
            if (windows.size() > 1)
                return std::unexpected(EditMatchError {EditMatchErrorKind::Ambiguous, windows.size()});
            chosen = windows;
        } else {
            std::size_t start = 0;
            while (start + old_lines.size() <= lines.size()) {
                bool matches = true;
                for (std::size_t offset = 0; offset < old_lines.size() && matches; ++offset)
                    matches = lines_equal(lines[start + offset], old_lines[offset], mode);
                if (matches) {
                    chosen.push_back(start);
                    start += old_lines.size();
                } else {
                    ++start;
                }
            }
        }
        return EditOutcome {
            .text = splice_lines(lines, chosen, old_lines.size(), new_lines),
            .replacements = chosen.size(),
            .tier = tier,
        };
    }
    return std::nullopt;
}

std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view bytes)
{
    auto length = valid_utf8_prefix_length(bytes.substr(0, std::min<std::size_t>(4, bytes.size())));
    if (length == 0)
        return std::nullopt;
    auto lead = static_cast<unsigned char>(bytes[0]);
    std::size_t size = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
    if (length < size)
        return std::nullopt;
    char32_t value = size == 1 ? lead : size == 2 ? (lead & 0x1F) : size == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t index = 1; index < size; ++index)
        value = (value << 6) | (static_cast<unsigned char>(bytes[index]) & 0x3F);
    return std::pair {value, size};
}

} // namespace

std::string EditMatchError::to_string() const
{
    switch (kind) {
    case EditMatchErrorKind::Identical:
        return "old_string and new_string are identical — no change to apply.";
    case EditMatchErrorKind::EmptyOld:
        return "old_string is empty. Use the Write tool to create or replace a whole file.";
    case EditMatchErrorKind::NoMatch:
        return "old_string not found. It must match the file exactly, including whitespace and indentation.";
    case EditMatchErrorKind::Ambiguous:
        return fmt::format("old_string is not unique ({} matches). Add surrounding context to identify a single "
                           "occurrence, or set replace_all to replace every one.",
                           match_count);
    }
    return "old_string could not be applied.";
}

std::string normalize_typography(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    std::size_t offset = 0;
    while (offset < line.size()) {
        auto decoded = decode(line.substr(offset));
        if (!decoded) {
            out.push_back(line[offset]);
            ++offset;
            continue;
        }
        if (auto replacement = typographic_replacement(decoded->first))
            out.push_back(*replacement);
        else
            out.append(line.substr(offset, decoded->second));
        offset += decoded->second;
    }
    out.resize(trim_trailing_unicode_whitespace(out).size());
    return out;
}

std::expected<EditOutcome, EditMatchError> apply_edit(std::string_view file_text, std::string_view old_text,
                                                      std::string_view new_text, ReplaceAll replace_all)
{
    bool had_mark = file_text.starts_with(kByteOrderMark);
    if (had_mark)
        file_text.remove_prefix(kByteOrderMark.size());
    bool uses_crlf = file_text.find("\r\n") != std::string_view::npos;
    auto old_normalized = normalize_line_endings(old_text, uses_crlf);
    auto new_normalized = normalize_line_endings(new_text, uses_crlf);

    auto put_mark_back = [&](EditOutcome outcome) -> std::expected<EditOutcome, EditMatchError> {
        if (had_mark)
            outcome.text.insert(0, kByteOrderMark);
        return outcome;
    };

    auto exact = replace_exact(file_text, old_normalized, new_normalized, replace_all);
    if (exact)
        return put_mark_back(std::move(*exact));
    if (exact.error().kind != EditMatchErrorKind::NoMatch)
        return exact;

    auto lines = split_lines(file_text);
    auto old_lines = split_lines(old_normalized);
    auto new_lines = split_lines(new_normalized);
    auto by_lines = replace_by_lines(lines, old_lines, new_lines, replace_all);
    if (!by_lines && old_lines.size() > 1 && old_lines.back().empty()) {
        old_lines.pop_back();
        if (!new_lines.empty() && new_lines.back().empty())
            new_lines.pop_back();
        by_lines = replace_by_lines(lines, old_lines, new_lines, replace_all);
    }
    if (!by_lines)
        return std::unexpected(EditMatchError {EditMatchErrorKind::NoMatch});
    if (!*by_lines)
        return std::move(*by_lines);
    return put_mark_back(std::move(**by_lines));
}

} // namespace vaziror_ururu::files
