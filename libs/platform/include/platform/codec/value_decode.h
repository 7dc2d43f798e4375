// Decoding a record from a JSON value that was parsed already (a command argument, a member of a
// settings document) with the same field tables that decode JSON text (field_table.h).
//
// Text and value decoding differ only where the input does: a parsed value holds each object key
// once (the last of a repeated key) with the keys in ascending byte order, so members are visited in
// that order, the first bad member in byte order is the one named, and no duplicate-field error can
// arise. The texts are the codec's: "missing field `model`", "invalid type: null, expected a string",
// "invalid length 1, expected struct ModelBinding with 4 elements", the unknown-variant lists. An
// enumeration read from a value follows the value rules: a string, or an object with exactly one
// key whose value is null ("map with a single key" otherwise); any other kind expects "string or
// map".
//
// Besides the codecs of field_table.h this header adds the shapes that only values need here:
// records that refuse unknown keys or keep them in a side map, internally tagged unions, maps keyed
// by text or by a parsed name, and integers bounded to the cross-runtime safe range.
//
// Pure functions: nothing is kept between calls and a failed decode hands back no partial value.
#pragma once

#include "platform/codec/field_table.h"
#include "platform/codec/json_value.h"

#include <concepts>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform::codec {

// How a parsed value is described in "invalid type" and "invalid value" texts: "null", "boolean
// `true`", "integer `7`", "floating point `1.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_value(const JsonValue& value);
[[nodiscard]] CodecError value_invalid_type(const JsonValue& found, std::string_view expected);
[[nodiscard]] CodecError value_missing_field(std::string_view key);
// "unknown field `k`, expected `a`", "… `a` or `b`", "… one of `a`, `b`, `c`", "…, there are no fields".
[[nodiscard]] CodecError value_unknown_field(std::string_view key, std::span<const std::string_view> names);
[[nodiscard]] CodecError value_unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "invalid length N, expected <expecting>".
[[nodiscard]] CodecError value_invalid_length(std::size_t count, std::string_view expecting);
// "invalid length N, expected M elements in sequence" ("1 element in sequence").
[[nodiscard]] CodecError value_surplus_elements(std::size_t count, std::size_t read);

// The largest integer every runtime reading these records holds exactly: 2^53 - 1.
inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;

// The scalar codecs, value mode.
[[nodiscard]] Status read_value(const JsonValue& value, const StringCodec& codec, std::string& out);
[[nodiscard]] Status read_value(const JsonValue& value, const I64Codec& codec, std::int64_t& out);
[[nodiscard]] Status read_value(const JsonValue& value, const U64Codec& codec, std::uint64_t& out);
[[nodiscard]] Status read_value(const JsonValue& value, const U32Codec& codec, std::uint32_t& out);
[[nodiscard]] Status read_value(const JsonValue& value, const BoolCodec& codec, bool& out);
[[nodiscard]] Status read_value(const JsonValue& value, const JsonValueCodec& codec, JsonValue& out);
// Any of the UUID text forms the text reader accepts; other kinds expect "a formatted UUID string".
[[nodiscard]] Status read_uuid_value(const JsonValue& value, platform::Uuid& out);

// The name of an enumeration read from a value: a string, or the single key of an object (whose
// member value is then handed to the caller). Names are compared byte for byte.
struct ValueVariantHead {
    std::size_t index = 0;
    const JsonValue* content = nullptr; // the object member's value; null for the string form
};
[[nodiscard]] std::expected<ValueVariantHead, CodecError> read_value_variant_head(const JsonValue& value,
    std::span<const std::string_view> names);
// The member value of a unit variant given as an object must be null.
[[nodiscard]] Status read_value_unit_content(const JsonValue& content);

// ---------------------------------------------------------------------------------------------
// Codecs that exist only for values (each also has `Value` so it can stand in a field table).

// An unsigned integer refused above 2^53 - 1 with "integer exceeds cross-runtime safe range".
struct SafeU64Codec {
    using Value = std::uint64_t;
    [[nodiscard]] Status read_value(const JsonValue& value, std::uint64_t& out) const;
    void write(JsonWriter& writer, std::uint64_t value) const { writer.unsigned_integer(value); }
};
inline constexpr SafeU64Codec kSafeU64 {};

// A count held in 64 bits whose texts name it "usize" ("invalid value: integer `-1`, expected usize").
struct UsizeCodec {
    using Value = std::uint64_t;
    [[nodiscard]] Status read_value(const JsonValue& value, std::uint64_t& out) const;
    void write(JsonWriter& writer, std::uint64_t value) const { writer.unsigned_integer(value); }
};
inline constexpr UsizeCodec kUsize {};

// An object whose keys are free text, values decoded by `inner`; anything else expects "a map".
template <typename Inner>
struct TextMapCodec {
    using Value = std::map<std::string, typename Inner::Value>;
    Inner inner;
};
template <typename Inner>
constexpr TextMapCodec<Inner> text_map(Inner inner)
{
    return { inner };
}

// An object whose keys are names parsed by `parse_key` (an unknown name is that parser's error),
// values decoded by `inner`; two keys parsing to the same key keep the later one in byte order.
template <typename Key, typename Inner>
struct KeyedMapCodec {
    using Value = std::map<Key, typename Inner::Value>;
    std::expected<Key, CodecError> (*parse_key)(std::string_view key);
    Inner inner;
};
template <typename Key, typename Inner>
constexpr KeyedMapCodec<Key, Inner> keyed_map(std::expected<Key, CodecError> (*parse_key)(std::string_view), Inner inner)
{
    return { parse_key, inner };
}

// What a record does with keys its table does not name.
enum class OtherKeys : std::uint8_t {
    Skip,   // read and dropped (the rule unless a record says otherwise)
    Refuse, // "unknown field `k`, expected …"
};

// A record read with the unknown-key rule `other`; RecordCodec itself skips them.
template <typename Def>
struct StrictRecordCodec {
    using Value = typename Def::RecordType;
    const Def* def;
};
template <typename Def>
constexpr StrictRecordCodec<Def> strict_record(const Def* def)
{
    return { def };
}

// A record with a side map: unknown keys are kept, each with its value as compact JSON text (keys
// sorted), and the record has no array form.
template <typename Def>
struct SideMapRecordCodec {
    using Value = typename Def::RecordType;
    const Def* def;
    std::map<std::string, std::string> Value::*extra;
};
template <typename Def>
constexpr SideMapRecordCodec<Def> side_map_record(const Def* def, std::map<std::string, std::string> Def::RecordType::*extra)
{
    return { def, extra };
}

// One variant of an internally tagged union: the tag value, the body's field table and what the body
// does with keys it does not name.
template <typename Def>
struct TaggedBody {
    std::string_view name;
    const Def* body;
    OtherKeys other = OtherKeys::Skip;
};
template <typename Def>
constexpr TaggedBody<Def> tagged_body(std::string_view name, const Def* body, OtherKeys other = OtherKeys::Skip)
{
    return { name, body, other };
}

// An internally tagged union held as a std::variant whose alternatives are the bodies' records (each
// a distinct type; the bodies list the variants in their wire order): an object holding the tag key beside the variant's fields, or an array whose first
// element is the tag. Other kinds expect `expecting` ("internally tagged enum X").
template <typename Union, typename... Bodies>
struct InternallyTaggedCodec {
    using Value = Union;
    static constexpr std::size_t kCount = sizeof...(Bodies);
    std::string_view expecting;
    std::string_view tag;
    std::tuple<Bodies...> bodies;
    std::array<std::string_view, kCount> names;
};
template <typename Union, typename... Bodies>
constexpr InternallyTaggedCodec<Union, Bodies...> internally_tagged(std::string_view expecting, std::string_view tag, Bodies... bodies)
{
    return { expecting, tag, std::tuple<Bodies...> { bodies... }, { bodies.name... } };
}

// A UUID that must be written in the canonical form (36 characters, lower-case, hyphenated): text
// that parses but is written otherwise is refused with "UUID must be canonical lowercase hyphenated
// form"; text that is no UUID fails with the parser's message.
struct CanonicalUuidCodec {
    using Value = platform::Uuid;
    [[nodiscard]] Status read_value(const JsonValue& value, platform::Uuid& out) const;
    void write(JsonWriter& writer, const platform::Uuid& value) const { write_uuid(writer, value); }
};
inline constexpr CanonicalUuidCodec kCanonicalUuid {};

// ---------------------------------------------------------------------------------------------
// Value mode of the field_table.h codecs and of the codecs above.

template <typename Codec>
    requires requires(const Codec& codec, const JsonValue& value, typename Codec::Value& out) {
        { codec.read_value(value, out) } -> std::same_as<Status>;
    }
[[nodiscard]] Status read_value(const JsonValue& value, const Codec& codec, typename Codec::Value& out)
{
    return codec.read_value(value, out);
}

template <typename T>
[[nodiscard]] Status read_value(const JsonValue& value, const UuidCodec<T>&, T& out)
{
    if constexpr (std::is_same_v<T, platform::Uuid>)
        return read_uuid_value(value, out);
    else
        return read_uuid_value(value, out.value);
}

template <typename Element>
[[nodiscard]] Status read_value(const JsonValue& value, const ListCodec<Element>& codec, typename ListCodec<Element>::Value& out)
{
    const auto* array = std::get_if<JsonValue::Array>(&value.value);
    if (array == nullptr)
        return std::unexpected(value_invalid_type(value, "a sequence"));
    out.clear();
    out.reserve(array->size());
    for (const JsonValue& element : *array) {
        typename Element::Value item {};
        KV_TRY(read_value(element, codec.element, item));
        out.push_back(std::move(item));
    }
    return {};
}

template <typename Inner>
[[nodiscard]] Status read_value(const JsonValue& value, const OptionalCodec<Inner>& codec, typename OptionalCodec<Inner>::Value& out)
{
    if (value.is_null()) {
        out.reset();
        return {};
    }
    typename Inner::Value inner {};
    KV_TRY(read_value(value, codec.inner, inner));
    out = std::move(inner);
    return {};
}

template <typename E, std::size_t N>
[[nodiscard]] Status read_value(const JsonValue& value, const UnitEnumCodec<E, N>& codec, E& out)
{
    ValueVariantHead head = KV_TRY(read_value_variant_head(value, *codec.names));
    if (head.content != nullptr)
        KV_TRY(read_value_unit_content(*head.content));
    out = static_cast<E>(head.index);
    return {};
}

template <typename Inner>
[[nodiscard]] Status read_value(const JsonValue& value, const TextMapCodec<Inner>& codec, typename TextMapCodec<Inner>::Value& out)
{
    const auto* object = std::get_if<JsonValue::Object>(&value.value);
    if (object == nullptr)
        return std::unexpected(value_invalid_type(value, "a map"));
    out.clear();
    for (const auto& [key, member] : *object) {
        typename Inner::Value item {};
        KV_TRY(read_value(member, codec.inner, item));
        out.insert_or_assign(key, std::move(item));
    }
    return {};
}

template <typename Key, typename Inner>
[[nodiscard]] Status read_value(const JsonValue& value, const KeyedMapCodec<Key, Inner>& codec, typename KeyedMapCodec<Key, Inner>::Value& out)
{
    const auto* object = std::get_if<JsonValue::Object>(&value.value);
    if (object == nullptr)
        return std::unexpected(value_invalid_type(value, "a map"));
    out.clear();
    for (const auto& [text, member] : *object) {
        Key key = KV_TRY(codec.parse_key(text));
        typename Inner::Value item {};
        KV_TRY(read_value(member, codec.inner, item));
        out.insert_or_assign(std::move(key), std::move(item));
    }
    return {};
}

namespace detail {

template <typename Def>
Status read_value_field_at(const JsonValue& value, const Def& def, std::size_t index, typename Def::RecordType& out)
{
    return visit_field_at(
        def, index, [&](const auto& field) { return read_value(value, field.codec, out.*field.member); }, std::make_index_sequence<Def::kFieldCount> {});
}

template <typename Field>
Status read_value_array_field(const JsonValue::Array& array, const Field& field, std::size_t index, std::string_view expecting,
    std::size_t field_count, typename Field::RecordType& out)
{
    if (index < array.size())
        return read_value(array[index], field.codec, out.*field.member);
    if (field.presence == Presence::Defaulted) {
        out.*field.member = field.make_default();
        return {};
    }
    return std::unexpected(value_invalid_length(array.size(), length_text(expecting, field_count)));
}

template <typename Def, std::size_t... I>
Status read_value_array_fields(const JsonValue::Array& array, const Def& def, std::string_view expecting, typename Def::RecordType& out,
    std::index_sequence<I...>)
{
    (void)array;
    (void)expecting;
    (void)out;
    Status status;
    (void)((status = read_value_array_field(array, std::get<I>(def.fields), I, expecting, Def::kFieldCount, out)).has_value() && ...);
    return status;
}

struct RecordValueRules {
    OtherKeys other = OtherKeys::Skip;
    std::map<std::string, std::string>* side_map = nullptr; // keeps other keys instead, when set
    bool array_form = true;
    std::string_view skipped_key {};                         // an internal tag, never a field
    std::string_view expecting {};                           // the type text, when not the table's
};

template <typename Def>
Status read_record_fields_value(const JsonValue& value, const Def& def, typename Def::RecordType& out, const RecordValueRules& rules)
{
    constexpr std::size_t kCount = Def::kFieldCount;
    std::string_view expecting = rules.expecting.empty() ? def.expecting : rules.expecting;
    if (const auto* object = std::get_if<JsonValue::Object>(&value.value)) {
        std::array<bool, kCount> seen {};
        for (const auto& [key, member] : *object) {
            if (!rules.skipped_key.empty() && key == rules.skipped_key)
                continue;
            std::size_t index = find_field(def, key);
            if (index < kCount) {
                KV_TRY(read_value_field_at(member, def, index, out));
                seen[index] = true;
            } else if (rules.side_map != nullptr) {
                rules.side_map->insert_or_assign(key, to_json_text(member));
            } else if (rules.other == OtherKeys::Refuse) {
                auto keys = field_keys(def, std::make_index_sequence<kCount> {});
                return std::unexpected(value_unknown_field(key, keys));
            }
        }
        return resolve_absent_fields(def, seen, out, value_missing_field, std::make_index_sequence<kCount> {});
    }
    if (const auto* array = std::get_if<JsonValue::Array>(&value.value); array != nullptr && rules.array_form) {
        KV_TRY(read_value_array_fields(*array, def, expecting, out, std::make_index_sequence<kCount> {}));
        if (array->size() > kCount)
            return std::unexpected(value_surplus_elements(array->size(), kCount));
        return {};
    }
    return std::unexpected(value_invalid_type(value, expecting));
}

} // namespace detail

// A record from its object form (unknown keys skipped) or its array form.
template <typename Def>
[[nodiscard]] Status read_record_value(const JsonValue& value, const Def& def, typename Def::RecordType& out)
{
    typename Def::RecordType decoded {};
    KV_TRY(detail::read_record_fields_value(value, def, decoded, {}));
    out = std::move(decoded);
    return {};
}

template <typename Def>
[[nodiscard]] Status read_value(const JsonValue& value, const RecordCodec<Def>& codec, typename Def::RecordType& out)
{
    return read_record_value(value, *codec.def, out);
}

template <typename Def>
[[nodiscard]] Status read_value(const JsonValue& value, const StrictRecordCodec<Def>& codec, typename Def::RecordType& out)
{
    typename Def::RecordType decoded {};
    KV_TRY(detail::read_record_fields_value(value, *codec.def, decoded, { .other = OtherKeys::Refuse }));
    out = std::move(decoded);
    return {};
}

template <typename Def>
[[nodiscard]] Status read_value(const JsonValue& value, const SideMapRecordCodec<Def>& codec, typename Def::RecordType& out)
{
    typename Def::RecordType decoded {};
    std::map<std::string, std::string> extra;
    KV_TRY(detail::read_record_fields_value(value, *codec.def, decoded, { .side_map = &extra, .array_form = false }));
    decoded.*codec.extra = std::move(extra);
    out = std::move(decoded);
    return {};
}

namespace detail {

template <std::size_t I, typename Union, typename... Bodies>
Status read_tagged_body(const InternallyTaggedCodec<Union, Bodies...>& codec, const JsonValue& value, Union& out)
{
    const auto& body = std::get<I>(codec.bodies);
    using Def = std::remove_cvref_t<decltype(*body.body)>;
    using Alt = typename Def::RecordType;
    Alt item {};
    if (const auto* array = std::get_if<JsonValue::Array>(&value.value)) {
        JsonValue rest(JsonValue::Array(array->begin() + 1, array->end()));
        KV_TRY(read_record_fields_value(rest, *body.body, item, {}));
    } else {
        KV_TRY(read_record_fields_value(value, *body.body, item, { .other = body.other, .skipped_key = codec.tag }));
    }
    out.template emplace<Alt>(std::move(item));
    return {};
}

template <typename Union, typename... Bodies, std::size_t... I>
Status read_tagged_bodies(const InternallyTaggedCodec<Union, Bodies...>& codec, std::size_t index, const JsonValue& value, Union& out,
    std::index_sequence<I...>)
{
    Status status;
    (void)((I == index ? (status = read_tagged_body<I>(codec, value, out), true) : false) || ...);
    return status;
}

// The tag's index: a string equal to one of the names.
[[nodiscard]] std::expected<std::size_t, CodecError> read_tag_value(const JsonValue& tag, std::span<const std::string_view> names);

} // namespace detail

template <typename Union, typename... Bodies>
[[nodiscard]] Status read_value(const JsonValue& value, const InternallyTaggedCodec<Union, Bodies...>& codec, Union& out)
{
    const JsonValue* tag = nullptr;
    if (const auto* object = std::get_if<JsonValue::Object>(&value.value)) {
        auto found = object->find(codec.tag);
        if (found == object->end())
            return std::unexpected(value_missing_field(codec.tag));
        tag = &found->second;
    } else if (const auto* array = std::get_if<JsonValue::Array>(&value.value)) {
        if (array->empty())
            return std::unexpected(value_missing_field(codec.tag));
        tag = &array->front();
    } else {
        return std::unexpected(value_invalid_type(value, codec.expecting));
    }
    std::size_t index = KV_TRY(detail::read_tag_value(*tag, codec.names));
    Union decoded {};
    KV_TRY(detail::read_tagged_bodies(codec, index, value, decoded, std::make_index_sequence<sizeof...(Bodies)> {}));
    out = std::move(decoded);
    return {};
}

// Externally tagged unions (field_table.h's `tagged`): a string names a unit variant; an object's
// single key names the variant and its member holds the content.
template <typename Union, typename... Alts>
[[nodiscard]] Status read_value(const JsonValue& value, const TaggedCodec<Union, Alts...>& codec, Union& out);

namespace detail {

template <std::size_t I, typename Union, typename... Alts>
Status read_external_alt(const TaggedCodec<Union, Alts...>& codec, const ValueVariantHead& head, Union& out)
{
    const auto& alternative = std::get<I>(codec.alternatives);
    using Alternative = std::remove_cvref_t<decltype(alternative)>;
    using Alt = typename Alternative::AltType;
    Alt item {};
    if constexpr (std::is_same_v<Alternative, UnitAlt<Alt>>) {
        if (head.content != nullptr)
            KV_TRY(read_value_unit_content(*head.content));
    } else if constexpr (requires { alternative.member; }) {
        if (head.content == nullptr)
            return std::unexpected(CodecError { CodecErrorKind::InvalidType, "invalid type: unit variant, expected newtype variant", {}, {}, {} });
        KV_TRY(read_value(*head.content, alternative.codec, item.*alternative.member));
    } else {
        if (head.content == nullptr)
            return std::unexpected(CodecError { CodecErrorKind::InvalidType, "invalid type: unit variant, expected struct variant", {}, {}, {} });
        KV_TRY(read_record_value(*head.content, alternative.body, item));
    }
    out.value.template emplace<I>(std::move(item));
    return {};
}

template <typename Union, typename... Alts, std::size_t... I>
Status read_external_alts(const TaggedCodec<Union, Alts...>& codec, const ValueVariantHead& head, Union& out, std::index_sequence<I...>)
{
    Status status;
    (void)((I == head.index ? (status = read_external_alt<I>(codec, head, out), true) : false) || ...);
    return status;
}

} // namespace detail

template <typename Union, typename... Alts>
[[nodiscard]] Status read_value(const JsonValue& value, const TaggedCodec<Union, Alts...>& codec, Union& out)
{
    ValueVariantHead head = KV_TRY(read_value_variant_head(value, codec.names));
    Union decoded {};
    KV_TRY(detail::read_external_alts(codec, head, decoded, std::make_index_sequence<sizeof...(Alts)> {}));
    out = std::move(decoded);
    return {};
}

// Decodes one parsed value with a codec; the error is the decoder's, without a text position.
template <typename Codec>
[[nodiscard]] std::expected<typename Codec::Value, CodecError> decode_value(const JsonValue& value, const Codec& codec)
{
    typename Codec::Value decoded {};
    KV_TRY(read_value(value, codec, decoded));
    return decoded;
}

// Parses one whole JSON text into a value (one value, only white space around it; at most 127
// arrays and objects open at once; a repeated key keeps its last value).
[[nodiscard]] std::expected<JsonValue, CodecError> parse_json_value(std::string_view text);

} // namespace platform::codec
