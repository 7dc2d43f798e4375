// The value codecs shared by every record: strings, integers, booleans, UUIDs, digests, free JSON
// values, and the reading of enumeration names.
#include "platform/codec/field_table.h"

#include <limits>

namespace platform::codec {

JsonValue::JsonValue(std::int64_t number)
{
    // The same width rule as reading: a non-negative integer is held unsigned, so that a value
    // built in code equals the same value read back.
    if (number >= 0)
        value = static_cast<std::uint64_t>(number);
    else
        value = number;
}

std::string to_json_text(const JsonValue& value)
{
    return encode_to_text(value, kJsonValue);
}

} // namespace platform::codec

namespace platform::codec {

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names)
{
    std::string message = "unknown variant `" + std::string(name) + "`, expected ";
    if (names.empty()) {
        message += "there are no variants";
    } else if (names.size() == 1) {
        message += "`" + std::string(names[0]) + "`";
    } else if (names.size() == 2) {
        message += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
        message += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0)
                message += ", ";
            message += "`" + std::string(names[i]) + "`";
        }
    }
    return message;
}

std::string length_text(std::string_view expecting, std::size_t field_count)
{
    return std::string(expecting) + " with " + std::to_string(field_count) + (field_count == 1 ? " element" : " elements");
}

Status StringCodec::read(JsonReader& reader, std::string& out) const
{
    if (reader.peek_token() != '"')
        return std::unexpected(reader.unexpected_value("a string"));
    std::string_view text = KV_TRY(reader.parse_string());
    out.assign(text);
    return {};
}

namespace {

bool starts_number(std::optional<char> next)
{
    return next && (*next == '-' || (*next >= '0' && *next <= '9'));
}

// Reads an integer and checks it against [minimum, maximum]; the three widths share the rule that
// fractions and exponents are floating point (invalid type) and out-of-range integers invalid values.
template <typename T>
Status read_integer(JsonReader& reader, T& out, std::string_view expected)
{
    if (!starts_number(reader.peek_token()))
        return std::unexpected(reader.unexpected_value(expected));
    JsonNumber number = KV_TRY(reader.parse_number());
    auto invalid_value = [&] {
        return std::unexpected(reader.error(CodecErrorKind::InvalidValue,
            "invalid value: " + describe_number(number) + ", expected " + std::string(expected)));
    };
    if (const auto* unsigned_value = std::get_if<std::uint64_t>(&number)) {
        if (*unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return invalid_value();
        out = static_cast<T>(*unsigned_value);
        return {};
    }
    if (const auto* signed_value = std::get_if<std::int64_t>(&number)) {
        if constexpr (std::is_unsigned_v<T>) {
            return invalid_value();
        } else {
            out = static_cast<T>(*signed_value);
            return {};
        }
    }
    return std::unexpected(reader.error(CodecErrorKind::InvalidType,
        "invalid type: " + describe_number(number) + ", expected " + std::string(expected)));
}

} // namespace

Status I64Codec::read(JsonReader& reader, std::int64_t& out) const
{
    return read_integer(reader, out, "i64");
}

Status U64Codec::read(JsonReader& reader, std::uint64_t& out) const
{
    return read_integer(reader, out, "u64");
}

Status U32Codec::read(JsonReader& reader, std::uint32_t& out) const
{
    return read_integer(reader, out, "u32");
}

Status BoolCodec::read(JsonReader& reader, bool& out) const
{
    auto next = reader.peek_token();
    if (next == 't') {
        reader.advance();
        KV_TRY(reader.parse_ident("rue"));
        out = true;
        return {};
    }
    if (next == 'f') {
        reader.advance();
        KV_TRY(reader.parse_ident("alse"));
        out = false;
        return {};
    }
    return std::unexpected(reader.unexpected_value("a boolean"));
}

namespace {

int hex_digit(char character)
{
    if (character >= '0' && character <= '9')
        return character - '0';
    if (character >= 'a' && character <= 'f')
        return character - 'a' + 10;
    if (character >= 'A' && character <= 'F')
        return character - 'A' + 10;
    return -1;
}

constexpr char kLowerHex[] = "0123456789abcdef";

} // namespace

Status DigestCodec::read(JsonReader& reader, Digest32& out) const
{
    if (reader.peek_token() != '"')
        return std::unexpected(reader.unexpected_value("a hex encoded string"));
    std::string_view text = KV_TRY(reader.parse_string());
    auto fail = [&](std::string detail) { return std::unexpected(reader.error(CodecErrorKind::InvalidDigest, std::move(detail))); };
    if (text.size() % 2 != 0)
        return fail("Odd number of digits");
    if (text.size() != out.size() * 2)
        return fail("Invalid string length");
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hex_digit(text[i]) < 0)
            return fail("Invalid character '" + std::string(1, text[i]) + "' at position " + std::to_string(i));
    }
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(hex_digit(text[2 * i]) << 4 | hex_digit(text[2 * i + 1]));
    return {};
}

void DigestCodec::write(JsonWriter& writer, const Digest32& value) const
{
    char text[64];
    for (std::size_t i = 0; i < value.size(); ++i) {
        text[2 * i] = kLowerHex[value[i] >> 4];
        text[2 * i + 1] = kLowerHex[value[i] & 0x0F];
    }
    writer.string(std::string_view(text, sizeof(text)));
}

namespace {

bool parse_hyphenated(std::string_view text, platform::Uuid& uuid)
{
    static constexpr std::size_t kHyphens[] = { 8, 13, 18, 23 };
    if (text.size() != 36)
        return false;
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen_place = i == kHyphens[0] || i == kHyphens[1] || i == kHyphens[2] || i == kHyphens[3];
        if (hyphen_place != (text[i] == '-'))
            return false;
        if (!hyphen_place)
            digits.push_back(text[i]);
    }
    for (std::size_t i = 0; i < 16; ++i) {
        int high = hex_digit(digits[2 * i]);
        int low = hex_digit(digits[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        uuid.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

bool parse_simple(std::string_view text, platform::Uuid& uuid)
{
    if (text.size() != 32)
        return false;
    for (std::size_t i = 0; i < 16; ++i) {
        int high = hex_digit(text[2 * i]);
        int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        uuid.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

// Why a text is no UUID: the first stray character, else the number of groups, else the first
// group of the wrong length.
std::string diagnose_uuid(std::string_view text)
{
    std::string_view body = text;
    std::size_t offset = 0;
    bool simple = false;
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        body = text.substr(1, text.size() - 2);
        offset = 1;
    } else if (text.starts_with("urn:uuid:")) {
        body = text.substr(9);
        offset = 9;
    } else {
        simple = true;
    }
    std::size_t hyphen_count = 0;
    std::size_t group_bounds[4] = {};
    for (std::size_t i = 0; i < body.size(); ++i) {
        auto byte = static_cast<unsigned char>(body[i]);
        if (byte >= 0x80) {
            std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
            return "invalid character: found `" + std::string(body.substr(i, length)) + "` at " + std::to_string(i + offset + 1);
        }
        if (byte == '-') {
            if (hyphen_count < 4)
                group_bounds[hyphen_count] = i;
            ++hyphen_count;
        } else if (hex_digit(body[i]) < 0) {
            return "invalid character: found `" + std::string(1, body[i]) + "` at " + std::to_string(i + offset + 1);
        }
    }
    if (hyphen_count == 0 && simple)
        return "invalid length: expected length 32 for simple format, found " + std::to_string(text.size());
    if (hyphen_count != 4)
        return "invalid group count: expected 5, found " + std::to_string(hyphen_count + 1);
    static constexpr std::size_t kBlockStarts[] = { 0, 9, 14, 19, 24 };
    static constexpr std::size_t kGroupLengths[] = { 8, 4, 4, 4, 12 };
    for (std::size_t group = 0; group < 4; ++group) {
        if (group_bounds[group] != kBlockStarts[group + 1] - 1) {
            return "invalid group length in group " + std::to_string(group) + ": expected " + std::to_string(kGroupLengths[group])
                + ", found " + std::to_string(group_bounds[group] - kBlockStarts[group]);
        }
    }
    return "invalid group length in group 4: expected 12, found " + std::to_string(body.size() - kBlockStarts[4]);
}

} // namespace

std::expected<platform::Uuid, std::string> parse_uuid_text(std::string_view text)
{
    // The four accepted forms: 32 digits, hyphenated 8-4-4-4-12, the hyphenated form in braces, and
    // the hyphenated form after "urn:uuid:"; digits of either case.
    platform::Uuid uuid;
    bool parsed = false;
    switch (text.size()) {
    case 32:
        parsed = parse_simple(text, uuid);
        break;
    case 36:
        parsed = parse_hyphenated(text, uuid);
        break;
    case 38:
        parsed = text.front() == '{' && text.back() == '}' && parse_hyphenated(text.substr(1, 36), uuid);
        break;
    case 45:
        parsed = text.starts_with("urn:uuid:") && parse_hyphenated(text.substr(9), uuid);
        break;
    default:
        break;
    }
    if (parsed)
        return uuid;
    return std::unexpected(diagnose_uuid(text));
}

Status read_uuid(JsonReader& reader, platform::Uuid& out)
{
    if (reader.peek_token() != '"')
        return std::unexpected(reader.unexpected_value("a formatted UUID string"));
    std::string_view text = KV_TRY(reader.parse_string());
    auto parsed = parse_uuid_text(text);
    if (!parsed)
        return std::unexpected(reader.error(CodecErrorKind::InvalidUuid, "UUID parsing failed: " + parsed.error()));
    out = *parsed;
    return {};
}

void write_uuid(JsonWriter& writer, const platform::Uuid& value)
{
    char text[36];
    std::size_t position = 0;
    for (std::size_t i = 0; i < value.bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text[position++] = '-';
        text[position++] = kLowerHex[value.bytes[i] >> 4];
        text[position++] = kLowerHex[value.bytes[i] & 0x0F];
    }
    writer.string(std::string_view(text, sizeof(text)));
}

Status JsonValueCodec::read(JsonReader& reader, JsonValue& out) const
{
    auto next = reader.peek_token();
    if (!next)
        return std::unexpected(reader.peek_syntax_error("EOF while parsing a value"));
    switch (*next) {
    case 'n':
        reader.advance();
        KV_TRY(reader.parse_ident("ull"));
        out = JsonValue(nullptr);
        return {};
    case 't':
        reader.advance();
        KV_TRY(reader.parse_ident("rue"));
        out = JsonValue(true);
        return {};
    case 'f':
        reader.advance();
        KV_TRY(reader.parse_ident("alse"));
        out = JsonValue(false);
        return {};
    case '"': {
        std::string_view text = KV_TRY(reader.parse_string());
        out = JsonValue(std::string(text));
        return {};
    }
    case '[': {
        KV_TRY(reader.enter_nested());
        reader.advance();
        JsonValue::Array array;
        bool first = true;
        while (true) {
            bool has_element = KV_TRY(reader.has_next_element(first));
            if (!has_element)
                break;
            JsonValue element;
            KV_TRY(read(reader, element));
            array.push_back(std::move(element));
        }
        reader.leave_nested();
        KV_TRY(reader.end_array());
        out = JsonValue(std::move(array));
        return {};
    }
    case '{': {
        KV_TRY(reader.enter_nested());
        reader.advance();
        JsonValue::Object object;
        bool first = true;
        while (true) {
            bool has_key = KV_TRY(reader.has_next_key(first));
            if (!has_key)
                break;
            std::string key(KV_TRY(reader.parse_key()));
            KV_TRY(reader.parse_object_colon());
            JsonValue member;
            KV_TRY(read(reader, member));
            // A repeated key keeps its last value.
            object.insert_or_assign(std::move(key), std::move(member));
        }
        reader.leave_nested();
        KV_TRY(reader.end_object());
        out = JsonValue(std::move(object));
        return {};
    }
    default:
        if (starts_number(next)) {
            JsonNumber number = KV_TRY(reader.parse_number());
            std::visit([&](auto value) { out.value = value; }, number);
            return {};
        }
        return std::unexpected(reader.peek_syntax_error("expected value"));
    }
}

void JsonValueCodec::write(JsonWriter& writer, const JsonValue& value) const
{
    std::visit(
        [&](const auto& item) {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                writer.null();
            } else if constexpr (std::is_same_v<T, bool>) {
                writer.boolean(item);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                writer.unsigned_integer(item);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                writer.signed_integer(item);
            } else if constexpr (std::is_same_v<T, double>) {
                writer.floating(item);
            } else if constexpr (std::is_same_v<T, std::string>) {
                writer.string(item);
            } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
                writer.raw('[');
                bool first = true;
                for (const auto& element : item) {
                    if (!first)
                        writer.raw(',');
                    first = false;
                    write(writer, element);
                }
                writer.raw(']');
            } else {
                // std::map keeps the members in ascending byte order of their keys.
                writer.raw('{');
                bool first = true;
                for (const auto& [key, member] : item) {
                    if (!first)
                        writer.raw(',');
                    first = false;
                    writer.key(key);
                    write(writer, member);
                }
                writer.raw('}');
            }
        },
        value.value);
}

std::expected<VariantHead, CodecError> read_variant_head(JsonReader& reader, std::span<const std::string_view> names, CodecErrorKind unknown_kind)
{
    auto match = [&](std::string_view name, CodecErrorKind kind) -> std::expected<std::size_t, CodecError> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name)
                return i;
        }
        return std::unexpected(reader.error(kind, unknown_variant_message(name, names), std::string(name)));
    };
    auto next = reader.peek_token();
    if (!next)
        return std::unexpected(reader.peek_syntax_error("EOF while parsing a value"));
    if (*next == '"') {
        std::string_view name = KV_TRY(reader.parse_string());
        std::size_t index = KV_TRY(match(name, CodecErrorKind::UnknownName));
        return VariantHead { index, false };
    }
    if (*next == '{') {
        KV_TRY(reader.enter_nested());
        reader.advance();
        std::string_view name = KV_TRY(reader.parse_identifier());
        std::size_t index = KV_TRY(match(name, unknown_kind));
        KV_TRY(reader.parse_object_colon());
        return VariantHead { index, true };
    }
    return std::unexpected(reader.peek_syntax_error("expected value"));
}

Status read_unit_content(JsonReader& reader)
{
    if (reader.peek_token() == 'n') {
        reader.advance();
        return reader.parse_ident("ull");
    }
    return std::unexpected(reader.unexpected_value("unit"));
}

Status close_variant_object(JsonReader& reader)
{
    reader.leave_nested();
    auto next = reader.peek_token();
    if (!next)
        return std::unexpected(reader.syntax_error("EOF while parsing an object"));
    if (*next != '}')
        return std::unexpected(reader.syntax_error("expected value"));
    reader.advance();
    return {};
}

CodecError bare_data_variant(const JsonReader& reader, std::string_view expected)
{
    return reader.error(CodecErrorKind::InvalidType, "invalid type: unit variant, expected " + std::string(expected));
}

} // namespace platform::codec
