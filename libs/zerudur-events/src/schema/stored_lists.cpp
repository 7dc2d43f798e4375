#include "zerudur_events/schema/stored_lists.h"

#include "schema/field_table.h"
#include "schema/payload_codec.h"

namespace zerudur_events::schema {

std::expected<std::string, SchemaError> encode_event_payload_list(std::span<const EventPayload> payloads)
{
    std::string out;
    out.reserve(codec::JsonWriter::kInitialCapacity);
    codec::JsonWriter writer(out);
    writer.raw('[');
    bool first = true;
    for (const auto& payload : payloads) {
        if (!first)
            writer.raw(',');
        first = false;
        KV_TRY(codec::write_payload(writer, payload));
    }
    writer.raw(']');
    return out;
}

std::expected<std::vector<EventPayload>, SchemaError> decode_payload_list(std::string_view json)
{
    return codec::decode_whole_text(json, codec::list(codec::PayloadCodec {}));
}

std::expected<std::vector<std::int64_t>, SchemaError> decode_i64_list(std::string_view json)
{
    return codec::decode_whole_text(json, codec::list(codec::kI64));
}

} // namespace zerudur_events::schema
