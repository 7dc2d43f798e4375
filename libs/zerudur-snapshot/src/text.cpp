#include "text.h"

#include <array>
#include <cstdint>

namespace zerudur_snapshot::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `at`, or 0 with `consumed` set to the bytes that form the
// maximal invalid prefix (always at least one), so each such prefix becomes one U+FFFD as the
// usual lossy decoders do.
std::size_t valid_sequence(std::string_view bytes, std::size_t at, std::size_t& consumed)
{
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(at);
    consumed = 1;
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= bytes.size())
            return 0;
        const std::uint8_t next = byte(at + i);
        const std::uint8_t lo = i == 1 ? low : 0x80;
        const std::uint8_t hi = i == 1 ? high : 0xBF;
        if (next < lo || next > hi)
            return 0;
        consumed = i + 1;
    }
    return length;
}

// Decodes one scalar value of valid UTF-8 at `at`; `length` receives its byte count.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length)
{
    std::size_t consumed = 0;
    length = valid_sequence(text, at, consumed);
    if (length == 0) {
        length = consumed;
        return 0xFFFD;
    }
    const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(text[at + i])); };
    switch (length) {
    case 1:
        return b(0);
    case 2:
        return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
        return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
        return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool is_white_space(char32_t c)
{
    constexpr std::array<char32_t, 16> kOthers {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    if (c >= 0x09 && c <= 0x0D)
        return true;
    if (c >= 0x2000 && c <= 0x200A)
        return true;
    for (const char32_t other : kOthers) {
        if (other != 0 && other == c)
            return true;
    }
    return false;
}

} // namespace

std::string lossy_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t consumed = 0;
        const std::size_t length = valid_sequence(bytes, at, consumed);
        if (length == 0) {
            out += kReplacement;
            at += consumed;
        } else {
            out.append(bytes.substr(at, length));
            at += length;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t consumed = 0;
        const std::size_t length = valid_sequence(bytes, at, consumed);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

std::string_view trim_unicode_space_end(std::string_view text)
{
    // Walk forward so multi-byte white space is recognised, remembering where the last
    // non-space character ended.
    std::size_t keep = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = 0;
        const char32_t c = decode_at(text, at, length);
        at += length;
        if (!is_white_space(c))
            keep = at;
    }
    return text.substr(0, keep);
}

std::string_view trim_unicode_space(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = 0;
        const char32_t c = decode_at(text, at, length);
        if (!is_white_space(c))
            break;
        at += length;
    }
    return trim_unicode_space_end(text.substr(at));
}

std::string path_text(const std::filesystem::path& path)
{
    return lossy_utf8(path.native());
}

} // namespace zerudur_snapshot::text
