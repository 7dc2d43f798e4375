// Text-mode readers and writers for two shapes of the record codec that value_decode.h reads only
// from parsed values: internally tagged unions (the tag is a member of the same object, under a
// per-type key such as `type`, `kind` or `phase`, written first and read from anywhere in it) and
// records that keep the keys they do not name (written back after their own keys, in ascending byte
// order), as stored files that an older build must not strip need.
//
// An internally tagged union read from text whose tag comes first reads the chosen body straight from
// the text with its table. When the tag comes later, the members are taken as parsed values first,
// a second tag and a second occurrence of any field of the chosen variant are refused ("duplicate
// field `k`"), and the body is decoded with the value-mode tables (a key repeated inside a nested
// record then keeps its last value). Its array form is the tag followed by the fields. Records with kept keys refuse repeated fields, take the other keys
// with any value (a repeated other key keeps its last value) and have no array form.
//
// Everything runs on the caller's thread and keeps no state between calls.
#pragma once

#include "platform/codec/field_table.h"
#include "platform/codec/value_decode.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace platform::codec {

namespace detail {

// The field keys of the body at a runtime index.
template <typename Union, typename... Bodies, std::size_t... I>
std::vector<std::string_view> body_keys_at(const InternallyTaggedCodec<Union, Bodies...>& shape, std::size_t index, std::index_sequence<I...>)
{
    std::vector<std::string_view> keys;
    auto collect = [&](const auto& body) {
        using Def = std::remove_cvref_t<decltype(*body.body)>;
        auto array = field_keys(*body.body, std::make_index_sequence<Def::kFieldCount> {});
        keys.assign(array.begin(), array.end());
    };
    (void)((I == index ? (collect(std::get<I>(shape.bodies)), true) : false) || ...);
    return keys;
}

// Writes the fields (commas between, and before the first when `first` is false); answers whether
// nothing at all has been written yet.
template <typename Def>
bool write_field_list(JsonWriter& writer, const Def& def, const typename Def::RecordType& value, bool first)
{
    std::apply(
        [&](const auto&... field) {
            auto write_one = [&](const auto& one) {
                const auto& member = value.*one.member;
                if (one.omit_when && one.omit_when(member))
                    return;
                if (!first)
                    writer.raw(',');
                first = false;
                writer.key(one.key);
                one.codec.write(writer, member);
            };
            (void)write_one;
            (write_one(field), ...);
        },
        def.fields);
    return first;
}

} // namespace detail

template <typename Union, typename... Bodies>
struct TextTaggedCodec {
    using Value = Union;
    InternallyTaggedCodec<Union, Bodies...> shape;

    [[nodiscard]] Status read(JsonReader& reader, Union& out) const
    {
        auto next = reader.peek_token();
        if (next == '[') {
            JsonValue array;
            KV_TRY(kJsonValue.read(reader, array));
            return codec::read_value(array, shape, out);
        }
        if (next != '{')
            return std::unexpected(reader.unexpected_value(shape.expecting));
        KV_TRY(reader.enter_nested());
        reader.advance();
        std::vector<std::pair<std::string, JsonValue>> members;
        bool first = true;
        // The tag first, as every writer of these records puts it: the body is then read straight
        // from the text with its own table, nested records included, with no copy of any member.
        bool has_first_key = KV_TRY(reader.has_next_key(first));
        if (has_first_key) {
            std::string key(KV_TRY(reader.parse_key()));
            KV_TRY(reader.parse_object_colon());
            JsonValue member;
            KV_TRY(kJsonValue.read(reader, member));
            if (key == shape.tag) {
                std::size_t index = KV_TRY(detail::read_tag_value(member, shape.names));
                Union decoded {};
                KV_TRY(read_body_after_tag(reader, index, decoded, std::make_index_sequence<sizeof...(Bodies)> {}));
                reader.leave_nested();
                KV_TRY(reader.end_object());
                out = std::move(decoded);
                return {};
            }
            members.emplace_back(std::move(key), std::move(member));
        }
        while (has_first_key) {
            bool has_key = KV_TRY(reader.has_next_key(first));
            if (!has_key)
                break;
            std::string key(KV_TRY(reader.parse_key()));
            KV_TRY(reader.parse_object_colon());
            JsonValue member;
            KV_TRY(kJsonValue.read(reader, member));
            members.emplace_back(std::move(key), std::move(member));
        }
        reader.leave_nested();
        KV_TRY(reader.end_object());
        auto count = [&members](std::string_view key) {
            return std::count_if(members.begin(), members.end(), [key](const auto& member) { return member.first == key; });
        };
        auto duplicate = [&reader](std::string_view key) {
            return reader.error(CodecErrorKind::DuplicateField, "duplicate field `" + std::string(key) + "`", std::string(key));
        };
        if (count(shape.tag) > 1)
            return std::unexpected(duplicate(shape.tag));
        JsonValue::Object object;
        for (auto& [key, member] : members)
            object.insert_or_assign(key, std::move(member));
        auto tag = object.find(shape.tag);
        if (tag != object.end()) {
            auto index = detail::read_tag_value(tag->second, shape.names);
            if (index) {
                for (std::string_view key : detail::body_keys_at(shape, *index, std::make_index_sequence<sizeof...(Bodies)> {})) {
                    if (count(key) > 1)
                        return std::unexpected(duplicate(key));
                }
            }
        }
        return codec::read_value(JsonValue(std::move(object)), shape, out);
    }

    [[nodiscard]] Status read_value(const JsonValue& value, Union& out) const { return codec::read_value(value, shape, out); }

    // `{"<tag>":"<name>",<fields…>}`: the tag first, then the variant's fields in declared order.
    void write(JsonWriter& writer, const Union& value) const
    {
        write_alternative(writer, value, std::make_index_sequence<sizeof...(Bodies)> {});
    }

private:
    // The rest of an object whose tag came first: the chosen body's fields read from the text, a
    // second tag or field refused, other keys skipped, the first missing required field named.
    template <std::size_t I>
    Status read_body_fields(JsonReader& reader, Union& out) const
    {
        const auto& body = std::get<I>(shape.bodies);
        using Def = std::remove_cvref_t<decltype(*body.body)>;
        constexpr std::size_t kCount = Def::kFieldCount;
        typename Def::RecordType item {};
        std::array<bool, kCount> seen {};
        bool first = false;
        while (true) {
            bool has_key = KV_TRY(reader.has_next_key(first));
            if (!has_key)
                break;
            std::string key(KV_TRY(reader.parse_key()));
            std::size_t index = detail::find_field(*body.body, key);
            if (key == shape.tag || (index < kCount && seen[index]))
                return std::unexpected(reader.error(CodecErrorKind::DuplicateField, "duplicate field `" + key + "`", key));
            KV_TRY(reader.parse_object_colon());
            if (index < kCount) {
                KV_TRY(detail::read_field_at(reader, *body.body, index, item));
                seen[index] = true;
            } else if (body.other == OtherKeys::Refuse) {
                auto keys = detail::field_keys(*body.body, std::make_index_sequence<kCount> {});
                return std::unexpected(value_unknown_field(key, keys));
            } else {
                KV_TRY(reader.skip_value());
            }
        }
        const auto missing = [&reader](std::string_view key) {
            return reader.error(CodecErrorKind::MissingField, "missing field `" + std::string(key) + "`", std::string(key));
        };
        KV_TRY(detail::resolve_absent_fields(*body.body, seen, item, missing, std::make_index_sequence<kCount> {}));
        out.template emplace<I>(std::move(item));
        return {};
    }

    template <std::size_t... I>
    Status read_body_after_tag(JsonReader& reader, std::size_t index, Union& out, std::index_sequence<I...>) const
    {
        Status status;
        (void)((I == index ? (status = read_body_fields<I>(reader, out), true) : false) || ...);
        return status;
    }

    template <std::size_t... I>
    void write_alternative(JsonWriter& writer, const Union& value, std::index_sequence<I...>) const
    {
        auto write_one = [&](const auto& body, const auto& item) {
            writer.raw('{');
            writer.key(shape.tag);
            writer.string(body.name);
            (void)detail::write_field_list(writer, *body.body, item, false);
            writer.raw('}');
        };
        (void)((I == value.index() ? (write_one(std::get<I>(shape.bodies), std::get<I>(value)), true) : false) || ...);
    }
};

template <typename Union, typename... Bodies>
constexpr TextTaggedCodec<Union, Bodies...> text_tagged(std::string_view expecting, std::string_view tag, Bodies... bodies)
{
    return { internally_tagged<Union>(expecting, tag, bodies...) };
}

// Keys a record does not name, kept with their values and written back in ascending byte order.
using KeptKeys = std::map<std::string, JsonValue>;

template <typename Def>
struct KeptKeysRecordCodec {
    using Value = typename Def::RecordType;
    const Def* def;
    KeptKeys Value::*kept;

    [[nodiscard]] Status read(JsonReader& reader, Value& out) const
    {
        constexpr std::size_t kCount = Def::kFieldCount;
        if (reader.peek_token() != '{')
            return std::unexpected(reader.unexpected_value(def->expecting));
        KV_TRY(reader.enter_nested());
        reader.advance();
        Value decoded {};
        KeptKeys kept_keys;
        std::array<bool, kCount> seen {};
        bool first = true;
        while (true) {
            bool has_key = KV_TRY(reader.has_next_key(first));
            if (!has_key)
                break;
            std::string key(KV_TRY(reader.parse_key()));
            std::size_t index = detail::find_field(*def, key);
            if (index < kCount && seen[index])
                return std::unexpected(reader.error(CodecErrorKind::DuplicateField, "duplicate field `" + key + "`", key));
            KV_TRY(reader.parse_object_colon());
            if (index < kCount) {
                KV_TRY(detail::read_field_at(reader, *def, index, decoded));
                seen[index] = true;
            } else {
                JsonValue member;
                KV_TRY(kJsonValue.read(reader, member));
                kept_keys.insert_or_assign(std::move(key), std::move(member));
            }
        }
        const auto missing = [&reader](std::string_view key) {
            return reader.error(CodecErrorKind::MissingField, "missing field `" + std::string(key) + "`", std::string(key));
        };
        KV_TRY(detail::resolve_absent_fields(*def, seen, decoded, missing, std::make_index_sequence<kCount> {}));
        reader.leave_nested();
        KV_TRY(reader.end_object());
        decoded.*kept = std::move(kept_keys);
        out = std::move(decoded);
        return {};
    }

    void write(JsonWriter& writer, const Value& value) const
    {
        writer.raw('{');
        bool first = detail::write_field_list(writer, *def, value, true);
        for (const auto& [key, member] : value.*kept) {
            if (!first)
                writer.raw(',');
            first = false;
            writer.key(key);
            kJsonValue.write(writer, member);
        }
        writer.raw('}');
    }
};

template <typename Def>
constexpr KeptKeysRecordCodec<Def> kept_keys_record(const Def* def, KeptKeys Def::RecordType::*kept)
{
    return { def, kept };
}

} // namespace platform::codec
