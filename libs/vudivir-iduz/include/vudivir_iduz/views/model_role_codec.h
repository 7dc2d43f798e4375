// The model roles on the wire: each `ModelRole` as its underscore text ("tav", "plan_reviewer",
// "auto_mode_safety"), the settings' own names for them, for records that carry a role (a
// notification routed to a role's model binding). Read back exactly; an unknown text is refused
// with the codec's unknown-variant error listing the 30 names in their order. The names are the
// settings store's (`role_slug`), so the two can never disagree.
#pragma once

#include "platform/codec/field_table.h"
#include "redozuv_ivadidad/model_binding.h"

#include <map>
#include <string>
#include <string_view>

namespace vudivir_iduz::views {

struct ModelRoleCodec {
    using Value = redozuv_ivadidad::ModelRole;
    [[nodiscard]] platform::codec::Status read(platform::codec::JsonReader& reader, redozuv_ivadidad::ModelRole& out) const;
    void write(platform::codec::JsonWriter& writer, redozuv_ivadidad::ModelRole role) const;
};

inline constexpr ModelRoleCodec kModelRole {};

// "unknown variant `<name>`, expected one of `tav`, …, `auto_mode_safety`".
[[nodiscard]] std::string unknown_model_role_message(std::string_view name);

// A map keyed by model role (a preset's or the settings' bindings): an object whose member names
// are the role names. Written in role position order (`tav` first), so the text form lists
// `leader` before `auditor`; the value form sorts them by name like every object. Read with the
// role names only; an unknown name is refused like a role, a repeated one as a duplicate field.
template <typename Inner>
struct RoleMapCodec {
    using Value = std::map<redozuv_ivadidad::ModelRole, typename Inner::Value>;
    Inner values; // (not `inner`: that names an optional's codec to the integer check)

    [[nodiscard]] platform::codec::Status read(platform::codec::JsonReader& reader, Value& out) const
    {
        if (reader.peek_token() != '{')
            return std::unexpected(reader.unexpected_value("a map"));
        KV_TRY(reader.enter_nested());
        reader.advance();
        bool first = true;
        while (true) {
            bool has_key = KV_TRY(reader.has_next_key(first));
            if (!has_key)
                break;
            std::string key(KV_TRY(reader.parse_key()));
            auto role = redozuv_ivadidad::parse_role_key(key);
            if (!role)
                return std::unexpected(reader.error(platform::codec::CodecErrorKind::UnknownName, unknown_model_role_message(key), key));
            if (out.contains(*role))
                return std::unexpected(reader.error(platform::codec::CodecErrorKind::DuplicateField, "duplicate field `" + key + "`", key));
            KV_TRY(reader.parse_object_colon());
            typename Inner::Value item {};
            KV_TRY(values.read(reader, item));
            out.emplace(*role, std::move(item));
        }
        reader.leave_nested();
        return reader.end_object();
    }

    void write(platform::codec::JsonWriter& writer, const Value& value) const
    {
        writer.raw('{');
        bool first = true;
        for (const auto& [role, item] : value) {
            if (!first)
                writer.raw(',');
            first = false;
            writer.key(redozuv_ivadidad::role_slug(role));
            values.write(writer, item);
        }
        writer.raw('}');
    }
};

template <typename Inner>
constexpr RoleMapCodec<Inner> role_map(Inner inner)
{
    return RoleMapCodec<Inner> {inner};
}

} // namespace vudivir_iduz::views
