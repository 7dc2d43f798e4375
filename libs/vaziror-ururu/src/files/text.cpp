#include "vaziror_ururu/files/text.h"

#include <fmt/core.h>

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <optional>

namespace vaziror_ururu::files {

namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// One scalar value at the start of `bytes`, or nothing for an invalid or cut-off sequence.
std::optional<Decoded> decode_one(std::string_view bytes)
{
    if (bytes.empty())
        return std::nullopt;
    auto byte = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return Decoded {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (bytes.size() < length)
        return std::nullopt;
    for (std::size_t index = 1; index < length; ++index) {
        if ((byte(index) & 0xC0) != 0x80)
            return std::nullopt;
        value = (value << 6) | (byte(index) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return Decoded {value, length};
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The start of the last scalar value that ends exactly at `end`, if the bytes before `end` end in one.
std::optional<Decoded> decode_last(std::string_view text)
{
    for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
        auto decoded = decode_one(text.substr(text.size() - back));
        if (decoded && decoded->length == back)
            return decoded;
    }
    return std::nullopt;
}

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The byte length of the first `limit` scalar values, or nothing when the text holds no more than
// that many. Invalid bytes count one each.
std::optional<std::size_t> prefix_of_characters(std::string_view text, std::size_t limit)
{
    std::size_t offset = 0;
    std::size_t count = 0;
    while (offset < text.size()) {
        if (count == limit)
            return offset;
        auto decoded = decode_one(text.substr(offset));
        offset += decoded ? decoded->length : 1;
        ++count;
    }
    return std::nullopt;
}

} // namespace

std::string_view trim_trailing_unicode_whitespace(std::string_view text)
{
    while (!text.empty()) {
        auto last = decode_last(text);
        if (!last || !is_white_space(last->code_point))
            break;
        text.remove_suffix(last->length);
    }
    return text;
}

std::string_view trim_unicode_whitespace(std::string_view text)
{
    while (!text.empty()) {
        auto first = decode_one(text);
        if (!first || !is_white_space(first->code_point))
            break;
        text.remove_prefix(first->length);
    }
    return trim_trailing_unicode_whitespace(text);
}

bool is_blank(std::string_view text)
{
    return trim_unicode_whitespace(text).empty();
}

std::size_t valid_utf8_prefix_length(std::string_view bytes)
{
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        auto decoded = decode_one(bytes.substr(offset));
        if (!decoded)
            break;
        offset += decoded->length;
    }
    return offset;
}

bool is_valid_utf8(std::string_view bytes)
{
    return valid_utf8_prefix_length(bytes) == bytes.size();
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        auto decoded = decode_one(bytes.substr(offset));
        if (decoded) {
            out.append(bytes.substr(offset, decoded->length));
            offset += decoded->length;
            continue;
        }
        // One replacement per maximal invalid piece: skip the lead byte and the continuation bytes
        // that follow it.
        out.append(kReplacement);
        ++offset;
        while (offset < bytes.size() && (static_cast<unsigned char>(bytes[offset]) & 0xC0) == 0x80
               && !decode_one(bytes.substr(offset)))
            ++offset;
    }
    return out;
}

std::string lowercase_unicode(std::string_view text)
{
    // Read-only after its first creation; newlocale gives a locale object of our own, so the
    // process-wide locale is never touched.
    static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto decoded = decode_one(text.substr(offset));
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
        append_utf8(out, c);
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
