// The positioned codec of a whole `EventPayload` (the one-key envelope around a variant's body),
// for decoders that read payloads inside a larger text, such as a stored list of payloads. The
// whole-text entry points are in the public payload header.
#pragma once

#include "schema/field_table.h"

#include "zerudur_events/schema/payload.h"

namespace zerudur_events::schema::codec {

// Reads one payload at the reader's position: the object whose single key names one of the 86
// writable variants, and its body. Does not look past the closing brace.
[[nodiscard]] Status read_payload(JsonReader& reader, EventPayload& out);

// Appends the payload's compact text. Fails for `Unrecognized`, having written nothing.
[[nodiscard]] Status write_payload(JsonWriter& writer, const EventPayload& payload);

// Reads payloads as list elements: `decode_whole_text(text, list(PayloadCodec {}))`.
struct PayloadCodec {
    using Value = EventPayload;
    [[nodiscard]] Status read(JsonReader& reader, EventPayload& out) const { return read_payload(reader, out); }
};

// The payload with every record in its array form and every field written, omitted keys included.
[[nodiscard]] std::expected<std::string, SchemaError> encode_payload_array_form_for_testing(const EventPayload& payload);

// The error of encoding `Unrecognized`.
[[nodiscard]] SchemaError unserializable_unrecognized();

} // namespace zerudur_events::schema::codec
