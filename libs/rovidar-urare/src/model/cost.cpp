#include "model/cost_tables.h"
#include "rovidar_urare/model/derived_ids.h"

namespace rovidar_urare::model {

namespace {

constexpr std::string_view kIdMismatch = "cost event id does not match its body-derived boundary id";

codec::CodecError mismatch()
{
    codec::CodecError error;
    error.kind = codec::CodecErrorKind::InvalidValue;
    error.detail = std::string(kIdMismatch);
    return error;
}

const platform::Uuid& boundary_namespace()
{
    static const platform::Uuid kNamespace
        = platform::uuid_v5(platform::kUuidNamespaceUrl, std::string(cloud_id_origin()) + "/cloud/cost-boundary/v1");
    return kNamespace;
}

} // namespace

platform::Uuid cost_boundary_id(const CloudCostBodyV1& body)
{
    // The boundary key's compact text: its kind, the resource key as its own codec writes it, and
    // the boundary's time for a change or a close. Rates, labels, source and confidence never enter.
    std::string text;
    codec::JsonWriter writer(text);
    writer.raw('{');
    writer.key("type");
    std::visit(
        [&](const auto& kind) {
            using Kind = std::remove_cvref_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, cost::Open>)
                writer.string("open");
            else if constexpr (std::is_same_v<Kind, cost::RateChange>)
                writer.string("rateChange");
            else
                writer.string("close");
            writer.raw(',');
            writer.key("resourceKey");
            tables::kResourceKey.write(writer, kind.resource_key);
            if constexpr (std::is_same_v<Kind, cost::RateChange>) {
                writer.raw(',');
                writer.key("effectiveAt");
                writer.signed_integer(kind.effective_at.value);
            } else if constexpr (std::is_same_v<Kind, cost::Close>) {
                writer.raw(',');
                writer.key("intervalEnd");
                writer.signed_integer(kind.interval_end.value);
            }
        },
        body);
    writer.raw('}');
    return platform::uuid_v5(boundary_namespace(), text);
}

namespace tables {

Status CheckedCostEventCodec::read(JsonReader& reader, CloudCostEventV1& out) const
{
    CloudCostEventV1 event;
    KV_TRY(read_record(reader, *text_table, event));
    if (event.id != cost_boundary_id(event.body))
        return std::unexpected(reader.error(CodecErrorKind::InvalidValue, std::string(kIdMismatch)));
    out = std::move(event);
    return {};
}

Status CheckedCostEventCodec::read_value(const JsonValue& value, CloudCostEventV1& out) const
{
    CloudCostEventV1 event;
    KV_TRY(read_record_value(value, *content_table, event));
    if (event.id != cost_boundary_id(event.body))
        return std::unexpected(mismatch());
    out = std::move(event);
    return {};
}

} // namespace tables

std::expected<std::string, CodecError> cost_event_to_text(const CloudCostEventV1& event)
{
    if (event.id != cost_boundary_id(event.body))
        return std::unexpected(mismatch());
    return write_text(event, tables::kCostEvent);
}

std::expected<JsonValue, CodecError> cost_event_to_value_tree(const CloudCostEventV1& event)
{
    if (event.id != cost_boundary_id(event.body))
        return std::unexpected(mismatch());
    return write_value_tree(event, tables::kCostEvent);
}

std::expected<CloudCostEventV1, CodecError> cost_event_from_text(std::string_view text) { return read_text(text, tables::kCostEvent); }

std::expected<CloudCostEventV1, CodecError> cost_event_from_content(const JsonValue& content)
{
    return read_tree(content, tables::kCostEventContent);
}

template struct CloudCodec<CloudCostResourceKeyV1>;
template struct CloudCodec<CloudCostBodyV1>;
template struct CloudCodec<RateKey>;
template struct CloudCodec<ProviderRateSnapshot>;

} // namespace rovidar_urare::model
