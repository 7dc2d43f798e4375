// Field tables of the session events.
#include "schema/records/bodies.h"
#include "schema/records/common_codec.h"
#include "schema/records/prompt_source_codec.h"

namespace zerudur_events::schema::codec {

namespace {

// A present `kind` must name an endpoint kind: null is refused rather than read as the default.
constexpr auto kSessionModelBindingChangedTable = record<SessionModelBindingChanged>("struct variant EventPayload::SessionModelBindingChanged",
    optional("model", &SessionModelBindingChanged::model, kString),
    optional("upstream", &SessionModelBindingChanged::upstream, kString),
    optional("effort", &SessionModelBindingChanged::effort, kString),
    omitted_when(defaulted("kind", &SessionModelBindingChanged::kind, kEndpointKind, &default_endpoint_kind), &is_default_endpoint_kind));

constexpr auto kSessionRoleBindingPreparedTable = record<SessionRoleBindingPrepared>("struct variant EventPayload::SessionRoleBindingPrepared",
    required("transaction_id", &SessionRoleBindingPrepared::transaction_id, kString),
    required("model", &SessionRoleBindingPrepared::model, kString),
    required("upstream", &SessionRoleBindingPrepared::upstream, kString),
    optional("effort", &SessionRoleBindingPrepared::effort, kString));

constexpr auto kSessionContextUsageUpdatedTable = record<SessionContextUsageUpdated>("struct variant EventPayload::SessionContextUsageUpdated",
    required("tokens", &SessionContextUsageUpdated::tokens, kU32));

constexpr auto kSessionPermissionModeSetTable = record<SessionPermissionModeSet>("struct variant EventPayload::SessionPermissionModeSet",
    required("session", &SessionPermissionModeSet::session, kString),
    optional("mode", &SessionPermissionModeSet::mode, kPermissionMode),
    required("subtree", &SessionPermissionModeSet::subtree, kBool),
    required("origin", &SessionPermissionModeSet::origin, kString));

constexpr auto kSessionTitleSetTable = record<SessionTitleSet>("struct variant EventPayload::SessionTitleSet",
    required("session", &SessionTitleSet::session, kString),
    optional("title", &SessionTitleSet::title, kString));

constexpr auto kSessionArchivedTable = record<SessionArchived>("struct variant EventPayload::SessionArchived",
    required("session", &SessionArchived::session, kString),
    required("archived", &SessionArchived::archived, kBool));

constexpr auto kSessionScopeTable = record<SessionScope>("struct variant EventPayload::SessionScope",
    optional("project_id", &SessionScope::project_id, kProjectId),
    optional("agent_type", &SessionScope::agent_type, kAgentRole),
    optional("workflow", &SessionScope::workflow, kString));

constexpr auto kCustomSubagentIdentityTable = record<CustomSubagentIdentity>("struct variant EventPayload::CustomSubagentIdentity",
    required("name", &CustomSubagentIdentity::name, kString),
    required("system_prompt", &CustomSubagentIdentity::system_prompt, kString),
    optional("tools", &CustomSubagentIdentity::tools, list(kString)));

} // namespace

Status decode_body(JsonReader& reader, SessionModelBindingChanged& out) { return read_record(reader, kSessionModelBindingChangedTable, out); }
void encode_body(JsonWriter& writer, const SessionModelBindingChanged& value) { write_record(writer, kSessionModelBindingChangedTable, value); }
Status decode_body(JsonReader& reader, SessionRoleBindingPrepared& out) { return read_record(reader, kSessionRoleBindingPreparedTable, out); }
void encode_body(JsonWriter& writer, const SessionRoleBindingPrepared& value) { write_record(writer, kSessionRoleBindingPreparedTable, value); }
Status decode_body(JsonReader& reader, SessionContextUsageUpdated& out) { return read_record(reader, kSessionContextUsageUpdatedTable, out); }
void encode_body(JsonWriter& writer, const SessionContextUsageUpdated& value) { write_record(writer, kSessionContextUsageUpdatedTable, value); }
Status decode_body(JsonReader& reader, SessionPermissionModeSet& out) { return read_record(reader, kSessionPermissionModeSetTable, out); }
void encode_body(JsonWriter& writer, const SessionPermissionModeSet& value) { write_record(writer, kSessionPermissionModeSetTable, value); }
Status decode_body(JsonReader& reader, SessionTitleSet& out) { return read_record(reader, kSessionTitleSetTable, out); }
void encode_body(JsonWriter& writer, const SessionTitleSet& value) { write_record(writer, kSessionTitleSetTable, value); }
Status decode_body(JsonReader& reader, SessionArchived& out) { return read_record(reader, kSessionArchivedTable, out); }
void encode_body(JsonWriter& writer, const SessionArchived& value) { write_record(writer, kSessionArchivedTable, value); }
Status decode_body(JsonReader& reader, SessionScope& out) { return read_record(reader, kSessionScopeTable, out); }
void encode_body(JsonWriter& writer, const SessionScope& value) { write_record(writer, kSessionScopeTable, value); }
Status decode_body(JsonReader& reader, CustomSubagentIdentity& out) { return read_record(reader, kCustomSubagentIdentityTable, out); }
void encode_body(JsonWriter& writer, const CustomSubagentIdentity& value) { write_record(writer, kCustomSubagentIdentityTable, value); }

} // namespace zerudur_events::schema::codec
