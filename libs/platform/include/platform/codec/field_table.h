// The record codec of every JSON record the system writes or reads (event payloads, host records,
// live events): every record is declared once, as a table of fields, and that one table drives the
// compact encoder, the object-form decoder, the array-form decoder and the error texts, so the forms
// cannot drift apart.
//
// How to add a record's table (in the .cpp of the record's codec):
//
//     constexpr auto kTodoItemTable = record<TodoItem>("struct TodoItem",
//         required("content", &TodoItem::content, kString),
//         required("status", &TodoItem::status, kTodoStatus),
//         required("active_form", &TodoItem::active_form, kString));
//     constexpr RecordCodec kTodoItem { &kTodoItemTable };
//
// - `record<R>(expecting, fields…)`: the expecting text names the record in "invalid type" errors
//   ("struct TodoItem", or "struct variant EventPayload::TodoWritten" for a variant's body); the
//   array-form length text ("… with 3 elements") is derived from it. Fields are listed in declared
//   order, which is the write order and the array-form order.
// - Presence: `required(key, member, codec)`; `optional(key, member, codec)` for a std::optional
//   member (a missing key or null is none; written as null; its array element must be present);
//   `defaulted(key, member, codec, make_default)` for a key that may be missing, and whose array
//   element may be left off the end, reading as the default.
// - Omission on write: wrap a field in `omitted_when(field, predicate)` (or
//   `omitted_when_absent(field)` for an optional) and the encoder leaves the key out when the
//   predicate holds. Only the keys the stored format names are ever left out.
// - Value codecs: kString, kI64, kU64, kU32, kBool, kDigest, kJsonValue, kUuid, UuidCodec<T>,
//   `list(codec)`, `unit_enum<E>(names)` for enumerations without data, `tagged<Union>(alternatives…)`
//   for externally tagged enumerations with data (`unit_alt<A>`, `newtype_alt<A>`, `struct_alt<A>`),
//   and RecordCodec for nested records.
// - A variant of a union read by hand (the event log's `EventPayload`) gets its body through
//   `read_record`/`write_record` with the variant's table.
//
// Everything here runs on the caller's thread and keeps no state between calls.
#pragma once

#include "platform/codec/json_reader.h"
#include "platform/codec/json_writer.h"

#include "platform/codec/json_value.h"
#include "platform/try.h"
#include "platform/uuid.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform::codec {

// A BLAKE3 or other 32-byte digest.
using Digest32 = std::array<std::uint8_t, 32>;

// "unknown variant `x`, expected `a`", "… `a` or `b`", "… one of `a`, `b`, `c`".
[[nodiscard]] std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names);
// "<expecting> with N elements" ("element" for one).
[[nodiscard]] std::string length_text(std::string_view expecting, std::size_t field_count);

// ---------------------------------------------------------------------------------------------
// Scalar codecs.

struct StringCodec {
    using Value = std::string;
    [[nodiscard]] Status read(JsonReader& reader, std::string& out) const;
    void write(JsonWriter& writer, const std::string& value) const { writer.string(value); }
};

struct I64Codec {
    using Value = std::int64_t;
    [[nodiscard]] Status read(JsonReader& reader, std::int64_t& out) const;
    void write(JsonWriter& writer, std::int64_t value) const { writer.signed_integer(value); }
};

struct U64Codec {
    using Value = std::uint64_t;
    [[nodiscard]] Status read(JsonReader& reader, std::uint64_t& out) const;
    void write(JsonWriter& writer, std::uint64_t value) const { writer.unsigned_integer(value); }
};

struct U32Codec {
    using Value = std::uint32_t;
    [[nodiscard]] Status read(JsonReader& reader, std::uint32_t& out) const;
    void write(JsonWriter& writer, std::uint32_t value) const { writer.unsigned_integer(value); }
};

struct BoolCodec {
    using Value = bool;
    [[nodiscard]] Status read(JsonReader& reader, bool& out) const;
    void write(JsonWriter& writer, bool value) const { writer.boolean(value); }
};

// 32 bytes as 64 hex digits: written in lower case, read in either case.
struct DigestCodec {
    using Value = Digest32;
    [[nodiscard]] Status read(JsonReader& reader, Digest32& out) const;
    void write(JsonWriter& writer, const Digest32& value) const;
};

// Any JSON value, held as a tree and written with sorted keys.
struct JsonValueCodec {
    using Value = JsonValue;
    [[nodiscard]] Status read(JsonReader& reader, JsonValue& out) const;
    void write(JsonWriter& writer, const JsonValue& value) const;
};

// The reason text after "UUID parsing failed: " for a text in none of the four accepted forms.
[[nodiscard]] std::expected<platform::Uuid, std::string> parse_uuid_text(std::string_view text);
[[nodiscard]] Status read_uuid(JsonReader& reader, platform::Uuid& out);
void write_uuid(JsonWriter& writer, const platform::Uuid& value);

// A UUID written as 36 lower-case characters; read from the 32-digit, hyphenated, braced and URN
// forms. T is platform::Uuid or one of the typed ids.
template <typename T>
struct UuidCodec {
    using Value = T;
    [[nodiscard]] Status read(JsonReader& reader, T& out) const
    {
        if constexpr (std::is_same_v<T, platform::Uuid>)
            return read_uuid(reader, out);
        else
            return read_uuid(reader, out.value);
    }
    void write(JsonWriter& writer, const T& value) const
    {
        if constexpr (std::is_same_v<T, platform::Uuid>)
            write_uuid(writer, value);
        else
            write_uuid(writer, value.value);
    }
};

inline constexpr StringCodec kString {};
inline constexpr I64Codec kI64 {};
inline constexpr U64Codec kU64 {};
inline constexpr U32Codec kU32 {};
inline constexpr BoolCodec kBool {};
inline constexpr DigestCodec kDigest {};
inline constexpr JsonValueCodec kJsonValue {};
inline constexpr UuidCodec<platform::Uuid> kUuid {};

// ---------------------------------------------------------------------------------------------
// Lists and optional values.

template <typename Element>
struct ListCodec {
    using Value = std::vector<typename Element::Value>;
    Element element;

    [[nodiscard]] Status read(JsonReader& reader, Value& out) const
    {
        auto next = reader.peek_token();
        if (next != '[')
            return std::unexpected(reader.unexpected_value("a sequence"));
        KV_TRY(reader.enter_nested());
        reader.advance();
        bool first = true;
        while (true) {
            bool has_element = KV_TRY(reader.has_next_element(first));
            if (!has_element)
                break;
            typename Element::Value item {};
            KV_TRY(element.read(reader, item));
            out.push_back(std::move(item));
        }
        reader.leave_nested();
        return reader.end_array();
    }

    void write(JsonWriter& writer, const Value& value) const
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
constexpr ListCodec<Element> list(Element element)
{
    return ListCodec<Element> { element };
}

template <typename Inner>
struct OptionalCodec {
    using Value = std::optional<typename Inner::Value>;
    Inner inner;

    [[nodiscard]] Status read(JsonReader& reader, Value& out) const
    {
        if (reader.peek_token() == 'n') {
            reader.advance();
            KV_TRY(reader.parse_ident("ull"));
            out.reset();
            return {};
        }
        typename Inner::Value value {};
        KV_TRY(inner.read(reader, value));
        out = std::move(value);
        return {};
    }

    void write(JsonWriter& writer, const Value& value) const
    {
        if (value)
            inner.write(writer, *value);
        else
            writer.null();
    }
};

// ---------------------------------------------------------------------------------------------
// Enumerations: the name of a variant as a bare string, or as the single key of an object whose
// value is the variant's content.

struct VariantHead {
    std::size_t index = 0;
    bool object_form = false; // the object is open (one nesting level taken) and the colon read
};

// Reads the name (string or object form) and matches it against `names`. An unknown name fails
// with the unknown-variant text, of kind `unknown_kind`.
[[nodiscard]] std::expected<VariantHead, CodecError> read_variant_head(JsonReader& reader, std::span<const std::string_view> names,
    CodecErrorKind unknown_kind = CodecErrorKind::UnknownName);
// The content of a unit variant given in object form: null, else "invalid type: …, expected unit".
[[nodiscard]] Status read_unit_content(JsonReader& reader);
// The end of an object-form variant: its closing brace ("expected value" for a second key).
[[nodiscard]] Status close_variant_object(JsonReader& reader);
// "invalid type: unit variant, expected struct variant" (or "newtype variant").
[[nodiscard]] CodecError bare_data_variant(const JsonReader& reader, std::string_view expected);

template <typename E, std::size_t N>
struct UnitEnumCodec {
    using Value = E;
    const std::array<std::string_view, N>* names;

    [[nodiscard]] Status read(JsonReader& reader, E& out) const
    {
        VariantHead head = KV_TRY(read_variant_head(reader, *names));
        if (head.object_form) {
            KV_TRY(read_unit_content(reader));
            KV_TRY(close_variant_object(reader));
        }
        out = static_cast<E>(head.index);
        return {};
    }

    void write(JsonWriter& writer, E value) const { writer.string((*names)[static_cast<std::size_t>(value)]); }
};

template <typename E, std::size_t N>
constexpr UnitEnumCodec<E, N> unit_enum(const std::array<std::string_view, N>& names)
{
    return UnitEnumCodec<E, N> { &names };
}

// ---------------------------------------------------------------------------------------------
// Records.

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <typename Record, typename Member, typename Codec>
struct FieldDef {
    using RecordType = Record;
    using MemberType = Member;

    std::string_view key;
    Member Record::*member;
    Codec codec;
    Presence presence = Presence::Required;
    Member (*make_default)() = nullptr;
    bool (*omit_when)(const Member&) = nullptr;
};

template <typename Record, typename Member, typename Codec>
constexpr FieldDef<Record, Member, Codec> required(std::string_view key, Member Record::*member, Codec codec)
{
    static_assert(std::is_same_v<Member, typename Codec::Value>, "the codec must read and write the member's type");
    return { key, member, codec, Presence::Required, nullptr, nullptr };
}

template <typename Record, typename Inner, typename Codec>
constexpr FieldDef<Record, std::optional<Inner>, OptionalCodec<Codec>> optional(std::string_view key, std::optional<Inner> Record::*member, Codec codec)
{
    static_assert(std::is_same_v<Inner, typename Codec::Value>, "the codec must read and write the member's type");
    return { key, member, OptionalCodec<Codec> { codec }, Presence::Optional, nullptr, nullptr };
}

// A key that may be missing (and an array element that may be left off the end); it then reads as
// `make_default()`. For an optional member the codec is that of the inner value, and null reads as
// none; for any other member null is refused like any value of the wrong type.
template <typename Record, typename Member, typename Codec>
constexpr auto defaulted(std::string_view key, Member Record::*member, Codec codec, Member (*make_default)())
{
    if constexpr (std::is_same_v<Member, typename Codec::Value>) {
        return FieldDef<Record, Member, Codec> { key, member, codec, Presence::Defaulted, make_default, nullptr };
    } else {
        static_assert(std::is_same_v<Member, std::optional<typename Codec::Value>>, "the codec must read and write the member's type");
        return FieldDef<Record, Member, OptionalCodec<Codec>> { key, member, OptionalCodec<Codec> { codec }, Presence::Defaulted, make_default, nullptr };
    }
}

template <typename Field>
constexpr Field omitted_when(Field field, bool (*predicate)(const typename Field::MemberType&))
{
    field.omit_when = predicate;
    return field;
}

template <typename Field>
constexpr Field omitted_when_absent(Field field)
{
    field.omit_when = +[](const typename Field::MemberType& value) { return !value.has_value(); };
    return field;
}

template <typename Record, typename... Fields>
struct RecordDef {
    using RecordType = Record;
    static constexpr std::size_t kFieldCount = sizeof...(Fields);

    std::string_view expecting;
    std::tuple<Fields...> fields;
};

template <typename Record, typename... Fields>
constexpr RecordDef<Record, Fields...> record(std::string_view expecting, Fields... fields)
{
    static_assert((std::is_same_v<typename Fields::RecordType, Record> && ...), "every field must belong to the record");
    return { expecting, std::tuple<Fields...> { fields... } };
}

namespace detail {

template <typename Def, std::size_t... I>
constexpr std::array<std::string_view, Def::kFieldCount> field_keys(const Def& def, std::index_sequence<I...>)
{
    return { std::get<I>(def.fields).key... };
}

template <typename Def>
std::size_t find_field(const Def& def, std::string_view key)
{
    auto keys = field_keys(def, std::make_index_sequence<Def::kFieldCount> {});
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key)
            return i;
    }
    return Def::kFieldCount;
}

// Runs `visit` on the field at a runtime `index` of the table's compile-time list; both the text
// and the value decoders dispatch a key's member through here.
template <typename Def, typename Visit, std::size_t... I>
Status visit_field_at(const Def& def, std::size_t index, const Visit& visit, std::index_sequence<I...>)
{
    Status status;
    (void)((I == index ? (status = visit(std::get<I>(def.fields)), true) : false) || ...);
    return status;
}

template <typename Def>
Status read_field_at(JsonReader& reader, const Def& def, std::size_t index, typename Def::RecordType& out)
{
    return visit_field_at(
        def, index, [&](const auto& field) { return field.codec.read(reader, out.*field.member); }, std::make_index_sequence<Def::kFieldCount> {});
}

// A field its input left out: a required one fails with `missing(key)` (the text and the value
// decoders word that error apart), an optional one is none, a defaulted one takes its default.
template <typename Field, typename Missing>
Status resolve_absent(const Field& field, typename Field::RecordType& out, const Missing& missing)
{
    switch (field.presence) {
    case Presence::Required:
        return std::unexpected(missing(field.key));
    case Presence::Optional:
        if constexpr (requires(typename Field::MemberType value) { value.reset(); })
            (out.*field.member).reset();
        return {};
    case Presence::Defaulted:
        out.*field.member = field.make_default();
        return {};
    }
    return {};
}

// Resolves every field not `seen`, in declared order; the first required one missing is named.
template <typename Def, typename Missing, std::size_t... I>
Status resolve_absent_fields(const Def& def, const std::array<bool, Def::kFieldCount>& seen, typename Def::RecordType& out,
    const Missing& missing, std::index_sequence<I...>)
{
    Status status;
    (void)((seen[I] ? true : (status = resolve_absent(std::get<I>(def.fields), out, missing)).has_value()) && ...);
    return status;
}

template <typename Field>
Status read_array_field(JsonReader& reader, const Field& field, std::size_t index, std::string_view expecting, std::size_t field_count,
    bool& first, bool& ended, typename Field::RecordType& out)
{
    if (!ended) {
        bool has_element = KV_TRY(reader.has_next_element(first));
        ended = !has_element;
    }
    if (!ended)
        return field.codec.read(reader, out.*field.member);
    if (field.presence == Presence::Defaulted) {
        out.*field.member = field.make_default();
        return {};
    }
    return std::unexpected(reader.error(CodecErrorKind::InvalidLength,
        "invalid length " + std::to_string(index) + ", expected " + length_text(expecting, field_count)));
}

template <typename Def, std::size_t... I>
Status read_array_fields(JsonReader& reader, const Def& def, typename Def::RecordType& out, std::index_sequence<I...>)
{
    bool first = true;
    bool ended = false;
    Status status;
    (void)((status = read_array_field(reader, std::get<I>(def.fields), I, def.expecting, Def::kFieldCount, first, ended, out)).has_value() && ...);
    return status;
}

template <typename Def, std::size_t... I>
void write_fields(JsonWriter& writer, const Def& def, const typename Def::RecordType& value, std::index_sequence<I...>)
{
    bool first = true;
    auto write_one = [&](const auto& field) {
        const auto& member = value.*field.member;
        if (field.omit_when && field.omit_when(member))
            return;
        if (!first)
            writer.raw(',');
        first = false;
        writer.key(field.key);
        field.codec.write(writer, member);
    };
    (write_one(std::get<I>(def.fields)), ...);
}

} // namespace detail

// Reads a record in its object form ({"key": value, …}: keys in any order, unknown keys skipped,
// a repeated key refused, the first missing required key named) or its array form (the values in
// declared order; only defaulted fields may be left off the end; surplus values refused).
template <typename Def>
[[nodiscard]] Status read_record(JsonReader& reader, const Def& def, typename Def::RecordType& out)
{
    constexpr std::size_t kCount = Def::kFieldCount;
    auto next = reader.peek_token();
    if (next == '{') {
        KV_TRY(reader.enter_nested());
        reader.advance();
        std::array<bool, kCount> seen {};
        bool first = true;
        while (true) {
            bool has_key = KV_TRY(reader.has_next_key(first));
            if (!has_key)
                break;
            std::string_view key = KV_TRY(reader.parse_key());
            std::size_t index = detail::find_field(def, key);
            if (index < kCount && seen[index])
                return std::unexpected(reader.error(CodecErrorKind::DuplicateField, "duplicate field `" + std::string(key) + "`", std::string(key)));
            KV_TRY(reader.parse_object_colon());
            if (index < kCount) {
                KV_TRY(detail::read_field_at(reader, def, index, out));
                seen[index] = true;
            } else {
                KV_TRY(reader.skip_value());
            }
        }
        const auto missing = [&reader](std::string_view key) {
            return reader.error(CodecErrorKind::MissingField, "missing field `" + std::string(key) + "`", std::string(key));
        };
        KV_TRY(detail::resolve_absent_fields(def, seen, out, missing, std::make_index_sequence<kCount> {}));
        reader.leave_nested();
        return reader.end_object();
    }
    if (next == '[') {
        KV_TRY(reader.enter_nested());
        reader.advance();
        KV_TRY(detail::read_array_fields(reader, def, out, std::make_index_sequence<kCount> {}));
        reader.leave_nested();
        return reader.end_array();
    }
    return std::unexpected(reader.unexpected_value(def.expecting));
}

// Writes the record's object: keys in declared order, omitted keys left out, no white space.
template <typename Def>
void write_record(JsonWriter& writer, const Def& def, const typename Def::RecordType& value)
{
    if (writer.array_form()) {
        writer.raw('[');
        bool first = true;
        std::apply(
            [&](const auto&... field) {
                ((writer.raw(first ? std::string_view() : std::string_view(",")), first = false, field.codec.write(writer, value.*field.member)), ...);
            },
            def.fields);
        writer.raw(']');
        return;
    }
    writer.raw('{');
    detail::write_fields(writer, def, value, std::make_index_sequence<Def::kFieldCount> {});
    writer.raw('}');
}

template <typename Def>
struct RecordCodec {
    using Value = typename Def::RecordType;
    const Def* def;

    [[nodiscard]] Status read(JsonReader& reader, Value& out) const { return read_record(reader, *def, out); }
    void write(JsonWriter& writer, const Value& value) const { write_record(writer, *def, value); }
};

// ---------------------------------------------------------------------------------------------
// Externally tagged enumerations with data: `Union` holds `std::variant<A0, A1, …> value` whose
// alternatives are listed, in the same order, by unit_alt / newtype_alt / struct_alt.

template <typename Alt>
struct UnitAlt {
    using AltType = Alt;
    std::string_view name;
};

template <typename Alt, typename Codec>
struct NewtypeAlt {
    using AltType = Alt;
    std::string_view name;
    typename Codec::Value Alt::*member;
    Codec codec;
};

template <typename Alt, typename Def>
struct StructAlt {
    using AltType = Alt;
    std::string_view name;
    Def body;
};

template <typename Alt>
constexpr UnitAlt<Alt> unit_alt(std::string_view name)
{
    return { name };
}

template <typename Alt, typename Codec>
constexpr NewtypeAlt<Alt, Codec> newtype_alt(std::string_view name, typename Codec::Value Alt::*member, Codec codec)
{
    return { name, member, codec };
}

template <typename Alt, typename Def>
constexpr StructAlt<Alt, Def> struct_alt(std::string_view name, Def body)
{
    static_assert(std::is_same_v<typename Def::RecordType, Alt>);
    return { name, body };
}

template <typename Union, typename... Alts>
struct TaggedCodec {
    using Value = Union;
    static constexpr std::size_t kCount = sizeof...(Alts);

    std::tuple<Alts...> alternatives;
    std::array<std::string_view, kCount> names;

    [[nodiscard]] Status read(JsonReader& reader, Union& out) const
    {
        VariantHead head = KV_TRY(read_variant_head(reader, names));
        KV_TRY(read_alternative(reader, head, out, std::make_index_sequence<kCount> {}));
        if (head.object_form)
            return close_variant_object(reader);
        return {};
    }

    void write(JsonWriter& writer, const Union& value) const
    {
        write_alternative(writer, value, std::make_index_sequence<kCount> {});
    }

private:
    template <std::size_t I>
    Status read_one(JsonReader& reader, const VariantHead& head, Union& out) const
    {
        const auto& alternative = std::get<I>(alternatives);
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        using Alt = typename Alternative::AltType;
        static_assert(std::is_same_v<std::variant_alternative_t<I, decltype(out.value)>, Alt>, "alternatives must follow the variant's order");
        Alt item {};
        if constexpr (std::is_same_v<Alternative, UnitAlt<Alt>>) {
            if (head.object_form)
                KV_TRY(read_unit_content(reader));
        } else if constexpr (requires { alternative.member; }) {
            if (!head.object_form)
                return std::unexpected(bare_data_variant(reader, "newtype variant"));
            KV_TRY(alternative.codec.read(reader, item.*alternative.member));
        } else {
            if (!head.object_form)
                return std::unexpected(bare_data_variant(reader, "struct variant"));
            KV_TRY(read_record(reader, alternative.body, item));
        }
        out.value.template emplace<I>(std::move(item));
        return {};
    }

    template <std::size_t... I>
    Status read_alternative(JsonReader& reader, const VariantHead& head, Union& out, std::index_sequence<I...>) const
    {
        Status status;
        (void)((I == head.index ? (status = read_one<I>(reader, head, out), true) : false) || ...);
        return status;
    }

    template <std::size_t I>
    void write_one(JsonWriter& writer, const Union& value) const
    {
        const auto& alternative = std::get<I>(alternatives);
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        const auto& item = std::get<I>(value.value);
        if constexpr (std::is_same_v<Alternative, UnitAlt<typename Alternative::AltType>>) {
            writer.string(alternative.name);
        } else {
            writer.raw('{');
            writer.key(alternative.name);
            if constexpr (requires { alternative.member; })
                alternative.codec.write(writer, item.*alternative.member);
            else
                write_record(writer, alternative.body, item);
            writer.raw('}');
        }
    }

    template <std::size_t... I>
    void write_alternative(JsonWriter& writer, const Union& value, std::index_sequence<I...>) const
    {
        (void)((I == value.value.index() ? (write_one<I>(writer, value), true) : false) || ...);
    }
};

template <typename Union, typename... Alts>
constexpr TaggedCodec<Union, Alts...> tagged(Alts... alternatives)
{
    return { std::tuple<Alts...> { alternatives... }, { alternatives.name... } };
}

// ---------------------------------------------------------------------------------------------
// Whole texts.

// Decodes one whole text with a codec: one value, then only white space.
template <typename Codec>
[[nodiscard]] std::expected<typename Codec::Value, CodecError> decode_whole_text(std::string_view text, const Codec& codec)
{
    JsonReader reader(text);
    typename Codec::Value value {};
    KV_TRY(codec.read(reader, value));
    KV_TRY(reader.finish_text());
    return value;
}

template <typename Codec>
[[nodiscard]] std::string encode_to_text(const typename Codec::Value& value, const Codec& codec)
{
    std::string out;
    out.reserve(JsonWriter::kInitialCapacity);
    JsonWriter writer(out);
    codec.write(writer, value);
    return out;
}

} // namespace platform::codec
