#include "platform/utf8.h"

namespace platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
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
    auto byte = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return Utf8Scalar {lead, 1};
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
        if (!is_continuation(bytes[index]))
            return std::nullopt;
        value = (value << 6) | (byte(index) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return Utf8Scalar {value, length};
}

std::size_t valid_utf8_prefix_length(std::string_view bytes)
{
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        auto decoded = decode_utf8(bytes.substr(offset));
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
        if (auto decoded = decode_utf8(bytes.substr(offset))) {
            out.append(bytes.substr(offset, decoded->length));
            offset += decoded->length;
            continue;
        }
        out.append(kReplacement);
        ++offset;
        while (offset < bytes.size() && is_continuation(bytes[offset]) && !decode_utf8(bytes.substr(offset)))
            ++offset;
    }
    return out;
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
