// The fleet records of the cloud state: logical boxes with the shape the operator asked for, provider
// observation and Volume, and provider connection summaries. Read and written through
// `CloudCodec<R>` (ledger.h); every record here skips keys it does not name.
#pragma once

#include "rovidar_urare/model/ledger.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rovidar_urare::model {

// What the operator asked for when the box was created.
struct LogicalBoxDesiredV1 {
    ProviderSlug region;
    ProviderSlug size_slug;
    std::string image_id_or_slug;
    std::optional<platform::Uuid> vpc_uuid; // lenient on input
    std::set<std::uint64_t> ssh_key_ids;
    std::set<std::string> tags;
    bool ipv6 = false;
    bool monitoring = false;
    std::uint32_t volume_gib = 0;
    std::optional<QrPayload> pairing_authorization;
    friend bool operator==(const LogicalBoxDesiredV1&, const LogicalBoxDesiredV1&) = default;
};

// The latest observation of the box's Droplet.
struct LogicalBoxProviderV1 {
    std::uint64_t droplet_id = 0;
    std::optional<std::uint64_t> action_id;
    ProviderStatusV1 observed_status {};
    ProviderSlug size_slug;
    ProviderSlug region;
    UnixMillis created_at;
    UnixMillis last_observed_at;
    friend bool operator==(const LogicalBoxProviderV1&, const LogicalBoxProviderV1&) = default;
};

enum class VolumeFormatStateV1 : std::uint8_t { Raw, Luks2Ext4 };

struct KeyReplicaAckV1 {
    std::uint32_t key_version = 0;
    friend bool operator==(const KeyReplicaAckV1&, const KeyReplicaAckV1&) = default;
};

struct LogicalBoxVolumeV1 {
    platform::Uuid volume_id; // lenient on input
    ProviderSlug region;
    std::uint32_t size_gib = 0;
    std::optional<std::uint64_t> observed_attachment;
    VolumeFormatStateV1 format_state {};
    std::uint32_t key_version = 0;
    std::map<platform::Uuid, KeyReplicaAckV1> key_replicas; // device id (lenient keys) → acknowledged version
    UnixMillis last_observed_at;
    friend bool operator==(const LogicalBoxVolumeV1&, const LogicalBoxVolumeV1&) = default;
};

enum class LogicalBoxLifecycleV1 : std::uint8_t {
    Unconnected,
    Creating,
    Cancelled,
    Running,
    Restarting,
    Resizing,
    Updating,
    DestroyPending,
    Destroyed,
    Unavailable,
    Unverified,
};

struct LogicalBoxRecord {
    LogicalBoxId id;
    std::string name;
    platform::Uuid team_uuid; // canonical
    LogicalBoxDesiredV1 desired;
    LogicalBoxLifecycleV1 lifecycle {};
    std::uint64_t generation = 0;
    std::optional<LogicalBoxProviderV1> provider;
    std::optional<LogicalBoxVolumeV1> volume;
    std::optional<platform::Uuid> relay_device_id; // lenient on input
    std::optional<UnixMillis> last_seen_at;
    std::uint64_t last_durable_seq = 0;
    std::optional<platform::Uuid> pending_operation; // canonical
    std::vector<ProviderResourceRef> duplicate_candidates;
    Revision revision;
    friend bool operator==(const LogicalBoxRecord&, const LogicalBoxRecord&) = default;
};

enum class ConnectionMethodV1 : std::uint8_t { Oauth, Pat };
enum class ConnectionStateV1 : std::uint8_t { PendingTeamConfirmation, PendingPatDisconnect, Connected, Unavailable };

struct ConnectionSummary {
    platform::Uuid team_uuid; // canonical
    std::string team_name;
    ConnectionMethodV1 method {};
    ConnectionStateV1 state {};
    std::set<std::string> requested_scopes;
    std::optional<std::set<std::string>> granted_scope;
    std::optional<UnixMillis> user_verified_at;
    Revision revision;
    friend bool operator==(const ConnectionSummary&, const ConnectionSummary&) = default;
};

} // namespace rovidar_urare::model
