#include "vudivir_iduz/live_event.h"

#include "vudivir_iduz/views/view_codec.h"

#include "platform/codec/field_table.h"
#include "platform/json.h"
#include "platform/try.h"

#include <nlohmann/json.hpp>

#include <array>
#include <fmt/format.h>

namespace vudivir_iduz::live_event {

namespace {

using platform::codec::JsonWriter;
using Status = std::expected<void, LiveEncodeError>;

// The interface reads numbers as doubles: beyond 2^53 an integer would arrive changed.
constexpr std::uint64_t kMaxExactInteger = (std::uint64_t {1} << 53) - 1;

template <typename E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E value)
{
    return names.at(static_cast<std::size_t>(value));
}

constexpr std::array<std::string_view, 2> kPresenceNames {"present", "absent"};
constexpr std::array<std::string_view, 3> kPermissionModeNames {"auto", "rules_only", "accept_all"};
constexpr std::array<std::string_view, 4> kPlanProviderNames {"openai", "xai", "kimi", "minimax"};
constexpr std::array<std::string_view, 5> kLivenessNames {"live", "stale", "unknown", "faulted", "dormant"};
constexpr std::array<std::string_view, 2> kStatusNames {"nominal", "attention"};
constexpr std::array<std::string_view, 2> kSegmentKindNames {"thinking", "answer"};
constexpr std::array<std::string_view, 3> kTodoStatusNames {"pending", "in_progress", "completed"};
constexpr std::array<std::string_view, 6> kPlanStateNames {"disconnected", "pendingBrowser", "pendingDevice", "connected", "needsReauth", "keychainUnavailable"};
constexpr std::array<std::string_view, 3> kKeychainNames {"ok", "unavailable", "blobTooLarge"};
constexpr std::array<std::string_view, 3> kIdentityNames {"signed_out", "unverified", "verified"};
constexpr std::array<std::string_view, 2> kRefreshNames {"current", "unavailable"};

// The records without unions or checked integers are plain record tables of the codec.
namespace codec = platform::codec;
constexpr auto kTodoItemTable = codec::record<TodoItem>("struct TodoItem",
    codec::required("content", &TodoItem::content, codec::kString),
    codec::required("status", &TodoItem::status, codec::unit_enum<TodoStatus>(kTodoStatusNames)),
    codec::required("activeForm", &TodoItem::active_form, codec::kString));
constexpr auto kTodoItems = codec::list(codec::RecordCodec {&kTodoItemTable});

// The tags in the order of the LiveEvent alternatives.
constexpr std::array<std::string_view, 42> kTypeNames {
    "projectUpserted", "projectRemoved", "projectFilesChanged", "presenceChanged", "permissionPostureChanged",
    "sessionPermissionModesChanged", "permissionRulesChanged", "accountChanged", "planChanged", "notificationRaised",
    "notificationCleared", "escalationResolved", "sessionSpawned", "sessionEnded", "escalationPosted", "statusChanged",
    "conversationUpserted", "conversationRemoved", "turnAppended", "taskChanged", "sessionTitleChanged",
    "sessionArchivedChanged", "todosChanged", "livenessChanged", "parkedChanged", "escalationParkChanged", "reasoningDelta",
    "reasoningCleared", "answerDelta", "segmentCommitted", "toolOutputDelta", "workflowUpdated",
    "workflowRouteAvailabilityChanged", "projectPhaseChanged", "turnActive", "designGraphChanged", "userQuestionPosed",
    "userQuestionAnswered", "designNodeRevealed", "mockupChanged", "pauseStateChanged", "deltaBatch"};

// The position of T among the LiveEvent alternatives.
template <typename T, typename... Kinds>
constexpr std::size_t index_in(const std::variant<Kinds...>*)
{
    std::size_t index = 0;
    bool found = false;
    ((found = found || std::is_same_v<T, Kinds>, index += found ? 0 : 1), ...);
    return index;
}
template <typename T>
constexpr std::size_t kIndexOf = index_in<T>(static_cast<const LiveEvent*>(nullptr));
static_assert(kIndexOf<ProjectUpserted> == 0 && kIndexOf<DeltaBatch> == 41);

// The members of one JSON object: writes the separating commas and the closing brace.
class Members {
public:
    // Opens a new object.
    explicit Members(JsonWriter& out)
        : m_out(out)
    {
        m_out.raw('{');
    }
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;

    JsonWriter& key(std::string_view name)
    {
        if (!m_first)
            m_out.raw(',');
        m_first = false;
        m_out.key(name);
        return m_out;
    }
    void text(std::string_view name, std::string_view value) { key(name).string(value); }
    void flag(std::string_view name, bool value) { key(name).boolean(value); }
    void uuid(std::string_view name, const platform::Uuid& value) { key(name).string(value.to_string()); }
    template <typename E, std::size_t N>
    void name(std::string_view member, const std::array<std::string_view, N>& names, E value)
    {
        key(member).string(name_of(names, value));
    }
    void optional_text(std::string_view name, const std::optional<std::string>& value)
    {
        if (value)
            text(name, *value);
        else
            key(name).null();
    }
    void text_unless_absent(std::string_view name, const std::optional<std::string>& value)
    {
        if (value)
            text(name, *value);
    }
    Status unsigned_integer(std::string_view name, std::uint64_t value)
    {
        if (value > kMaxExactInteger)
            return std::unexpected(LiveEncodeError {.kind = LiveEncodeErrorKind::IntegerTooLarge, .field = std::string(name)});
        key(name).unsigned_integer(value);
        return {};
    }
    Status signed_integer(std::string_view name, std::int64_t value)
    {
        if (value > static_cast<std::int64_t>(kMaxExactInteger) || value < -static_cast<std::int64_t>(kMaxExactInteger))
            return std::unexpected(LiveEncodeError {.kind = LiveEncodeErrorKind::IntegerTooLarge, .field = std::string(name)});
        key(name).signed_integer(value);
        return {};
    }
    // An owner's encoded value, placed as it is once it proved to be one JSON value.
    Status encoded(std::string_view name, const EncodedJson& value)
    {
        const bool well_formed = platform::check_json_nesting(value.text).has_value() && nlohmann::json::accept(value.text);
        if (!well_formed)
            return std::unexpected(LiveEncodeError {.kind = LiveEncodeErrorKind::MalformedNested, .field = std::string(name)});
        key(name).raw(value.text);
        return {};
    }
    Status optional_encoded(std::string_view name, const std::optional<EncodedJson>& value)
    {
        if (value)
            return encoded(name, *value);
        key(name).null();
        return {};
    }
    // A record written by its own field table (views/view_codec.h), as the value of `name`.
    Status view(std::string_view name, std::expected<std::string, LiveEncodeError> encoded)
    {
        auto text = KV_TRY(std::move(encoded));
        key(name).raw(text);
        return {};
    }
    template <typename Record>
    Status view_list(std::string_view name, const std::vector<Record>& list)
    {
        std::string text = "[";
        for (const auto& element : list) {
            if (text.size() > 1)
                text += ',';
            text += KV_TRY(views::encode_view(element));
        }
        text += ']';
        key(name).raw(text);
        return {};
    }
    // A record's members placed beside the members written so far (an inline record).
    Status inline_view(std::expected<std::string, LiveEncodeError> encoded)
    {
        auto text = KV_TRY(std::move(encoded));
        std::string_view members = std::string_view(text).substr(1, text.size() - 2);
        if (members.empty())
            return {};
        if (!m_first)
            m_out.raw(',');
        m_first = false;
        m_out.raw(members);
        return {};
    }
    void close() { m_out.raw('}'); }

private:
    JsonWriter& m_out;
    bool m_first = true;
};

// Every nested record writes its members into an object its caller opened, so the inline records
// and the wrapped ones share one writer.
Status write_members(Members& m, const ProviderPlanStatus& value);
Status write_members(Members& m, const AccountStateView& value);

// A record as one object of its own.
template <typename Record>
Status write_object(JsonWriter& out, const Record& value)
{
    Members members(out);
    KV_TRY(write_members(members, value));
    members.close();
    return {};
}

// A record as the value of `name`.
template <typename Record>
Status write_members(Members& m, const Record& value, std::string_view name)
{
    return write_object(m.key(name), value);
}

// A list of records as the value of `name`.
template <typename Record>
Status write_members(Members& m, const std::vector<Record>& list, std::string_view name)
{
    auto& out = m.key(name);
    out.raw('[');
    bool first = true;
    for (const auto& element : list) {
        if (!first)
            out.raw(',');
        first = false;
        KV_TRY(write_object(out, element));
    }
    out.raw(']');
    return {};
}


// The notification, the session entry, the park and the route availability are command replies
// too: their one table is in views/ (view_codec.h).

Status write_members(Members& m, const ProviderPlanStatus& value)
{
    m.name("state", kPlanStateNames, value.state);
    m.optional_text("label", value.label);
    KV_TRY(m.optional_encoded("usage", value.usage));
    KV_TRY(m.optional_encoded("device", value.device));
    m.optional_text("detail", value.detail);
    m.flag("usable", value.usable);
    return {};
}

Status write_members(Members& m, const AccountStateView& value)
{
    m.name("keychain", kKeychainNames, value.keychain);
    m.flag("signedIn", value.signed_in);
    m.optional_text("email", value.email);
    m.name("identity", kIdentityNames, value.identity);
    m.name("refreshState", kRefreshNames, value.refresh_state);
    return {};
}

// ---------------------------------------------------------------------------------------------
// The kinds: the members after "type", in order.

Status write_event(Members& m, const ProjectUpserted& e) { return m.view("project", views::encode_view(e.project)); }
Status write_event(Members& m, const ProjectRemoved& e) { m.uuid("projectId", e.project_id); return {}; }
Status write_event(Members& m, const ProjectFilesChanged& e) { m.uuid("projectId", e.project_id); return {}; }
Status write_event(Members& m, const PresenceChanged& e) { m.name("presence", kPresenceNames, e.presence); return {}; }
Status write_event(Members& m, const PermissionPostureChanged& e) { m.name("mode", kPermissionModeNames, e.mode); return {}; }
Status write_event(Members&, const SessionPermissionModesChanged&) { return {}; }
Status write_event(Members&, const PermissionRulesChanged&) { return {}; }
Status write_event(Members& m, const AccountChanged& e) { return write_members(m, e.account); }
Status write_event(Members& m, const PlanChanged& e)
{
    m.name("provider", kPlanProviderNames, e.provider);
    return write_members(m, e.status);
}
Status write_event(Members& m, const NotificationRaised& e) { return m.inline_view(views::encode_view(e.notification)); }
Status write_event(Members& m, const NotificationCleared& e) { return m.unsigned_integer("id", e.id); }
Status write_event(Members& m, const EscalationResolved& e) { m.text("escalationId", e.escalation_id); return {}; }
Status write_event(Members& m, const SessionSpawned& e) { return m.view("session", views::encode_view(e.session)); }
Status write_event(Members& m, const SessionEnded& e) { m.text("sessionId", e.session_id); return {}; }
Status write_event(Members& m, const EscalationPosted& e) { return m.encoded("entry", e.entry); }
Status write_event(Members& m, const StatusChanged& e)
{
    m.text("sessionId", e.session_id);
    m.name("state", kStatusNames, e.state);
    return {};
}
Status write_event(Members& m, const ConversationUpserted& e) { return m.view("conversation", views::encode_view(e.conversation)); }
Status write_event(Members& m, const ConversationRemoved& e) { m.uuid("conversationId", e.conversation_id); return {}; }
Status write_event(Members& m, const TurnAppended& e)
{
    m.text("sessionId", e.session_id);
    return m.encoded("turn", e.turn);
}
Status write_event(Members& m, const TaskChanged& e)
{
    m.text("sessionId", e.session_id);
    m.text("task", e.task);
    return {};
}
Status write_event(Members& m, const SessionTitleChanged& e)
{
    m.text("sessionId", e.session_id);
    m.text_unless_absent("title", e.title);
    return {};
}
Status write_event(Members& m, const SessionArchivedChanged& e)
{
    m.text("sessionId", e.session_id);
    m.flag("archived", e.archived);
    return {};
}
Status write_event(Members& m, const TodosChanged& e)
{
    m.text("sessionId", e.session_id);
    kTodoItems.write(m.key("todos"), e.todos);
    return {};
}
Status write_event(Members& m, const LivenessChanged& e)
{
    m.text("sessionId", e.session_id);
    m.name("liveness", kLivenessNames, e.liveness);
    m.flag("dormant", e.dormant);
    return {};
}
Status write_event(Members& m, const ParkedChanged& e)
{
    m.text("sessionId", e.session_id);
    m.flag("parked", e.parked);
    return {};
}
Status write_event(Members& m, const EscalationParkChanged& e)
{
    m.text("sessionId", e.session_id);
    if (!e.park) {
        m.key("park").null();
        return {};
    }
    return m.view("park", views::encode_view(*e.park));
}
Status write_event(Members& m, const ReasoningDelta& e)
{
    m.text("sessionId", e.session_id);
    m.text("delta", e.delta);
    return {};
}
Status write_event(Members& m, const ReasoningCleared& e) { m.text("sessionId", e.session_id); return {}; }
Status write_event(Members& m, const AnswerDelta& e)
{
    m.text("sessionId", e.session_id);
    m.text("delta", e.delta);
    return {};
}
Status write_event(Members& m, const SegmentCommitted& e)
{
    m.text("sessionId", e.session_id);
    m.text("turnId", std::to_string(e.turn_id));
    m.name("kind", kSegmentKindNames, e.kind);
    return {};
}
Status write_event(Members& m, const ToolOutputDelta& e)
{
    m.text("sessionId", e.session_id);
    m.text("toolUseId", std::to_string(e.tool_use_id));
    m.text("delta", e.delta);
    return {};
}
Status write_event(Members& m, const WorkflowUpdated& e) { return m.encoded("workflow", e.workflow); }
Status write_event(Members& m, const WorkflowRouteAvailabilityChanged& e) { return m.inline_view(views::encode_view(e)); }
Status write_event(Members& m, const ProjectPhaseChanged& e)
{
    m.uuid("projectId", e.project_id);
    m.text_unless_absent("phase", e.phase);
    return {};
}
Status write_event(Members& m, const TurnActive& e)
{
    m.text("sessionId", e.session_id);
    m.flag("active", e.active);
    return {};
}
Status write_event(Members& m, const DesignGraphChanged& e)
{
    m.text("sessionId", e.session_id);
    return m.encoded("graph", e.graph);
}
Status write_event(Members& m, const UserQuestionPosed& e)
{
    m.text("sessionId", e.session_id);
    return m.view_list("questions", e.questions);
}
Status write_event(Members& m, const UserQuestionAnswered& e)
{
    m.text("sessionId", e.session_id);
    return m.view_list("answers", e.answers);
}
Status write_event(Members& m, const DesignNodeRevealed& e)
{
    m.text("sessionId", e.session_id);
    m.text("nodeId", e.node_id);
    return {};
}
Status write_event(Members& m, const MockupChanged& e)
{
    m.text("sessionId", e.session_id);
    m.text("workflowId", e.workflow_id);
    return {};
}
Status write_event(Members& m, const PauseStateChanged& e) { return m.inline_view(views::encode_view(e.state)); }

template <typename Event>
Status write_whole_event(JsonWriter& out, std::string_view type, const Event& event);

Status write_event(Members& m, const DeltaBatch& e)
{
    auto& out = m.key("deltas");
    out.raw('[');
    bool first = true;
    for (const auto& delta : e.deltas) {
        if (!first)
            out.raw(',');
        first = false;
        KV_TRY(std::visit(
            [&](const auto& inner) {
                using T = std::decay_t<decltype(inner)>;
                return write_whole_event(out, kTypeNames[kIndexOf<T>], inner);
            },
            delta));
    }
    out.raw(']');
    return {};
}

template <typename Event>
Status write_whole_event(JsonWriter& out, std::string_view type, const Event& event)
{
    Members members(out);
    members.text("type", type);
    KV_TRY(write_event(members, event));
    members.close();
    return {};
}

} // namespace

std::string_view live_event_type(const LiveEvent& event)
{
    return kTypeNames[event.index()];
}

std::string_view display_text(LiveEncodeErrorKind kind)
{
    switch (kind) {
    case LiveEncodeErrorKind::IntegerTooLarge:
        return "integer exceeds cross-runtime safe range";
    case LiveEncodeErrorKind::MalformedNested:
        return "encoded value is not one JSON value";
    }
    return "live event encoding failed";
}

std::string LiveEncodeError::to_string() const
{
    return fmt::format("{}: {}", display_text(kind), field);
}

std::expected<std::string, LiveEncodeError> serialize_live_event(const LiveEvent& event)
{
    std::string text;
    text.reserve(128);
    JsonWriter out(text);
    KV_TRY(std::visit([&](const auto& kind) { return write_whole_event(out, live_event_type(event), kind); }, event));
    return text;
}

} // namespace vudivir_iduz::live_event
