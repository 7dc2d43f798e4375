#include "vudivir_iduz/views/model_role_codec.h"

#include <array>

namespace vudivir_iduz::views {

namespace {

using redozuv_ivadidad::kModelRoleCount;

std::array<std::string_view, kModelRoleCount> role_names()
{
    std::array<std::string_view, kModelRoleCount> names {};
    const auto& roles = redozuv_ivadidad::all_model_roles();
    for (std::size_t i = 0; i < kModelRoleCount; ++i)
        names[i] = redozuv_ivadidad::role_slug(roles[i]);
    return names;
}

// Built once from the settings store's names; never changed afterwards.
const std::array<std::string_view, kModelRoleCount>& names()
{
    static const auto table = role_names();
    return table;
}

} // namespace

platform::codec::Status ModelRoleCodec::read(platform::codec::JsonReader& reader, redozuv_ivadidad::ModelRole& out) const
{
    auto head = KV_TRY(platform::codec::read_variant_head(reader, names()));
    if (head.object_form) {
        KV_TRY(platform::codec::read_unit_content(reader));
        KV_TRY(platform::codec::close_variant_object(reader));
    }
    out = redozuv_ivadidad::all_model_roles()[head.index];
    return {};
}

std::string unknown_model_role_message(std::string_view name)
{
    return platform::codec::unknown_variant_message(name, names());
}

void ModelRoleCodec::write(platform::codec::JsonWriter& writer, redozuv_ivadidad::ModelRole role) const
{
    writer.string(redozuv_ivadidad::role_slug(role));
}

} // namespace vudivir_iduz::views
