// Field tables of the design events and of the node, note and risk records they carry.
//
// Reading checks the JSON shape only: an aspect without a facet, a facet on another kind or a parent
// that names no node all decode, because the design fold validates the tree as a whole. Every key is
// written, absent values as null, so a node read back and written again is byte-for-byte stable.
#include "schema/records/bodies.h"
#include "schema/records/common_codec.h"

namespace zerudur_events::schema::codec {

namespace {

constexpr std::array<std::string_view, 6> kDesignNodeKindNames { "design", "feature", "task", "aspect", "item", "surface" };
constexpr std::array<std::string_view, 3> kDesignFacetNames { "happy-path", "edge-cases", "rules" };
constexpr std::array<std::string_view, 4> kDesignProvenanceNames { "stated", "sensible-default", "assumed", "needs-your-call" };
constexpr std::array<std::string_view, 3> kDesignNodeStatusNames { "draft", "confirmed", "changed" };

constexpr auto kDesignNodeKind = unit_enum<DesignNodeKind>(kDesignNodeKindNames);
constexpr auto kDesignFacet = unit_enum<DesignFacet>(kDesignFacetNames);
constexpr auto kDesignProvenance = unit_enum<DesignProvenance>(kDesignProvenanceNames);
constexpr auto kDesignNodeStatus = unit_enum<DesignNodeStatus>(kDesignNodeStatusNames);

constexpr bool not_acknowledged()
{
    return false;
}

constexpr auto kDesignNoteTable = record<DesignNote>("struct DesignNote",
    required("seq", &DesignNote::seq, kI64),
    required("text", &DesignNote::text, kString));
constexpr RecordCodec kDesignNote { &kDesignNoteTable };

// Risks recorded before acknowledgement existed carry no `acknowledged`; they read as open.
constexpr auto kRiskTable = record<Risk>("struct Risk",
    required("description", &Risk::description, kString),
    required("resolvable", &Risk::resolvable, kBool),
    defaulted("acknowledged", &Risk::acknowledged, kBool, &not_acknowledged));
constexpr RecordCodec kRisk { &kRiskTable };

constexpr auto kDesignNodeTable = record<DesignNode>("struct DesignNode",
    required("id", &DesignNode::id, kString),
    optional("parent", &DesignNode::parent, kString),
    required("kind", &DesignNode::kind, kDesignNodeKind),
    optional("facet", &DesignNode::facet, kDesignFacet),
    required("title", &DesignNode::title, kString),
    required("body", &DesignNode::body, kString),
    required("provenance", &DesignNode::provenance, kDesignProvenance),
    required("status", &DesignNode::status, kDesignNodeStatus),
    optional("why", &DesignNode::why, kString),
    optional("risk", &DesignNode::risk, kRisk),
    required("notes", &DesignNode::notes, list(kDesignNote)),
    required("order", &DesignNode::order, kU32));
constexpr RecordCodec kDesignNode { &kDesignNodeTable };

constexpr std::string_view kDesignDocumentOpenedExpecting = "struct variant EventPayload::DesignDocumentOpened";

constexpr auto kDesignNodeUpsertedTable = record<DesignNodeUpserted>("struct variant EventPayload::DesignNodeUpserted",
    required("node", &DesignNodeUpserted::node, kDesignNode));

constexpr auto kDesignNodeRemovedTable = record<DesignNodeRemoved>("struct variant EventPayload::DesignNodeRemoved",
    required("id", &DesignNodeRemoved::id, kString),
    required("reason", &DesignNodeRemoved::reason, kString));

constexpr auto kDesignNodeRatifiedTable = record<DesignNodeRatified>("struct variant EventPayload::DesignNodeRatified",
    required("id", &DesignNodeRatified::id, kString));

constexpr auto kDesignRiskAcknowledgedTable = record<DesignRiskAcknowledged>("struct variant EventPayload::DesignRiskAcknowledged",
    required("id", &DesignRiskAcknowledged::id, kString));

// A null title or body means that part is not being edited.
constexpr auto kDesignNodeEditedTable = record<DesignNodeEdited>("struct variant EventPayload::DesignNodeEdited",
    required("id", &DesignNodeEdited::id, kString),
    optional("title", &DesignNodeEdited::title, kString),
    optional("body", &DesignNodeEdited::body, kString));

constexpr auto kDesignNoteAttachedTable = record<DesignNoteAttached>("struct variant EventPayload::DesignNoteAttached",
    required("id", &DesignNoteAttached::id, kString),
    required("note", &DesignNoteAttached::note, kString));

constexpr auto kDesignNoteEditedTable = record<DesignNoteEdited>("struct variant EventPayload::DesignNoteEdited",
    required("id", &DesignNoteEdited::id, kString),
    required("seq", &DesignNoteEdited::seq, kI64),
    required("text", &DesignNoteEdited::text, kString));

constexpr auto kDesignNoteRemovedTable = record<DesignNoteRemoved>("struct variant EventPayload::DesignNoteRemoved",
    required("id", &DesignNoteRemoved::id, kString),
    required("seq", &DesignNoteRemoved::seq, kI64));

constexpr auto kDesignNodeRevealedTable = record<DesignNodeRevealed>("struct variant EventPayload::DesignNodeRevealed",
    required("id", &DesignNodeRevealed::id, kString));

} // namespace

// The one variant without fields: an object body has all its keys skipped (checked for syntax
// only), an array body must be empty.
Status decode_body(JsonReader& reader, DesignDocumentOpened&)
{
    auto next = reader.peek_token();
    if (next == '{') {
        KV_TRY(reader.enter_nested());
        reader.advance();
        bool first = true;
        while (true) {
            bool has_key = KV_TRY(reader.has_next_key(first));
            if (!has_key)
                break;
            KV_TRY(reader.parse_key());
            KV_TRY(reader.parse_object_colon());
            KV_TRY(reader.skip_value());
        }
        reader.leave_nested();
        return reader.end_object();
    }
    if (next == '[') {
        KV_TRY(reader.enter_nested());
        reader.advance();
        reader.leave_nested();
        return reader.end_array();
    }
    return std::unexpected(reader.unexpected_value(kDesignDocumentOpenedExpecting));
}
void encode_body(JsonWriter& writer, const DesignDocumentOpened&) { writer.raw(std::string_view("{}")); }
Status decode_body(JsonReader& reader, DesignNodeUpserted& out) { return read_record(reader, kDesignNodeUpsertedTable, out); }
void encode_body(JsonWriter& writer, const DesignNodeUpserted& value) { write_record(writer, kDesignNodeUpsertedTable, value); }
Status decode_body(JsonReader& reader, DesignNodeRemoved& out) { return read_record(reader, kDesignNodeRemovedTable, out); }
void encode_body(JsonWriter& writer, const DesignNodeRemoved& value) { write_record(writer, kDesignNodeRemovedTable, value); }
Status decode_body(JsonReader& reader, DesignNodeRatified& out) { return read_record(reader, kDesignNodeRatifiedTable, out); }
void encode_body(JsonWriter& writer, const DesignNodeRatified& value) { write_record(writer, kDesignNodeRatifiedTable, value); }
Status decode_body(JsonReader& reader, DesignRiskAcknowledged& out) { return read_record(reader, kDesignRiskAcknowledgedTable, out); }
void encode_body(JsonWriter& writer, const DesignRiskAcknowledged& value) { write_record(writer, kDesignRiskAcknowledgedTable, value); }
Status decode_body(JsonReader& reader, DesignNodeEdited& out) { return read_record(reader, kDesignNodeEditedTable, out); }
void encode_body(JsonWriter& writer, const DesignNodeEdited& value) { write_record(writer, kDesignNodeEditedTable, value); }
Status decode_body(JsonReader& reader, DesignNoteAttached& out) { return read_record(reader, kDesignNoteAttachedTable, out); }
void encode_body(JsonWriter& writer, const DesignNoteAttached& value) { write_record(writer, kDesignNoteAttachedTable, value); }
Status decode_body(JsonReader& reader, DesignNoteEdited& out) { return read_record(reader, kDesignNoteEditedTable, out); }
void encode_body(JsonWriter& writer, const DesignNoteEdited& value) { write_record(writer, kDesignNoteEditedTable, value); }
Status decode_body(JsonReader& reader, DesignNoteRemoved& out) { return read_record(reader, kDesignNoteRemovedTable, out); }
void encode_body(JsonWriter& writer, const DesignNoteRemoved& value) { write_record(writer, kDesignNoteRemovedTable, value); }
Status decode_body(JsonReader& reader, DesignNodeRevealed& out) { return read_record(reader, kDesignNodeRevealedTable, out); }
void encode_body(JsonWriter& writer, const DesignNodeRevealed& value) { write_record(writer, kDesignNodeRevealedTable, value); }

} // namespace zerudur_events::schema::codec

namespace zerudur_events::schema {

void append_design_node_json(std::string& out, const DesignNode& node)
{
    codec::JsonWriter writer(out);
    codec::write_record(writer, codec::kDesignNodeTable, node);
}

std::expected<DesignNode, SchemaError> decode_design_node(std::string_view json)
{
    return codec::decode_whole_text(json, codec::kDesignNode);
}

} // namespace zerudur_events::schema
