// Identifiers every device derives alike from the same inputs, so a row appended twice, or by two
// desktops of one account, is recognised as the same row.
//
// The origin of these names is the product's site (scheme and host, no trailing "/"), a setting of
// the build: every desktop of an account must be built with the same one.
#pragma once

#include "platform/uuid.h"

#include <cstdint>
#include <string_view>

namespace rovidar_urare::model {

// The site origin the name-based cloud ids are derived over ("https://host").
[[nodiscard]] std::string_view cloud_id_origin();

// The version-5 UUID, in the URL namespace, of "<origin>/cloud/operation-event/v1/<operation id>/step/<step>".
[[nodiscard]] platform::Uuid operation_event_id(const platform::Uuid& operation_id, std::uint32_t step);

} // namespace rovidar_urare::model
