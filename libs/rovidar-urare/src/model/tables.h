// The field tables of the cloud ledger records, shared by the crate's sources, and the helpers that
// bind a record type to its codec (`top_codec` for text, trees and plain-record fields,
// `content_codec` for buffered content). Private to the crate.
#pragma once

#include "rovidar_urare/model/encoding.h"
#include "rovidar_urare/model/ledger.h"

#include "vodedav_evudo_devede/wire/qr_payload.h"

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

// ---- PersistedCloudIntentV1

inline constexpr std::array<std::string_view, 3> kDisconnectChoiceNames = { "permanentlyDeleteAllBoxes", "destroyMachinesOnly", "leaveRunning" };
inline constexpr auto kDisconnectChoice = unit_enum<DisconnectResourceChoiceV1>(kDisconnectChoiceNames);
inline constexpr vodedav_evudo_devede::wire::QrPayloadCodec kQr {};
inline constexpr auto kSshKeyIds = model::set_of(kU64);
inline constexpr auto kTexts = model::set_of(kString);

inline constexpr auto kIntentDisconnectTable = record<intent::Disconnect>("struct variant PersistedCloudIntentV1::Disconnect",
    required("operationId", &intent::Disconnect::operation_id, kCanonicalId),
    required("teamUuid", &intent::Disconnect::team_uuid, kCanonicalId),
    required("resourceChoice", &intent::Disconnect::resource_choice, kDisconnectChoice));
inline constexpr auto kIntentCreateTable = record<intent::Create>("struct variant PersistedCloudIntentV1::Create",
    required("operationId", &intent::Create::operation_id, kCanonicalId),
    required("logicalBoxId", &intent::Create::logical_box_id, kCanonicalId),
    required("name", &intent::Create::name, kString),
    required("teamUuid", &intent::Create::team_uuid, kCanonicalId),
    required("region", &intent::Create::region, kProviderSlug),
    required("sizeSlug", &intent::Create::size_slug, kProviderSlug),
    required("boxPackageVersion", &intent::Create::box_package_version, kCanonicalVersion),
    optional("vpcUuid", &intent::Create::vpc_uuid, kLenientId),
    required("sshKeyIds", &intent::Create::ssh_key_ids, kSshKeyIds),
    required("userTags", &intent::Create::user_tags, kTexts),
    required("ipv6", &intent::Create::ipv6, kBool),
    required("monitoring", &intent::Create::monitoring, kBool),
    required("volumeGib", &intent::Create::volume_gib, kU32),
    optional("pairingAuthorization", &intent::Create::pairing_authorization, kQr));
inline constexpr auto kIntentCancelCreateTable = record<intent::CancelCreate>("struct variant PersistedCloudIntentV1::CancelCreate",
    required("operationId", &intent::CancelCreate::operation_id, kCanonicalId),
    required("logicalBoxId", &intent::CancelCreate::logical_box_id, kCanonicalId),
    required("createOperationId", &intent::CancelCreate::create_operation_id, kCanonicalId));
inline constexpr auto kIntentResizeTable = record<intent::Resize>("struct variant PersistedCloudIntentV1::Resize",
    required("operationId", &intent::Resize::operation_id, kCanonicalId),
    required("logicalBoxId", &intent::Resize::logical_box_id, kCanonicalId),
    required("sizeSlug", &intent::Resize::size_slug, kProviderSlug),
    optional("volumeGib", &intent::Resize::volume_gib, kU32));
inline constexpr auto kIntentApproveUpdateTable = record<intent::ApproveUpdate>("struct variant PersistedCloudIntentV1::ApproveUpdate",
    required("operationId", &intent::ApproveUpdate::operation_id, kCanonicalId),
    required("logicalBoxId", &intent::ApproveUpdate::logical_box_id, kCanonicalId),
    required("version", &intent::ApproveUpdate::version, kCanonicalVersion));
inline constexpr auto kIntentDestroyTable = record<intent::Destroy>("struct variant PersistedCloudIntentV1::Destroy",
    required("operationId", &intent::Destroy::operation_id, kCanonicalId),
    required("logicalBoxId", &intent::Destroy::logical_box_id, kCanonicalId));
inline constexpr auto kIntentRecreateTable = record<intent::Recreate>("struct variant PersistedCloudIntentV1::Recreate",
    required("operationId", &intent::Recreate::operation_id, kCanonicalId),
    required("logicalBoxId", &intent::Recreate::logical_box_id, kCanonicalId),
    required("sizeSlug", &intent::Recreate::size_slug, kProviderSlug),
    required("boxPackageVersion", &intent::Recreate::box_package_version, kCanonicalVersion),
    optional("pairingAuthorization", &intent::Recreate::pairing_authorization, kQr));
inline constexpr auto kIntentExportTable = record<intent::Export>("struct variant PersistedCloudIntentV1::Export",
    required("operationId", &intent::Export::operation_id, kCanonicalId),
    required("exportId", &intent::Export::export_id, kCanonicalId),
    required("logicalBoxId", &intent::Export::logical_box_id, kCanonicalId),
    required("desktopDeviceId", &intent::Export::desktop_device_id, kLenientId));
inline constexpr auto kIntentCancelExportTable = record<intent::CancelExport>("struct variant PersistedCloudIntentV1::CancelExport",
    required("operationId", &intent::CancelExport::operation_id, kCanonicalId),
    required("exportId", &intent::CancelExport::export_id, kCanonicalId),
    required("logicalBoxId", &intent::CancelExport::logical_box_id, kCanonicalId),
    required("desktopDeviceId", &intent::CancelExport::desktop_device_id, kLenientId));
inline constexpr auto kIntent = model::cloud_union<PersistedCloudIntentV1>("internally tagged enum PersistedCloudIntentV1", "type",
    tagged_body("disconnect", &kIntentDisconnectTable, OtherKeys::Refuse),
    tagged_body("create", &kIntentCreateTable, OtherKeys::Refuse),
    tagged_body("cancelCreate", &kIntentCancelCreateTable, OtherKeys::Refuse),
    tagged_body("resize", &kIntentResizeTable, OtherKeys::Refuse),
    tagged_body("approveUpdate", &kIntentApproveUpdateTable, OtherKeys::Refuse),
    tagged_body("destroy", &kIntentDestroyTable, OtherKeys::Refuse),
    tagged_body("recreate", &kIntentRecreateTable, OtherKeys::Refuse),
    tagged_body("export", &kIntentExportTable, OtherKeys::Refuse),
    tagged_body("cancelExport", &kIntentCancelExportTable, OtherKeys::Refuse));
inline constexpr auto kIntentContent = model::nested_union(kIntent);

// ---- CloudOperationOutcomeV1

inline constexpr auto kOutcomeDisconnectedTable = record<outcome::Disconnected>("struct variant CloudOperationOutcomeV1::Disconnected",
    required("teamUuid", &outcome::Disconnected::team_uuid, kCanonicalId));
inline constexpr auto kOutcomeCreatedTable = record<outcome::Created>("struct variant CloudOperationOutcomeV1::Created",
    required("logicalBoxId", &outcome::Created::logical_box_id, kCanonicalId),
    required("generation", &outcome::Created::generation, kU64));
inline constexpr auto kOutcomeResizedTable = record<outcome::Resized>("struct variant CloudOperationOutcomeV1::Resized",
    required("logicalBoxId", &outcome::Resized::logical_box_id, kCanonicalId),
    required("sizeSlug", &outcome::Resized::size_slug, kProviderSlug));
inline constexpr auto kOutcomeResumedTable = record<outcome::Resumed>("struct variant CloudOperationOutcomeV1::Resumed",
    required("logicalBoxId", &outcome::Resumed::logical_box_id, kCanonicalId));
inline constexpr auto kOutcomeUpdatedTable = record<outcome::Updated>("struct variant CloudOperationOutcomeV1::Updated",
    required("logicalBoxId", &outcome::Updated::logical_box_id, kCanonicalId),
    required("version", &outcome::Updated::version, kCanonicalVersion));
inline constexpr auto kOutcomeDestroyedTable = record<outcome::Destroyed>("struct variant CloudOperationOutcomeV1::Destroyed",
    required("logicalBoxId", &outcome::Destroyed::logical_box_id, kCanonicalId),
    required("generation", &outcome::Destroyed::generation, kU64));
inline constexpr auto kOutcomeRecreatedTable = record<outcome::Recreated>("struct variant CloudOperationOutcomeV1::Recreated",
    required("logicalBoxId", &outcome::Recreated::logical_box_id, kCanonicalId),
    required("generation", &outcome::Recreated::generation, kU64));
inline constexpr auto kOutcomeCreateCancelledTable = record<outcome::CreateCancelled>("struct variant CloudOperationOutcomeV1::CreateCancelled",
    required("logicalBoxId", &outcome::CreateCancelled::logical_box_id, kCanonicalId));
inline constexpr auto kOutcomeExportedTable = record<outcome::Exported>("struct variant CloudOperationOutcomeV1::Exported",
    required("logicalBoxId", &outcome::Exported::logical_box_id, kCanonicalId),
    required("exportId", &outcome::Exported::export_id, kCanonicalId),
    required("desktopDeviceId", &outcome::Exported::desktop_device_id, kLenientId));
inline constexpr auto kOutcomeExportCancelledTable = record<outcome::ExportCancelled>("struct variant CloudOperationOutcomeV1::ExportCancelled",
    required("logicalBoxId", &outcome::ExportCancelled::logical_box_id, kCanonicalId),
    required("exportId", &outcome::ExportCancelled::export_id, kCanonicalId));
inline constexpr auto kOutcome = model::nested_union(model::cloud_union<CloudOperationOutcomeV1>(
    "internally tagged enum CloudOperationOutcomeV1", "type",
    tagged_body("disconnected", &kOutcomeDisconnectedTable),
    tagged_body("created", &kOutcomeCreatedTable),
    tagged_body("resized", &kOutcomeResizedTable),
    tagged_body("resumed", &kOutcomeResumedTable),
    tagged_body("updated", &kOutcomeUpdatedTable),
    tagged_body("destroyed", &kOutcomeDestroyedTable),
    tagged_body("recreated", &kOutcomeRecreatedTable),
    tagged_body("createCancelled", &kOutcomeCreateCancelledTable),
    tagged_body("exported", &kOutcomeExportedTable),
    tagged_body("exportCancelled", &kOutcomeExportCancelledTable)));

// ---- BoxControlErrorV1

inline constexpr std::array<std::string_view, 15> kBoxControlErrorCodeNames = { "wrongTarget", "senderNotEnrolled", "invalidRequest", "busy",
    "quiesceFailed", "resumeFailed", "notReady", "detachFailed", "exportFailed", "updateStageFailed", "updateApplyFailed",
    "updateRollbackFailed", "timeout", "internal", "unsupportedPeerVersion" };
inline constexpr auto kBoxControlErrorTable = record<BoxControlErrorV1>("struct BoxControlErrorV1",
    required("code", &BoxControlErrorV1::code, unit_enum<BoxControlErrorCodeV1>(kBoxControlErrorCodeNames)),
    required("redactedDetail", &BoxControlErrorV1::redacted_detail, kString));
inline constexpr RecordCodec kBoxControlError { &kBoxControlErrorTable };

// ---- CloudOperationErrorV1

template <typename Detailed>
constexpr auto detailed_error_table(std::string_view expecting)
{
    return record<Detailed>(expecting,
        required("retryable", &Detailed::retryable, kBool),
        required("redactedDetail", &Detailed::redacted_detail, kString));
}
template <typename FromProvider>
constexpr auto provider_error_table(std::string_view expecting)
{
    return record<FromProvider>(expecting,
        required("retryable", &FromProvider::retryable, kBool),
        required("redactedDetail", &FromProvider::redacted_detail, kString),
        optional("provider", &FromProvider::provider, kProviderFailureDetail));
}

namespace oe = operation_error;
inline constexpr auto kErrAuthorization = detailed_error_table<oe::Authorization>("struct variant CloudOperationErrorV1::Authorization");
inline constexpr auto kErrNetwork = detailed_error_table<oe::Network>("struct variant CloudOperationErrorV1::Network");
inline constexpr auto kErrTimeout = detailed_error_table<oe::Timeout>("struct variant CloudOperationErrorV1::Timeout");
inline constexpr auto kErrProviderRejected = provider_error_table<oe::ProviderRejected>("struct variant CloudOperationErrorV1::ProviderRejected");
inline constexpr auto kErrAmbiguous = provider_error_table<oe::AmbiguousProviderState>("struct variant CloudOperationErrorV1::AmbiguousProviderState");
inline constexpr auto kErrQuota = detailed_error_table<oe::Quota>("struct variant CloudOperationErrorV1::Quota");
inline constexpr auto kErrUnavailableChoice = detailed_error_table<oe::UnavailableChoice>("struct variant CloudOperationErrorV1::UnavailableChoice");
inline constexpr auto kErrDuplicateResource = detailed_error_table<oe::DuplicateResource>("struct variant CloudOperationErrorV1::DuplicateResource");
inline constexpr auto kErrReconciliation = detailed_error_table<oe::ReconciliationConflict>("struct variant CloudOperationErrorV1::ReconciliationConflict");
inline constexpr auto kErrSecretUnavailable = detailed_error_table<oe::SecretUnavailable>("struct variant CloudOperationErrorV1::SecretUnavailable");
inline constexpr auto kErrBoxUnavailable = detailed_error_table<oe::BoxUnavailable>("struct variant CloudOperationErrorV1::BoxUnavailable");
inline constexpr auto kErrBoxControl = record<oe::BoxControl>("struct variant CloudOperationErrorV1::BoxControl",
    required("retryable", &oe::BoxControl::retryable, kBool),
    required("error", &oe::BoxControl::error, kBoxControlError));
inline constexpr auto kErrExportFile = record<oe::ExportFile>("struct variant CloudOperationErrorV1::ExportFile",
    required("retryable", &oe::ExportFile::retryable, kBool),
    required("error", &oe::ExportFile::error, kExportFileError));
inline constexpr auto kErrExportFailed = detailed_error_table<oe::ExportFailed>("struct variant CloudOperationErrorV1::ExportFailed");
inline constexpr auto kErrInvalidState = detailed_error_table<oe::InvalidState>("struct variant CloudOperationErrorV1::InvalidState");
inline constexpr auto kOperationError = model::nested_union(model::cloud_union<CloudOperationErrorV1>(
    "internally tagged enum CloudOperationErrorV1", "code",
    tagged_body("authorization", &kErrAuthorization),
    tagged_body("network", &kErrNetwork),
    tagged_body("timeout", &kErrTimeout),
    tagged_body("providerRejected", &kErrProviderRejected),
    tagged_body("ambiguousProviderState", &kErrAmbiguous),
    tagged_body("quota", &kErrQuota),
    tagged_body("unavailableChoice", &kErrUnavailableChoice),
    tagged_body("duplicateResource", &kErrDuplicateResource),
    tagged_body("reconciliationConflict", &kErrReconciliation),
    tagged_body("secretUnavailable", &kErrSecretUnavailable),
    tagged_body("boxUnavailable", &kErrBoxUnavailable),
    tagged_body("boxControl", &kErrBoxControl),
    tagged_body("exportFile", &kErrExportFile),
    tagged_body("exportFailed", &kErrExportFailed),
    tagged_body("invalidState", &kErrInvalidState)));

// ---- CloudOperationEvent and its body

inline constexpr std::array<std::string_view, 8> kProviderStatusNames = { "new", "active", "off", "archive", "inProgress", "completed",
    "errored", "absent" };
inline constexpr auto kProviderStatus = unit_enum<ProviderStatusV1>(kProviderStatusNames);
inline constexpr auto kProviderStatusContent = model::content_enum<ProviderStatusV1>(kProviderStatusNames);
inline constexpr std::array<std::string_view, 5> kRetryKindNames = { "create", "recreate", "resize", "approveUpdate", "destroy" };
inline constexpr auto kRetryKindContent = model::content_enum<CloudOperationRetryKindV1>(kRetryKindNames);

inline constexpr auto kStepIntentWritten = record<step::IntentWritten>("struct variant CloudOperationBodyV1::IntentWritten",
    optional("logicalBoxId", &step::IntentWritten::logical_box_id, kCanonicalId),
    required("command", &step::IntentWritten::command, kIntentContent));
inline constexpr auto kStepProviderAccepted = record<step::ProviderAccepted>("struct variant CloudOperationBodyV1::ProviderAccepted",
    required("logicalBoxId", &step::ProviderAccepted::logical_box_id, kCanonicalId),
    required("resource", &step::ProviderAccepted::resource, kProviderResourceRefContent),
    optional("actionId", &step::ProviderAccepted::action_id, kU64),
    required("acceptedAt", &step::ProviderAccepted::accepted_at, kUnixMillis));
inline constexpr auto kStepProviderObserved = record<step::ProviderObserved>("struct variant CloudOperationBodyV1::ProviderObserved",
    required("logicalBoxId", &step::ProviderObserved::logical_box_id, kCanonicalId),
    required("resource", &step::ProviderObserved::resource, kProviderResourceRefContent),
    optional("actionId", &step::ProviderObserved::action_id, kU64),
    required("observedStatus", &step::ProviderObserved::observed_status, kProviderStatusContent),
    required("observedAt", &step::ProviderObserved::observed_at, kUnixMillis));
inline constexpr auto kStepProvisioned = record<step::Provisioned>("struct variant CloudOperationBodyV1::Provisioned",
    required("logicalBoxId", &step::Provisioned::logical_box_id, kCanonicalId),
    required("provisionedAt", &step::Provisioned::provisioned_at, kUnixMillis));
inline constexpr auto kStepCompleted = record<step::Completed>("struct variant CloudOperationBodyV1::Completed",
    optional("logicalBoxId", &step::Completed::logical_box_id, kCanonicalId),
    required("outcome", &step::Completed::outcome, kOutcome),
    required("completedAt", &step::Completed::completed_at, kUnixMillis));
inline constexpr auto kStepCancelRequested = record<step::CancelRequested>("struct variant CloudOperationBodyV1::CancelRequested",
    required("logicalBoxId", &step::CancelRequested::logical_box_id, kCanonicalId),
    required("createOperationId", &step::CancelRequested::create_operation_id, kCanonicalId),
    required("requestedAt", &step::CancelRequested::requested_at, kUnixMillis));
inline constexpr auto kStepCancelledBeforeEffect = record<step::CancelledBeforeEffect>("struct variant CloudOperationBodyV1::CancelledBeforeEffect",
    required("logicalBoxId", &step::CancelledBeforeEffect::logical_box_id, kCanonicalId),
    required("completedAt", &step::CancelledBeforeEffect::completed_at, kUnixMillis));
inline constexpr auto kStepCancelledButCreated = record<step::CancelledButCreated>("struct variant CloudOperationBodyV1::CancelledButCreated",
    required("logicalBoxId", &step::CancelledButCreated::logical_box_id, kCanonicalId),
    required("dropletId", &step::CancelledButCreated::droplet_id, kU64),
    required("observedAt", &step::CancelledButCreated::observed_at, kUnixMillis));
inline constexpr auto kStepRetryRequested = record<step::RetryRequested>("struct variant CloudOperationBodyV1::RetryRequested",
    required("logicalBoxId", &step::RetryRequested::logical_box_id, kCanonicalId),
    required("kind", &step::RetryRequested::kind, kRetryKindContent),
    required("requestedAt", &step::RetryRequested::requested_at, kUnixMillis));
inline constexpr auto kStepFailed = record<step::Failed>("struct variant CloudOperationBodyV1::Failed",
    optional("logicalBoxId", &step::Failed::logical_box_id, kCanonicalId),
    required("error", &step::Failed::error, kOperationError),
    required("failedAt", &step::Failed::failed_at, kUnixMillis));
inline constexpr auto kBody = model::cloud_union<CloudOperationBodyV1>("internally tagged enum CloudOperationBodyV1", "type",
    tagged_body("intentWritten", &kStepIntentWritten),
    tagged_body("providerAccepted", &kStepProviderAccepted),
    tagged_body("providerObserved", &kStepProviderObserved),
    tagged_body("provisioned", &kStepProvisioned),
    tagged_body("completed", &kStepCompleted),
    tagged_body("cancelRequested", &kStepCancelRequested),
    tagged_body("cancelledBeforeEffect", &kStepCancelledBeforeEffect),
    tagged_body("cancelledButCreated", &kStepCancelledButCreated),
    tagged_body("retryRequested", &kStepRetryRequested),
    tagged_body("failed", &kStepFailed));
inline constexpr auto kBodyContent = model::nested_union(kBody);

template <typename BodyCodec>
constexpr auto event_table(BodyCodec body)
{
    return record<CloudOperationEvent>("struct CloudOperationEvent",
        required("eventId", &CloudOperationEvent::event_id, kCanonicalId),
        required("operationId", &CloudOperationEvent::operation_id, kCanonicalId),
        required("step", &CloudOperationEvent::step, kU32),
        required("revision", &CloudOperationEvent::revision, kRevision),
        required("body", &CloudOperationEvent::body, body));
}
inline constexpr auto kEventTable = event_table(kBody);
inline constexpr RecordCodec kEvent { &kEventTable };
// Inside a history row (itself a tagged union) the event is buffered content.
inline constexpr auto kEventContentTable = event_table(kBodyContent);
inline constexpr RecordCodec kEventContent { &kEventContentTable };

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

template <>
struct Codecs<PersistedCloudIntentV1> {
    static constexpr const auto& top = kIntent;
    static constexpr const auto& content = kIntentContent;
};
template <>
struct Codecs<CloudOperationOutcomeV1> {
    static constexpr const auto& top = kOutcome;
    static constexpr const auto& content = kOutcome;
};

template <>
struct Codecs<BoxControlErrorV1> {
    static constexpr const auto& top = kBoxControlError;
    static constexpr const auto& content = kBoxControlError;
};
template <>
struct Codecs<CloudOperationErrorV1> {
    static constexpr const auto& top = kOperationError;
    static constexpr const auto& content = kOperationError;
};
template <>
struct Codecs<CloudOperationBodyV1> {
    static constexpr const auto& top = kBody;
    static constexpr const auto& content = kBodyContent;
};
template <>
struct Codecs<CloudOperationEvent> {
    static constexpr const auto& top = kEvent;
    static constexpr const auto& content = kEventContent;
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
