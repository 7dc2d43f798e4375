#include "rovidar_urare/model/history.h"
#include "rovidar_urare/model/state.h"

#include "model/cost_tables.h"
#include "model/fleet_tables.h"
#include "rovidar_urare/model/derived_ids.h"

namespace rovidar_urare::model {

namespace tables {

namespace {

CodecError plain(CodecErrorKind kind, std::string detail)
{
    CodecError error;
    error.kind = kind;
    error.detail = std::move(detail);
    return error;
}

// Carries a value-mode failure over to the text position where it was found.
CodecError at(const JsonReader& reader, CodecError error) { return reader.error(error.kind, std::move(error.detail), std::move(error.name)); }

} // namespace

struct SchemaOneCodec {
    using Value = std::uint32_t;
    [[nodiscard]] Status read(JsonReader& reader, std::uint32_t& out) const
    {
        KV_TRY(kU32.read(reader, out));
        if (out != 1)
            return std::unexpected(reader.error(CodecErrorKind::InvalidValue, "schema must equal 1"));
        return {};
    }
    [[nodiscard]] Status read_value(const JsonValue& value, std::uint32_t& out) const
    {
        KV_TRY(platform::codec::read_value(value, kU32, out));
        if (out != 1)
            return std::unexpected(plain(CodecErrorKind::InvalidValue, "schema must equal 1"));
        return {};
    }
    void write(JsonWriter& writer, std::uint32_t value) const { writer.unsigned_integer(value); }
};

template <typename SnapshotCodec>
struct RateMapCodec {
    using Value = std::map<RateKey, ProviderRateSnapshot>;
    SnapshotCodec snapshot;

    [[nodiscard]] Status read(JsonReader& reader, Value& out) const
    {
        std::vector<ProviderRateSnapshot> items;
        KV_TRY(list(snapshot).read(reader, items));
        auto status = collect(std::move(items), out);
        if (!status)
            return std::unexpected(at(reader, std::move(status.error())));
        return {};
    }
    [[nodiscard]] Status read_value(const JsonValue& value, Value& out) const
    {
        std::vector<ProviderRateSnapshot> items;
        KV_TRY(platform::codec::read_value(value, list(snapshot), items));
        return collect(std::move(items), out);
    }
    void write(JsonWriter& writer, const Value& value) const
    {
        writer.raw('[');
        bool first = true;
        for (const auto& [key, item] : value) {
            if (!first)
                writer.raw(',');
            first = false;
            snapshot.write(writer, item);
        }
        writer.raw(']');
    }

private:
    static Status collect(std::vector<ProviderRateSnapshot> items, Value& out)
    {
        Value decoded;
        for (auto& item : items) {
            RateKey key = item.key;
            if (!decoded.emplace(std::move(key), std::move(item)).second)
                return std::unexpected(plain(CodecErrorKind::InvalidValue, "duplicate provider rate key"));
        }
        out = std::move(decoded);
        return {};
    }
};

struct CostEventMapCodec {
    using Value = std::map<platform::Uuid, CloudCostEventV1>;
    static constexpr std::string_view kExpecting = "an object of body-validated cost events keyed by event id";
    const CheckedCostEventCodec* event;

    [[nodiscard]] Status read(JsonReader& reader, Value& out) const
    {
        if (reader.peek_token() != '{')
            return std::unexpected(reader.unexpected_value(kExpecting));
        KV_TRY(reader.enter_nested());
        reader.advance();
        Value decoded;
        bool first = true;
        while (true) {
            bool has_key = KV_TRY(reader.has_next_key(first));
            if (!has_key)
                break;
            std::string text(KV_TRY(reader.parse_key()));
            auto key = deserialize_canonical_uuid_key(text);
            if (!key)
                return std::unexpected(at(reader, std::move(key.error())));
            KV_TRY(reader.parse_object_colon());
            CloudCostEventV1 item;
            KV_TRY(event->read(reader, item));
            auto status = insert(decoded, *key, std::move(item));
            if (!status)
                return std::unexpected(at(reader, std::move(status.error())));
        }
        reader.leave_nested();
        KV_TRY(reader.end_object());
        out = std::move(decoded);
        return {};
    }
    [[nodiscard]] Status read_value(const JsonValue& value, Value& out) const
    {
        const auto* object = std::get_if<JsonValue::Object>(&value.value);
        if (object == nullptr)
            return std::unexpected(value_invalid_type(value, kExpecting));
        Value decoded;
        for (const auto& [text, member] : *object) {
            platform::Uuid key = KV_TRY(deserialize_canonical_uuid_key(text));
            CloudCostEventV1 item;
            KV_TRY(event->read_value(member, item));
            KV_TRY(insert(decoded, key, std::move(item)));
        }
        out = std::move(decoded);
        return {};
    }
    void write(JsonWriter& writer, const Value& value) const
    {
        writer.raw('{');
        bool first = true;
        for (const auto& [key, item] : value) {
            if (!first)
                writer.raw(',');
            first = false;
            writer.key(key.to_string());
            event->write(writer, item);
        }
        writer.raw('}');
    }

private:
    static Status insert(Value& decoded, const platform::Uuid& key, CloudCostEventV1 item)
    {
        if (item.id != key)
            return std::unexpected(plain(CodecErrorKind::InvalidValue, "cost event id does not match its map key"));
        if (!decoded.emplace(key, std::move(item)).second)
            return std::unexpected(plain(CodecErrorKind::DuplicateField, "duplicate cost event id"));
        return {};
    }
};

inline constexpr SchemaOneCodec kSchemaOne {};
inline constexpr auto kRemovedDevices = model::set_of(kLenientId);

template <typename EventCodec, typename RateCodec>
constexpr auto state_table(EventCodec event, RateCodec rate, const CheckedCostEventCodec* cost_event)
{
    return record<CloudStateBodyV1>("struct CloudStateBodyV1",
        required("schema", &CloudStateBodyV1::schema, kSchemaOne),
        required("controllerClock", &CloudStateBodyV1::controller_clock, kU64),
        required("wallClockFloor", &CloudStateBodyV1::wall_clock_floor, kUnixMillis),
        required("connections", &CloudStateBodyV1::connections, model::uuid_map(&deserialize_canonical_uuid_key, kConnection)),
        required("boxes", &CloudStateBodyV1::boxes, model::uuid_map(&deserialize_canonical_uuid_key, kBox)),
        required("operations", &CloudStateBodyV1::operations, model::uuid_map(&deserialize_canonical_uuid_key, event)),
        required("providerRates", &CloudStateBodyV1::provider_rates, RateMapCodec<decltype(rate)> { rate }),
        required("cloudCostEvents", &CloudStateBodyV1::cloud_cost_events, CostEventMapCodec { cost_event }),
        required("removedDeviceIds", &CloudStateBodyV1::removed_device_ids, kRemovedDevices));
}
inline constexpr auto kStateTable = state_table(kEvent, kRate, &kCostEvent);
inline constexpr RecordCodec kState { &kStateTable };
inline constexpr auto kStateContentTable = state_table(kEventContent, kRateContent, &kCostEventContent);
inline constexpr RecordCodec kStateContent { &kStateContentTable };

inline constexpr auto kDeltaTable = record<CloudStateDelta>("struct CloudStateDelta",
    required("senderDeviceId", &CloudStateDelta::sender_device_id, kLenientId),
    required("body", &CloudStateDelta::body, kStateContent));
inline constexpr auto kRelayBoundTable = record<RelayDeviceBoundV1>("struct RelayDeviceBoundV1",
    required("logicalBoxId", &RelayDeviceBoundV1::logical_box_id, kCanonicalId),
    required("deviceId", &RelayDeviceBoundV1::device_id, kLenientId),
    required("revision", &RelayDeviceBoundV1::revision, kRevision));
inline constexpr auto kVolumeKeyStoredTable = record<VolumeKeyStoredV1>("struct VolumeKeyStoredV1",
    required("logicalBoxId", &VolumeKeyStoredV1::logical_box_id, kCanonicalId),
    required("storingDeviceId", &VolumeKeyStoredV1::storing_device_id, kLenientId),
    required("keyVersion", &VolumeKeyStoredV1::key_version, kU32),
    required("revision", &VolumeKeyStoredV1::revision, kRevision));
inline constexpr auto kDeviceRemovedTable = record<DeviceRemovedV1>("struct DeviceRemovedV1",
    required("deviceId", &DeviceRemovedV1::device_id, kLenientId),
    required("revision", &DeviceRemovedV1::revision, kRevision));
inline constexpr auto kBoxHealthTable = record<BoxHealthRecordedV1>("struct BoxHealthRecordedV1",
    required("logicalBoxId", &BoxHealthRecordedV1::logical_box_id, kCanonicalId),
    required("generation", &BoxHealthRecordedV1::generation, kU64),
    required("lastDurableSeq", &BoxHealthRecordedV1::last_durable_seq, kU64),
    required("lastSeenAt", &BoxHealthRecordedV1::last_seen_at, kUnixMillis),
    required("revision", &BoxHealthRecordedV1::revision, kRevision));
inline constexpr auto kHistoryRow = model::cloud_union<CloudHistoryEventV1>("internally tagged enum CloudHistoryEventV1", "kind",
    tagged_body("operation", &kEventContentTable),
    tagged_body("cost", &kCostEventContentTable),
    tagged_body("connection", &kConnectionTable),
    tagged_body("providerRate", &kRateContentTable),
    tagged_body("stateDelta", &kDeltaTable),
    tagged_body("relayDeviceBound", &kRelayBoundTable),
    tagged_body("volumeKeyStored", &kVolumeKeyStoredTable),
    tagged_body("deviceRemoved", &kDeviceRemovedTable),
    tagged_body("boxHealthRecorded", &kBoxHealthTable),
    tagged_body("resizeReadiness", &kResizeReadinessTable));

// A history row whose cost payload must carry its boundary id (text route of the snapshot).
struct CheckedHistoryRowCodec {
    using Value = CloudHistoryEventV1;
    [[nodiscard]] Status read(JsonReader& reader, CloudHistoryEventV1& out) const
    {
        CloudHistoryEventV1 row;
        KV_TRY(kHistoryRow.read(reader, row));
        if (const auto* event = std::get_if<CloudCostEventV1>(&row); event != nullptr && event->id != cost_boundary_id(event->body))
            return std::unexpected(reader.error(CodecErrorKind::InvalidValue, "cost event id does not match its body-derived boundary id"));
        out = std::move(row);
        return {};
    }
    void write(JsonWriter& writer, const CloudHistoryEventV1& value) const { kHistoryRow.write(writer, value); }
};

inline constexpr auto kCanonicalIds = model::set_of(kCanonicalId);
inline constexpr auto kFleetTable = record<CloudFleetStateV1>("struct CloudFleetStateV1",
    required("checkpointEventIds", &CloudFleetStateV1::checkpoint_event_ids, kCanonicalIds),
    required("body", &CloudFleetStateV1::body, kState));
inline constexpr RecordCodec kFleet { &kFleetTable };
inline constexpr auto kQuarantineTable = record<CloudLoadQuarantine>("struct CloudLoadQuarantine",
    required("quarantinedBoxes", &CloudLoadQuarantine::quarantined_boxes, kCanonicalIds),
    required("unattributedRows", &CloudLoadQuarantine::unattributed_rows, kU64));
inline constexpr RecordCodec kQuarantine { &kQuarantineTable };
inline constexpr auto kSnapshotTable = record<CloudStateSnapshotV1>("struct CloudStateSnapshotV1",
    required("schema", &CloudStateSnapshotV1::schema, kU32),
    required("lastSeq", &CloudStateSnapshotV1::last_seq, kI64),
    required("checkpoint", &CloudStateSnapshotV1::checkpoint, kFleet),
    required("retainedHistory", &CloudStateSnapshotV1::retained_history, list(CheckedHistoryRowCodec {})),
    required("quarantine", &CloudStateSnapshotV1::quarantine, kQuarantine));
inline constexpr RecordCodec kSnapshot { &kSnapshotTable };

} // namespace tables

namespace {

std::optional<CodecError> write_fault(const CloudStateBodyV1& body)
{
    auto fault = [](std::string text) {
        CodecError error;
        error.kind = platform::codec::CodecErrorKind::Unserializable;
        error.detail = std::move(text);
        return error;
    };
    if (body.schema != 1)
        return fault("schema must equal 1");
    for (const auto& [key, snapshot] : body.provider_rates) {
        if (snapshot.key != key)
            return fault("provider rate snapshot key does not match its map key");
    }
    for (const auto& [key, event] : body.cloud_cost_events) {
        if (!event.matches_map_key(key))
            return fault("cost event id does not match its map key");
    }
    return std::nullopt;
}

} // namespace

std::expected<std::string, CodecError> state_body_to_text(const CloudStateBodyV1& body)
{
    if (auto fault = write_fault(body))
        return std::unexpected(std::move(*fault));
    return write_text(body, tables::kState);
}

std::expected<JsonValue, CodecError> state_body_to_value_tree(const CloudStateBodyV1& body)
{
    if (auto fault = write_fault(body))
        return std::unexpected(std::move(*fault));
    return write_value_tree(body, tables::kState);
}

std::expected<CloudStateBodyV1, CodecError> state_body_from_text(std::string_view text) { return read_text(text, tables::kState); }

std::expected<CloudStateBodyV1, CodecError> state_body_from_content(const JsonValue& content)
{
    return read_tree(content, tables::kStateContent);
}

namespace {

// A cost row carries its boundary id: refused on write and on read when it is not the body's.
std::optional<CodecError> cost_row_fault(const CloudHistoryEventV1& row)
{
    if (const auto* event = std::get_if<CloudCostEventV1>(&row); event != nullptr && event->id != cost_boundary_id(event->body)) {
        CodecError error;
        error.kind = platform::codec::CodecErrorKind::InvalidValue;
        error.detail = "cost event id does not match its body-derived boundary id";
        return error;
    }
    return std::nullopt;
}

// A state delta row must hold a body its own writer would write.
std::optional<CodecError> delta_row_fault(const CloudHistoryEventV1& row)
{
    if (const auto* delta = std::get_if<CloudStateDelta>(&row)) {
        auto text = state_body_to_text(delta->body);
        if (!text)
            return text.error();
    }
    return std::nullopt;
}

} // namespace

std::expected<std::string, CodecError> history_row_to_text(const CloudHistoryEventV1& row)
{
    if (auto fault = cost_row_fault(row))
        return std::unexpected(std::move(*fault));
    if (auto fault = delta_row_fault(row))
        return std::unexpected(std::move(*fault));
    return write_text(row, tables::kHistoryRow);
}

std::expected<JsonValue, CodecError> history_row_to_value_tree(const CloudHistoryEventV1& row)
{
    auto text = history_row_to_text(row);
    if (!text)
        return std::unexpected(std::move(text.error()));
    return value_tree_of_text(*text);
}

std::expected<CloudHistoryEventV1, CodecError> history_row_from_text(std::string_view text)
{
    auto row = read_text(text, tables::kHistoryRow);
    if (row) {
        if (auto fault = cost_row_fault(*row))
            return std::unexpected(std::move(*fault));
    }
    return row;
}

std::expected<CloudHistoryEventV1, CodecError> history_row_from_value_tree(const JsonValue& value)
{
    auto row = read_tree(value, tables::kHistoryRow);
    if (row) {
        if (auto fault = cost_row_fault(*row))
            return std::unexpected(std::move(*fault));
    }
    return row;
}

std::expected<std::string, CodecError> snapshot_to_text(const CloudStateSnapshotV1& snapshot)
{
    if (auto fault = write_fault(snapshot.checkpoint.body))
        return std::unexpected(std::move(*fault));
    for (const auto& row : snapshot.retained_history) {
        if (auto fault = cost_row_fault(row))
            return std::unexpected(std::move(*fault));
        if (auto fault = delta_row_fault(row))
            return std::unexpected(std::move(*fault));
    }
    CloudStateSnapshotV1 written = snapshot;
    written.schema = 1;
    return write_text(written, tables::kSnapshot);
}

std::expected<CloudStateSnapshotV1, CodecError> snapshot_from_text(std::string_view text) { return read_text(text, tables::kSnapshot); }

std::optional<std::string> state_identity_fault(const CloudStateBodyV1& body)
{
    for (const auto& [key, connection] : body.connections) {
        if (connection.team_uuid != key)
            return "replicated state identity is inconsistent";
    }
    for (const auto& [key, box] : body.boxes) {
        if (box.id != key)
            return "replicated state identity is inconsistent";
    }
    for (const auto& [key, event] : body.operations) {
        if (event.event_id != key || event.event_id != operation_event_id(event.operation_id, event.step))
            return "replicated state identity is inconsistent";
    }
    for (const auto& [key, snapshot] : body.provider_rates) {
        if (snapshot.key != key)
            return "replicated state identity is inconsistent";
    }
    for (const auto& [key, event] : body.cloud_cost_events) {
        if (!event.matches_map_key(key))
            return "cost event identity is inconsistent";
    }
    return std::nullopt;
}

} // namespace rovidar_urare::model
