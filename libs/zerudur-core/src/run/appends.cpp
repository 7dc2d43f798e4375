#include "run/appends.h"

#include "platform/time.h"
#include "platform/try.h"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace zerudur_core::run {

namespace schema = zerudur_events::schema;
using zerudur_events::reader::EventReader;
using zerudur_events::reader::StoredEvent;

namespace {

constexpr EventSeq kLastSeq = std::numeric_limits<EventSeq>::max();
constexpr std::string_view kNoRunStartedText = "the log has no RunStarted to recover the run identity from";

model::ScopeId scope_of(const RunId& run_id) { return run_id.value.bytes; }

template <typename F>
auto with_reader(AgentSession& session, F&& read)
{
    return read(*session.components.reader);
}

std::string_view floor_text(schema::EscalationFloor floor)
{
    switch (floor) {
    case schema::EscalationFloor::Leader:
        return "leader";
    case schema::EscalationFloor::Orchestrator:
        return "orchestrator";
    case schema::EscalationFloor::Operator:
        return "operator";
    }
    return "operator";
}

// An action on one line goes in backticks; one that spans lines goes in a fenced block of its own.
std::string render_action(const std::string& action)
{
    if (action.find('\n') == std::string::npos)
        return fmt::format("`{}`", action);
    return fmt::format("\n\n```\n{}\n```\n", action);
}

} // namespace

std::expected<EventSeq, RunError> append_session_event(AgentSession& session, schema::EventPayload payload)
{
    std::string actor = session.components.actor_id;
    auto appended = session.components.writer.append(std::move(payload), std::move(actor));
    if (!appended.has_value())
        return std::unexpected(RunError::from_event_log(std::move(appended).error()));
    return *appended;
}

std::expected<std::vector<EventSeq>, RunError> append_session_events(AgentSession& session, std::vector<schema::EventPayload> payloads)
{
    std::vector<zerudur_events::writer::AppendEntry> entries;
    entries.reserve(payloads.size());
    for (auto& payload : payloads)
        entries.push_back(zerudur_events::writer::AppendEntry {.payload = std::move(payload), .actor_id = session.components.actor_id});
    auto appended = session.components.writer.append_batch(entries);
    if (!appended.has_value())
        return std::unexpected(RunError::from_event_log(std::move(appended).error()));
    return std::move(*appended);
}

RunEnd run_end_for(const schema::RunOutcome& outcome)
{
    if (std::holds_alternative<schema::RunOutcome::Completed>(outcome.value))
        return RunEnd {RunEnd::Completed {}};
    if (std::holds_alternative<schema::RunOutcome::Failed>(outcome.value))
        return RunEnd {RunEnd::Failed {}};
    if (std::holds_alternative<schema::RunOutcome::Cancelled>(outcome.value))
        return RunEnd {RunEnd::Cancelled {}};
    return RunEnd {RunEnd::Escalated {std::get<schema::RunOutcome::Escalated>(outcome.value).summary}};
}

std::expected<RunEnd, RunError> finish_run(schema::RunOutcome outcome, AgentSession& session, RunId run_id)
{
    // Copied first: the appends below must not depend on the map staying as it is.
    std::vector<std::pair<EventSeq, std::optional<EventSeq>>> parked;
    for (const auto& [seq, escalation] : session.state.parked_escalations)
        parked.emplace_back(seq, escalation.pending_tool_use_seq);
    for (const auto& [seq, pending_tool_use_seq] : parked) {
        schema::Ruling ruling {
            .escalation_seq = seq,
            .pending_tool_use_seq = pending_tool_use_seq,
            .ruler = schema::RulerProvenance {schema::RulerProvenance::Zerudur {}},
            .resolution = schema::OperatorResolution {.adjudication = schema::AdjudicationVerdict::Abort},
            .rationale = std::string(kUnruledAtEndRationale),
            .decided_at_epoch_micros = platform::now_epoch_micros(),
        };
        KV_TRY(append_session_event(session, schema::RulingApplied {.ruling = std::move(ruling)}));
    }
    RunEnd end = run_end_for(outcome);
    KV_TRY(append_session_event(session, schema::RunFinished {.run_id = run_id, .outcome = std::move(outcome)}));
    session.components.binding->close_scope(scope_of(run_id));
    return end;
}

std::expected<RunEnd, RunError> finish_completed_run(std::optional<std::string> final_answer, AgentSession& session, AnswerRoute* route,
                                                     RunId run_id)
{
    auto summary = std::exchange(session.state.child_summary, std::nullopt);
    auto reports = std::exchange(session.state.child_reports, std::nullopt);
    if (route != nullptr)
        route->rehome_child_output(std::move(final_answer), std::move(summary), std::move(reports));
    return finish_run(schema::RunOutcome {schema::RunOutcome::Completed {}}, session, run_id);
}

schema::RunOutcome make_cancelled_outcome(std::string_view actor_id)
{
    return schema::RunOutcome {schema::RunOutcome::Cancelled {.by_actor = std::string(actor_id)}};
}

std::expected<void, RunError> stash_on_park_without_output(AgentSession& session)
{
    KV_TRY(append_session_event(session, schema::AssistantInterrupted {.reason = std::string(kStoppedByOperatorText)}));
    return {};
}

std::expected<RunId, RunError> recover_session_state(AgentSession& session)
{
    static const std::vector<std::string> kinds = {
        "run.started",      "escalation.parked",  "ruling.applied",      "tool.use.appended",
        "tool.result.appended", "tool.result.offloaded", "user_question.posed", "session.context_usage.updated",
    };
    auto events = with_reader(session, [&](EventReader& reader) { return reader.of_kinds_in_range(kinds, 1, kLastSeq); });
    if (!events.has_value())
        return std::unexpected(RunError::from_event_log(std::move(events).error()));

    std::optional<RunId> run_id;
    std::map<EventSeq, ParkedEscalation> parked;
    std::optional<std::pair<EventSeq, std::string>> newest_tool_use;
    bool newest_tool_use_answered = false;
    bool question_posed = false;
    std::optional<std::uint32_t> used_tokens;
    for (const StoredEvent& event : *events) {
        const auto& payload = event.payload.value;
        if (const auto* started = std::get_if<schema::RunStarted>(&payload)) {
            run_id = started->run_id;
        } else if (const auto* escalation = std::get_if<schema::EscalationParked>(&payload)) {
            ParkedEscalation entry {.pending_tool_use_seq = escalation->pending_tool_use_seq, .escalation = escalation->reason, .floor = std::nullopt};
            if (const auto* reserved = std::get_if<HumanEscalation::ReservedAction>(&escalation->reason.value))
                entry.floor = gate::rank_of_floor(reserved->floor);
            parked[event.seq] = std::move(entry);
        } else if (const auto* ruling = std::get_if<schema::RulingApplied>(&payload)) {
            parked.erase(ruling->ruling.escalation_seq);
        } else if (const auto* use = std::get_if<schema::ToolUseAppended>(&payload)) {
            newest_tool_use = std::make_pair(event.seq, use->tool);
            newest_tool_use_answered = false;
        } else if (const auto* result = std::get_if<schema::ToolResultAppended>(&payload)) {
            if (newest_tool_use && result->caused_by == newest_tool_use->first)
                newest_tool_use_answered = true;
        } else if (const auto* offloaded = std::get_if<schema::ToolResultOffloaded>(&payload)) {
            if (newest_tool_use && offloaded->caused_by == newest_tool_use->first)
                newest_tool_use_answered = true;
        } else if (std::holds_alternative<schema::UserQuestionPosed>(payload)) {
            question_posed = true;
        } else if (const auto* usage = std::get_if<schema::SessionContextUsageUpdated>(&payload)) {
            used_tokens = usage->tokens;
        }
    }
    if (!run_id.has_value())
        return std::unexpected(RunError::cannot_resume(kNoRunStartedText));

    session.state.parked_escalations = std::move(parked);
    session.state.awaiting_answer = question_posed && newest_tool_use.has_value() && !newest_tool_use_answered
        && newest_tool_use->second == "AskUserQuestion";
    if (used_tokens.has_value())
        session.state.context.used_tokens = *used_tokens;
    return *run_id;
}

std::expected<bool, RunError> is_run_bracket_closed(AgentSession& session)
{
    auto closed = with_reader(session, [](EventReader& reader) -> std::expected<bool, zerudur_events::EventStoreError> {
        auto started = KV_TRY(reader.latest_of_kind("run.started"));
        auto finished = KV_TRY(reader.latest_of_kind("run.finished"));
        return started.has_value() && finished.has_value() && finished->seq > started->seq;
    });
    if (!closed.has_value())
        return std::unexpected(RunError::from_event_log(std::move(closed).error()));
    return *closed;
}

std::expected<std::optional<schema::PromptReceived>, RunError> read_latest_prompt(AgentSession& session)
{
    // What a crash can leave after the operator's message is not only nothing: the model call's
    // `llm.call.started`, a recall the enricher deferred, a context-usage record. The message is
    // unanswered until a record that ends or answers its turn follows it.
    using Found = std::expected<std::optional<schema::PromptReceived>, zerudur_events::EventStoreError>;
    static const std::vector<std::string> answering_kinds(kPromptAnsweringKinds.begin(), kPromptAnsweringKinds.end());
    auto latest = with_reader(session, [](EventReader& reader) -> Found {
        auto prompt = KV_TRY(reader.latest_of_kind("prompt.received"));
        if (!prompt.has_value())
            return std::nullopt;
        auto answered = KV_TRY(reader.of_kinds_in_range(answering_kinds, prompt->seq + 1, kLastSeq));
        const auto* received = std::get_if<schema::PromptReceived>(&prompt->payload.value);
        if (!answered.empty() || received == nullptr)
            return std::nullopt;
        return *received;
    });
    if (!latest.has_value())
        return std::unexpected(RunError::from_event_log(std::move(latest).error()));
    return std::move(*latest);
}

std::expected<std::optional<EventSeq>, RunError> find_unanswered_tool_uses(AgentSession& session)
{
    using Found = std::expected<std::optional<EventSeq>, zerudur_events::EventStoreError>;
    auto found = with_reader(session, [](EventReader& reader) -> Found {
        auto use = KV_TRY(reader.latest_of_kind("tool.use.appended"));
        if (!use.has_value())
            return std::optional<EventSeq> {};
        static const std::vector<std::string> result_kinds = {"tool.result.appended", "tool.result.offloaded"};
        auto results = KV_TRY(reader.of_kinds_in_range(result_kinds, use->seq + 1, kLastSeq));
        for (const auto& result : results) {
            const auto* inline_result = std::get_if<schema::ToolResultAppended>(&result.payload.value);
            const auto* offloaded = std::get_if<schema::ToolResultOffloaded>(&result.payload.value);
            if ((inline_result && inline_result->caused_by == use->seq) || (offloaded && offloaded->caused_by == use->seq))
                return std::optional<EventSeq> {};
        }
        return std::optional<EventSeq> {use->seq};
    });
    if (!found.has_value())
        return std::unexpected(RunError::from_event_log(std::move(found).error()));
    return *found;
}

std::string describe_escalation(const HumanEscalation& escalation)
{
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, HumanEscalation::CannotVerify>) {
                return value.reason;
            } else if constexpr (std::is_same_v<T, HumanEscalation::AgentEscalation>) {
                return value.summary;
            } else if constexpr (std::is_same_v<T, HumanEscalation::GatedAction>) {
                if (value.action.has_value())
                    return fmt::format("approval needed to run `{}` ({}): {}", value.tool, render_action(*value.action), value.summary);
                return fmt::format("approval needed to run `{}`: {}", value.tool, value.summary);
            } else {
                if (value.action.has_value())
                    return fmt::format("approval needed to run `{}` ({}) — requires {}-or-above ({})", value.tool,
                                       render_action(*value.action), floor_text(value.floor), value.reason);
                return fmt::format("approval needed to run `{}` — requires {}-or-above ({})", value.tool, floor_text(value.floor),
                                   value.reason);
            }
        },
        escalation.value);
}

std::optional<EventSeq> find_latest_parked_escalation_seq(const AgentSession& session)
{
    if (session.state.parked_escalations.empty())
        return std::nullopt;
    return session.state.parked_escalations.rbegin()->first;
}

std::uint32_t resolve_context_window(AgentSession& session)
{
    if (session.state.context.window_override != 0)
        return session.state.context.window_override;
    return session.components.model->context_window();
}

std::string describe_run_end(const RunEnd& end)
{
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, RunEnd::Completed>)
                return "the run completed without a reported answer";
            else if constexpr (std::is_same_v<T, RunEnd::Cancelled>)
                return "the run was cancelled";
            else if constexpr (std::is_same_v<T, RunEnd::Suspended>)
                return "the run hibernated to its log";
            else if constexpr (std::is_same_v<T, RunEnd::AwaitingHuman>)
                return "the run is frozen awaiting an operator ruling";
            else if constexpr (std::is_same_v<T, RunEnd::Escalated>)
                return fmt::format("escalated: {}", value.summary);
            else
                return "the run failed";
        },
        end.value);
}

RunError RunError::from_projection(model::ProjectionError error)
{
    RunError run_error;
    run_error.kind = RunErrorKind::Prompt;
    run_error.cause = platform::as_cause(error);
    run_error.projection = std::move(error);
    return run_error;
}

RunError RunError::from_event_log(zerudur_events::EventStoreError error)
{
    RunError run_error;
    run_error.kind = RunErrorKind::Log;
    run_error.cause = platform::as_cause(error);
    run_error.event_log = std::move(error);
    return run_error;
}

RunError RunError::from_offload(zerudur_events::IoError error)
{
    RunError run_error;
    run_error.kind = RunErrorKind::Offload;
    run_error.offload = std::move(error);
    return run_error;
}

RunError RunError::cannot_resume(std::string_view text)
{
    RunError run_error;
    run_error.kind = RunErrorKind::Resume;
    run_error.resume_text = std::string(text);
    return run_error;
}

namespace {

// An operating-system error shows its number too; the store's own refusals (no errno) do not.
std::string os_error_text(const zerudur_events::IoError& error)
{
    if (error.os_error == 0)
        return error.to_string();
    return fmt::format("{} (os error {})", error.to_string(), error.os_error);
}

} // namespace

std::string RunError::to_string() const
{
    switch (kind) {
    case RunErrorKind::Prompt:
        return "projecting the prompt: " + projection.to_string();
    case RunErrorKind::Log:
        return "event log error: " + event_log.to_string();
    case RunErrorKind::Offload:
        return "offloading a tool result: " + os_error_text(offload);
    case RunErrorKind::Resume:
        return "cannot resume session: " + resume_text;
    }
    return {};
}

std::string RunError::debug_string() const
{
    switch (kind) {
    case RunErrorKind::Prompt:
        return "Prompt(" + projection.debug_string() + ")";
    case RunErrorKind::Log:
        return "Log(" + event_log.debug_string() + ")";
    case RunErrorKind::Offload:
        return fmt::format("Offload(Os {{ code: {}, message: {} }})", offload.os_error, model::debug_quoted(offload.to_string()));
    case RunErrorKind::Resume:
        return "Resume(" + model::debug_quoted(resume_text) + ")";
    }
    return {};
}

} // namespace zerudur_core::run
