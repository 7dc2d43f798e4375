// The model roles on the wire: each `ModelRole` as its underscore text ("tav", "plan_reviewer",
// "auto_mode_safety"), the settings' own names for them, for records that carry a role (a
// notification routed to a role's model binding). Read back exactly; an unknown text is refused
// with the codec's unknown-variant error listing the 30 names in their order. The names are the
// settings store's (`role_slug`), so the two can never disagree.
#pragma once

#include "platform/codec/field_table.h"
#include "redozuv_ivadidad/model_binding.h"

#include <string_view>

namespace vudivir_iduz::views {

struct ModelRoleCodec {
    using Value = redozuv_ivadidad::ModelRole;
    [[nodiscard]] platform::codec::Status read(platform::codec::JsonReader& reader, redozuv_ivadidad::ModelRole& out) const;
    void write(platform::codec::JsonWriter& writer, redozuv_ivadidad::ModelRole role) const;
};

inline constexpr ModelRoleCodec kModelRole {};

} // namespace vudivir_iduz::views
