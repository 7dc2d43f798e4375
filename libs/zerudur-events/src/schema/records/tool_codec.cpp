// Field tables of the tool, file and claim events. Every key here is required.
#include "schema/records/bodies.h"
#include "schema/records/common_codec.h"

namespace zerudur_events::schema::codec {

namespace {

constexpr std::array<std::string_view, 3> kFileChangeKindNames { "Created", "Modified", "Removed" };
constexpr auto kFileChangeKind = unit_enum<FileChangeKind>(kFileChangeKindNames);

constexpr auto kToolStatus = tagged<ToolStatus>(
    unit_alt<ToolStatus::Ok>("Ok"),
    struct_alt<ToolStatus::Failed>("Failed",
        record<ToolStatus::Failed>("struct variant ToolStatus::Failed",
            required("reason", &ToolStatus::Failed::reason, kString))));

constexpr auto kToolUseAppendedTable = record<ToolUseAppended>("struct variant EventPayload::ToolUseAppended",
    required("tool", &ToolUseAppended::tool, kString),
    required("call_id", &ToolUseAppended::call_id, kString),
    required("args", &ToolUseAppended::args, kJsonValue));

constexpr auto kToolResultAppendedTable = record<ToolResultAppended>("struct variant EventPayload::ToolResultAppended",
    required("caused_by", &ToolResultAppended::caused_by, kI64),
    required("result_inline", &ToolResultAppended::result_inline, kString),
    required("status", &ToolResultAppended::status, kToolStatus));

constexpr auto kToolResultOffloadedTable = record<ToolResultOffloaded>("struct variant EventPayload::ToolResultOffloaded",
    required("caused_by", &ToolResultOffloaded::caused_by, kI64),
    required("offload", &ToolResultOffloaded::offload, kOffloadRef),
    required("status", &ToolResultOffloaded::status, kToolStatus),
    required("result_inline_head", &ToolResultOffloaded::result_inline_head, kString));

constexpr auto kFileChangedTable = record<FileChanged>("struct variant EventPayload::FileChanged",
    required("path", &FileChanged::path, kString),
    required("prev_hash", &FileChanged::prev_hash, kDigest),
    required("next_hash", &FileChanged::next_hash, kDigest),
    required("kind", &FileChanged::kind, kFileChangeKind));

constexpr auto kFileFreedTable = record<FileFreed>("struct variant EventPayload::FileFreed",
    required("path", &FileFreed::path, kString));

constexpr auto kClaimContendedTable = record<ClaimContended>("struct variant EventPayload::ClaimContended",
    required("path", &ClaimContended::path, kString),
    required("waiter", &ClaimContended::waiter, kString));

constexpr auto kProjectFileRestoredTable = record<ProjectFileRestored>("struct variant EventPayload::ProjectFileRestored",
    required("tree", &ProjectFileRestored::tree, kString),
    required("paths", &ProjectFileRestored::paths, list(kString)),
    required("whole", &ProjectFileRestored::whole, kBool));

} // namespace

Status decode_body(JsonReader& reader, ToolUseAppended& out) { return read_record(reader, kToolUseAppendedTable, out); }
void encode_body(JsonWriter& writer, const ToolUseAppended& value) { write_record(writer, kToolUseAppendedTable, value); }
Status decode_body(JsonReader& reader, ToolResultAppended& out) { return read_record(reader, kToolResultAppendedTable, out); }
void encode_body(JsonWriter& writer, const ToolResultAppended& value) { write_record(writer, kToolResultAppendedTable, value); }
Status decode_body(JsonReader& reader, ToolResultOffloaded& out) { return read_record(reader, kToolResultOffloadedTable, out); }
void encode_body(JsonWriter& writer, const ToolResultOffloaded& value) { write_record(writer, kToolResultOffloadedTable, value); }
Status decode_body(JsonReader& reader, FileChanged& out) { return read_record(reader, kFileChangedTable, out); }
void encode_body(JsonWriter& writer, const FileChanged& value) { write_record(writer, kFileChangedTable, value); }
Status decode_body(JsonReader& reader, FileFreed& out) { return read_record(reader, kFileFreedTable, out); }
void encode_body(JsonWriter& writer, const FileFreed& value) { write_record(writer, kFileFreedTable, value); }
Status decode_body(JsonReader& reader, ClaimContended& out) { return read_record(reader, kClaimContendedTable, out); }
void encode_body(JsonWriter& writer, const ClaimContended& value) { write_record(writer, kClaimContendedTable, value); }
Status decode_body(JsonReader& reader, ProjectFileRestored& out) { return read_record(reader, kProjectFileRestoredTable, out); }
void encode_body(JsonWriter& writer, const ProjectFileRestored& value) { write_record(writer, kProjectFileRestoredTable, value); }

} // namespace zerudur_events::schema::codec
