// Codecs of the records and enumerations that events of several groups share: endpoint kinds,
// permission modes and references into the offload store. The name tables are the stored spellings,
// in the order of the enumerations (the order decode errors list them in).
#pragma once

#include "schema/field_table.h"

#include "zerudur_events/schema/common.h"

namespace zerudur_events::schema::codec {

inline constexpr std::array<std::string_view, 5> kEndpointKindNames { "openrouter", "openai_plan", "xai_plan", "kimi_plan", "minimax_plan" };
inline constexpr std::array<std::string_view, 3> kPermissionModeNames { "auto", "rules_only", "accept_all" };

inline constexpr auto kEndpointKind = unit_enum<EndpointKind>(kEndpointKindNames);
inline constexpr auto kPermissionMode = unit_enum<PermissionMode>(kPermissionModeNames);

// Where an event carries an endpoint kind, OpenRouter is the default and its key is left out.
inline constexpr EndpointKind default_endpoint_kind()
{
    return EndpointKind::OpenRouter;
}
inline constexpr bool is_default_endpoint_kind(const EndpointKind& kind)
{
    return kind == EndpointKind::OpenRouter;
}

inline constexpr auto kOffloadRefTable = record<OffloadRef>("struct OffloadRef",
    required("offload_ref", &OffloadRef::offload_ref, kString),
    required("size_bytes", &OffloadRef::size_bytes, kU64),
    required("preview", &OffloadRef::preview, kString));
inline constexpr RecordCodec kOffloadRef { &kOffloadRefTable };

inline constexpr auto kArtifactRef = tagged<ArtifactRef>(
    newtype_alt("Offload", &ArtifactRef::Offload::offload, kOffloadRef),
    newtype_alt("Path", &ArtifactRef::Path::path, kString));

} // namespace zerudur_events::schema::codec
