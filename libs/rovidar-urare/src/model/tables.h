// The field tables of the cloud ledger records, shared by the crate's sources, and the helpers that
// bind a record type to its codec (`top_codec` for text, trees and plain-record fields,
// `content_codec` for buffered content). Private to the crate.
#pragma once

#include "rovidar_urare/model/encoding.h"
#include "rovidar_urare/model/ledger.h"

#include <array>

namespace rovidar_urare::model::tables {

using namespace platform::codec;
using model::codec::OtherKeys;

// An unsigned 16-bit integer ("u16" in its texts).
struct U16Codec {
    using Value = std::uint16_t;
    [[nodiscard]] Status read(JsonReader& reader, std::uint16_t& out) const;
    [[nodiscard]] Status read_value(const JsonValue& value, std::uint16_t& out) const;
    void write(JsonWriter& writer, std::uint16_t value) const { writer.unsigned_integer(value); }
};
inline constexpr U16Codec kU16 {};

// ---- Revision

inline constexpr auto kRevisionTable = record<Revision>("struct Revision",
    required("logicalClock", &Revision::logical_clock, kU64),
    required("controllerDeviceId", &Revision::controller_device_id, kLenientId));
inline constexpr RecordCodec kRevision { &kRevisionTable };

// ---- ProviderResourceRef

inline constexpr auto kDropletRefTable = record<DropletRef>("struct variant ProviderResourceRef::Droplet",
    required("id", &DropletRef::id, kU64),
    required("generation", &DropletRef::generation, kU64));
inline constexpr auto kVolumeRefTable = record<VolumeRef>("struct variant ProviderResourceRef::Volume",
    required("id", &VolumeRef::id, kLenientId));
inline constexpr auto kDropletActionRefTable = record<DropletActionRef>("struct variant ProviderResourceRef::DropletAction",
    required("dropletId", &DropletActionRef::droplet_id, kU64),
    required("actionId", &DropletActionRef::action_id, kU64));
inline constexpr auto kVolumeActionRefTable = record<VolumeActionRef>("struct variant ProviderResourceRef::VolumeAction",
    required("volumeId", &VolumeActionRef::volume_id, kLenientId),
    required("actionId", &VolumeActionRef::action_id, kU64));
inline constexpr auto kProviderResourceRef = model::cloud_union<ProviderResourceRef>("internally tagged enum ProviderResourceRef", "type",
    tagged_body("droplet", &kDropletRefTable),
    tagged_body("volume", &kVolumeRefTable),
    tagged_body("dropletAction", &kDropletActionRefTable),
    tagged_body("volumeAction", &kVolumeActionRefTable));
inline constexpr auto kProviderResourceRefContent = model::nested_union(kProviderResourceRef);

// ---- ResizeReadinessRecorded

inline constexpr auto kResizeReadinessTable = record<ResizeReadinessRecorded>("struct ResizeReadinessRecorded",
    required("logicalBoxId", &ResizeReadinessRecorded::logical_box_id, kCanonicalId),
    required("operationId", &ResizeReadinessRecorded::operation_id, kCanonicalId),
    required("preQuiesceSeq", &ResizeReadinessRecorded::pre_quiesce_seq, kU64),
    required("expectedGeneration", &ResizeReadinessRecorded::expected_generation, kU64),
    required("deadline", &ResizeReadinessRecorded::deadline, kUnixMillis),
    required("controllerDeviceId", &ResizeReadinessRecorded::controller_device_id, kLenientId));
inline constexpr RecordCodec kResizeReadiness { &kResizeReadinessTable };

// ---- ProviderFailureDetailV1, ExportFileErrorV1

inline constexpr auto kProviderFailureDetailTable = record<ProviderFailureDetailV1>("struct ProviderFailureDetailV1",
    optional("errorSlug", &ProviderFailureDetailV1::error_slug, kString),
    optional("httpStatus", &ProviderFailureDetailV1::http_status, kU16),
    optional("requestId", &ProviderFailureDetailV1::request_id, kString),
    optional("retryAt", &ProviderFailureDetailV1::retry_at, kUnixSeconds));
inline constexpr auto kProviderFailureDetail = model::strict_cloud_record(&kProviderFailureDetailTable);

inline constexpr std::array<std::string_view, 13> kExportFileErrorCodeNames = { "downloadsUnavailable", "invalidPath", "pathEscape",
    "alreadyExists", "collisionExhausted", "registryFailed", "createFailed", "writeFailed", "syncFailed", "renameFailed",
    "cleanupFailed", "framingMismatch", "notFound" };
inline constexpr auto kExportFileErrorCode = unit_enum<ExportFileErrorCodeV1>(kExportFileErrorCodeNames);

inline constexpr auto kExportFileErrorTable = record<ExportFileErrorV1>("struct ExportFileErrorV1",
    required("code", &ExportFileErrorV1::code, kExportFileErrorCode),
    required("redactedDetail", &ExportFileErrorV1::redacted_detail, kString));
inline constexpr RecordCodec kExportFileError { &kExportFileErrorTable };

// ---- Record type to codec.

template <typename Record>
struct Codecs;

template <>
struct Codecs<Revision> {
    static constexpr const auto& top = kRevision;
    static constexpr const auto& content = kRevision;
};
template <>
struct Codecs<ProviderResourceRef> {
    static constexpr const auto& top = kProviderResourceRef;
    static constexpr const auto& content = kProviderResourceRefContent;
};
template <>
struct Codecs<ResizeReadinessRecorded> {
    static constexpr const auto& top = kResizeReadiness;
    static constexpr const auto& content = kResizeReadiness;
};
template <>
struct Codecs<ProviderFailureDetailV1> {
    static constexpr const auto& top = kProviderFailureDetail;
    static constexpr const auto& content = kProviderFailureDetail;
};
template <>
struct Codecs<ExportFileErrorV1> {
    static constexpr const auto& top = kExportFileError;
    static constexpr const auto& content = kExportFileError;
};

} // namespace rovidar_urare::model::tables

namespace rovidar_urare::model {

template <typename Record>
std::string CloudCodec<Record>::to_text(const Record& record)
{
    return write_text(record, tables::Codecs<Record>::top);
}

template <typename Record>
JsonValue CloudCodec<Record>::to_value_tree(const Record& record)
{
    return write_value_tree(record, tables::Codecs<Record>::top);
}

template <typename Record>
std::expected<Record, CodecError> CloudCodec<Record>::from_text(std::string_view text)
{
    return read_text(text, tables::Codecs<Record>::top);
}

template <typename Record>
std::expected<Record, CodecError> CloudCodec<Record>::from_value_tree(const JsonValue& value)
{
    return read_tree(value, tables::Codecs<Record>::top);
}

template <typename Record>
std::expected<Record, CodecError> CloudCodec<Record>::from_content(const JsonValue& content)
{
    return read_tree(content, tables::Codecs<Record>::content);
}

} // namespace rovidar_urare::model
