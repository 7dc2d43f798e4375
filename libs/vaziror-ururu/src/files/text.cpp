#include "files/text.h"

#include <fmt/core.h>

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <optional>

namespace vaziror_ururu::files {

namespace {

// The byte length of the first `limit` scalar values, or nothing when the text holds no more than
// that many. An invalid piece counts as one.
std::optional<std::size_t> prefix_of_characters(std::string_view text, std::size_t limit)
{
    const std::size_t length = platform::first_utf8_scalars(text, limit).size();
    if (length == text.size())
        return std::nullopt;
    return length;
}

} // namespace

std::string lowercase_unicode(std::string_view text)
{
    // Read-only after its first creation; newlocale gives a locale object of our own, so the
    // process-wide locale is never touched.
    static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto decoded = platform::decode_utf8(text.substr(offset));
        if (!decoded) {
            out.push_back(text[offset]);
            ++offset;
            continue;
        }
        char32_t c = decoded->code_point;
        if (c < 0x80)
            c = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        else if (utf8_locale != static_cast<locale_t>(nullptr))
            c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale));
        platform::append_utf8(out, c);
        offset += decoded->length;
    }
    return out;
}

std::string number_line(std::uint64_t line_number, std::string_view line, std::size_t character_limit,
                        std::string_view marker)
{
    auto cut = prefix_of_characters(line, character_limit);
    if (cut)
        return fmt::format("{:>6}\t{}{}", line_number, line.substr(0, *cut), marker);
    return fmt::format("{:>6}\t{}", line_number, line);
}

std::string first_line_clipped(std::string_view text, std::size_t character_limit)
{
    auto line = text.substr(0, text.find('\n'));
    if (line.size() != text.size() && line.ends_with('\r'))
        line.remove_suffix(1);
    line = trim_unicode_whitespace(line);
    if (auto cut = prefix_of_characters(line, character_limit))
        return fmt::format("{}…", line.substr(0, *cut));
    return std::string(line);
}

} // namespace vaziror_ururu::files
