#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

namespace platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What a lead byte announces: the sequence length and the range its second byte must fall in. The
// narrowed ranges after E0, ED, F0 and F4 are what rule out overlong forms, surrogates and values
// past U+10FFFF one byte early, which is what makes an invalid piece "maximal" rather than
// "everything up to the announced length".
struct LeadForm {
    std::size_t length = 0; // 0: the byte can never begin a sequence
    std::uint8_t second_low = 0x80;
    std::uint8_t second_high = 0xBF;
};

constexpr LeadForm lead_form(std::uint8_t lead)
{
    if (lead < 0x80)
        return {.length = 1};
    if (lead >= 0xC2 && lead <= 0xDF)
        return {.length = 2};
    if (lead == 0xE0)
        return {.length = 3, .second_low = 0xA0};
    if (lead == 0xED)
        return {.length = 3, .second_high = 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF)
        return {.length = 3};
    if (lead == 0xF0)
        return {.length = 4, .second_low = 0x90};
    if (lead == 0xF4)
        return {.length = 4, .second_high = 0x8F};
    if (lead >= 0xF1 && lead <= 0xF3)
        return {.length = 4};
    return {};
}

// The sequence at the start of a non-empty text: a valid scalar, or the maximal invalid piece and
// whether the end of the text is what cut it short.
struct Scan {
    bool valid = false;
    bool cut = false;
    std::size_t length = 0;
    char32_t code_point = 0;
};

Scan scan(std::string_view bytes)
{
    auto byte = [&](std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); };
    const std::uint8_t lead = byte(0);
    const LeadForm form = lead_form(lead);
    if (form.length == 0)
        return {.length = 1};
    if (form.length == 1)
        return {.valid = true, .length = 1, .code_point = lead};
    char32_t value = lead & (0x7F >> form.length);
    for (std::size_t index = 1; index < form.length; ++index) {
        if (index >= bytes.size())
            return {.cut = true, .length = index};
        const std::uint8_t next = byte(index);
        const std::uint8_t low = index == 1 ? form.second_low : 0x80;
        const std::uint8_t high = index == 1 ? form.second_high : 0xBF;
        if (next < low || next > high)
            return {.length = index};
        value = (value << 6) | (next & 0x3F);
    }
    return {.valid = true, .length = form.length, .code_point = value};
}

bool is_continuation(char byte)
{
    return (static_cast<std::uint8_t>(byte) & 0xC0) == 0x80;
}

// The scalar value that ends exactly at the end of `text`, if the text ends in one.
std::optional<Utf8Scalar> decode_last(std::string_view text)
{
    for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
        auto decoded = decode_utf8(text.substr(text.size() - back));
        if (decoded && decoded->length == back)
            return decoded;
    }
    return std::nullopt;
}

} // namespace

std::optional<Utf8Scalar> decode_utf8(std::string_view bytes)
{
    if (bytes.empty())
        return std::nullopt;
    const Scan found = scan(bytes);
    if (!found.valid)
        return std::nullopt;
    return Utf8Scalar {found.code_point, found.length};
}

Utf8Scalar decode_utf8_lossy(std::string_view bytes)
{
    if (bytes.empty())
        return {};
    const Scan found = scan(bytes);
    return {found.valid ? found.code_point : kReplacementCharacter, found.length};
}

std::size_t valid_utf8_prefix_length(std::string_view bytes)
{
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // Plain ASCII, most of any protocol text, is passed over eight bytes at a time.
        while (offset + sizeof(std::uint64_t) <= bytes.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data() + offset, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0)
                break;
            offset += sizeof word;
        }
        if (offset < bytes.size() && static_cast<unsigned char>(bytes[offset]) < 0x80) {
            ++offset;
            continue;
        }
        if (offset >= bytes.size())
            break;
        const Scan found = scan(bytes.substr(offset));
        if (!found.valid)
            break;
        offset += found.length;
    }
    return offset;
}

bool is_valid_utf8(std::string_view bytes)
{
    return valid_utf8_prefix_length(bytes) == bytes.size();
}

std::size_t cut_utf8_tail_length(std::string_view bytes)
{
    // A cut sequence is at most three bytes long; its lead is the last byte that is not a
    // continuation byte.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const std::string_view tail = bytes.substr(bytes.size() - back);
        if (is_continuation(tail.front()))
            continue;
        const Scan found = scan(tail);
        return !found.valid && found.cut && found.length == back ? back : 0;
    }
    return 0;
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const Scan found = scan(bytes.substr(offset));
        if (found.valid)
            out.append(bytes.substr(offset, found.length));
        else
            out.append(kReplacement);
        offset += found.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c)
{
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = kReplacementCharacter;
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

std::string_view utf8_prefix_on_boundary(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    // Only a piece that the cut itself splits is dropped (a sequence, or an invalid piece, whose lead
    // is before the cut and whose bytes go on after it). Stray continuation bytes with no lead
    // before them are pieces of their own, so such a text is not cut back to nothing.
    const std::string_view head = text.substr(0, max_bytes);
    if (!is_continuation(text[max_bytes]))
        return head;
    for (std::size_t back = 1; back <= 3 && back <= head.size(); ++back) {
        const std::string_view from_lead = text.substr(max_bytes - back);
        if (is_continuation(from_lead.front()))
            continue;
        return scan(from_lead).length > back ? head.substr(0, max_bytes - back) : head;
    }
    return head;
}

std::size_t count_utf8_scalars(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); ++count)
        offset += scan(text.substr(offset)).length;
    return count;
}

std::string_view first_utf8_scalars(std::string_view text, std::size_t count)
{
    std::size_t offset = 0;
    for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken)
        offset += scan(text.substr(offset)).length;
    return text.substr(0, offset);
}

bool is_unicode_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_trailing_unicode_whitespace(std::string_view text)
{
    while (!text.empty()) {
        auto last = decode_last(text);
        if (!last || !is_unicode_white_space(last->code_point))
            break;
        text.remove_suffix(last->length);
    }
    return text;
}

std::string_view trim_unicode_whitespace(std::string_view text)
{
    while (!text.empty()) {
        auto first = decode_utf8(text);
        if (!first || !is_unicode_white_space(first->code_point))
            break;
        text.remove_prefix(first->length);
    }
    return trim_trailing_unicode_whitespace(text);
}

bool is_blank(std::string_view text)
{
    return trim_unicode_whitespace(text).empty();
}

std::string_view trim_ascii(std::string_view text, std::string_view blanks)
{
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace platform
