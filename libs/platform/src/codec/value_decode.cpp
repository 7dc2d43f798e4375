#include "platform/codec/value_decode.h"

#include <limits>

namespace platform::codec {

namespace {

CodecError make_error(CodecErrorKind kind, std::string detail, std::string name = {})
{
    return CodecError { kind, std::move(detail), std::move(name), std::nullopt, nullptr };
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names)
{
    if (names.size() == 1)
        return "`" + std::string(names[0]) + "`";
    if (names.size() == 2)
        return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    std::string list = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            list += ", ";
        list += "`" + std::string(names[i]) + "`";
    }
    return list;
}

template <typename T>
Status read_integer_value(const JsonValue& value, T& out, std::string_view expected)
{
    auto invalid_value = [&] {
        return std::unexpected(make_error(CodecErrorKind::InvalidValue, "invalid value: " + describe_value(value) + ", expected " + std::string(expected)));
    };
    if (const auto* unsigned_value = std::get_if<std::uint64_t>(&value.value)) {
        if (*unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return invalid_value();
        out = static_cast<T>(*unsigned_value);
        return {};
    }
    if (const auto* signed_value = std::get_if<std::int64_t>(&value.value)) {
        if constexpr (std::is_unsigned_v<T>) {
            return invalid_value();
        } else {
            out = static_cast<T>(*signed_value);
            return {};
        }
    }
    return std::unexpected(value_invalid_type(value, expected));
}

} // namespace

std::string describe_value(const JsonValue& value)
{
    return std::visit(
        [](const auto& held) -> std::string {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>)
                return "null";
            else if constexpr (std::is_same_v<T, bool>)
                return held ? "boolean `true`" : "boolean `false`";
            else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>)
                return describe_number(JsonNumber(held));
            else if constexpr (std::is_same_v<T, std::string>)
                return describe_string(held);
            else if constexpr (std::is_same_v<T, JsonValue::Array>)
                return "sequence";
            else
                return "map";
        },
        value.value);
}

CodecError value_invalid_type(const JsonValue& found, std::string_view expected)
{
    return make_error(CodecErrorKind::InvalidType, "invalid type: " + describe_value(found) + ", expected " + std::string(expected));
}

CodecError value_missing_field(std::string_view key)
{
    return make_error(CodecErrorKind::MissingField, "missing field `" + std::string(key) + "`", std::string(key));
}

CodecError value_unknown_field(std::string_view key, std::span<const std::string_view> names)
{
    std::string detail = "unknown field `" + std::string(key) + "`, ";
    detail += names.empty() ? "there are no fields" : "expected " + name_list(names);
    return make_error(CodecErrorKind::UnknownName, std::move(detail), std::string(key));
}

CodecError value_unknown_variant(std::string_view name, std::span<const std::string_view> names)
{
    return make_error(CodecErrorKind::UnknownName, unknown_variant_message(name, names), std::string(name));
}

CodecError value_invalid_length(std::size_t count, std::string_view expecting)
{
    return make_error(CodecErrorKind::InvalidLength, "invalid length " + std::to_string(count) + ", expected " + std::string(expecting));
}

CodecError value_surplus_elements(std::size_t count, std::size_t read)
{
    return make_error(CodecErrorKind::InvalidLength, "invalid length " + std::to_string(count) + ", expected " + std::to_string(read)
            + (read == 1 ? " element in sequence" : " elements in sequence"));
}

Status read_value(const JsonValue& value, const StringCodec&, std::string& out)
{
    const auto* text = std::get_if<std::string>(&value.value);
    if (text == nullptr)
        return std::unexpected(value_invalid_type(value, "a string"));
    out = *text;
    return {};
}

Status read_value(const JsonValue& value, const I64Codec&, std::int64_t& out)
{
    return read_integer_value(value, out, "i64");
}

Status read_value(const JsonValue& value, const U64Codec&, std::uint64_t& out)
{
    return read_integer_value(value, out, "u64");
}

Status read_value(const JsonValue& value, const U32Codec&, std::uint32_t& out)
{
    return read_integer_value(value, out, "u32");
}

Status read_value(const JsonValue& value, const BoolCodec&, bool& out)
{
    const auto* boolean = std::get_if<bool>(&value.value);
    if (boolean == nullptr)
        return std::unexpected(value_invalid_type(value, "a boolean"));
    out = *boolean;
    return {};
}

Status read_value(const JsonValue& value, const JsonValueCodec&, JsonValue& out)
{
    out = value;
    return {};
}

Status read_uuid_value(const JsonValue& value, platform::Uuid& out)
{
    const auto* text = std::get_if<std::string>(&value.value);
    if (text == nullptr)
        return std::unexpected(value_invalid_type(value, "a formatted UUID string"));
    auto parsed = parse_uuid_text(*text);
    if (!parsed)
        return std::unexpected(make_error(CodecErrorKind::InvalidUuid, "UUID parsing failed: " + parsed.error()));
    out = *parsed;
    return {};
}

Status SafeU64Codec::read_value(const JsonValue& value, std::uint64_t& out) const
{
    std::uint64_t read = 0;
    KV_TRY(read_integer_value(value, read, "u64"));
    if (read > kMaxSafeInteger)
        return std::unexpected(make_error(CodecErrorKind::InvalidValue, "integer exceeds cross-runtime safe range"));
    out = read;
    return {};
}

Status UsizeCodec::read_value(const JsonValue& value, std::uint64_t& out) const
{
    return read_integer_value(value, out, "usize");
}

Status CanonicalUuidCodec::read_value(const JsonValue& value, platform::Uuid& out) const
{
    platform::Uuid parsed;
    KV_TRY(read_uuid_value(value, parsed));
    if (parsed.to_string() != std::get<std::string>(value.value))
        return std::unexpected(make_error(CodecErrorKind::InvalidUuid, "UUID must be canonical lowercase hyphenated form"));
    out = parsed;
    return {};
}

std::expected<ValueVariantHead, CodecError> read_value_variant_head(const JsonValue& value, std::span<const std::string_view> names)
{
    auto match = [&](std::string_view name) -> std::expected<std::size_t, CodecError> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name)
                return i;
        }
        return std::unexpected(value_unknown_variant(name, names));
    };
    if (const auto* text = std::get_if<std::string>(&value.value)) {
        std::size_t index = KV_TRY(match(*text));
        return ValueVariantHead { index, nullptr };
    }
    if (const auto* object = std::get_if<JsonValue::Object>(&value.value)) {
        if (object->size() != 1)
            return std::unexpected(make_error(CodecErrorKind::InvalidValue, "invalid value: map, expected map with a single key"));
        const auto& [key, content] = *object->begin();
        std::size_t index = KV_TRY(match(key));
        return ValueVariantHead { index, &content };
    }
    return std::unexpected(value_invalid_type(value, "string or map"));
}

Status read_value_unit_content(const JsonValue& content)
{
    if (!content.is_null())
        return std::unexpected(value_invalid_type(content, "unit variant"));
    return {};
}

namespace detail {

std::expected<std::size_t, CodecError> read_tag_value(const JsonValue& tag, std::span<const std::string_view> names)
{
    const auto* text = std::get_if<std::string>(&tag.value);
    if (text == nullptr)
        return std::unexpected(value_invalid_type(tag, "variant identifier"));
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == *text)
            return i;
    }
    return std::unexpected(value_unknown_variant(*text, names));
}

} // namespace detail

std::expected<JsonValue, CodecError> parse_json_value(std::string_view text)
{
    return decode_whole_text(text, kJsonValue);
}

} // namespace platform::codec
