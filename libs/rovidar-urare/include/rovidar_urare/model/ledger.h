// The records the cloud operation ledger carries: revision stamps, provider resource references,
// resize readiness notes, provider failure details and export file errors.
//
// Each record has one codec (its table lives in the crate's sources): `CloudCodec<R>` writes it as
// compact text in declaration order or as a value tree sorted by key bytes, and reads it from JSON
// text, from a value tree, or from buffered content (inside an enclosing tagged union, where nested
// unions may name their variant by position). Plain values; the functions are pure.
#pragma once

#include "rovidar_urare/model/scalars.h"

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rovidar_urare::model {

// The two writers and the three readers of one cloud record.
template <typename Record>
struct CloudCodec {
    [[nodiscard]] static std::string to_text(const Record& record);
    [[nodiscard]] static JsonValue to_value_tree(const Record& record);
    [[nodiscard]] static std::expected<Record, CodecError> from_text(std::string_view text);
    [[nodiscard]] static std::expected<Record, CodecError> from_value_tree(const JsonValue& value);
    [[nodiscard]] static std::expected<Record, CodecError> from_content(const JsonValue& content);
};

// The ordering stamp of replicated cloud state: by clock, then by device id bytes.
struct Revision {
    std::uint64_t logical_clock = 0;
    platform::Uuid controller_device_id;

    friend auto operator<=>(const Revision&, const Revision&) = default;
};

// ---------------------------------------------------------------------------------------------
// Provider resource references (tag `type`: droplet, volume, dropletAction, volumeAction).

struct DropletRef {
    std::uint64_t id = 0;
    std::uint64_t generation = 0; // the box generation the droplet was created for
    friend bool operator==(const DropletRef&, const DropletRef&) = default;
};
struct VolumeRef {
    platform::Uuid id; // lenient on input
    friend bool operator==(const VolumeRef&, const VolumeRef&) = default;
};
struct DropletActionRef {
    std::uint64_t droplet_id = 0;
    std::uint64_t action_id = 0;
    friend bool operator==(const DropletActionRef&, const DropletActionRef&) = default;
};
struct VolumeActionRef {
    platform::Uuid volume_id; // lenient on input
    std::uint64_t action_id = 0;
    friend bool operator==(const VolumeActionRef&, const VolumeActionRef&) = default;
};
using ProviderResourceRef = std::variant<DropletRef, VolumeRef, DropletActionRef, VolumeActionRef>;

// The controller waits for a resized box's runtime to report ready again by `deadline`.
struct ResizeReadinessRecorded {
    LogicalBoxId logical_box_id;
    platform::Uuid operation_id; // canonical
    std::uint64_t pre_quiesce_seq = 0;
    std::uint64_t expected_generation = 0;
    UnixMillis deadline;
    platform::Uuid controller_device_id; // lenient on input
    friend bool operator==(const ResizeReadinessRecorded&, const ResizeReadinessRecorded&) = default;
};

// ---------------------------------------------------------------------------------------------
// Provider failures and export file errors.

// What the provider answered; every member optional. Unknown keys are refused.
struct ProviderFailureDetailV1 {
    std::optional<std::string> error_slug;
    std::optional<std::uint16_t> http_status;
    std::optional<std::string> request_id;
    std::optional<UnixSeconds> retry_at;
    friend bool operator==(const ProviderFailureDetailV1&, const ProviderFailureDetailV1&) = default;
};

enum class ExportFileErrorCodeV1 : std::uint8_t {
    DownloadsUnavailable,
    InvalidPath,
    PathEscape,
    AlreadyExists,
    CollisionExhausted,
    RegistryFailed,
    CreateFailed,
    WriteFailed,
    SyncFailed,
    RenameFailed,
    CleanupFailed,
    FramingMismatch,
    NotFound,
};

struct ExportFileErrorV1 {
    ExportFileErrorCodeV1 code {};
    std::string redacted_detail;
    friend bool operator==(const ExportFileErrorV1&, const ExportFileErrorV1&) = default;
};

// The debug rendering: `ExportFileErrorV1 { code: NotFound, redacted_detail: "…" }`.
[[nodiscard]] std::string debug_text(const ExportFileErrorV1& error);

} // namespace rovidar_urare::model
