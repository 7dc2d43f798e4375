#include "zerudur_core/run/steps/binding_switch.h"
#include "run/job_reader.h"
#include "run/turn.h"

#include "platform/try.h"
#include "zerudur_core/model/router_error.h"
#include "zerudur_core/model/transcript.h"
#include "run/appends.h"
#include "run/dispatch.h"
#include "run/model_call/model_call.h"
#include "platform/time.h"

#include <fmt/format.h>

#include <atomic>
#include <utility>

namespace zerudur_core::run {

namespace schema = zerudur_events::schema;
namespace mc = model_call;

namespace {

struct Projection {
    std::vector<model::ChatMessage> messages;
    EventSeq seq = 0;
    // Handed back to the session for the next model call.
    model::TranscriptProjector projector;
};

RunError projection_failure(model::ProjectionError error) { return RunError::from_projection(std::move(error)); }

// Extends the session's transcript to the end of its log; only the events since the last model call
// are read and decoded.
std::expected<Projection, RunError> project_turn_frame(const std::filesystem::path& log_path, const std::string& system_text,
                                                       model::TranscriptProjector projector)
{
    return read_with_own_reader(log_path, [&](zerudur_events::reader::EventReader& log) -> std::expected<Projection, RunError> {
        auto max = log.max_seq();
        if (!max.has_value())
            return std::unexpected(RunError::from_event_log(std::move(max).error()));
        const EventSeq seq = max->value_or(0);
        if (auto extended = projector.extend(log, seq); !extended.has_value())
            return std::unexpected(projection_failure(std::move(extended).error()));
        auto messages = projector.messages(system_text);
        if (!messages.has_value())
            return std::unexpected(projection_failure(std::move(messages).error()));
        return Projection {.messages = std::move(*messages), .seq = seq, .projector = std::move(projector)};
    });
}

mc::AppendSessionEvent session_appender(AgentSession& session)
{
    return [&session](schema::EventPayload payload) -> std::expected<EventSeq, zerudur_events::EventStoreError> {
        return session.components.writer.append(std::move(payload), session.components.actor_id);
    };
}

std::expected<TurnFlow, RunError> close_cancelled(AgentSession& session, const TurnArgs& args)
{
    RunEnd end = KV_TRY(finish_run(make_cancelled_outcome(session.components.actor_id), session, args.run_id));
    return TurnFlow {TurnFlow::Finished {std::move(end)}};
}

std::expected<TurnFlow, RunError> park(AgentSession& session)
{
    const auto append = session_appender(session);
    auto stashed = mc::stash_on_park(append, session.components.observer_sink.get(), {});
    if (!stashed.has_value())
        return std::unexpected(RunError::from_event_log(std::move(stashed).error()));
    return TurnFlow {TurnFlow::Stopped {}};
}

std::expected<TurnFlow, RunError> liveness_backstop(AgentSession& session, const TurnArgs& args)
{
    HumanEscalation escalation {HumanEscalation::CannotVerify {.reason = liveness_backstop_text(session.components.liveness_window), .missing_input = std::nullopt}};
    if (session.components.may_await_human) {
        KV_TRY(append_session_event(session, schema::AwaitingHumanEntered {.reason = std::move(escalation), .frozen_at_epoch_micros = platform::now_epoch_micros()}));
        return TurnFlow {TurnFlow::Finished {RunEnd {RunEnd::AwaitingHuman {}}}};
    }
    RunEnd end = KV_TRY(finish_run(schema::RunOutcome {schema::RunOutcome::Escalated {.summary = describe_escalation(escalation)}}, session, args.run_id));
    return TurnFlow {TurnFlow::Finished {std::move(end)}};
}

enum class Waited : std::uint8_t { Done, Cancelled, Stopped };

// Captures a snapshot after a batch that changed the worktree, raced against the cancel token and
// then the stop; the capture is always awaited to its end.
Waited capture_snapshot(AgentSession& session, const platform::CancellationToken& cancel, const platform::CancellationToken& stop)
{
    auto& components = session.components;
    if (!components.worktree.has_value() || !components.snapshotter)
        return Waited::Done;
    auto child = cancel.child();
    std::atomic<bool> stopped {false};
    std::optional<platform::CancelRegistration> on_stop = stop.on_cancel([&stopped, child] {
        stopped.store(true);
        child.cancel();
    });
    components.snapshotter->capture(*components.worktree, child, components.actor_id);
    on_stop.reset();
    if (cancel.is_cancelled())
        return Waited::Cancelled;
    return stopped.load() ? Waited::Stopped : Waited::Done;
}

} // namespace

mc::ModelCallSession model_call_session(AgentSession& session, const mc::AppendSessionEvent& append,
                                        const mc::ContextOverflowTest& is_context_overflow)
{
    auto& components = session.components;
    auto& state = session.state;
    return mc::ModelCallSession {
        .model = *components.model,
        .append = append,
        .liveness_window = components.liveness_window,
        .used_context_tokens = state.context.used_tokens,
        .usage_changed = state.context.usage_changed,
        .boundary_requested = state.context.boundary_requested,
        .notice_armed = state.context.notice_armed,
        .context_window_override = state.context.window_override,
        .pending_injections = state.pending_injections,
        .observer_sink = components.observer_sink.get(),
        .frame_enricher = components.frame_enricher.get(),
        .handle = components.session_handle,
        // The outgoing model keeps serving while a handoff turn runs or a switch is armed.
        .binding = steps::select_active_model_binding(session),
        .is_context_overflow = is_context_overflow,
        .clock = *components.backoff_clock,
    };
}

std::string liveness_backstop_text(std::chrono::nanoseconds window)
{
    return fmt::format("wall-clock liveness backstop fired: no model event within {} ({} retries exhausted)", model::compact_duration_text(window),
                       kMaxTurnRetries);
}

std::optional<std::pair<EventSeq, std::string>> summarize_parked_escalations(const AgentSession& session, std::optional<EventSeq> before)
{
    const auto& parked = session.state.parked_escalations;
    if (parked.empty())
        return std::nullopt;
    const auto& [seq, entry] = *parked.rbegin();
    if (before.has_value() && seq <= *before)
        return std::nullopt;
    std::string description = describe_escalation(entry.escalation);
    if (description.empty())
        return std::nullopt;
    return std::make_pair(seq, std::move(description));
}

TurnOutcome build_park_reason(const AgentSession& session, const TurnFlow& flow, std::optional<EventSeq> before)
{
    if (const auto* yielded = std::get_if<TurnFlow::Yielded>(&flow.value)) {
        if (auto parked = summarize_parked_escalations(session, before))
            return TurnOutcome {TurnOutcome::ParkedOnEscalation {.text = std::move(parked->second), .escalation_seq = parked->first}};
        return TurnOutcome {TurnOutcome::Answered {yielded->answer}};
    }
    if (const auto* finished = std::get_if<TurnFlow::Finished>(&flow.value))
        return TurnOutcome {TurnOutcome::Ended {describe_run_end(finished->end)}};
    if (const auto* failed = std::get_if<TurnFlow::Failed>(&flow.value))
        return TurnOutcome {TurnOutcome::Ended {failed->reason}};
    if (const auto* escalated = std::get_if<TurnFlow::Escalated>(&flow.value))
        return TurnOutcome {TurnOutcome::ParkedOnEscalation {.text = escalated->text, .escalation_seq = find_latest_parked_escalation_seq(session)}};
    if (flow.is<TurnFlow::QuestionPosed>())
        return TurnOutcome {TurnOutcome::Ended {std::string(kParkedAwaitingAnswerText)}};
    return TurnOutcome {TurnOutcome::Ended {std::string(kStoppedByOperatorText)}};
}

std::expected<TurnFlow, RunError> enter_turn(AgentSession& session, const platform::CancellationToken& cancel, const TurnArgs& args,
                                             ingress::SessionIngress* ingress, const platform::CancellationToken& stop)
{
    const auto before = find_latest_parked_escalation_seq(session);
    // The live view hears of the turn's end however the turn ends, a panic unwinding through here
    // included, so it never shows a turn running that is over.
    struct TurnShown {
        model_call::ObserverSink* sink;
        explicit TurnShown(model_call::ObserverSink* shown) : sink(shown)
        {
            if (sink != nullptr)
                sink->turn_started();
        }
        TurnShown(const TurnShown&) = delete;
        TurnShown& operator=(const TurnShown&) = delete;
        ~TurnShown()
        {
            if (sink != nullptr)
                sink->turn_ended();
        }
    };
    std::optional<std::expected<TurnFlow, RunError>> ran;
    {
        const TurnShown shown {session.components.observer_sink.get()};
        ran.emplace(run_turn(session, cancel, args, ingress, stop));
    }
    auto result = std::move(*ran);

    TurnOutcome outcome = result.has_value() ? build_park_reason(session, *result, before)
                                             : TurnOutcome {TurnOutcome::Ended {result.error().to_string()}};
    const bool withheld = args.answer_route != nullptr && result.has_value() && result->is<TurnFlow::Yielded>()
        && !summarize_parked_escalations(session, before).has_value();
    auto rulers = std::exchange(session.state.ruler_reports, {});
    if (!withheld && session.components.notifier) {
        for (const auto& ruler : rulers)
            session.components.notifier->report_to_ruler(ruler, outcome);
    }
    return result;
}

std::expected<TurnFlow, RunError> run_turn(AgentSession& session, const platform::CancellationToken& cancel, const TurnArgs& args,
                                           ingress::SessionIngress* ingress, const platform::CancellationToken& stop)
{
    auto& components = session.components;
    auto& state = session.state;
    state.pending_handoff.reset();
    std::uint32_t transient_retries = 0;
    std::uint32_t overflow_retries = 0;
    const mc::AppendSessionEvent append = session_appender(session);

    // What a backoff's end means for the turn; nothing when the delay elapsed.
    auto after_backoff = [&](mc::BackoffOutcome waited) -> std::optional<std::expected<TurnFlow, RunError>> {
        if (waited == mc::BackoffOutcome::Cancelled)
            return close_cancelled(session, args);
        if (waited == mc::BackoffOutcome::Stopped)
            return park(session);
        return std::nullopt;
    };

    while (true) {
        if (cancel.is_cancelled())
            return close_cancelled(session, args);
        if (stop.is_cancelled())
            return park(session);

        if (state.context.window_override == 0) {
            (void)components.model->context_window_warm(stop.stop_token());
            if (stop.is_cancelled())
                return park(session);
        }
        if (!state.context.usage_changed)
            components.model->report_context_usage(state.context.used_tokens, resolve_context_window(session));

        BoundaryStep boundary = KV_TRY(components.steps->turn_boundary(session, ingress, args, cancel, stop));
        if (std::holds_alternative<BoundaryPark>(boundary))
            return park(session);
        if (auto* ended = std::get_if<TurnFlow>(&boundary))
            return std::move(*ended);
        if (std::get<BoundaryContinue>(boundary).compacted) {
            transient_retries = 0;
            if (std::exchange(state.context.end_turn_after_boundary, false)) {
                KV_TRY(flush_context_usage(session));
                return TurnFlow {TurnFlow::Yielded {std::nullopt}};
            }
        }

        if (ingress != nullptr)
            ingress->clear_flags();

        // The projector travels to the pool and back; a stop that wins the race leaves it there, and
        // the next call projects from the window's start.
        auto projector = std::exchange(state.transcript, std::nullopt).value_or(model::TranscriptProjector(components.session_handle));
        auto projected = mc::observe_blocking_step(*components.blocking_pool, stop, kProjectionPanicText,
                                                   [log_path = components.writer.path(), system_text = components.base_system_text,
                                                    projector = std::move(projector)]() mutable {
                                                       return project_turn_frame(log_path, system_text, std::move(projector));
                                                   });
        if (!projected.has_value())
            return park(session);
        Projection projection = KV_TRY(std::move(*projected));
        state.projected_through = projection.seq;
        state.transcript.emplace(std::move(projection.projector));
        for (auto& injection : std::exchange(state.pending_injections, {}))
            projection.messages.push_back(std::move(injection));

        // Whether the call reasons is left to the session's model, which knows the binding that
        // serves the call: reasoning is on exactly when that binding carries an effort, so a
        // binding switch changes it with the binding.
        model::ChatRequest request {
            .messages = std::move(projection.messages),
            .tools = args.tools,
            .max_tokens = components.max_tokens,
            .allow_provider_fallback = false,
        };
        const mc::ContextOverflowTest never_overflow = [](const model::RouterError&) { return false; };
        mc::ModelCallSession call_session = model_call_session(
            session, append, components.is_context_overflow ? components.is_context_overflow : never_overflow);
        const mc::RetriesLeft retries_left {
            .transient = transient_retries >= kMaxTurnRetries ? 0 : kMaxTurnRetries - transient_retries,
            .overflow = overflow_retries >= kMaxTurnRetries ? 0 : kMaxTurnRetries - overflow_retries,
        };
        auto called = mc::stream_model_call(request, call_session, cancel, ingress, stop, retries_left);
        if (!called.has_value())
            return std::unexpected(RunError::from_event_log(std::move(called).error()));
        mc::ModelCallOutcome& outcome = *called;

        if (auto* answer = std::get_if<mc::AnswerOutcome>(&outcome)) {
            KV_TRY(components.steps->count_down_handoff_budget(session));
            return TurnFlow {TurnFlow::Yielded {std::move(answer->text)}};
        }
        if (auto* tool_calls = std::get_if<mc::ToolCallsOutcome>(&outcome)) {
            transient_retries = 0;
            overflow_retries = 0;
            ToolFlow flow = KV_TRY(dispatch_tool_calls(session, tool_calls->calls, cancel, stop, args.parking));
            if (auto* escalated = std::get_if<ToolFlow::Escalated>(&flow.value))
                return TurnFlow {TurnFlow::Escalated {std::move(escalated->text)}};
            if (auto* posed = std::get_if<ToolFlow::QuestionPosed>(&flow.value))
                return TurnFlow {TurnFlow::QuestionPosed {std::move(posed->summary)}};
            if (flow.is<ToolFlow::Cancelled>())
                return close_cancelled(session, args);
            if (flow.is<ToolFlow::Stopped>())
                return park(session);
            if (std::exchange(state.changed_worktree, false)) {
                const Waited waited = capture_snapshot(session, cancel, stop);
                if (waited == Waited::Stopped)
                    return park(session);
            }
            KV_TRY(components.steps->count_down_handoff_budget(session));
            continue;
        }
        if (std::holds_alternative<mc::CancelledOutcome>(outcome))
            return close_cancelled(session, args);
        if (std::holds_alternative<mc::StalledOutcome>(outcome)) {
            if (transient_retries >= kMaxTurnRetries)
                return liveness_backstop(session, args);
            ++transient_retries;
            if (auto ended = after_backoff(mc::backoff_sleep(transient_retries, mc::BackoffPace::Normal, cancel, stop, *components.backoff_clock)))
                return std::move(*ended);
            continue;
        }
        if (auto* failed = std::get_if<mc::FailedOutcome>(&outcome)) {
            const mc::ModelCallFailure& failure = failed->failure;
            if (failure.context_overflow) {
                OverflowStep step = KV_TRY(components.steps->on_context_overflow(session, failure, overflow_retries, cancel, stop));
                if (std::holds_alternative<BoundaryPark>(step))
                    return park(session);
                if (auto* ended = std::get_if<TurnFlow>(&step))
                    return std::move(*ended);
                continue;
            }
            if (failure.retryable && transient_retries < kMaxTurnRetries) {
                ++transient_retries;
                const auto pace = failure.slow ? mc::BackoffPace::Slow : mc::BackoffPace::Normal;
                if (auto ended = after_backoff(mc::backoff_sleep(transient_retries, pace, cancel, stop, *components.backoff_clock)))
                    return std::move(*ended);
                continue;
            }
            return append_turn_failed(failure, session);
        }
        if (std::holds_alternative<mc::InterruptedOutcome>(outcome)) {
            transient_retries = 0;
            overflow_retries = 0;
            continue;
        }
        // Stopped: the model call already ran the stop-and-park stash.
        return TurnFlow {TurnFlow::Stopped {}};
    }
}

std::expected<void, RunError> flush_context_usage(AgentSession& session)
{
    auto& context = session.state.context;
    if (!context.usage_changed)
        return {};
    KV_TRY(append_session_event(session, schema::SessionContextUsageUpdated {.tokens = context.used_tokens}));
    session.components.model->report_context_usage(context.used_tokens, resolve_context_window(session));
    context.usage_changed = false;
    session.components.model->report_compaction_state(model::CompactionState::None);
    return {};
}

std::expected<TurnFlow, RunError> append_turn_failed(const mc::ModelCallFailure& failure, AgentSession& session)
{
    KV_TRY(append_session_event(session, schema::TurnFailed {.reason = failure.reason, .kind = failure.kind, .plan_provider = failure.plan_provider}));
    return TurnFlow {TurnFlow::Failed {failure.reason}};
}

} // namespace zerudur_core::run
