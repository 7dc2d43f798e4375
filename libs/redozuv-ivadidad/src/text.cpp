#include "text.h"

namespace redozuv_ivadidad::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence at `offset`, or 0 when the bytes there are not one.
std::size_t sequence_length(std::string_view bytes, std::size_t offset)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[offset + i]); };
    auto continuation = [&](std::size_t i) { return offset + i < bytes.size() && (byte(i) & 0xC0) == 0x80; };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2))
            return 0;
        if (lead == 0xE0 && byte(1) < 0xA0)
            return 0; // overlong
        if (lead == 0xED && byte(1) >= 0xA0)
            return 0; // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        if (lead == 0xF0 && byte(1) < 0x90)
            return 0; // overlong
        if (lead == 0xF4 && byte(1) >= 0x90)
            return 0; // past U+10FFFF
        return 4;
    }
    return 0;
}

} // namespace

bool is_valid_utf8(std::string_view bytes)
{
    for (std::size_t offset = 0; offset < bytes.size();) {
        std::size_t length = sequence_length(bytes, offset);
        if (length == 0)
            return false;
        offset += length;
    }
    return true;
}

char32_t decode_at(std::string_view text, std::size_t offset, std::size_t& length)
{
    length = sequence_length(text, offset);
    if (length == 0) {
        length = 1;
        return kReplacement;
    }
    auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[offset + i])); };
    switch (length) {
    case 1:
        return byte(0);
    case 2:
        return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
        return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
        return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

bool is_unicode_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

std::string_view trim(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        if (!is_unicode_white_space(decode_at(text, begin, length)))
            break;
        begin += length;
    }
    // Walk forward remembering where the last non-space character ended: decoding backwards is
    // easy to get wrong, and the texts here are short.
    std::size_t end = begin;
    for (std::size_t offset = begin; offset < text.size();) {
        std::size_t length = 0;
        char32_t c = decode_at(text, offset, length);
        offset += length;
        if (!is_unicode_white_space(c))
            end = offset;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::size_t count_scalars(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); ++count) {
        std::size_t length = 0;
        (void)decode_at(text, offset, length);
        offset += length;
    }
    return count;
}

std::string_view first_scalars(std::string_view text, std::size_t count)
{
    std::size_t offset = 0;
    for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken) {
        std::size_t length = 0;
        (void)decode_at(text, offset, length);
        offset += length;
    }
    return text.substr(0, offset);
}

std::string_view prefix_on_boundary(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string to_utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t offset = 0; offset < bytes.size();) {
        std::size_t length = sequence_length(bytes, offset);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // A truncated sequence counts as one invalid sequence: skip its lead and the
            // continuation bytes that belong to it.
            std::size_t skip = 1;
            while (offset + skip < bytes.size() && skip < 4
                   && (static_cast<unsigned char>(bytes[offset + skip]) & 0xC0) == 0x80
                   && static_cast<unsigned char>(bytes[offset]) >= 0xC2)
                ++skip;
            offset += skip;
            continue;
        }
        out.append(bytes.substr(offset, length));
        offset += length;
    }
    return out;
}

} // namespace redozuv_ivadidad::text
