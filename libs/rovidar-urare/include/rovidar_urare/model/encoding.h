// The encoding every cloud record shares, on the platform's record codec (field tables, text-mode
// tagged unions): what the cloud records need beyond it.
//
// - Two writers from one table: compact text in declaration order (the tag first), and a value tree
//   whose objects are sorted by key bytes (history rows, provider bodies). The tree is the compact
//   text read back, so the two can never disagree on a key or a value.
// - Three readers: JSON text, a value tree, and buffered content. Buffered content is what an
//   enclosing tagged union set aside before it knew its variant; it is held as parsed values, and
//   a union nested inside another union's variant may then name its variant by position (an
//   integer tag). Such a field uses `nested_union(...)`; a union read at the top of a text or inside
//   a plain record uses `cloud_union(...)` and accepts only string tags.
// - Records that refuse unknown keys (`strict_cloud_record`), read from text by way of their
//   buffered form.
//
// Pure codecs; nothing is kept between calls and a failed decode hands back nothing.
#pragma once

#include "platform/codec/tagged_text.h"
#include "platform/codec/value_decode.h"

#include <map>
#include <array>
#include <set>
#include <string>
#include <string_view>

namespace rovidar_urare::model {

namespace codec = platform::codec;

namespace detail {
// A copy of `value` whose integer tag (array head or the `tag` member) is replaced by the name at
// that position: "invalid value: integer `N`, expected variant index 0 <= i < K" past the end.
// Answers false when the tag is no non-negative integer (the caller then reads `value` as it is).
[[nodiscard]] std::expected<bool, codec::CodecError> resolve_integer_tag(const codec::JsonValue& value, std::string_view tag,
    std::span<const std::string_view> names, codec::JsonValue& resolved);
} // namespace detail

// A tagged union of cloud records (tag key `type`, `code` or `kind`).
template <typename Union, typename... Bodies>
struct CloudUnionCodec {
    using Value = Union;
    codec::TextTaggedCodec<Union, Bodies...> text;
    bool integer_tags = false; // nested in another union's variant: read from buffered content

    [[nodiscard]] codec::Status read(codec::JsonReader& reader, Union& out) const
    {
        if (!integer_tags)
            return text.read(reader, out);
        codec::JsonValue content;
        KV_TRY(codec::kJsonValue.read(reader, content));
        return read_value(content, out);
    }

    [[nodiscard]] codec::Status read_value(const codec::JsonValue& value, Union& out) const
    {
        if (integer_tags) {
            codec::JsonValue resolved;
            bool replaced = KV_TRY(detail::resolve_integer_tag(value, text.shape.tag, text.shape.names, resolved));
            if (replaced)
                return codec::read_value(resolved, text.shape, out);
        }
        return codec::read_value(value, text.shape, out);
    }

    void write(codec::JsonWriter& writer, const Union& value) const { text.write(writer, value); }
};

template <typename Union, typename... Bodies>
constexpr CloudUnionCodec<Union, Bodies...> cloud_union(std::string_view expecting, std::string_view tag, Bodies... bodies)
{
    return { codec::text_tagged<Union>(expecting, tag, bodies...), false };
}

template <typename Union, typename... Bodies>
constexpr CloudUnionCodec<Union, Bodies...> nested_union(CloudUnionCodec<Union, Bodies...> top)
{
    top.integer_tags = true;
    return top;
}

// A plain record that refuses keys its table does not name ("unknown field `k`, expected …").
template <typename Def>
struct StrictCloudRecordCodec {
    using Value = typename Def::RecordType;
    const Def* def;

    [[nodiscard]] codec::Status read(codec::JsonReader& reader, Value& out) const
    {
        codec::JsonValue content;
        KV_TRY(codec::kJsonValue.read(reader, content));
        return read_value(content, out);
    }
    [[nodiscard]] codec::Status read_value(const codec::JsonValue& value, Value& out) const
    {
        return codec::read_value(value, codec::strict_record(def), out);
    }
    void write(codec::JsonWriter& writer, const Value& value) const { codec::write_record(writer, *def, value); }
};

template <typename Def>
constexpr StrictCloudRecordCodec<Def> strict_cloud_record(const Def* def)
{
    return { def };
}

// An enumeration read from buffered content: besides its name, and the one-key object whose value
// is null, the one-key object whose value is an empty object.
template <typename E, std::size_t N>
struct ContentEnumCodec {
    using Value = E;
    codec::UnitEnumCodec<E, N> inner;

    [[nodiscard]] codec::Status read(codec::JsonReader& reader, E& out) const
    {
        codec::JsonValue content;
        KV_TRY(codec::kJsonValue.read(reader, content));
        return read_value(content, out);
    }
    [[nodiscard]] codec::Status read_value(const codec::JsonValue& value, E& out) const
    {
        if (const auto* object = std::get_if<codec::JsonValue::Object>(&value.value); object != nullptr && object->size() == 1) {
            const auto* member = std::get_if<codec::JsonValue::Object>(&object->begin()->second.value);
            if (member != nullptr && member->empty()) {
                codec::JsonValue::Object unit;
                unit.emplace(object->begin()->first, codec::JsonValue());
                return codec::read_value(codec::JsonValue(std::move(unit)), inner, out);
            }
        }
        return codec::read_value(value, inner, out);
    }
    void write(codec::JsonWriter& writer, E value) const { inner.write(writer, value); }
};
template <typename E, std::size_t N>
constexpr ContentEnumCodec<E, N> content_enum(const std::array<std::string_view, N>& names)
{
    return { codec::unit_enum<E>(names) };
}

// An enumeration written as an object whose only key is `type` holding the name: an internally
// tagged union of field-less variants that skip other keys. Always read as buffered content, so the
// tag may be a position; a bare string is refused, and nothing may follow the tag in the array form.
template <typename E, std::size_t N>
struct MapShapedEnumCodec {
    using Value = E;
    std::string_view expecting; // "internally tagged enum X"
    const std::array<std::string_view, N>* names;

    [[nodiscard]] codec::Status read(codec::JsonReader& reader, E& out) const
    {
        codec::JsonValue content;
        KV_TRY(codec::kJsonValue.read(reader, content));
        return read_value(content, out);
    }
    [[nodiscard]] codec::Status read_value(const codec::JsonValue& value, E& out) const
    {
        const codec::JsonValue* tag = nullptr;
        if (const auto* object = std::get_if<codec::JsonValue::Object>(&value.value)) {
            auto found = object->find("type");
            if (found == object->end())
                return std::unexpected(codec::value_missing_field("type"));
            tag = &found->second;
        } else if (const auto* array = std::get_if<codec::JsonValue::Array>(&value.value)) {
            if (array->empty())
                return std::unexpected(codec::value_missing_field("type"));
            if (array->size() > 1)
                return std::unexpected(codec::value_surplus_elements(array->size() - 1, 0));
            tag = &array->front();
        } else {
            return std::unexpected(codec::value_invalid_type(value, expecting));
        }
        std::size_t index = 0;
        if (const auto* position = std::get_if<std::uint64_t>(&tag->value)) {
            if (*position >= N) {
                codec::CodecError error;
                error.kind = codec::CodecErrorKind::InvalidValue;
                error.detail = "invalid value: integer `" + std::to_string(*position) + "`, expected variant index 0 <= i < " + std::to_string(N);
                return std::unexpected(std::move(error));
            }
            index = static_cast<std::size_t>(*position);
        } else {
            index = KV_TRY(codec::detail::read_tag_value(*tag, *names));
        }
        out = static_cast<E>(index);
        return {};
    }
    void write(codec::JsonWriter& writer, E value) const
    {
        writer.raw('{');
        writer.key("type");
        writer.string((*names)[static_cast<std::size_t>(value)]);
        writer.raw('}');
    }
};

// A set of integers or texts: an ascending array, each member once; a repeated member is kept once.
template <typename Element>
struct SetCodec {
    using Value = std::set<typename Element::Value>;
    Element element;

    [[nodiscard]] codec::Status read(codec::JsonReader& reader, Value& out) const
    {
        std::vector<typename Element::Value> items;
        KV_TRY(codec::list(element).read(reader, items));
        out = Value(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        return {};
    }
    [[nodiscard]] codec::Status read_value(const codec::JsonValue& value, Value& out) const
    {
        std::vector<typename Element::Value> items;
        KV_TRY(codec::read_value(value, codec::list(element), items));
        out = Value(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        return {};
    }
    void write(codec::JsonWriter& writer, const Value& value) const
    {
        writer.raw('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                writer.raw(',');
            first = false;
            element.write(writer, item);
        }
        writer.raw(']');
    }
};
template <typename Element>
constexpr SetCodec<Element> set_of(Element element)
{
    return { element };
}

// An object keyed by UUID text: keys parsed by `parse_key` (canonical or lenient), written canonically
// in ascending byte order; a key given twice keeps the later value (in document order when read from
// text). Anything but an object expects "a map".
template <typename Inner>
struct UuidMapCodec {
    using Value = std::map<platform::Uuid, typename Inner::Value>;
    std::expected<platform::Uuid, codec::CodecError> (*parse_key)(std::string_view);
    Inner inner;

    [[nodiscard]] codec::Status read(codec::JsonReader& reader, Value& out) const
    {
        if (reader.peek_token() != '{')
            return std::unexpected(reader.unexpected_value("a map"));
        KV_TRY(reader.enter_nested());
        reader.advance();
        Value decoded;
        bool first = true;
        while (true) {
            bool has_key = KV_TRY(reader.has_next_key(first));
            if (!has_key)
                break;
            std::string key(KV_TRY(reader.parse_key()));
            auto id = parse_key(key);
            if (!id)
                return std::unexpected(reader.error(id.error().kind, std::move(id.error().detail)));
            KV_TRY(reader.parse_object_colon());
            typename Inner::Value item {};
            KV_TRY(inner.read(reader, item));
            decoded.insert_or_assign(*id, std::move(item));
        }
        reader.leave_nested();
        KV_TRY(reader.end_object());
        out = std::move(decoded);
        return {};
    }
    [[nodiscard]] codec::Status read_value(const codec::JsonValue& value, Value& out) const
    {
        const auto* object = std::get_if<codec::JsonValue::Object>(&value.value);
        if (object == nullptr)
            return std::unexpected(codec::value_invalid_type(value, "a map"));
        Value decoded;
        for (const auto& [key, member] : *object) {
            platform::Uuid id = KV_TRY(parse_key(key));
            typename Inner::Value item {};
            KV_TRY(codec::read_value(member, inner, item));
            decoded.insert_or_assign(id, std::move(item));
        }
        out = std::move(decoded);
        return {};
    }
    void write(codec::JsonWriter& writer, const Value& value) const
    {
        writer.raw('{');
        bool first = true;
        for (const auto& [id, item] : value) {
            if (!first)
                writer.raw(',');
            first = false;
            writer.key(id.to_string());
            inner.write(writer, item);
        }
        writer.raw('}');
    }
};
template <typename Inner>
constexpr UuidMapCodec<Inner> uuid_map(std::expected<platform::Uuid, codec::CodecError> (*parse_key)(std::string_view), Inner inner)
{
    return { parse_key, inner };
}

// ---------------------------------------------------------------------------------------------
// The two writers and the three readers of one codec.

template <typename Codec>
[[nodiscard]] std::string write_text(const typename Codec::Value& value, const Codec& codec)
{
    return codec::encode_to_text(value, codec);
}

// The value tree of a record: the same keys and values as its text, objects sorted by key bytes.
[[nodiscard]] codec::JsonValue value_tree_of_text(std::string_view compact_text);

template <typename Codec>
[[nodiscard]] codec::JsonValue write_value_tree(const typename Codec::Value& value, const Codec& codec)
{
    return value_tree_of_text(codec::encode_to_text(value, codec));
}

template <typename Codec>
[[nodiscard]] std::expected<typename Codec::Value, codec::CodecError> read_text(std::string_view text, const Codec& codec)
{
    return codec::decode_whole_text(text, codec);
}

template <typename Codec>
[[nodiscard]] std::expected<typename Codec::Value, codec::CodecError> read_tree(const codec::JsonValue& value, const Codec& codec)
{
    return codec::decode_value(value, codec);
}

} // namespace rovidar_urare::model
