// Rows of the cloud history (tag `kind`) and the records only the history carries: replicated state
// deltas, relay device bindings, stored Volume keys, removed devices and box health reports. Rows
// are written as compact text or as value trees (how the history store builds them) and read from
// text or from a value tree; their payloads are buffered content, so unions inside them may name a
// variant by position. A `cost` row is written and read only when its id is its boundary id.
#pragma once

#include "rovidar_urare/model/state.h"

namespace rovidar_urare::model {

struct CloudStateDelta {
    platform::Uuid sender_device_id; // lenient on input
    CloudStateBodyV1 body;
    friend bool operator==(const CloudStateDelta&, const CloudStateDelta&) = default;
};

struct RelayDeviceBoundV1 {
    LogicalBoxId logical_box_id;
    platform::Uuid device_id; // lenient on input
    Revision revision;
    friend bool operator==(const RelayDeviceBoundV1&, const RelayDeviceBoundV1&) = default;
};

struct VolumeKeyStoredV1 {
    LogicalBoxId logical_box_id;
    platform::Uuid storing_device_id; // lenient on input
    std::uint32_t key_version = 0;
    Revision revision;
    friend bool operator==(const VolumeKeyStoredV1&, const VolumeKeyStoredV1&) = default;
};

struct DeviceRemovedV1 {
    platform::Uuid device_id; // lenient on input
    Revision revision;
    friend bool operator==(const DeviceRemovedV1&, const DeviceRemovedV1&) = default;
};

struct BoxHealthRecordedV1 {
    LogicalBoxId logical_box_id;
    std::uint64_t generation = 0;
    std::uint64_t last_durable_seq = 0;
    UnixMillis last_seen_at;
    Revision revision;
    friend bool operator==(const BoxHealthRecordedV1&, const BoxHealthRecordedV1&) = default;
};

using CloudHistoryEventV1 = std::variant<CloudOperationEvent, CloudCostEventV1, ConnectionSummary, ProviderRateSnapshot, CloudStateDelta,
    RelayDeviceBoundV1, VolumeKeyStoredV1, DeviceRemovedV1, BoxHealthRecordedV1, ResizeReadinessRecorded>;

[[nodiscard]] std::expected<std::string, CodecError> history_row_to_text(const CloudHistoryEventV1& row);
[[nodiscard]] std::expected<JsonValue, CodecError> history_row_to_value_tree(const CloudHistoryEventV1& row);
[[nodiscard]] std::expected<CloudHistoryEventV1, CodecError> history_row_from_text(std::string_view text);
[[nodiscard]] std::expected<CloudHistoryEventV1, CodecError> history_row_from_value_tree(const JsonValue& value);

// ---------------------------------------------------------------------------------------------
// The stored snapshot of the folded history (written and read as text only).

struct CloudFleetStateV1 {
    std::set<platform::Uuid> checkpoint_event_ids; // canonical
    CloudStateBodyV1 body;
    friend bool operator==(const CloudFleetStateV1&, const CloudFleetStateV1&) = default;
};

struct CloudLoadQuarantine {
    std::set<LogicalBoxId> quarantined_boxes; // canonical
    std::uint64_t unattributed_rows = 0;
    friend bool operator==(const CloudLoadQuarantine&, const CloudLoadQuarantine&) = default;
};

struct CloudStateSnapshotV1 {
    std::uint32_t schema = 1; // any value is read; only 1 is used, and 1 is always written
    std::int64_t last_seq = 0;
    CloudFleetStateV1 checkpoint;
    std::vector<CloudHistoryEventV1> retained_history;
    CloudLoadQuarantine quarantine;
    friend bool operator==(const CloudStateSnapshotV1&, const CloudStateSnapshotV1&) = default;
};

// Fails as the body and the rows fail ("schema must equal 1", "cost event id does not match …");
// no partial text then.
[[nodiscard]] std::expected<std::string, CodecError> snapshot_to_text(const CloudStateSnapshotV1& snapshot);
[[nodiscard]] std::expected<CloudStateSnapshotV1, CodecError> snapshot_from_text(std::string_view text);

} // namespace rovidar_urare::model
