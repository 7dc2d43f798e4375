#include "dovuzuz_uza/shell/invoke_dispatch.h"

#include "shell/handler_frame.h"

#include "dovuzuz_uza/args/command_arguments.h"
#include "dovuzuz_uza/args/enumeration_arguments.h"

#include <platform/blocking_pool.h>
#include <platform/codec/json_value.h>
#include <platform/codec/value_decode.h>
#include <vudivir_iduz/human_edge/human_edge.h>
#include <vudivir_iduz/live_stream.h>
#include <vudivir_iduz/project_commands/command_errors.h>
#include <vudivir_iduz/session_commands/session_channel.h>
#include <vudivir_iduz/state/app_state.h>
#include <vudivir_iduz/state/conversation_registry.h>
#include <vudivir_iduz/tav_run/tav_runs.h>
#include <vudivir_iduz/views/host_views.h>
#include <vudivir_iduz/views/view_codec.h>

#include <platform/log.h>
#include <zerudur_events/ids.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <limits>

namespace dovuzuz_uza::shell {

using args::ArgumentError;
using args::CommandArguments;
using args::Road;
using platform::codec::JsonValue;

namespace {

std::uint64_t now_epoch_ms()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

CallOutcome handle_boot_failure(const HandlerContext& context)
{
    auto failure = context.managed.boot_failure();
    if (!failure)
        return rejected_text(unregistered_state_text("failure", context.command));
    return resolved(encode_boot_failure(*failure));
}

CallOutcome handle_presence_get(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    bool present = state->live_stream->presence() == vudivir_iduz::live_event::Presence::Present;
    return resolved(present ? "\"present\"" : "\"absent\"");
}

CallOutcome handle_presence_set(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto presence = args::read_presence(context.arguments);
    if (!presence)
        return rejected(presence.error());
    state->live_stream->set_presence(*presence);
    return resolved("null");
}

// `channel`: the page's channel reference, an object {"$channel": id} with a 32-bit id.
std::expected<std::uint32_t, ArgumentError> read_channel(const CommandArguments& arguments, std::string_view key)
{
    const JsonValue* value = arguments.find(key);
    if (value == nullptr)
        return std::unexpected(arguments.missing(key));
    const auto* object = std::get_if<JsonValue::Object>(&value->value);
    const JsonValue* id = nullptr;
    if (object != nullptr) {
        auto found = object->find("$channel");
        if (found != object->end())
            id = &found->second;
    }
    const auto* number = id != nullptr ? std::get_if<std::uint64_t>(&id->value) : nullptr;
    if (number == nullptr || *number > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(arguments.invalid(key, "invalid type: expected a channel reference {\"$channel\": id}"));
    return static_cast<std::uint32_t>(*number);
}

CallOutcome handle_live_subscribe(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto channel = read_channel(context.arguments, "channel");
    if (!channel)
        return rejected(channel.error());
    auto sink = context.channels ? context.channels(*channel) : nullptr;
    if (!sink)
        return rejected_text("the window's channel could not be opened");
    state->live_stream->subscribe(std::move(sink));
    return resolved("null");
}

CallOutcome handle_live_unsubscribe(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto channel = context.arguments.required("channelId", platform::codec::kU32);
    if (!channel)
        return rejected(channel.error());
    state->live_stream->unsubscribe(*channel);
    return resolved("null");
}

CallOutcome handle_focus_set(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto session = context.arguments.optional("sessionId", platform::codec::kString);
    if (!session)
        return rejected(session.error());
    if (state->human_edge)
        state->human_edge->set_focused_session(std::move(*session));
    return resolved("null");
}

CallOutcome handle_conversation_list(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    std::vector<vudivir_iduz::live_event::ConversationView> views;
    if (state->conversations) {
        for (const auto& entry : state->conversations->list())
            views.push_back(vudivir_iduz::views::conversation_view_of(entry));
    }
    return list_reply(views);
}

// ---- The conversation commands. Each answers a `ConversationIpcError` record; the id from the page
// is parsed as a UUID before it may name a task folder or a session.

using vudivir_iduz::project_commands::ConversationIpcCode;
using vudivir_iduz::project_commands::ConversationIpcError;

CallOutcome conversation_rejected(ConversationIpcCode code, std::string message)
{
    return CallOutcome {.ok = false, .json = vudivir_iduz::project_commands::encode_ipc_error(ConversationIpcError {.code = code, .message = std::move(message)})};
}

CallOutcome conversation_rejected(const ConversationIpcError& error)
{
    return CallOutcome {.ok = false, .json = vudivir_iduz::project_commands::encode_ipc_error(error)};
}

// The `id` argument read and parsed: the decoding text when it is no string, the `bad_id` record
// when it is no UUID.
std::expected<zerudur_events::TaskId, CallOutcome> read_conversation_id(const HandlerContext& context)
{
    auto text = context.arguments.required("id", platform::codec::kString);
    if (!text)
        return std::unexpected(rejected(text.error()));
    auto id = vudivir_iduz::project_commands::parse_conversation_id(*text);
    if (!id)
        return std::unexpected(conversation_rejected(id.error()));
    return *id;
}

#define KV_CONVERSATION_ID(context)                 \
    ({                                              \
        auto kv_id_ = read_conversation_id(context); \
        if (!kv_id_) [[unlikely]]                   \
            return std::move(kv_id_).error();       \
        *kv_id_;                                    \
    })

CallOutcome conversation_index_missing() { return conversation_rejected(ConversationIpcCode::Runtime, "the conversation index is not open"); }

CallOutcome handle_conversation_new(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    if (!state->conversations)
        return conversation_index_missing();
    const zerudur_events::TaskId id {zerudur_events::new_v7_uuid()};
    const zerudur_events::RunId run_id {zerudur_events::new_v7_uuid()};
    // The landed host step creates the task folder, opens its log and writes the genesis
    // (`RunStarted`, then the root `SessionScope`), each failure logged under its step label.
    auto opened = vudivir_iduz::tav_run::open_canonical_conversation_log(state->data_dir, id, run_id);
    if (!opened)
        return conversation_rejected(ConversationIpcCode::Runtime, opened.error());
    // Nobody knows the id yet, so no other stand-up can race this one for the slot.
    vudivir_iduz::tav_run::build_tav_tools(*state, id, std::move(opened->log),
        vudivir_iduz::tav_run::TavDrive {vudivir_iduz::tav_run::TavDrive::Fresh {}}, vudivir_iduz::tav_run::Secondary::Yes, {}, std::nullopt);
    state->tav_sessions->set_active(id);
    state->conversations->create_blank_clone(id, now_epoch_ms());
    return resolved(json_text(id.to_string()));
}

CallOutcome handle_conversation_open(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    const auto id = KV_CONVERSATION_ID(context);
    const auto previous = state->tav_sessions->active();
    if (previous != id)
        state->tav_sessions->set_active(id);
    auto opened = vudivir_iduz::tav_run::open_tav_conversation(*state, id, previous);
    if (!opened)
        return conversation_rejected(ConversationIpcCode::Runtime, std::move(opened.error()));
    // A blank conversation the operator walks away from is discarded; one that got a message stays.
    if (previous && *previous != id && state->conversations && state->conversations->is_pending(*previous)) {
        vudivir_iduz::tav_run::stop_tav_session(*state, *previous, vudivir_iduz::tav_run::StopCurrentRun::No);
        if (state->conversations->is_pending(*previous)) {
            auto deleted = vudivir_iduz::tav_run::delete_conversation(*state, *previous);
            if (!deleted)
                platform::log::warn(vudivir_iduz::tav_run::kLogTarget,
                    "discarding the blank conversation left behind failed; it is dropped at the next boot",
                    {{"error", deleted.error()}, {"left", previous->to_string()}, {"module", "vudivir_iduz::tav_run"}});
        }
    }
    return resolved("null");
}

// Counts user-perceived characters: a code point that only extends the one before it (a combining
// mark, a variation selector, a joiner and what it joins) does not start a new one.
std::size_t title_length(std::string_view text)
{
    std::size_t count = 0;
    bool joined = false;
    for (std::size_t index = 0; index < text.size();) {
        const auto lead = static_cast<unsigned char>(text[index]);
        std::size_t width = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        if (index + width > text.size())
            width = 1;
        char32_t code_point = width == 1 ? lead : lead & (0xFF >> (width + 1));
        for (std::size_t offset = 1; offset < width; ++offset)
            code_point = (code_point << 6) | (static_cast<unsigned char>(text[index + offset]) & 0x3F);
        index += width;
        const bool extends = (code_point >= 0x0300 && code_point <= 0x036F) || (code_point >= 0x1AB0 && code_point <= 0x1AFF)
            || (code_point >= 0x1DC0 && code_point <= 0x1DFF) || (code_point >= 0x20D0 && code_point <= 0x20FF)
            || (code_point >= 0xFE00 && code_point <= 0xFE0F) || (code_point >= 0xFE20 && code_point <= 0xFE2F)
            || (code_point >= 0x1F3FB && code_point <= 0x1F3FF) || (code_point >= 0xE0100 && code_point <= 0xE01EF)
            || code_point == 0x200D;
        if (!extends && !joined)
            ++count;
        joined = code_point == 0x200D;
    }
    return count;
}

constexpr std::size_t kTitleLimit = 60;

// The trimmed title, or the text saying why it cannot be one.
std::expected<std::string, std::string> validate_title(std::string_view title, std::string_view kind)
{
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = title.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return std::unexpected(fmt::format("a {} title cannot be empty", kind));
    const auto trimmed = title.substr(first, title.find_last_not_of(kSpace) - first + 1);
    const auto length = title_length(trimmed);
    if (length > kTitleLimit)
        return std::unexpected(fmt::format("a {} title is at most {} characters, and that one is {}", kind, kTitleLimit, length));
    return std::string(trimmed);
}

CallOutcome conversation_change_reply(const vudivir_iduz::state::HostResult<void>& changed)
{
    if (!changed)
        return conversation_rejected(ConversationIpcCode::Runtime, changed.error());
    return resolved("null");
}

CallOutcome handle_conversation_rename(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    const auto id = KV_CONVERSATION_ID(context);
    auto title = context.arguments.required("title", platform::codec::kString);
    if (!title)
        return rejected(title.error());
    auto valid = validate_title(*title, "conversation");
    if (!valid)
        return conversation_rejected(ConversationIpcCode::Invalid, std::move(valid.error()));
    if (!state->conversations)
        return conversation_index_missing();
    return conversation_change_reply(state->conversations->rename(id, std::move(*valid)));
}

CallOutcome handle_conversation_archive(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    const auto id = KV_CONVERSATION_ID(context);
    if (!state->conversations)
        return conversation_index_missing();
    return conversation_change_reply(state->conversations->archive(id));
}

CallOutcome handle_conversation_unarchive(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    const auto id = KV_CONVERSATION_ID(context);
    if (!state->conversations)
        return conversation_index_missing();
    return conversation_change_reply(state->conversations->unarchive(id));
}

CallOutcome handle_conversation_delete(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    const auto id = KV_CONVERSATION_ID(context);
    auto deleted = vudivir_iduz::tav_run::delete_conversation(*state, id);
    if (deleted)
        return resolved("null");
    namespace tav = vudivir_iduz::tav_run;
    const std::string& text = deleted.error();
    const bool refusal = text == tav::kDeleteInProgressText || text == tav::kDeleteActiveText || text == tav::kDeleteCanonicalText;
    return conversation_rejected(refusal ? ConversationIpcCode::Refused : ConversationIpcCode::Runtime, text);
}

CallOutcome handle_notification_list(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    return list_reply(state->notifications ? state->notifications->list() : std::vector<vudivir_iduz::live_event::NotificationRecord> {});
}

CallOutcome handle_notification_dismiss(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto id = context.arguments.required("id", platform::codec::kU64);
    if (!id)
        return rejected(id.error());
    // An unknown or already dismissed id is no error: the notification is gone either way.
    if (state->notifications)
        static_cast<void>(state->notifications->dismiss(*id));
    return resolved("null");
}

CallOutcome handle_boot_notices(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    return list_reply(state->boot_notices);
}

// The operator's message to a session. The channel label is always "desktop": no payload key can
// claim another road.
CallOutcome handle_session_submit(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto session_id = context.arguments.required("sessionId", platform::codec::kString);
    if (!session_id)
        return rejected(session_id.error());
    auto text = context.arguments.required("text", platform::codec::kString);
    if (!text)
        return rejected(text.error());
    auto client_ref = context.arguments.optional("clientRef", platform::codec::kString);
    if (!client_ref)
        return rejected(client_ref.error());
    // A root-assistant handle names its conversation: the first delivered message makes a blank one
    // a conversation of its own (titled from the text), so leaving it no longer discards it.
    std::optional<zerudur_events::TaskId> conversation;
    if (session_id->starts_with("tav-")) {
        if (auto parsed = vudivir_iduz::project_commands::parse_conversation_id(std::string_view(*session_id).substr(4)))
            conversation = *parsed;
    }
    std::string touch_text = conversation ? *text : std::string();
    // The client reference travels with the prompt into the log, so the window recognises its own
    // message when the session's transcript shows it.
    std::vector<std::string> references;
    if (*client_ref)
        references.push_back(std::move(**client_ref));
    auto item = zerudur_core::ingress::make_item(zerudur_core::ingress::MessageKind {},
        zerudur_core::ingress::PromptSource {zerudur_core::ingress::PromptSource::Operator {"desktop"}}, std::move(*text), std::move(references));
    const auto at_micros = static_cast<std::int64_t>(item.created_at);
    auto submitted = vudivir_iduz::session_commands::submit_to_session(*state->runtime.factory.registry, *session_id, std::move(item));
    if (!submitted)
        return CallOutcome {.ok = false, .json = vudivir_iduz::session_commands::encode_channel_ipc_error(submitted.error())};
    if (state->human_edge)
        state->human_edge->note_operator_message(*session_id, at_micros);
    if (conversation && state->conversations)
        state->conversations->touch_and_persist(*conversation, touch_text, now_epoch_ms());
    return resolved("null");
}

constexpr Implemented kImplemented[] = {
    {"boot_failure", handle_boot_failure},
    {"presence_get", handle_presence_get},
    {"presence_set", handle_presence_set},
    {"live_subscribe", handle_live_subscribe},
    {"live_unsubscribe", handle_live_unsubscribe},
    {"focus_set", handle_focus_set},
    {"conversation_new", handle_conversation_new},
    {"conversation_open", handle_conversation_open},
    {"conversation_list", handle_conversation_list},
    {"conversation_rename", handle_conversation_rename},
    {"conversation_archive", handle_conversation_archive},
    {"conversation_unarchive", handle_conversation_unarchive},
    {"conversation_delete", handle_conversation_delete},
    {"notification_list", handle_notification_list},
    {"notification_dismiss", handle_notification_dismiss},
    {"boot_notices", handle_boot_notices},
    {"session_submit", handle_session_submit},
};

Handler find_handler(std::string_view name)
{
    for (const auto& entry : kImplemented) {
        if (entry.name == name)
            return entry.handler;
    }
    for (auto family : {session_view_handlers(), permission_rule_handlers(), rewind_handlers(), settings_handlers(), budget_handlers(),
             project_handlers(), session_lifecycle_handlers(), view_state_handlers(), project_file_handlers()}) {
        for (const auto& entry : family) {
            if (entry.name == name)
                return entry.handler;
        }
    }
    return nullptr;
}

CallOutcome run_call(const ManagedState& managed, const ChannelSinkFactory& channels, const CommandEntry& entry, std::string& arguments_text)
{
    JsonValue arguments = JsonValue::Object {};
    if (!arguments_text.empty()) {
        auto parsed = platform::codec::parse_json_value(arguments_text);
        // The text may hold a key or a password: wipe it as soon as it has been read.
        explicit_bzero(arguments_text.data(), arguments_text.size());
        if (!parsed)
            return rejected_text(fmt::format("the arguments of command {} are not valid JSON: {}", entry.name, parsed.error().to_string()));
        arguments = std::move(*parsed);
    }
    Handler handler = find_handler(entry.name);
    if (handler == nullptr)
        return rejected_text(not_available_text(entry.name));
    CommandArguments reader(Road::Desktop, entry.name, arguments);
    HandlerContext context {.managed = managed, .channels = channels, .command = entry.name, .arguments = reader};
    return handler(context);
}

} // namespace

std::expected<std::string, std::string> check_title(std::string_view title, std::string_view kind) { return validate_title(title, kind); }

std::string json_text(std::string text) { return platform::codec::to_json_text(JsonValue(std::move(text))); }
CallOutcome rejected_text(std::string text) { return CallOutcome {.ok = false, .json = json_text(std::move(text))}; }

std::string encode_boot_failure(const std::optional<BootFailure>& failure)
{
    if (!failure)
        return "null";
    JsonValue::Object record;
    record.emplace("kind", failure->kind == BootFailureKind::DataDir ? "dataDir" : "store");
    record.emplace("message", failure->message);
    return platform::codec::to_json_text(JsonValue(std::move(record)));
}

void ManagedState::register_boot_failure(std::optional<BootFailure> failure)
{
    std::lock_guard lock(m_mutex);
    if (!m_boot_failure)
        m_boot_failure = std::move(failure);
}

void ManagedState::register_host_state(std::shared_ptr<vudivir_iduz::state::AppState> state)
{
    std::lock_guard lock(m_mutex);
    if (!m_host_state)
        m_host_state = std::move(state);
}

std::optional<std::optional<BootFailure>> ManagedState::boot_failure() const
{
    std::lock_guard lock(m_mutex);
    return m_boot_failure;
}

std::shared_ptr<vudivir_iduz::state::AppState> ManagedState::host_state() const
{
    std::lock_guard lock(m_mutex);
    return m_host_state;
}

std::shared_ptr<vudivir_iduz::state::AppState> ManagedState::take_host_state()
{
    std::lock_guard lock(m_mutex);
    return std::move(m_host_state);
}

void ManagedState::register_view_state(std::shared_ptr<view_state::ViewStateStore> store)
{
    std::lock_guard lock(m_mutex);
    if (!m_view_state)
        m_view_state = std::move(store);
}

std::shared_ptr<view_state::ViewStateStore> ManagedState::view_state() const
{
    std::lock_guard lock(m_mutex);
    return m_view_state;
}

std::string unregistered_state_text(std::string_view parameter, std::string_view command)
{
    return fmt::format("state not available for parameter `{}` of command `{}`: the host has not started", parameter, command);
}

std::string not_available_text(std::string_view command)
{
    return fmt::format("command {} is not available in this build yet", command);
}

Dispatcher::Dispatcher(std::shared_ptr<ManagedState> managed, ChannelSinkFactory channels, std::size_t task_threads)
    : m_managed(std::move(managed))
    , m_channels(std::move(channels))
    , m_pool(std::make_unique<platform::BlockingPool>("command-task", task_threads))
{
}

Dispatcher::~Dispatcher() { shutdown(); }

void Dispatcher::shutdown() { m_pool->shutdown(); }

bool Dispatcher::invoke_dispatch(InvokeCall& call)
{
    const CommandEntry* entry = find_command(call.command);
    if (entry == nullptr)
        return false;
    if (entry->kind == CommandKind::Sync) {
        CallOutcome outcome = run_call(*m_managed, m_channels, *entry, call.arguments_json);
        std::move(call.settle)(std::move(outcome));
        return true;
    }
    // The task owns the call from here; nothing waits for it.
    static_cast<void>(m_pool->submit(std::string(entry->name),
        [managed = m_managed, channels = m_channels, entry, arguments = std::move(call.arguments_json), settle = std::move(call.settle)]() mutable {
            CallOutcome outcome = run_call(*managed, channels, *entry, arguments);
            std::move(settle)(std::move(outcome));
        }));
    return true;
}

} // namespace dovuzuz_uza::shell
