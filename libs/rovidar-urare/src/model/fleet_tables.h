// The field tables of the fleet records. Private to the crate.
#pragma once

#include "model/tables.h"
#include "rovidar_urare/model/fleet.h"

namespace rovidar_urare::model::tables {

inline constexpr auto kDesiredTable = record<LogicalBoxDesiredV1>("struct LogicalBoxDesiredV1",
    required("region", &LogicalBoxDesiredV1::region, kProviderSlug),
    required("sizeSlug", &LogicalBoxDesiredV1::size_slug, kProviderSlug),
    required("imageIdOrSlug", &LogicalBoxDesiredV1::image_id_or_slug, kString),
    optional("vpcUuid", &LogicalBoxDesiredV1::vpc_uuid, kLenientId),
    required("sshKeyIds", &LogicalBoxDesiredV1::ssh_key_ids, kSshKeyIds),
    required("tags", &LogicalBoxDesiredV1::tags, kTexts),
    required("ipv6", &LogicalBoxDesiredV1::ipv6, kBool),
    required("monitoring", &LogicalBoxDesiredV1::monitoring, kBool),
    required("volumeGib", &LogicalBoxDesiredV1::volume_gib, kU32),
    optional("pairingAuthorization", &LogicalBoxDesiredV1::pairing_authorization, kQr));
inline constexpr RecordCodec kDesired { &kDesiredTable };

inline constexpr auto kBoxProviderTable = record<LogicalBoxProviderV1>("struct LogicalBoxProviderV1",
    required("dropletId", &LogicalBoxProviderV1::droplet_id, kU64),
    optional("actionId", &LogicalBoxProviderV1::action_id, kU64),
    required("observedStatus", &LogicalBoxProviderV1::observed_status, kProviderStatus),
    required("sizeSlug", &LogicalBoxProviderV1::size_slug, kProviderSlug),
    required("region", &LogicalBoxProviderV1::region, kProviderSlug),
    required("createdAt", &LogicalBoxProviderV1::created_at, kUnixMillis),
    required("lastObservedAt", &LogicalBoxProviderV1::last_observed_at, kUnixMillis));
inline constexpr RecordCodec kBoxProvider { &kBoxProviderTable };

inline constexpr std::array<std::string_view, 2> kVolumeFormatNames = { "raw", "luks2Ext4" };
inline constexpr auto kKeyReplicaTable = record<KeyReplicaAckV1>("struct KeyReplicaAckV1",
    required("keyVersion", &KeyReplicaAckV1::key_version, kU32));
inline constexpr RecordCodec kKeyReplica { &kKeyReplicaTable };
inline constexpr auto kVolumeTable = record<LogicalBoxVolumeV1>("struct LogicalBoxVolumeV1",
    required("volumeId", &LogicalBoxVolumeV1::volume_id, kLenientId),
    required("region", &LogicalBoxVolumeV1::region, kProviderSlug),
    required("sizeGib", &LogicalBoxVolumeV1::size_gib, kU32),
    optional("observedAttachment", &LogicalBoxVolumeV1::observed_attachment, kU64),
    required("formatState", &LogicalBoxVolumeV1::format_state, unit_enum<VolumeFormatStateV1>(kVolumeFormatNames)),
    required("keyVersion", &LogicalBoxVolumeV1::key_version, kU32),
    required("keyReplicas", &LogicalBoxVolumeV1::key_replicas, model::uuid_map(&deserialize_lenient_uuid_key, kKeyReplica)),
    required("lastObservedAt", &LogicalBoxVolumeV1::last_observed_at, kUnixMillis));
inline constexpr RecordCodec kVolume { &kVolumeTable };

inline constexpr std::array<std::string_view, 11> kLifecycleNames = { "unconnected", "creating", "cancelled", "running", "restarting",
    "resizing", "updating", "destroyPending", "destroyed", "unavailable", "unverified" };
inline constexpr auto kBoxTable = record<LogicalBoxRecord>("struct LogicalBoxRecord",
    required("id", &LogicalBoxRecord::id, kCanonicalId),
    required("name", &LogicalBoxRecord::name, kString),
    required("teamUuid", &LogicalBoxRecord::team_uuid, kCanonicalId),
    required("desired", &LogicalBoxRecord::desired, kDesired),
    required("lifecycle", &LogicalBoxRecord::lifecycle, unit_enum<LogicalBoxLifecycleV1>(kLifecycleNames)),
    required("generation", &LogicalBoxRecord::generation, kU64),
    optional("provider", &LogicalBoxRecord::provider, kBoxProvider),
    optional("volume", &LogicalBoxRecord::volume, kVolume),
    optional("relayDeviceId", &LogicalBoxRecord::relay_device_id, kLenientId),
    optional("lastSeenAt", &LogicalBoxRecord::last_seen_at, kUnixMillis),
    required("lastDurableSeq", &LogicalBoxRecord::last_durable_seq, kU64),
    optional("pendingOperation", &LogicalBoxRecord::pending_operation, kCanonicalId),
    required("duplicateCandidates", &LogicalBoxRecord::duplicate_candidates, list(kProviderResourceRef)),
    required("revision", &LogicalBoxRecord::revision, kRevision));
inline constexpr RecordCodec kBox { &kBoxTable };

inline constexpr std::array<std::string_view, 2> kConnectionMethodNames = { "oauth", "pat" };
inline constexpr std::array<std::string_view, 4> kConnectionStateNames = { "pendingTeamConfirmation", "pendingPatDisconnect", "connected",
    "unavailable" };
inline constexpr auto kConnectionTable = record<ConnectionSummary>("struct ConnectionSummary",
    required("teamUuid", &ConnectionSummary::team_uuid, kCanonicalId),
    required("teamName", &ConnectionSummary::team_name, kString),
    required("method", &ConnectionSummary::method, unit_enum<ConnectionMethodV1>(kConnectionMethodNames)),
    required("state", &ConnectionSummary::state, unit_enum<ConnectionStateV1>(kConnectionStateNames)),
    required("requestedScopes", &ConnectionSummary::requested_scopes, kTexts),
    optional("grantedScope", &ConnectionSummary::granted_scope, kTexts),
    optional("userVerifiedAt", &ConnectionSummary::user_verified_at, kUnixMillis),
    required("revision", &ConnectionSummary::revision, kRevision));
inline constexpr RecordCodec kConnection { &kConnectionTable };

#define KV_CLOUD_CODECS(Record, Top, Content) \
    template <> \
    struct Codecs<Record> { \
        static constexpr const auto& top = Top; \
        static constexpr const auto& content = Content; \
    };
KV_CLOUD_CODECS(LogicalBoxDesiredV1, kDesired, kDesired)
KV_CLOUD_CODECS(LogicalBoxProviderV1, kBoxProvider, kBoxProvider)
KV_CLOUD_CODECS(KeyReplicaAckV1, kKeyReplica, kKeyReplica)
KV_CLOUD_CODECS(LogicalBoxVolumeV1, kVolume, kVolume)
KV_CLOUD_CODECS(LogicalBoxRecord, kBox, kBox)
KV_CLOUD_CODECS(ConnectionSummary, kConnection, kConnection)
#undef KV_CLOUD_CODECS

} // namespace rovidar_urare::model::tables
