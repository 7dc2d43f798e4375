#include "dovuzuz_uza/session_card/session_card.h"

#include <platform/codec/json_value.h>
#include <vudivir_iduz/live_stream.h>
#include <vudivir_iduz/live_stream/live_projection.h>
#include <vudivir_iduz/state/app_state.h>
#include <vudivir_iduz/state/text_preview.h>
#include <zerudur_events/reader/event_reader.h>
#include <zerudur_events/schema/payload.h>
#include <zerudur_events/store/scope.h>
#include <zerudur_runtime/factory/session_handle.h>

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace dovuzuz_uza::session_card {

namespace schema = zerudur_events::schema;
using platform::codec::JsonValue;
using vudivir_iduz::session_commands::SessionModelIpcCode;
using zerudur_events::reader::EventReader;

namespace {

constexpr std::size_t kTitleWords = 60;
constexpr std::size_t kDirectiveWords = 200;
constexpr std::string_view kPromptKind = "prompt.received";

SessionCardError log_error(std::string_view session_id, std::string_view cause)
{
    return SessionCardError {.code = SessionModelIpcCode::Persistence,
        .message = fmt::format("could not read the event log for session '{}': {}", session_id, cause)};
}

// Only the task id parsed from the handle names a file; a handle without one has no log.
std::expected<EventReader, SessionCardError> open_session_log(const std::filesystem::path& data_dir, std::string_view session_id)
{
    const auto task = zerudur_runtime::factory::session_uuid_from_handle(session_id);
    if (!task)
        return std::unexpected(log_error(session_id, "the session id names no task"));
    const auto path = zerudur_events::store::task_events_db_path(data_dir, *task);
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return std::unexpected(log_error(session_id, "the session has no event log"));
    auto reader = EventReader::open(path);
    if (!reader)
        return std::unexpected(log_error(session_id, reader.error().to_string()));
    return std::move(*reader);
}

const schema::PromptReceived* prompt_of(const std::optional<zerudur_events::reader::StoredEvent>& event)
{
    return event ? std::get_if<schema::PromptReceived>(&event->payload.value) : nullptr;
}

std::string_view sender_tier(schema::SenderRole role)
{
    switch (role) {
    case schema::SenderRole::Orchestrator: return "orchestrator";
    case schema::SenderRole::Leader: return "leader";
    case schema::SenderRole::Planner:
    case schema::SenderRole::Worker: return "peer";
    case schema::SenderRole::Operator: return "operator";
    case schema::SenderRole::Tav: return "tav";
    }
    return "peer";
}

// The reasons under which the zerudur hands a session work of its own; every other wake-up (an
// interrupt, mail, a claim, a resume, a compaction, a question's time-out) is no directive.
bool zerudur_directs(schema::ZerudurReason reason)
{
    switch (reason) {
    case schema::ZerudurReason::BackgroundComplete:
    case schema::ZerudurReason::FinalReport:
    case schema::ZerudurReason::Observation:
    case schema::ZerudurReason::ScheduledWakeup:
    case schema::ZerudurReason::CronDue:
    case schema::ZerudurReason::MonitorEvent:
    case schema::ZerudurReason::WorkflowDrive:
    case schema::ZerudurReason::EscalationNotice: return true;
    default: return false;
    }
}

std::optional<LastDirective> directive_of(const schema::PromptReceived& prompt)
{
    LastDirective directive;
    if (std::holds_alternative<schema::PromptSource::Operator>(prompt.source.value)) {
        directive.sender_tier = "operator";
    } else if (const auto* agent = std::get_if<schema::PromptSource::Agent>(&prompt.source.value)) {
        directive.sender_tier = std::string(sender_tier(agent->role));
        directive.sender_handle = agent->handle;
    } else {
        const auto& zerudur = std::get<schema::PromptSource::Zerudur>(prompt.source.value);
        if (!zerudur_directs(zerudur.reason))
            return std::nullopt;
        directive.sender_tier = "zerudur";
        directive.sender_handle = zerudur.accountable_agent;
    }
    auto text = vudivir_iduz::state::preview_first_words(prompt.body, kDirectiveWords);
    if (!text)
        return std::nullopt;
    directive.text = std::move(*text);
    return directive;
}

JsonValue optional_text(const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(nullptr); }

} // namespace

std::expected<SessionCard, SessionCardError> build_session_card(vudivir_iduz::state::AppState& state, std::string_view session_id)
{
    auto log = open_session_log(state.data_dir, session_id);
    if (!log)
        return std::unexpected(std::move(log.error()));
    SessionCard card;

    auto* projection = state.live_projection.get();
    card.title = projection ? projection->title(session_id) : std::nullopt;
    if (!card.title) {
        auto first = log->first_of_kind(kPromptKind);
        if (!first)
            return std::unexpected(log_error(session_id, first.error().to_string()));
        const auto* prompt = prompt_of(*first);
        auto candidate = prompt ? vudivir_iduz::state::preview_first_words(prompt->body, kTitleWords) : std::nullopt;
        if (candidate && projection) {
            // The projection keeps the first derived title only, so a second card tells nobody again.
            if (auto changed = projection->set_title(session_id, std::move(*candidate)); changed && state.live_stream)
                state.live_stream->publish(vudivir_iduz::live_event::SessionTitleChanged {.session_id = std::string(session_id), .title = *changed});
            card.title = projection->title(session_id);
        } else if (candidate) {
            card.title = std::move(candidate);
        }
    }

    auto latest = log->latest_of_kind(kPromptKind);
    if (!latest)
        return std::unexpected(log_error(session_id, latest.error().to_string()));
    if (const auto* prompt = prompt_of(*latest))
        card.last_directive = directive_of(*prompt);

    auto binding = vudivir_iduz::session_commands::read_session_model_state(
        vudivir_iduz::session_commands::session_model_services(state), session_id, &*log);
    if (!binding)
        return std::unexpected(std::move(binding.error()));
    card.binding = std::move(*binding);

    card.last_active_micros = projection ? projection->last_touch(session_id) : std::nullopt;
    if (!card.last_active_micros) {
        auto max_seq = log->max_seq();
        if (!max_seq)
            return std::unexpected(log_error(session_id, max_seq.error().to_string()));
        if (*max_seq) {
            auto last = log->event_at(**max_seq);
            if (!last)
                return std::unexpected(log_error(session_id, last.error().to_string()));
            if (*last)
                card.last_active_micros = (*last)->created_at;
        }
    }
    return card;
}

std::string encode_session_card(const SessionCard& card)
{
    std::string directive = "null";
    if (card.last_directive) {
        // The record codec writes keys in byte order; the card's order is fixed, so it is spelled out.
        directive = fmt::format(R"({{"text":{},"senderTier":{},"senderHandle":{}}})",
            platform::codec::to_json_text(JsonValue(card.last_directive->text)),
            platform::codec::to_json_text(JsonValue(card.last_directive->sender_tier)),
            platform::codec::to_json_text(optional_text(card.last_directive->sender_handle)));
    }
    return fmt::format(R"({{"title":{},"lastDirective":{},"binding":{},"lastActiveMicros":{}}})",
        platform::codec::to_json_text(optional_text(card.title)), directive,
        vudivir_iduz::session_commands::encode_session_model_state(card.binding),
        card.last_active_micros ? std::to_string(*card.last_active_micros) : std::string("null"));
}

} // namespace dovuzuz_uza::session_card
