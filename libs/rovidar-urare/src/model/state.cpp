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
