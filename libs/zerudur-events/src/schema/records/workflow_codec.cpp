// Field tables of the workflow, project lifecycle, pause, permission posture and cloud events, with
// the records and enumerations nested in them.
//
// Workflow phases and cloud events are free JSON values carried for their owners (the workflow
// engine, the cloud history store), who check them when they use them; here any JSON value reads.
// `ReviewVerdict` is the one enumeration tagged inside its own object, so it has a codec of its own
// below instead of the externally tagged one.
#include "schema/records/bodies.h"
#include "schema/records/common_codec.h"

namespace zerudur_events::schema::codec {

namespace {

// ---------------------------------------------------------------------------------------------
// ReviewVerdict: {"verdict":"approved"} or {"verdict":"rejected","findings":[…]}, also read from
// the array form ["rejected",[…]]. The tag may stand anywhere in the object, so the other members
// are held until the object closes and only then read as the body of the variant the tag named;
// an approval ignores them whatever they are.

constexpr std::array<std::string_view, 2> kReviewVerdictTags { "approved", "rejected" };
constexpr std::string_view kReviewVerdictExpecting = "internally tagged enum ReviewVerdict";
constexpr std::string_view kRejectedExpecting = "struct variant ReviewVerdict::Rejected";

// How a held value is named in an "invalid type" text, the same words the reader uses for a value
// it meets in the text.
std::string describe_json_value(const JsonValue& value)
{
    return std::visit(
        [](const auto& item) -> std::string {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>)
                return "null";
            else if constexpr (std::is_same_v<T, bool>)
                return item ? "boolean `true`" : "boolean `false`";
            else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>)
                return describe_number(JsonNumber { item });
            else if constexpr (std::is_same_v<T, std::string>)
                return describe_string(item);
            else if constexpr (std::is_same_v<T, JsonValue::Array>)
                return "sequence";
            else
                return "map";
        },
        value.value);
}

SchemaError invalid_held_type(const JsonReader& reader, const JsonValue& value, std::string_view expected)
{
    return reader.error(SchemaErrorKind::InvalidType, "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected));
}

Status read_findings(const JsonReader& reader, const JsonValue& held, std::vector<std::string>& out)
{
    const auto* array = std::get_if<JsonValue::Array>(&held.value);
    if (!array)
        return std::unexpected(invalid_held_type(reader, held, "a sequence"));
    out.clear();
    for (const auto& element : *array) {
        const auto* text = std::get_if<std::string>(&element.value);
        if (!text)
            return std::unexpected(invalid_held_type(reader, element, "a string"));
        out.push_back(*text);
    }
    return {};
}

SchemaError missing_field(const JsonReader& reader, std::string_view key)
{
    return reader.error(SchemaErrorKind::MissingField, "missing field `" + std::string(key) + "`", std::string(key));
}

SchemaError duplicate_field(const JsonReader& reader, std::string_view key)
{
    return reader.error(SchemaErrorKind::DuplicateField, "duplicate field `" + std::string(key) + "`", std::string(key));
}

SchemaError invalid_length(const JsonReader& reader, std::size_t count, std::string_view expected)
{
    return reader.error(SchemaErrorKind::InvalidLength, "invalid length " + std::to_string(count) + ", expected " + std::string(expected));
}

struct ReviewVerdictCodec {
    using Value = ReviewVerdict;

    [[nodiscard]] Status read(JsonReader& reader, ReviewVerdict& out) const
    {
        auto next = reader.peek_token();
        if (next == '{')
            return read_object(reader, out);
        if (next == '[')
            return read_array(reader, out);
        return std::unexpected(reader.unexpected_value(kReviewVerdictExpecting));
    }

    void write(JsonWriter& writer, const ReviewVerdict& value) const
    {
        writer.raw('{');
        writer.key("verdict");
        writer.string(kReviewVerdictTags[value.value.index()]);
        if (const auto* rejected = std::get_if<ReviewVerdict::Rejected>(&value.value)) {
            writer.raw(',');
            writer.key("findings");
            list(kString).write(writer, rejected->findings);
        }
        writer.raw('}');
    }

private:
    static std::expected<std::size_t, SchemaError> read_tag(JsonReader& reader)
    {
        std::string_view name = KV_TRY(reader.parse_identifier());
        for (std::size_t i = 0; i < kReviewVerdictTags.size(); ++i) {
            if (kReviewVerdictTags[i] == name)
                return i;
        }
        return std::unexpected(reader.error(SchemaErrorKind::UnknownName, unknown_variant_message(name, kReviewVerdictTags), std::string(name)));
    }

    static Status read_object(JsonReader& reader, ReviewVerdict& out)
    {
        KV_TRY(reader.enter_nested());
        reader.advance();
        std::optional<std::size_t> tag;
        std::vector<std::pair<std::string, JsonValue>> held;
        bool first = true;
        while (true) {
            bool has_key = KV_TRY(reader.has_next_key(first));
            if (!has_key)
                break;
            std::string key(KV_TRY(reader.parse_key()));
            if (key == "verdict") {
                if (tag)
                    return std::unexpected(duplicate_field(reader, key));
                KV_TRY(reader.parse_object_colon());
                tag = KV_TRY(read_tag(reader));
                continue;
            }
            KV_TRY(reader.parse_object_colon());
            JsonValue value;
            KV_TRY(kJsonValue.read(reader, value));
            held.emplace_back(std::move(key), std::move(value));
        }
        if (!tag)
            return std::unexpected(missing_field(reader, "verdict"));
        if (*tag == 0) {
            out.value = ReviewVerdict::Approved {};
        } else {
            ReviewVerdict::Rejected rejected;
            bool seen_findings = false;
            for (const auto& [key, value] : held) {
                if (key != "findings")
                    continue;
                if (seen_findings)
                    return std::unexpected(duplicate_field(reader, key));
                KV_TRY(read_findings(reader, value, rejected.findings));
                seen_findings = true;
            }
            if (!seen_findings)
                return std::unexpected(missing_field(reader, "findings"));
            out.value = std::move(rejected);
        }
        reader.leave_nested();
        return reader.end_object();
    }

    static Status read_array(JsonReader& reader, ReviewVerdict& out)
    {
        KV_TRY(reader.enter_nested());
        reader.advance();
        bool first = true;
        bool has_tag = KV_TRY(reader.has_next_element(first));
        if (!has_tag)
            return std::unexpected(missing_field(reader, "verdict"));
        std::size_t tag = KV_TRY(read_tag(reader));
        std::vector<JsonValue> rest;
        while (true) {
            bool has_element = KV_TRY(reader.has_next_element(first));
            if (!has_element)
                break;
            JsonValue value;
            KV_TRY(kJsonValue.read(reader, value));
            rest.push_back(std::move(value));
        }
        if (tag == 0) {
            if (!rest.empty())
                return std::unexpected(invalid_length(reader, rest.size(), "0 elements in sequence"));
            out.value = ReviewVerdict::Approved {};
        } else {
            if (rest.empty())
                return std::unexpected(invalid_length(reader, 0, length_text(kRejectedExpecting, 1)));
            if (rest.size() > 1)
                return std::unexpected(invalid_length(reader, rest.size(), "1 element in sequence"));
            ReviewVerdict::Rejected rejected;
            KV_TRY(read_findings(reader, rest.front(), rejected.findings));
            out.value = std::move(rejected);
        }
        reader.leave_nested();
        return reader.end_array();
    }
};

constexpr ReviewVerdictCodec kReviewVerdict {};

// ---------------------------------------------------------------------------------------------
// Records and externally tagged enumerations.

std::string empty_text()
{
    return {};
}

constexpr std::optional<std::string> no_session()
{
    return std::nullopt;
}

constexpr auto kDesignSourceTable = record<DesignSource>("struct DesignSource",
    required("designer", &DesignSource::designer, kString),
    required("design_seq", &DesignSource::design_seq, kI64));
constexpr RecordCodec kDesignSource { &kDesignSourceTable };

constexpr auto kIsolatedWorkflowWorkspaceTable = record<IsolatedWorkflowWorkspace>("struct IsolatedWorkflowWorkspace",
    required("worktree_dir", &IsolatedWorkflowWorkspace::worktree_dir, kString),
    required("branch", &IsolatedWorkflowWorkspace::branch, kString),
    required("target_branch", &IsolatedWorkflowWorkspace::target_branch, kString),
    required("base_commit", &IsolatedWorkflowWorkspace::base_commit, kString));
constexpr RecordCodec kIsolatedWorkflowWorkspace { &kIsolatedWorkflowWorkspaceTable };

constexpr auto kPhaseOutcome = tagged<PhaseOutcome>(
    unit_alt<PhaseOutcome::Completed>("Completed"),
    struct_alt<PhaseOutcome::Failed>("Failed",
        record<PhaseOutcome::Failed>("struct variant PhaseOutcome::Failed",
            required("reason", &PhaseOutcome::Failed::reason, kString))),
    struct_alt<PhaseOutcome::Skipped>("Skipped",
        record<PhaseOutcome::Skipped>("struct variant PhaseOutcome::Skipped",
            required("reason", &PhaseOutcome::Skipped::reason, kString))));

constexpr auto kWorkflowEndState = tagged<WorkflowEndState>(
    unit_alt<WorkflowEndState::Completed>("Completed"),
    struct_alt<WorkflowEndState::Cancelled>("Cancelled",
        record<WorkflowEndState::Cancelled>("struct variant WorkflowEndState::Cancelled",
            required("phase", &WorkflowEndState::Cancelled::phase, kString))));

constexpr auto kProjectLifecycleTransition = tagged<ProjectLifecycleTransition>(
    struct_alt<ProjectLifecycleTransition::Created>("Created",
        record<ProjectLifecycleTransition::Created>("struct variant ProjectLifecycleTransition::Created",
            required("name", &ProjectLifecycleTransition::Created::name, kString),
            required("path", &ProjectLifecycleTransition::Created::path, kString))),
    unit_alt<ProjectLifecycleTransition::Archived>("Archived"),
    unit_alt<ProjectLifecycleTransition::Unarchived>("Unarchived"),
    unit_alt<ProjectLifecycleTransition::Deleted>("Deleted"));

// ---------------------------------------------------------------------------------------------
// Variant bodies.

// Older runs did not record the phase's kind; it reads as empty text and is always written.
constexpr auto kWorkflowPhaseEnteredTable = record<WorkflowPhaseEntered>("struct variant EventPayload::WorkflowPhaseEntered",
    required("workflow_id", &WorkflowPhaseEntered::workflow_id, kString),
    required("phase", &WorkflowPhaseEntered::phase, kString),
    defaulted("kind", &WorkflowPhaseEntered::kind, kString, &empty_text));

constexpr auto kArtifactCommittedTable = record<ArtifactCommitted>("struct variant EventPayload::ArtifactCommitted",
    required("workflow_id", &ArtifactCommitted::workflow_id, kString),
    required("kind", &ArtifactCommitted::kind, kString),
    required("paths", &ArtifactCommitted::paths, list(kString)),
    required("content_hash", &ArtifactCommitted::content_hash, kDigest),
    optional("design_source", &ArtifactCommitted::design_source, kDesignSource));

constexpr auto kWorkflowComposedTable = record<WorkflowComposed>("struct variant EventPayload::WorkflowComposed",
    required("workflow_id", &WorkflowComposed::workflow_id, kString),
    required("revision", &WorkflowComposed::revision, kU32),
    required("phases", &WorkflowComposed::phases, kJsonValue));

constexpr auto kWorkflowWorkspaceBoundTable = record<WorkflowWorkspaceBound>("struct variant EventPayload::WorkflowWorkspaceBound",
    required("workflow_id", &WorkflowWorkspaceBound::workflow_id, kString),
    optional("isolated", &WorkflowWorkspaceBound::isolated, kIsolatedWorkflowWorkspace));

constexpr auto kWorkflowReviewedTable = record<WorkflowReviewed>("struct variant EventPayload::WorkflowReviewed",
    required("workflow_id", &WorkflowReviewed::workflow_id, kString),
    required("revision", &WorkflowReviewed::revision, kU32),
    required("verdict", &WorkflowReviewed::verdict, kReviewVerdict));

constexpr auto kWorkflowPhaseCompletedTable = record<WorkflowPhaseCompleted>("struct variant EventPayload::WorkflowPhaseCompleted",
    required("workflow_id", &WorkflowPhaseCompleted::workflow_id, kString),
    required("phase", &WorkflowPhaseCompleted::phase, kString),
    required("outcome", &WorkflowPhaseCompleted::outcome, kPhaseOutcome));

constexpr auto kWorkflowPhaseApprovedTable = record<WorkflowPhaseApproved>("struct variant EventPayload::WorkflowPhaseApproved",
    required("workflow_id", &WorkflowPhaseApproved::workflow_id, kString),
    required("phase", &WorkflowPhaseApproved::phase, kString));

constexpr auto kWorkflowPhaseReturnedTable = record<WorkflowPhaseReturned>("struct variant EventPayload::WorkflowPhaseReturned",
    required("workflow_id", &WorkflowPhaseReturned::workflow_id, kString),
    required("phase", &WorkflowPhaseReturned::phase, kString),
    required("reason", &WorkflowPhaseReturned::reason, kString));

constexpr auto kWorkflowEndedTable = record<WorkflowEnded>("struct variant EventPayload::WorkflowEnded",
    required("workflow_id", &WorkflowEnded::workflow_id, kString),
    required("state", &WorkflowEnded::state, kWorkflowEndState));

constexpr auto kProjectLifecycleChangedTable = record<ProjectLifecycleChanged>("struct variant EventPayload::ProjectLifecycleChanged",
    required("transition", &ProjectLifecycleChanged::transition, kProjectLifecycleTransition));

// `session` is left out when absent. It stands before the required `paused`, so an array that
// stops early still fails on `paused`: in practice the array form always holds four values.
constexpr auto kPauseDecisionTable = record<PauseDecision>("struct variant EventPayload::PauseDecision",
    optional("project", &PauseDecision::project, kProjectId),
    optional("workflow", &PauseDecision::workflow, kString),
    omitted_when_absent(defaulted("session", &PauseDecision::session, kString, &no_session)),
    required("paused", &PauseDecision::paused, kBool));

constexpr auto kPauseParkedSessionsTable = record<PauseParkedSessions>("struct variant EventPayload::PauseParkedSessions",
    required("handles", &PauseParkedSessions::handles, list(kString)));

constexpr auto kPermissionPostureChangedTable = record<PermissionPostureChanged>("struct variant EventPayload::PermissionPostureChanged",
    required("mode", &PermissionPostureChanged::mode, kPermissionMode),
    required("origin", &PermissionPostureChanged::origin, kString));

constexpr auto kCloudRecordedTable = record<CloudRecorded>("struct variant EventPayload::CloudRecorded",
    required("event", &CloudRecorded::event, kJsonValue));

constexpr auto kCloudBoxLifecycleRecordedTable = record<CloudBoxLifecycleRecorded>("struct variant EventPayload::CloudBoxLifecycleRecorded",
    required("event", &CloudBoxLifecycleRecorded::event, kJsonValue));

} // namespace

Status decode_body(JsonReader& reader, WorkflowPhaseEntered& out) { return read_record(reader, kWorkflowPhaseEnteredTable, out); }
void encode_body(JsonWriter& writer, const WorkflowPhaseEntered& value) { write_record(writer, kWorkflowPhaseEnteredTable, value); }
Status decode_body(JsonReader& reader, ArtifactCommitted& out) { return read_record(reader, kArtifactCommittedTable, out); }
void encode_body(JsonWriter& writer, const ArtifactCommitted& value) { write_record(writer, kArtifactCommittedTable, value); }
Status decode_body(JsonReader& reader, WorkflowComposed& out) { return read_record(reader, kWorkflowComposedTable, out); }
void encode_body(JsonWriter& writer, const WorkflowComposed& value) { write_record(writer, kWorkflowComposedTable, value); }
Status decode_body(JsonReader& reader, WorkflowWorkspaceBound& out) { return read_record(reader, kWorkflowWorkspaceBoundTable, out); }
void encode_body(JsonWriter& writer, const WorkflowWorkspaceBound& value) { write_record(writer, kWorkflowWorkspaceBoundTable, value); }
Status decode_body(JsonReader& reader, WorkflowReviewed& out) { return read_record(reader, kWorkflowReviewedTable, out); }
void encode_body(JsonWriter& writer, const WorkflowReviewed& value) { write_record(writer, kWorkflowReviewedTable, value); }
Status decode_body(JsonReader& reader, WorkflowPhaseCompleted& out) { return read_record(reader, kWorkflowPhaseCompletedTable, out); }
void encode_body(JsonWriter& writer, const WorkflowPhaseCompleted& value) { write_record(writer, kWorkflowPhaseCompletedTable, value); }
Status decode_body(JsonReader& reader, WorkflowPhaseApproved& out) { return read_record(reader, kWorkflowPhaseApprovedTable, out); }
void encode_body(JsonWriter& writer, const WorkflowPhaseApproved& value) { write_record(writer, kWorkflowPhaseApprovedTable, value); }
Status decode_body(JsonReader& reader, WorkflowPhaseReturned& out) { return read_record(reader, kWorkflowPhaseReturnedTable, out); }
void encode_body(JsonWriter& writer, const WorkflowPhaseReturned& value) { write_record(writer, kWorkflowPhaseReturnedTable, value); }
Status decode_body(JsonReader& reader, WorkflowEnded& out) { return read_record(reader, kWorkflowEndedTable, out); }
void encode_body(JsonWriter& writer, const WorkflowEnded& value) { write_record(writer, kWorkflowEndedTable, value); }
Status decode_body(JsonReader& reader, ProjectLifecycleChanged& out) { return read_record(reader, kProjectLifecycleChangedTable, out); }
void encode_body(JsonWriter& writer, const ProjectLifecycleChanged& value) { write_record(writer, kProjectLifecycleChangedTable, value); }
Status decode_body(JsonReader& reader, PauseDecision& out) { return read_record(reader, kPauseDecisionTable, out); }
void encode_body(JsonWriter& writer, const PauseDecision& value) { write_record(writer, kPauseDecisionTable, value); }
Status decode_body(JsonReader& reader, PauseParkedSessions& out) { return read_record(reader, kPauseParkedSessionsTable, out); }
void encode_body(JsonWriter& writer, const PauseParkedSessions& value) { write_record(writer, kPauseParkedSessionsTable, value); }
Status decode_body(JsonReader& reader, PermissionPostureChanged& out) { return read_record(reader, kPermissionPostureChangedTable, out); }
void encode_body(JsonWriter& writer, const PermissionPostureChanged& value) { write_record(writer, kPermissionPostureChangedTable, value); }
Status decode_body(JsonReader& reader, CloudRecorded& out) { return read_record(reader, kCloudRecordedTable, out); }
void encode_body(JsonWriter& writer, const CloudRecorded& value) { write_record(writer, kCloudRecordedTable, value); }
Status decode_body(JsonReader& reader, CloudBoxLifecycleRecorded& out) { return read_record(reader, kCloudBoxLifecycleRecordedTable, out); }
void encode_body(JsonWriter& writer, const CloudBoxLifecycleRecorded& value) { write_record(writer, kCloudBoxLifecycleRecordedTable, value); }

} // namespace zerudur_events::schema::codec
