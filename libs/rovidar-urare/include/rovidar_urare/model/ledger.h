// The records the cloud operation ledger carries: revision stamps, provider resource references,
// resize readiness notes, provider failure details and export file errors.
//
// Each record has one codec (its table lives in the crate's sources): `CloudCodec<R>` writes it as
// compact text in declaration order or as a value tree sorted by key bytes, and reads it from JSON
// text, from a value tree, or from buffered content (inside an enclosing tagged union, where nested
// unions may name their variant by position). Plain values; the functions are pure.
#pragma once

#include "rovidar_urare/model/scalars.h"

#include "vodedav_evudo_devede/wire/qr_payload.h"

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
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

// ---------------------------------------------------------------------------------------------
// Persisted cloud intents (tag `type`; every variant refuses unknown keys).

enum class DisconnectResourceChoiceV1 : std::uint8_t { PermanentlyDeleteAllBoxes, DestroyMachinesOnly, LeaveRunning };

using QrPayload = vodedav_evudo_devede::wire::QrPayload;

namespace intent {
struct Disconnect {
    platform::Uuid operation_id;
    platform::Uuid team_uuid;
    DisconnectResourceChoiceV1 resource_choice {};
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
struct Create {
    platform::Uuid operation_id;
    LogicalBoxId logical_box_id;
    std::string name;
    platform::Uuid team_uuid;
    ProviderSlug region;
    ProviderSlug size_slug;
    CanonicalVersion box_package_version;
    std::optional<platform::Uuid> vpc_uuid; // lenient on input
    std::set<std::uint64_t> ssh_key_ids;
    std::set<std::string> user_tags;
    bool ipv6 = false;
    bool monitoring = false;
    std::uint32_t volume_gib = 0;
    std::optional<QrPayload> pairing_authorization; // holds the pairing token: stored as given
    friend bool operator==(const Create&, const Create&) = default;
};
struct CancelCreate {
    platform::Uuid operation_id;
    LogicalBoxId logical_box_id;
    platform::Uuid create_operation_id;
    friend bool operator==(const CancelCreate&, const CancelCreate&) = default;
};
struct Resize {
    platform::Uuid operation_id;
    LogicalBoxId logical_box_id;
    ProviderSlug size_slug;
    std::optional<std::uint32_t> volume_gib; // none: no volume change
    friend bool operator==(const Resize&, const Resize&) = default;
};
struct ApproveUpdate {
    platform::Uuid operation_id;
    LogicalBoxId logical_box_id;
    CanonicalVersion version;
    friend bool operator==(const ApproveUpdate&, const ApproveUpdate&) = default;
};
struct Destroy {
    platform::Uuid operation_id;
    LogicalBoxId logical_box_id;
    friend bool operator==(const Destroy&, const Destroy&) = default;
};
struct Recreate {
    platform::Uuid operation_id;
    LogicalBoxId logical_box_id;
    ProviderSlug size_slug;
    CanonicalVersion box_package_version;
    std::optional<QrPayload> pairing_authorization;
    friend bool operator==(const Recreate&, const Recreate&) = default;
};
struct Export {
    platform::Uuid operation_id;
    platform::Uuid export_id;
    LogicalBoxId logical_box_id;
    platform::Uuid desktop_device_id; // lenient on input
    friend bool operator==(const Export&, const Export&) = default;
};
struct CancelExport {
    platform::Uuid operation_id;
    platform::Uuid export_id;
    LogicalBoxId logical_box_id;
    platform::Uuid desktop_device_id; // lenient on input
    friend bool operator==(const CancelExport&, const CancelExport&) = default;
};
} // namespace intent

using PersistedCloudIntentV1 = std::variant<intent::Disconnect, intent::Create, intent::CancelCreate, intent::Resize, intent::ApproveUpdate,
    intent::Destroy, intent::Recreate, intent::Export, intent::CancelExport>;

// ---------------------------------------------------------------------------------------------
// Cloud operation outcomes (tag `type`; unknown keys skipped; read from buffered content).

namespace outcome {
struct Disconnected {
    platform::Uuid team_uuid;
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
struct Created {
    LogicalBoxId logical_box_id;
    std::uint64_t generation = 0;
    friend bool operator==(const Created&, const Created&) = default;
};
struct Resized {
    LogicalBoxId logical_box_id;
    ProviderSlug size_slug;
    friend bool operator==(const Resized&, const Resized&) = default;
};
struct Resumed {
    LogicalBoxId logical_box_id;
    friend bool operator==(const Resumed&, const Resumed&) = default;
};
struct Updated {
    LogicalBoxId logical_box_id;
    CanonicalVersion version;
    friend bool operator==(const Updated&, const Updated&) = default;
};
struct Destroyed {
    LogicalBoxId logical_box_id;
    std::uint64_t generation = 0;
    friend bool operator==(const Destroyed&, const Destroyed&) = default;
};
struct Recreated {
    LogicalBoxId logical_box_id;
    std::uint64_t generation = 0;
    friend bool operator==(const Recreated&, const Recreated&) = default;
};
struct CreateCancelled {
    LogicalBoxId logical_box_id;
    friend bool operator==(const CreateCancelled&, const CreateCancelled&) = default;
};
struct Exported {
    LogicalBoxId logical_box_id;
    platform::Uuid export_id;
    platform::Uuid desktop_device_id; // lenient on input
    friend bool operator==(const Exported&, const Exported&) = default;
};
struct ExportCancelled {
    LogicalBoxId logical_box_id;
    platform::Uuid export_id;
    friend bool operator==(const ExportCancelled&, const ExportCancelled&) = default;
};
} // namespace outcome

using CloudOperationOutcomeV1 = std::variant<outcome::Disconnected, outcome::Created, outcome::Resized, outcome::Resumed, outcome::Updated,
    outcome::Destroyed, outcome::Recreated, outcome::CreateCancelled, outcome::Exported, outcome::ExportCancelled>;

// ---------------------------------------------------------------------------------------------
// The box's own error record, as box control results and `boxControl` operation errors carry it
// (unknown keys skipped).

enum class BoxControlErrorCodeV1 : std::uint8_t {
    WrongTarget,
    SenderNotEnrolled,
    InvalidRequest,
    Busy,
    QuiesceFailed,
    ResumeFailed,
    NotReady,
    DetachFailed,
    ExportFailed,
    UpdateStageFailed,
    UpdateApplyFailed,
    UpdateRollbackFailed,
    Timeout,
    Internal,
    UnsupportedPeerVersion,
};

struct BoxControlErrorV1 {
    BoxControlErrorCodeV1 code {};
    std::string redacted_detail;
    friend bool operator==(const BoxControlErrorV1&, const BoxControlErrorV1&) = default;
};

// ---------------------------------------------------------------------------------------------
// Cloud operation errors (tag `code`; unknown keys skipped; read from buffered content).

namespace operation_error {
// The kinds that carry a detail text; `Kind` only tells them apart.
template <int Kind>
struct Detailed {
    bool retryable = false;
    std::string redacted_detail;
    friend bool operator==(const Detailed&, const Detailed&) = default;
};
// The two provider kinds, with what the provider answered when it answered.
template <int Kind>
struct FromProvider {
    bool retryable = false;
    std::string redacted_detail;
    std::optional<ProviderFailureDetailV1> provider;
    friend bool operator==(const FromProvider&, const FromProvider&) = default;
};
struct BoxControl {
    bool retryable = false;
    BoxControlErrorV1 error;
    friend bool operator==(const BoxControl&, const BoxControl&) = default;
};
struct ExportFile {
    bool retryable = false;
    ExportFileErrorV1 error;
    friend bool operator==(const ExportFile&, const ExportFile&) = default;
};
using Authorization = Detailed<0>;
using Network = Detailed<1>;
using Timeout = Detailed<2>;
using ProviderRejected = FromProvider<3>;
using AmbiguousProviderState = FromProvider<4>;
using Quota = Detailed<5>;
using UnavailableChoice = Detailed<6>;
using DuplicateResource = Detailed<7>;
using ReconciliationConflict = Detailed<8>;
using SecretUnavailable = Detailed<9>;
using BoxUnavailable = Detailed<10>;
using ExportFailed = Detailed<13>;
using InvalidState = Detailed<14>;
} // namespace operation_error

using CloudOperationErrorV1 = std::variant<operation_error::Authorization, operation_error::Network, operation_error::Timeout,
    operation_error::ProviderRejected, operation_error::AmbiguousProviderState, operation_error::Quota, operation_error::UnavailableChoice,
    operation_error::DuplicateResource, operation_error::ReconciliationConflict, operation_error::SecretUnavailable,
    operation_error::BoxUnavailable, operation_error::BoxControl, operation_error::ExportFile, operation_error::ExportFailed,
    operation_error::InvalidState>;

// ---------------------------------------------------------------------------------------------
// Cloud operation events: one step of one operation (unknown keys skipped everywhere).

enum class ProviderStatusV1 : std::uint8_t { New, Active, Off, Archive, InProgress, Completed, Errored, Absent };
enum class CloudOperationRetryKindV1 : std::uint8_t { Create, Recreate, Resize, ApproveUpdate, Destroy };

namespace step {
struct IntentWritten {
    std::optional<LogicalBoxId> logical_box_id; // none for an operation on the whole connection
    PersistedCloudIntentV1 command;
    friend bool operator==(const IntentWritten&, const IntentWritten&) = default;
};
struct ProviderAccepted {
    LogicalBoxId logical_box_id;
    ProviderResourceRef resource;
    std::optional<std::uint64_t> action_id;
    UnixMillis accepted_at;
    friend bool operator==(const ProviderAccepted&, const ProviderAccepted&) = default;
};
struct ProviderObserved {
    LogicalBoxId logical_box_id;
    ProviderResourceRef resource;
    std::optional<std::uint64_t> action_id;
    ProviderStatusV1 observed_status {};
    UnixMillis observed_at;
    friend bool operator==(const ProviderObserved&, const ProviderObserved&) = default;
};
struct Provisioned {
    LogicalBoxId logical_box_id;
    UnixMillis provisioned_at;
    friend bool operator==(const Provisioned&, const Provisioned&) = default;
};
struct Completed {
    std::optional<LogicalBoxId> logical_box_id;
    CloudOperationOutcomeV1 outcome;
    UnixMillis completed_at;
    friend bool operator==(const Completed&, const Completed&) = default;
};
struct CancelRequested {
    LogicalBoxId logical_box_id;
    platform::Uuid create_operation_id;
    UnixMillis requested_at;
    friend bool operator==(const CancelRequested&, const CancelRequested&) = default;
};
struct CancelledBeforeEffect {
    LogicalBoxId logical_box_id;
    UnixMillis completed_at;
    friend bool operator==(const CancelledBeforeEffect&, const CancelledBeforeEffect&) = default;
};
struct CancelledButCreated {
    LogicalBoxId logical_box_id;
    std::uint64_t droplet_id = 0;
    UnixMillis observed_at;
    friend bool operator==(const CancelledButCreated&, const CancelledButCreated&) = default;
};
struct RetryRequested {
    LogicalBoxId logical_box_id;
    CloudOperationRetryKindV1 kind {};
    UnixMillis requested_at;
    friend bool operator==(const RetryRequested&, const RetryRequested&) = default;
};
struct Failed {
    std::optional<LogicalBoxId> logical_box_id;
    CloudOperationErrorV1 error;
    UnixMillis failed_at;
    friend bool operator==(const Failed&, const Failed&) = default;
};
} // namespace step

using CloudOperationBodyV1 = std::variant<step::IntentWritten, step::ProviderAccepted, step::ProviderObserved, step::Provisioned,
    step::Completed, step::CancelRequested, step::CancelledBeforeEffect, step::CancelledButCreated, step::RetryRequested, step::Failed>;

struct CloudOperationEvent {
    platform::Uuid event_id;     // operation_event_id(operation_id, step) when well formed
    platform::Uuid operation_id; // canonical
    std::uint32_t step = 0;
    Revision revision;
    CloudOperationBodyV1 body;
    friend bool operator==(const CloudOperationEvent&, const CloudOperationEvent&) = default;
};

// The debug rendering: `ExportFileErrorV1 { code: NotFound, redacted_detail: "…" }`.
[[nodiscard]] std::string debug_text(const ExportFileErrorV1& error);

} // namespace rovidar_urare::model
