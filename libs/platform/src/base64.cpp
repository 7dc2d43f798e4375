#include "platform/base64.h"

#include <fmt/format.h>

#include <array>

namespace platform {

namespace {

constexpr std::array<std::string_view, 4> kDisplayTexts = {
    "base64 text has a character outside its alphabet",
    "base64 text has wrong padding",
    "base64 text has an impossible length",
    "base64 text has non-zero bits after its last byte",
};

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> decode_table(std::string_view alphabet)
{
    std::array<std::int8_t, 256> table {};
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto kStandardTable = decode_table(kStandard);
constexpr auto kUrlSafeTable = decode_table(kUrlSafe);

} // namespace

std::string_view display_text(Base64ErrorKind kind)
{
    return kDisplayTexts.at(static_cast<std::size_t>(kind));
}

std::string Base64Error::to_string() const
{
    return fmt::format("{} (at offset {})", display_text(kind), position);
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding)
{
    const std::string_view digits = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t {bytes[i]} << 16) | (std::uint32_t {bytes[i + 1]} << 8) | bytes[i + 2];
        text.push_back(digits[(group >> 18) & 63]);
        text.push_back(digits[(group >> 12) & 63]);
        text.push_back(digits[(group >> 6) & 63]);
        text.push_back(digits[group & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t {bytes[i]} << 16;
        if (rest == 2)
            group |= std::uint32_t {bytes[i + 1]} << 8;
        text.push_back(digits[(group >> 18) & 63]);
        text.push_back(digits[(group >> 12) & 63]);
        if (rest == 2)
            text.push_back(digits[(group >> 6) & 63]);
        if (padding == Base64Padding::Padded)
            text.append(rest == 1 ? "==" : "=");
    }
    return text;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding)
{
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), alphabet, padding);
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text,
                                                                    Base64Alphabet alphabet,
                                                                    Base64Padding padding)
{
    const auto& table = alphabet == Base64Alphabet::Standard ? kStandardTable : kUrlSafeTable;
    const auto fail = [](Base64ErrorKind kind, std::size_t position) {
        return std::unexpected(Base64Error {.kind = kind, .position = position, .cause = nullptr});
    };

    // Split the text into its digits and at most two trailing '='. With the length a multiple of four,
    // the number of '=' then always matches the digits it completes; any other '=' is refused below.
    std::size_t digit_count = text.size();
    if (padding == Base64Padding::Padded) {
        if (text.size() % 4 != 0)
            return fail(Base64ErrorKind::BadLength, text.size());
        while (digit_count > 0 && text[digit_count - 1] == '=' && text.size() - digit_count < 2)
            --digit_count;
    }
    for (std::size_t i = 0; i < digit_count; ++i) {
        if (text[i] == '=')
            return fail(Base64ErrorKind::BadPadding, i);
        if (table[static_cast<unsigned char>(text[i])] < 0)
            return fail(Base64ErrorKind::BadCharacter, i);
    }
    // One digit alone carries 6 bits, less than a byte: no encoder ends a text that way.
    if (digit_count % 4 == 1)
        return fail(Base64ErrorKind::BadLength, digit_count);

    std::vector<std::uint8_t> bytes;
    bytes.reserve(digit_count / 4 * 3 + 2);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < digit_count; ++i) {
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(accumulator >> bits));
            accumulator &= (1u << bits) - 1;
        }
    }
    // The bits left after the last byte must be zero, or two texts would decode to the same bytes.
    if (accumulator != 0)
        return fail(Base64ErrorKind::NonCanonical, digit_count - 1);
    return bytes;
}

} // namespace platform
