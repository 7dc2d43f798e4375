#include "zerudur_core/run/steps/compaction.h"
#include "run/job_reader.h"

#include "platform/try.h"
#include "platform/utf8.h"
#include "zerudur_core/model/transcript.h"
#include "run/appends.h"
#include "zerudur_core/run/steps/binding_switch.h"
#include "run/turn.h"
#include "zerudur_events/schema/tool.h"
#include "platform/time.h"

#include <limits>
#include <map>
#include <memory>
#include <utility>

namespace zerudur_core::run::steps {

namespace schema = zerudur_events::schema;
namespace mc = model_call;
using zerudur_events::EventStoreError;
using zerudur_events::reader::EventReader;
using zerudur_events::reader::StoredEvent;

namespace {

constexpr EventSeq kLastSeq = std::numeric_limits<EventSeq>::max();
constexpr std::string_view kCompactToolName = "Compact";

using Window = std::shared_ptr<const std::vector<StoredEvent>>;

RunError from_projection(model::ProjectionError error) { return RunError::from_projection(std::move(error)); }


// The window a carried input must fit: the incoming model's when a binding switch waits for this
// boundary, since that model serves the next call.
std::uint32_t window_for_next_call(AgentSession& session)
{
    if (const BindingSwitchSlots* slots = find_binding_switch_slots(session); slots != nullptr && slots->armed.has_value())
        return slots->armed->window;
    return resolve_context_window(session);
}

constexpr std::string_view kNoticeParagraphs[] = {
    "Your context is due for compaction. Everything above will leave your active frame: the immutable event log keeps it, but you will "
    "not see it after the boundary unless you search for it by inspecting your log. Write a self-handoff, then deliver it by calling the "
    "Compact tool with its `handoff` argument.",
    "The handoff is free prose for your future self lacking your current context. Write it assuming it will be the only thing you see "
    "once your context is cleared — enough to continue the work smoothly, concise enough to not bloat the fresh window. Understand that "
    "this is where the majority of your information will come from after compaction. Err on the side of including something if it could "
    "be important. If an operator or peer request in this window is not yet answered, carry it into the handoff so your future self "
    "answers it. Cover, in whatever shape fits the work:",
};
constexpr std::string_view kNoticeListItems[] = {
    "- The mission — the overall goal you are pursuing — and the current slice of it, with the bar that slice must clear to be done.",
    "- Findings and verified facts: every conclusion this stretch established, stated as the result together with what settled it — the "
    "path:line, the exact error verbatim, the measured number. A fact recorded here stays settled; one left out, your future self pays "
    "the full cost of re-deriving. Carry what you learned from a file, not merely that you read it — a bare pointer forces the re-read, "
    "the extracted fact makes it unnecessary.",
    "- Work products mid-build: when you are accumulating a coverage map, findings list, review, or comparison, carry the accumulated "
    "entries themselves — what is classified, what is cleared, what remains — so the work resumes at its edge instead of restarting.",
    "- Decisions already made, constraints, accepted risks, and invariants now in force.",
    "- Open loops: started-but-unfinished work, what you are blocked on, requests not yet answered.",
    "- Closed paths: approaches already tried that failed, each with its specific reason, so you do not retry them.",
    "- The immediate next actions, as a list at the end.",
};
constexpr std::string_view kNoticeClosingParagraphs[] = {
    "Curate, do not accumulate. A handoff you inherited is raw material for this one, not a floor to build on: re-derive it against the "
    "work as it now stands and drop what has since been closed out or superseded. When it will not all fit, hold this order — the "
    "mission, the current slice, and the next actions stay whole; a work product keeps the entries still open and compresses the ones it "
    "has settled to counts; the narrative of how you got here is the first thing you cut, since the log holds it and you can inspect it "
    "back.",
    "Reconcile honestly: close every loop you finished this stretch and record every new constraint or dead end you hit. Once the handoff "
    "is delivered, the boundary commits before your next inference.",
};

std::string build_notice_text()
{
    std::string text = std::string(kNoticeParagraphs[0]) + "\n\n" + std::string(kNoticeParagraphs[1]) + "\n\n";
    for (std::size_t index = 0; index < std::size(kNoticeListItems); ++index) {
        if (index > 0)
            text += "\n";
        text += kNoticeListItems[index];
    }
    text += "\n\n" + std::string(kNoticeClosingParagraphs[0]) + "\n\n" + std::string(kNoticeClosingParagraphs[1]) + "\n";
    return text;
}

// The `handoff` of a `Compact` deliver call, trimmed; nothing for a trigger call.
std::optional<std::string> deliver_handoff(const schema::ToolUseAppended& use)
{
    if (use.tool != kCompactToolName)
        return std::nullopt;
    const auto* object = std::get_if<schema::JsonValue::Object>(&use.args.value);
    if (object == nullptr)
        return std::nullopt;
    const auto handoff = object->find("handoff");
    const auto* text = handoff == object->end() ? nullptr : std::get_if<std::string>(&handoff->second.value);
    if (text == nullptr)
        return std::nullopt;
    const std::string_view trimmed = platform::trim_unicode_whitespace(*text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

} // namespace

std::string_view compaction_notice_text()
{
    static const std::string text = build_notice_text();
    return text;
}

std::string budget_ran_out_handoff_text()
{
    return append_frame_bands_note("No handoff was written before this boundary: the compaction budget ran out with no handoff delivered via "
                                   "the Compact tool.");
}

std::string context_outgrew_handoff_text(std::string_view last_rejection)
{
    return append_frame_bands_note("No handoff was written before this boundary: the context had grown past the model's limit and no call "
                                   "to author a summary could complete (last provider rejection: "
                                   + std::string(last_rejection) + ").");
}

FrameHeadSources frame_head_sources(const AgentSession& session)
{
    FrameHeadSources sources;
    const auto& enricher = session.components.frame_enricher;
    if (auto* recall = dynamic_cast<FrameRecall*>(enricher.get()))
        sources.recall = std::shared_ptr<FrameRecall>(enricher, recall);
    const auto& notifier = session.components.notifier;
    if (session.components.inbox)
        sources.inbox = session.components.inbox;
    else if (auto* inbox = dynamic_cast<InboxView*>(notifier.get()))
        sources.inbox = std::shared_ptr<InboxView>(notifier, inbox);
    return sources;
}

std::string assemble_frame_head(std::string_view actor_id, std::int64_t now_epoch_micros, const std::optional<InboxSnapshot>& inbox,
                                FrameRecall* recall, const std::vector<schema::TodoItem>& todo, const std::vector<OffloadedResult>& offloaded,
                                const std::vector<RecentToolCall>& recent)
{
    const std::string time_identity = render_time_identity_bands(actor_id, now_epoch_micros);
    const std::optional<std::string> inbox_band = inbox.has_value() ? render_inbox_band(*inbox) : std::nullopt;

    std::string recalled;
    if (recall != nullptr) {
        std::vector<std::string> frame_texts;
        if (!time_identity.empty())
            frame_texts.push_back(time_identity);
        if (inbox_band.has_value())
            frame_texts.push_back(*inbox_band);
        if (!frame_texts.empty())
            recalled = recall->recall_for_frame(frame_texts);
    }

    std::vector<std::string> bands;
    const auto keep = [&bands](std::optional<std::string> band) {
        if (band.has_value() && !band->empty())
            bands.push_back(std::move(*band));
    };
    keep(time_identity);
    keep(inbox_band);
    keep(std::move(recalled));
    if (!todo.empty())
        keep(render_todo_band(todo));
    keep(render_resources_band(offloaded));
    keep(render_recent_tool_calls_band(recent));

    std::string head;
    for (const std::string& band : bands) {
        if (!head.empty())
            head += "\n\n";
        head += band;
    }
    return head;
}

std::expected<CompactionOutcome, RunError> perform_compaction(AgentSession& session, std::string handoff_text, const platform::CancellationToken& stop,
                                                              std::optional<std::string> carried_input)
{
    return perform_compaction(session, std::move(handoff_text), stop, std::move(carried_input), frame_head_sources(session));
}

std::expected<CompactionOutcome, RunError> perform_compaction(AgentSession& session, std::string handoff_text, const platform::CancellationToken& stop,
                                                              std::optional<std::string> carried_input, const FrameHeadSources& sources)
{
    auto& components = session.components;
    auto& context = session.state.context;
    platform::BlockingPool& pool = *components.blocking_pool;
    const std::filesystem::path log_path = components.writer.path();

    // Every blocking step owns copies of what it reads: a stop abandons the wait, not the work, which
    // then finishes on the pool after this call has returned.
    auto latest = mc::read_observing_stop(pool, stop, [log_path] {
        return read_with_own_reader(log_path, [](EventReader& log) { return model::read_latest_compaction(log); });
    });
    if (!latest.has_value())
        return CompactionOutcome::Stopped;
    if (!latest->has_value())
        return std::unexpected(RunError::from_event_log(std::move(*latest).error()));
    const std::optional<EventSeq> previous = **latest;

    auto read_window = mc::observe_blocking_step(pool, stop, kFrameWindowReadPanicText, [log_path, first = previous.value_or(0)] {
        return read_with_own_reader(log_path, [first](EventReader& log) { return log.range(first, kLastSeq); });
    });
    if (!read_window.has_value())
        return CompactionOutcome::Stopped;
    if (!read_window->has_value())
        return std::unexpected(RunError::from_event_log(std::move(*read_window).error()));
    const Window window = std::make_shared<const std::vector<StoredEvent>>(std::move(**read_window));
    std::vector<EventSeq> evicted;
    evicted.reserve(window->size());
    for (const StoredEvent& event : *window)
        evicted.push_back(event.seq);

    const std::int64_t now = platform::now_epoch_micros();
    std::optional<InboxSnapshot> inbox = sources.inbox ? sources.inbox->snapshot_at(now) : std::nullopt;
    const std::string actor_id = components.actor_id;

    auto read_todo = mc::read_observing_stop(pool, stop, [log_path] {
        return read_with_own_reader(log_path, [](EventReader& log) { return model::read_latest_todo_list(log); });
    });
    if (!read_todo.has_value())
        return CompactionOutcome::Stopped;
    if (!read_todo->has_value())
        return std::unexpected(from_projection(std::move(*read_todo).error()));
    std::vector<schema::TodoItem> todo = std::move(**read_todo);

    std::vector<OffloadedResult> offloaded = collect_offloaded_results(*window);
    std::vector<RecentToolCall> recent = collect_recent_tool_calls(*window);

    std::string head;
    if (sources.recall) {
        // Recall may take a while (a memory search); it races the stop like a read.
        auto assembled = mc::read_observing_stop(pool, stop, [recall = sources.recall, actor_id, now, inbox, todo = std::move(todo),
                                                              offloaded = std::move(offloaded), recent = std::move(recent)] {
            return assemble_frame_head(actor_id, now, inbox, recall.get(), todo, offloaded, recent);
        });
        if (!assembled.has_value())
            return CompactionOutcome::Stopped;
        head = std::move(*assembled);
    } else {
        if (stop.is_cancelled())
            return CompactionOutcome::Stopped;
        head = assemble_frame_head(actor_id, now, inbox, nullptr, todo, offloaded, recent);
    }

    if (carried_input.has_value()) {
        // The session's system text is its base text: this record carries no addendum source or
        // workflow phase texts, so there is nothing further to read for it.
        const std::string& system_text = components.base_system_text;
        const std::uint64_t budget = compute_handoff_text_budget(window_for_next_call(session), system_text.size(), head.size(),
                                                                 context.compaction_ratio);
        handoff_text = build_carried_input_note(handoff_text, *carried_input, budget);
    }

    if (stop.is_cancelled())
        return CompactionOutcome::Stopped;

    KV_TRY(append_session_event(session, schema::Compaction {
                                             .evicted_from_frame_seqs = std::move(evicted),
                                             .frame_handoff_text = std::move(handoff_text),
                                             .prev_frame_seq = previous,
                                             .frame_head = std::move(head),
                                         }));

    // From here on the boundary stands, so the per-window state goes with the evicted frame.
    context.usage_changed = true;
    if (context.compaction_count != std::numeric_limits<std::uint64_t>::max())
        ++context.compaction_count;
    session.state.read_files.clear();
    context.boundary_requested = false;
    context.notice_appended = false;
    context.notice_armed = 0;

    if (stop.is_cancelled())
        return CompactionOutcome::Stopped;

    if (const BindingSwitchSlots* slots = find_binding_switch_slots(session); slots != nullptr && slots->armed.has_value())
        KV_TRY(commit_armed_binding_switch(session, slots->armed->window));

    auto measured = mc::observe_blocking_step(pool, stop, kPostCompactionProjectionPanicText,
                                              [log_path, system_text = components.base_system_text,
                                               handle = components.session_handle]() -> std::expected<std::uint32_t, RunError> {
                                                  return read_with_own_reader(log_path, [&](EventReader& log) -> std::expected<std::uint32_t, RunError> {
                                                      auto frame = model::project_messages_since_compaction(log, system_text, handle);
                                                      if (!frame.has_value())
                                                          return std::unexpected(from_projection(std::move(frame).error()));
                                                      return model_call::estimate_frame_tokens(*frame);
                                                  });
                                              });
    if (!measured.has_value())
        return CompactionOutcome::Stopped;
    context.used_tokens = KV_TRY(std::move(*measured));
    return CompactionOutcome::Compacted;
}

bool is_compaction_due(AgentSession& session)
{
    const auto& context = session.state.context;
    return is_compaction_due(context.used_tokens, resolve_context_window(session), context.compaction_ratio);
}

std::expected<std::optional<CompactionOutcome>, RunError> run_compaction_step(AgentSession& session, const platform::CancellationToken& stop)
{
    auto& context = session.state.context;
    if (auto handoff = std::exchange(session.state.pending_handoff, std::nullopt))
        return KV_TRY(perform_compaction(session, std::move(*handoff), stop, std::nullopt));

    const bool due = context.boundary_requested || is_compaction_due(session);
    if (context.notice_armed != 0) {
        if (!due) {
            // The budget keeps its value; arming again resets it.
            context.notice_armed = 0;
            return std::nullopt;
        }
        if (context.handoff_budget == 0)
            return KV_TRY(perform_compaction(session, budget_ran_out_handoff_text(), stop, std::nullopt));
        return std::nullopt;
    }
    if (!due)
        return std::nullopt;

    session.components.model->report_compaction_state(model::CompactionState::Pending);
    if (!context.notice_appended) {
        KV_TRY(append_session_event(session, schema::PromptReceived {
                                                 .source = schema::PromptSource {schema::PromptSource::Zerudur {
                                                     .reason = schema::ZerudurReason::CompactionDue, .accountable_agent = std::nullopt}},
                                                 .body = std::string(compaction_notice_text()),
                                                 .client_refs = {},
                                                 .sent_at_epoch_micros = std::nullopt,
                                             }));
        context.notice_appended = true;
    }
    context.notice_armed = 1;
    context.handoff_budget = kHandoffBudgetOnNotice;
    return std::nullopt;
}

std::expected<std::optional<std::string>, RunError> find_pending_handoff(AgentSession& session)
{
    auto found = [&log = *session.components.reader]() -> std::expected<std::optional<std::string>, EventStoreError> {
            const std::optional<EventSeq> boundary = KV_TRY(model::read_latest_compaction(log));
            static const std::vector<std::string> kinds {"tool.use.appended", "tool.result.appended"};
            const auto events = KV_TRY(log.of_kinds_in_range(kinds, boundary.value_or(0), kLastSeq));
            // A handoff counts once its `Compact` call produced a result: a call recorded but never
            // run (the session stopped in between) handed nothing over.
            std::map<EventSeq, std::string> handoffs;
            std::optional<std::string> newest;
            for (const StoredEvent& event : events) {
                if (const auto* use = std::get_if<schema::ToolUseAppended>(&event.payload.value)) {
                    if (auto handoff = deliver_handoff(*use))
                        handoffs[event.seq] = std::move(*handoff);
                } else if (const auto* result = std::get_if<schema::ToolResultAppended>(&event.payload.value)) {
                    const auto handoff = handoffs.find(result->caused_by);
                    if (handoff != handoffs.end() && std::holds_alternative<schema::ToolStatus::Ok>(result->status.value))
                        newest = handoff->second;
                }
            }
            return newest;
        }();
    if (!found.has_value())
        return std::unexpected(RunError::from_event_log(std::move(found).error()));
    return std::move(*found);
}

std::expected<void, RunError> resume_pending_handoff(AgentSession& session)
{
    if (session.state.awaiting_answer)
        return {};
    std::optional<std::string> handoff = KV_TRY(find_pending_handoff(session));
    if (!handoff.has_value())
        return {};
    KV_TRY(perform_compaction(session, std::move(*handoff), platform::CancellationToken::never(), std::nullopt));
    return {};
}

std::expected<bool, RunError> perform_compaction(AgentSession& session, std::string handoff_text, const platform::CancellationToken& stop)
{
    const CompactionOutcome outcome = KV_TRY(perform_compaction(session, std::move(handoff_text), stop, std::nullopt));
    return outcome == CompactionOutcome::Compacted;
}

std::expected<void, RunError> count_down_handoff_budget(AgentSession& session)
{
    auto& context = session.state.context;
    if (!session.state.pending_handoff.has_value() && context.notice_armed != 0 && context.handoff_budget > 0)
        --context.handoff_budget;
    return {};
}

std::expected<OverflowStep, RunError> on_context_overflow(AgentSession& session, const mc::ModelCallFailure& failure,
                                                          std::uint32_t& overflow_retries, const platform::CancellationToken& cancel,
                                                          const platform::CancellationToken& stop)
{
    auto& context = session.state.context;
    if (overflow_retries < kMaxTurnRetries) {
        ++overflow_retries;
        // Once the notice is in the frame the agent already knows; forcing the boundary would cut it
        // off before it could deliver its handoff.
        if (!context.notice_appended)
            context.boundary_requested = true;
        const auto pace = failure.slow ? mc::BackoffPace::Slow : mc::BackoffPace::Normal;
        switch (mc::backoff_sleep(overflow_retries, pace, cancel, stop, *session.components.backoff_clock)) {
        case mc::BackoffOutcome::Elapsed:
            return OverflowRetry {};
        case mc::BackoffOutcome::Cancelled:
            // The next iteration's first check closes the run as cancelled.
            return OverflowRetry {};
        case mc::BackoffOutcome::Stopped:
            return BoundaryPark {};
        }
    }
    if (overflow_retries > kMaxTurnRetries)
        return KV_TRY(append_turn_failed(failure, session));

    std::optional<std::string> carried = session.state.carried_input;
    const CompactionOutcome outcome = KV_TRY(perform_compaction(session, context_outgrew_handoff_text(failure.reason), stop, std::move(carried)));
    if (outcome == CompactionOutcome::Stopped)
        return BoundaryPark {};
    overflow_retries = kOverflowBoundaryForced;
    if (std::exchange(context.end_turn_after_boundary, false)) {
        KV_TRY(flush_context_usage(session));
        return TurnFlow {TurnFlow::Yielded {std::nullopt}};
    }
    return OverflowRetry {};
}

std::expected<BindingStep, RunError> compact_on_request(AgentSession& session, const TurnArgs& args, const platform::CancellationToken& cancel)
{
    return compact_on_request(session, args, cancel, nullptr);
}

std::expected<BindingStep, RunError> compact_on_request(AgentSession& session, const TurnArgs& args, const platform::CancellationToken& cancel,
                                                        ingress::SessionIngress* ingress)
{
    model::BindingControl& control = *session.components.binding;
    const std::optional<WakeBindingDirective> change = pending_binding_change(session);
    std::optional<ModelBinding> serving = change.has_value() ? resolve_model_binding(control, *change) : control.router_binding();
    HandoffTurnOutcome outcome = KV_TRY(run_handoff_turn(std::move(serving), session, args, cancel, ingress));
    if (std::holds_alternative<BindingStopped>(outcome))
        return StepStopped {};
    if (auto* end = std::get_if<RunEnd>(&outcome))
        return std::move(*end);
    // Committed, or a handoff that failed or ended without its boundary: no requester waits on this
    // road, so the session simply goes on.
    return StepContinue {};
}

} // namespace zerudur_core::run::steps
