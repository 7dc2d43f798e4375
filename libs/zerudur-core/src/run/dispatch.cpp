#include "run/dispatch.h"

#include "platform/try.h"
#include "platform/utf8.h"
#include "run/appends.h"
#include "zerudur_events/offload/offload_store.h"
#include "zerudur_events/schema/json_bridge.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <utility>

namespace zerudur_core::run {

namespace schema = zerudur_events::schema;
using schema::JsonValue;
using vaziror_ururu::PermissionSubject;
using vaziror_ururu::ToolContext;

namespace {

constexpr std::string_view kDeferredTemplate
    = "Deferred: `{}` is currently editing `{}`. Your interest is recorded — you'll be handed the file automatically when it frees (and "
      "woken if you've gone idle). Do other useful work if you have any; if not, it is fine to stop and wait — don't invent busywork, "
      "the hand-off is guaranteed.";

ToolFlow flow_continue() { return ToolFlow {ToolFlow::Continue {}}; }
ToolFlow flow_stopped() { return ToolFlow {ToolFlow::Stopped {}}; }

// The first member the tools could not be handed, as a path from the arguments' root ("$.a[2]").
std::optional<std::string> unusable_member(const JsonValue& value, const std::string& path)
{
    if (const auto* text = std::get_if<std::string>(&value.value)) {
        if (platform::valid_utf8_prefix_length(*text) != text->size())
            return fmt::format("{} is not UTF-8 text", path);
        return std::nullopt;
    }
    if (const auto* number = std::get_if<double>(&value.value)) {
        if (!std::isfinite(*number))
            return fmt::format("{} is not a finite number", path);
        return std::nullopt;
    }
    if (const auto* array = std::get_if<JsonValue::Array>(&value.value)) {
        for (std::size_t index = 0; index < array->size(); ++index)
            if (auto found = unusable_member((*array)[index], fmt::format("{}[{}]", path, index)))
                return found;
        return std::nullopt;
    }
    if (const auto* object = std::get_if<JsonValue::Object>(&value.value)) {
        for (const auto& [key, member] : *object) {
            if (platform::valid_utf8_prefix_length(key) != key.size())
                return fmt::format("a member name in {} is not UTF-8 text", path);
            if (auto found = unusable_member(member, fmt::format("{}.{}", path, key)))
                return found;
        }
    }
    return std::nullopt;
}

// Streams a running call's output to the observers, keyed by the call's recorded seq.
class ObserverOutputSink final : public vaziror_ururu::ToolOutputSink {
public:
    ObserverOutputSink(std::shared_ptr<model_call::ObserverSink> sink, EventSeq tool_use_seq)
        : m_sink(std::move(sink))
        , m_tool_use_seq(tool_use_seq)
    {
    }
    void emit(std::string_view, std::string_view chunk) override { m_sink->tool_output_delta(m_tool_use_seq, chunk); }

private:
    std::shared_ptr<model_call::ObserverSink> m_sink;
    EventSeq m_tool_use_seq;
};

} // namespace

std::expected<nlohmann::json, std::string> tool_arguments(const JsonValue& arguments)
{
    if (auto reason = unusable_member(arguments, "$"))
        return std::unexpected(std::move(*reason));
    return schema::to_wire_json(arguments);
}

std::string unusable_arguments_text(std::string_view reason)
{
    return fmt::format("the call's arguments cannot be handed to the tool: {}; send them again as plain JSON", reason);
}

bool changes_worktree(const PermissionSubject& subject)
{
    return std::holds_alternative<vaziror_ururu::subject::WritePaths>(subject)
        || std::holds_alternative<vaziror_ururu::subject::DeletePaths>(subject)
        || std::holds_alternative<vaziror_ururu::subject::RewindApply>(subject)
        || std::holds_alternative<vaziror_ururu::subject::Described>(subject);
}

std::optional<std::string> command_action(const PermissionSubject& subject)
{
    const auto* described = std::get_if<vaziror_ururu::subject::Described>(&subject);
    if (described == nullptr)
        return std::nullopt;
    const auto* command = std::get_if<vaziror_ururu::subject::CommandDetail>(&described->detail);
    if (command == nullptr)
        return std::nullopt;
    const auto trimmed = platform::trim_unicode_whitespace(command->command);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

ToolContext build_tool_context(AgentSession& session)
{
    const auto& components = session.components;
    ToolContext context;
    context.cwd = components.working_directory;
    context.workspace_root = components.workspace_root;
    context.staging_dir = zerudur_events::offload::offload_staging_dir(components.writer.path().parent_path());
    context.session_handle = components.session_handle;
    context.used = session.state.context.used_tokens;
    context.window = resolve_context_window(session);
    return context;
}

gate::GateCall build_gate_call(const AgentSession& session, const GateQuestion& question)
{
    const auto& components = session.components;
    return gate::GateCall {
        .tool_name = question.tool,
        .subject = question.subject,
        .arguments = question.arguments,
        .context = question.context,
        .actor = components.gate_actor,
        .mcp_entry = nullptr,
        .source = gate::pending_source::EventLog {.reader = components.gate_reader},
    };
}

std::optional<gate::GateDecision> ask_action_gate(AgentSession& session, const GateQuestion& question,
                                                  const std::optional<gate::GateApproval>& approval, const platform::CancellationToken& stop)
{
    const gate::GateCall call = build_gate_call(session, question);
    const auto& gate = *session.components.gate;
    auto pending = approval.has_value() ? gate.judge_ruled_call(call, *approval) : gate.judge_call(call);
    return std::move(pending).wait(stop.stop_token());
}

void note_gate_allowed(AgentSession& session, const PermissionSubject& subject)
{
    session.state.consecutive_automode_blocks = 0;
    if (changes_worktree(subject))
        session.state.changed_worktree = true;
}

std::optional<HumanEscalation> count_classifier_denial(AgentSession& session, std::string_view tool, const gate::decision::Deny& deny,
                                                       const PermissionSubject& subject)
{
    if (!deny.by_classifier)
        return std::nullopt;
    auto tripped = bump_automode_block_counters(session.state.consecutive_automode_blocks, session.state.total_automode_blocks);
    if (!tripped.has_value())
        return std::nullopt;
    return HumanEscalation {HumanEscalation::GatedAction {
        .tool = std::string(tool),
        .summary = fmt::format("auto-mode safety blocked {} actions; pausing for review. Latest block: {}", *tripped, deny.reason),
        .basis_fingerprint = deny.basis_fingerprint,
        .action = command_action(subject),
    }};
}

HumanEscalation escalation_of(const gate::decision::Escalate& escalate, std::string_view tool, const PermissionSubject& subject)
{
    if (escalate.floor.has_value())
        return HumanEscalation {HumanEscalation::ReservedAction {
            .tool = std::string(tool), .reason = escalate.text, .floor = gate::escalation_floor_of(*escalate.floor), .action = command_action(subject)}};
    return HumanEscalation {HumanEscalation::GatedAction {
        .tool = std::string(tool), .summary = escalate.text, .basis_fingerprint = std::nullopt, .action = command_action(subject)}};
}

namespace {

std::expected<ToolFlow, RunError> dispatch_one(AgentSession& session, const model::ToolCall& call, const platform::CancellationToken& cancel,
                                               const platform::CancellationToken& stop, Parking parking)
{
    auto& components = session.components;
    ToolContext context = build_tool_context(session);

    if (!components.tools->has_tool(call.name)) {
        const EventSeq seq = KV_TRY(append_session_event(session, schema::ToolUseAppended {.tool = call.name, .call_id = call.id, .args = call.args}));
        KV_TRY(append_status_result(session, seq, format_unknown_tool_message(call.name, components.tool_names), kStatusToolNotAvailable));
        return flow_continue();
    }

    JsonValue arguments = call.args;
    PreToolUseOutcome hook_outcome;
    if (components.hooks) {
        auto child = cancel.child();
        StopWatch watch(stop, child);
        hook_outcome = components.hooks->pre_tool_use(call.name, arguments, context, child);
        // The chain is always awaited to its end; a stop that fired meanwhile still wins.
        if (watch.stop_won())
            return flow_stopped();
    }
    if (hook_outcome.replacement_arguments.has_value())
        arguments = std::move(*hook_outcome.replacement_arguments);

    const EventSeq seq = KV_TRY(append_session_event(session, schema::ToolUseAppended {.tool = call.name, .call_id = call.id, .args = arguments}));
    if (components.observer_sink)
        context = std::move(context).with_output_sink(std::make_shared<ObserverOutputSink>(components.observer_sink, seq), std::to_string(seq));
    if (hook_outcome.block_reason.has_value()) {
        // The hooks' context comes before the refusal, and both are stored together.
        std::vector<schema::EventPayload> events;
        add_injected_context(events, seq, std::move(hook_outcome.context_text));
        events.push_back(KV_TRY(result_text_event(session, seq, fmt::format("Blocked by hook: {}", *hook_outcome.block_reason),
                                                  std::string(kStatusBlockedByHook))));
        KV_TRY(append_session_events(session, std::move(events)));
        return flow_continue();
    }
    KV_TRY(append_injected_context(session, seq, std::move(hook_outcome.context_text)));

    auto native_arguments = tool_arguments(arguments);
    if (!native_arguments.has_value()) {
        KV_TRY(append_status_result(session, seq, unusable_arguments_text(native_arguments.error()), kStatusDispatchError));
        return flow_continue();
    }
    const PermissionSubject subject = components.tools->permission_subject(call.name, *native_arguments);

    auto read_before = KV_TRY(components.steps->check_read_before(session, subject, stop));
    if (const auto* refused = std::get_if<ReadBeforeRefused>(&read_before)) {
        KV_TRY(append_status_result(session, seq, refused->text, refused->status));
        return flow_continue();
    }
    if (std::holds_alternative<ReadBeforeStopped>(read_before)) {
        KV_TRY(append_status_result(session, seq, std::string(kStoppedBeforeCompletionText), kStatusStopped));
        return flow_stopped();
    }

    const GateQuestion question {.tool = call.name, .subject = subject, .arguments = *native_arguments, .context = context};
    std::optional<gate::GateDecision> decision = ask_action_gate(session, question, std::nullopt, stop);
    if (!decision.has_value()) {
        KV_TRY(append_status_result(session, seq, std::string(kStoppedBeforeCompletionText), kStatusStopped));
        return flow_stopped();
    }

    if (std::holds_alternative<gate::decision::Allow>(*decision)) {
        note_gate_allowed(session, subject);
        return execute_tool_call(session, call.name, arguments, *native_arguments, seq, context, cancel, stop, parking);
    }
    if (const auto* deny = std::get_if<gate::decision::Deny>(&*decision)) {
        if (auto escalation = count_classifier_denial(session, call.name, *deny, subject))
            return components.steps->file_escalation(session, seq, std::move(*escalation), std::nullopt, parking);
        std::string hook_context = run_failure_hooks(session, call.name, arguments, context, deny->reason, cancel);
        KV_TRY(append_refused_result(session, seq, fmt::format("Permission denied: {}", deny->reason), kStatusPermissionDenied,
                                     std::move(hook_context)));
        return flow_continue();
    }
    if (const auto* escalate = std::get_if<gate::decision::Escalate>(&*decision))
        return components.steps->file_escalation(session, seq, escalation_of(*escalate, call.name, subject), escalate->floor, parking);
    const auto& defer = std::get<gate::decision::Defer>(*decision);
    if (!defer.path.empty() && components.claims_callback)
        components.claims_callback->wait_for_file(defer.holder, defer.path);
    const std::string deferred_text = fmt::format(fmt::runtime(kDeferredTemplate), defer.holder, defer.path);
    std::string hook_context = run_failure_hooks(session, call.name, arguments, context, deferred_text, cancel);
    KV_TRY(append_refused_result(session, seq, deferred_text, kStatusDeferred, std::move(hook_context)));
    return flow_continue();
}

} // namespace

std::expected<ToolFlow, RunError> dispatch_tool_calls(AgentSession& session, const std::vector<model::ToolCall>& calls,
                                                      const platform::CancellationToken& cancel, const platform::CancellationToken& stop,
                                                      Parking parking)
{
    for (const auto& call : calls) {
        // A stop seen here leaves this call and every later one unrecorded.
        if (stop.is_cancelled())
            return flow_stopped();
        ToolFlow flow = KV_TRY(dispatch_one(session, call, cancel, stop, parking));
        if (!flow.is<ToolFlow::Continue>())
            return flow;
    }
    return flow_continue();
}

std::optional<std::string> bump_automode_block_counters(std::uint32_t& consecutive, std::uint32_t& total)
{
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    consecutive = consecutive == kMax ? kMax : consecutive + 1;
    total = total == kMax ? kMax : total + 1;
    std::optional<std::string> tripped;
    if (consecutive >= kConsecutiveBlockLimit) {
        consecutive = 0;
        tripped = fmt::format("{} consecutive", kConsecutiveBlockLimit);
    }
    if (total >= kTotalBlockLimit) {
        total = 0;
        if (!tripped.has_value())
            tripped = fmt::format("{} total", kTotalBlockLimit);
    }
    return tripped;
}

} // namespace zerudur_core::run
