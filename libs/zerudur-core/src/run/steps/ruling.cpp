#include "zerudur_core/run/steps/escalation.h"
#include "run/job_reader.h"

#include "platform/try.h"
#include "platform/utf8.h"
#include "run/appends.h"
#include "run/dispatch.h"
#include "zerudur_core/run/model_call/stop_race.h"
#include "run/steps/read_before.h"
#include "zerudur_events/offload/offload_store.h"
#include "zerudur_events/schema/json_bridge.h"
#include "platform/time.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <utility>

namespace zerudur_core::run::steps {

namespace schema = zerudur_events::schema;
using schema::JsonValue;
using vaziror_ururu::PermissionSubject;
using vaziror_ururu::ToolCallErrorKind;
using vaziror_ururu::ToolContext;
using vaziror_ururu::ToolOutput;

namespace {

constexpr std::string_view kUnreadableRuleItemText = "a rule item carried no readable ruling — loop-invariant violation";
constexpr std::string_view kRanklessAuthorizationText = "a rank-less ruling cannot authorize a gated action";
constexpr std::string_view kRuledDispatchEscalatedText = "ruled dispatch yielded ToolFlow::Escalated with an armed stop — loop-invariant violation";

nlohmann::json encode_ruler(const RulerProvenance& ruler)
{
    if (std::holds_alternative<RulerProvenance::Operator>(ruler.value))
        return "Operator";
    if (const auto* agent = std::get_if<RulerProvenance::Agent>(&ruler.value))
        return nlohmann::json {{"Agent", {{"handle", agent->handle}, {"role", std::string(schema::slug(agent->role))}}}};
    return "Zerudur";
}

std::optional<RulerProvenance> decode_ruler(const nlohmann::json& value)
{
    if (value.is_string()) {
        const auto& name = value.get_ref<const std::string&>();
        if (name == "Operator")
            return RulerProvenance {RulerProvenance::Operator {}};
        if (name == "Zerudur")
            return RulerProvenance {RulerProvenance::Zerudur {}};
        return std::nullopt;
    }
    if (!value.is_object() || !value.contains("Agent"))
        return std::nullopt;
    const auto& agent = value["Agent"];
    if (!agent.is_object() || !agent.contains("handle") || !agent["handle"].is_string() || !agent.contains("role") || !agent["role"].is_string())
        return std::nullopt;
    const auto role = schema::sender_role_from_slug(agent["role"].get_ref<const std::string&>());
    if (!role.has_value())
        return std::nullopt;
    return RulerProvenance {RulerProvenance::Agent {.handle = agent["handle"].get<std::string>(), .role = *role}};
}

struct RecordedCall {
    EventSeq seq = 0;
    std::string call_id;
    std::string tool;
    JsonValue args;
};

// Where a re-issue ends: a could-not-run reason, a new escalation, or an outcome.
struct CouldNotRun {
    std::string reason;
};
struct Reescalate {
    HumanEscalation escalation;
    std::optional<gate::ApprovalRank> floor;
};
using ReissueEnd = std::variant<CouldNotRun, Reescalate, RulingOutcome>;

std::string rationale_suffix(std::string_view rationale)
{
    const auto trimmed = platform::trim_unicode_whitespace(rationale);
    return trimmed.empty() ? std::string() : fmt::format(": {}", trimmed);
}

std::expected<ReissueEnd, RunError> reissue(AgentSession& session, const RulingRequest& request, const ParkedEscalation& entry,
                                            const RecordedCall& call, const platform::CancellationToken& cancel, const platform::CancellationToken& stop,
                                            std::string_view description, std::string_view ruler_text)
{
    const auto& ruler = request.ruler;
    const auto rank = ruler_rank(ruler);
    if (!rank.has_value())
        return std::unexpected(RunError::cannot_resume(kRanklessAuthorizationText));
    auto& components = session.components;

    if (!components.tools->has_tool(call.tool))
        return ReissueEnd {CouldNotRun {format_unknown_tool_message(call.tool, components.tool_names)}};
    const ToolContext context = build_tool_context(session);
    (void)components.tools->definition(call.tool);

    if (components.hooks) {
        auto child = cancel.child();
        StopWatch watch(stop, child);
        PreToolUseOutcome hooked = components.hooks->pre_tool_use(call.tool, call.args, context, child);
        if (watch.stop_won())
            return ReissueEnd {RulingOutcome {RulingOutcome::Stopped {ruler}}};
        if (hooked.block_reason.has_value())
            return ReissueEnd {CouldNotRun {fmt::format("a policy hook now blocks it: {}", *hooked.block_reason)}};
        // An approval covers the arguments that were recorded; a rewrite must be gated afresh.
        if (hooked.replacement_arguments.has_value() && !(*hooked.replacement_arguments == call.args))
            return ReissueEnd {CouldNotRun {"a policy hook now rewrites its arguments, and the approval covered the original ones — re-attempt "
                                            "the action to have the rewritten call re-gated"}};
    }

    auto native_arguments = tool_arguments(call.args);
    if (!native_arguments.has_value())
        return ReissueEnd {CouldNotRun {unusable_arguments_text(native_arguments.error())}};
    const PermissionSubject subject = components.tools->permission_subject(call.tool, *native_arguments);

    const ReadCheck read_check = check_read_before_mutation(session, subject, stop);
    if (std::holds_alternative<ReadCheckStopped>(read_check))
        return ReissueEnd {RulingOutcome {RulingOutcome::Stopped {ruler}}};
    if (const auto* unread = std::get_if<ReadCheckUnread>(&read_check)) {
        const bool deletes = std::holds_alternative<vaziror_ururu::subject::DeletePaths>(subject);
        return ReissueEnd {CouldNotRun {fmt::format("it {} {} which has not been read this session — read the file, then re-attempt the action",
                                                    deletes ? "deletes" : "writes", unread->path.string())}};
    }
    if (const auto* unverifiable = std::get_if<ReadCheckUnverifiable>(&read_check))
        return ReissueEnd {CouldNotRun {fmt::format("the read-before-delete check could not inspect {}: {}; no delete was performed",
                                                    unverifiable->path.string(), unverifiable->error)}};

    gate::GateApproval approval {.rank = rank, .basis_fingerprint = std::nullopt};
    if (const auto* gated = std::get_if<HumanEscalation::GatedAction>(&entry.escalation.value))
        approval.basis_fingerprint = gated->basis_fingerprint;
    const GateQuestion question {.tool = call.tool, .subject = subject, .arguments = *native_arguments, .context = context};
    std::optional<gate::GateDecision> decision = ask_action_gate(session, question, approval, stop);
    if (!decision.has_value())
        return ReissueEnd {RulingOutcome {RulingOutcome::Stopped {ruler}}};

    if (std::holds_alternative<gate::decision::Allow>(*decision)) {
        note_gate_allowed(session, subject);
        // Rulings are applied only by the session loop and its turn boundaries, where the session can park.
        ToolFlow flow = KV_TRY(execute_tool_call(session, call.tool, call.args, *native_arguments, call.seq, context, cancel, stop, Parking::Allowed));
        if (flow.is<ToolFlow::Continue>())
            return ReissueEnd {RulingOutcome {RulingOutcome::Answered {
                .text = fmt::format("Your escalation ({}) was APPROVED by {}{}. The zerudur executed the approved action; its result is "
                                    "recorded above — continue from it.",
                                    description, ruler_text, rationale_suffix(request.rationale)),
                .ruler = ruler,
            }}};
        if (flow.is<ToolFlow::QuestionPosed>())
            return ReissueEnd {RulingOutcome {RulingOutcome::QuestionPosed {ruler}}};
        if (flow.is<ToolFlow::Cancelled>())
            return ReissueEnd {RulingOutcome {RulingOutcome::Cancelled {ruler}}};
        if (flow.is<ToolFlow::Stopped>())
            return ReissueEnd {RulingOutcome {RulingOutcome::Stopped {ruler}}};
        return std::unexpected(RunError::cannot_resume(kRuledDispatchEscalatedText));
    }
    if (const auto* deny = std::get_if<gate::decision::Deny>(&*decision)) {
        if (auto escalation = count_classifier_denial(session, call.tool, *deny, subject))
            return ReissueEnd {Reescalate {.escalation = std::move(*escalation), .floor = std::nullopt}};
        return ReissueEnd {CouldNotRun {fmt::format("the permission gate now denies it: {}", deny->reason)}};
    }
    if (const auto* escalate = std::get_if<gate::decision::Escalate>(&*decision))
        return ReissueEnd {Reescalate {.escalation = escalation_of(*escalate, call.tool, subject), .floor = escalate->floor}};
    const auto& defer = std::get<gate::decision::Defer>(*decision);
    if (!defer.path.empty() && components.claims_callback)
        components.claims_callback->wait_for_file(defer.holder, defer.path);
    return ReissueEnd {CouldNotRun {fmt::format("`{}` is editing `{}` right now — your interest is recorded and the file is handed to you "
                                                "automatically when it frees; re-attempt the action then",
                                                defer.holder, defer.path)}};
}

} // namespace

RulerProvenance channel_provenance(const schema::PromptSource& source)
{
    if (std::holds_alternative<schema::PromptSource::Operator>(source.value))
        return RulerProvenance {RulerProvenance::Operator {}};
    if (const auto* agent = std::get_if<schema::PromptSource::Agent>(&source.value))
        return RulerProvenance {RulerProvenance::Agent {.handle = agent->handle, .role = agent->role}};
    return RulerProvenance {RulerProvenance::Zerudur {}};
}

std::pair<ingress::IngressItem, ingress::ReplyReceiver> ruling_item(schema::PromptSource source, RulerProvenance ruler, EventSeq escalation_seq,
                                                                    AdjudicationVerdict verdict, std::string rationale)
{
    const nlohmann::json record {
        {"escalation_seq", escalation_seq},
        {"verdict", verdict == AdjudicationVerdict::Proceed ? "Proceed" : "Abort"},
        {"ruler", encode_ruler(ruler)},
    };
    auto [reply, receiver] = platform::make_oneshot<ingress::IngressReply>();
    auto item = ingress::make_item(ingress::RulingKind {.ruling = schema::from_wire_json(record)}, std::move(source), std::move(rationale));
    item.reply.emplace(std::move(reply));
    return {std::move(item), std::move(receiver)};
}

std::expected<RulingRequest, RunError> ruling_request_from_item(const ingress::IngressItem& item)
{
    const auto* kind = std::get_if<ingress::RulingKind>(&item.kind);
    if (kind == nullptr)
        return std::unexpected(RunError::cannot_resume(kUnreadableRuleItemText));
    const nlohmann::json record = schema::to_wire_json(kind->ruling);
    if (!record.is_object() || !record.contains("escalation_seq") || !record["escalation_seq"].is_number_integer() || !record.contains("verdict")
        || !record["verdict"].is_string() || !record.contains("ruler"))
        return std::unexpected(RunError::cannot_resume(kUnreadableRuleItemText));
    const auto& verdict = record["verdict"].get_ref<const std::string&>();
    if (verdict != "Proceed" && verdict != "Abort")
        return std::unexpected(RunError::cannot_resume(kUnreadableRuleItemText));
    auto ruler = decode_ruler(record["ruler"]);
    if (!ruler.has_value())
        return std::unexpected(RunError::cannot_resume(kUnreadableRuleItemText));
    return RulingRequest {
        .ruler = std::move(*ruler),
        .channel = channel_provenance(item.source),
        .escalation_seq = record["escalation_seq"].get<EventSeq>(),
        .resolution = verdict == "Proceed" ? AdjudicationVerdict::Proceed : AdjudicationVerdict::Abort,
        .rationale = item.text,
    };
}

std::optional<gate::ApprovalRank> ruler_rank(const RulerProvenance& ruler)
{
    if (std::holds_alternative<RulerProvenance::Operator>(ruler.value))
        return gate::ApprovalRank::Operator;
    if (const auto* agent = std::get_if<RulerProvenance::Agent>(&ruler.value))
        return gate::rank_of_role(agent->role);
    return std::nullopt;
}

std::string describe_ruler(const RulerProvenance& ruler)
{
    if (std::holds_alternative<RulerProvenance::Operator>(ruler.value))
        return "the operator";
    if (const auto* agent = std::get_if<RulerProvenance::Agent>(&ruler.value))
        return fmt::format("your supervisor {} ({})", agent->handle, schema::slug(agent->role));
    return "the zerudur";
}

std::expected<RulingOutcome, RunError> refuse_ruling(std::optional<EventSeq> escalation_seq, std::string reason, AgentSession& session,
                                                     const RulingRequest& request)
{
    KV_TRY(append_session_event(session, schema::RulingRefused {.refusal = schema::RulingRefusal {
                                                                     .escalation_seq = escalation_seq,
                                                                     .ruler = request.ruler,
                                                                     .verdict = request.resolution,
                                                                     .reason = reason,
                                                                     .rationale = request.rationale,
                                                                     .refused_at_epoch_micros = platform::now_epoch_micros(),
                                                                 }}));
    return RulingOutcome {RulingOutcome::Refused {.escalation_seq = escalation_seq, .reason = std::move(reason)}};
}

std::expected<RulingOutcome, RunError> apply_escalation_ruling(AgentSession& session, const platform::CancellationToken& cancel,
                                                               const platform::CancellationToken& stop, ingress::IngressItem& item)
{
    const RulingRequest request = KV_TRY(ruling_request_from_item(item));
    return apply_ruling_request(session, request, cancel, stop);
}

std::expected<RulingOutcome, RunError> apply_ruling_request(AgentSession& session, const RulingRequest& request,
                                                            const platform::CancellationToken& cancel, const platform::CancellationToken& stop)
{
    const EventSeq seq = request.escalation_seq;
    const auto found = session.state.parked_escalations.find(seq);
    if (found == session.state.parked_escalations.end())
        return refuse_ruling(std::nullopt, fmt::format("no open escalation names seq {} — it was already ruled or never filed by this session", seq),
                             session, request);
    const ParkedEscalation entry = found->second;

    // Standing comes from the channel: a ruling may only name the party it arrived from.
    if (!(request.ruler == request.channel))
        return refuse_ruling(seq, "ruling provenance does not match the channel it arrived on — refused", session, request);
    if (std::holds_alternative<RulerProvenance::Agent>(request.ruler.value) && !ruler_rank(request.ruler).has_value())
        return refuse_ruling(seq, "this channel has no supervisory standing to rule an escalation", session, request);
    const bool proceed = request.resolution == AdjudicationVerdict::Proceed;
    if (std::holds_alternative<RulerProvenance::Zerudur>(request.ruler.value) && proceed)
        return refuse_ruling(seq, "the zerudur's structural machinery may deny an escalation, never authorize one", session, request);

    const std::string description = describe_escalation(entry.escalation);
    if (proceed && entry.floor.has_value()) {
        const auto rank = ruler_rank(request.ruler);
        if (!rank.has_value() || *rank < *entry.floor) {
            const auto* reserved = std::get_if<HumanEscalation::ReservedAction>(&entry.escalation.value);
            return refuse_ruling(seq,
                                 fmt::format("this action requires {}-or-above approval (operator rule: {}) — deny it or escalate it up",
                                             gate::rank_word(*entry.floor), reserved != nullptr ? reserved->reason : description),
                                 session, request);
        }
    }

    const bool is_agent_escalation = std::holds_alternative<HumanEscalation::AgentEscalation>(entry.escalation.value);
    const bool reissues = proceed && !is_agent_escalation;
    std::optional<RecordedCall> recorded;
    if (reissues) {
        if (!entry.pending_tool_use_seq.has_value())
            return refuse_ruling(seq, "the park records no escalated call row to re-issue — refused", session, request);
        const EventSeq call_seq = *entry.pending_tool_use_seq;
        auto read = model_call::read_observing_stop(*session.components.blocking_pool, stop, [log_path = session.components.writer.path(), call_seq] {
            return read_with_own_reader(log_path, [&](zerudur_events::reader::EventReader& log) { return log.event_at(call_seq); });
        });
        if (!read.has_value())
            return RulingOutcome {RulingOutcome::Stopped {request.ruler}};
        if (!read->has_value())
            return std::unexpected(RunError::from_event_log(std::move(*read).error()));
        const auto& event = **read;
        const auto* use = event.has_value() ? std::get_if<schema::ToolUseAppended>(&event->payload.value) : nullptr;
        if (use == nullptr)
            return refuse_ruling(seq, "the park's recorded action row is not a tool call — refused", session, request);
        const std::string* named_tool = nullptr;
        if (const auto* gated = std::get_if<HumanEscalation::GatedAction>(&entry.escalation.value))
            named_tool = &gated->tool;
        else if (const auto* reserved = std::get_if<HumanEscalation::ReservedAction>(&entry.escalation.value))
            named_tool = &reserved->tool;
        if (named_tool != nullptr && *named_tool != use->tool)
            return refuse_ruling(seq, "the recorded call's tool is not the one the escalation names — refused", session, request);
        recorded = RecordedCall {.seq = call_seq, .call_id = use->call_id, .tool = use->tool, .args = use->args};
    }

    session.state.parked_escalations.erase(seq);
    KV_TRY(append_session_event(session, schema::RulingApplied {.ruling = schema::Ruling {
                                                                    .escalation_seq = seq,
                                                                    .pending_tool_use_seq = entry.pending_tool_use_seq,
                                                                    .ruler = request.ruler,
                                                                    .resolution = {.adjudication = request.resolution},
                                                                    .rationale = request.rationale,
                                                                    .decided_at_epoch_micros = platform::now_epoch_micros(),
                                                                }}));

    const std::string ruler_text = describe_ruler(request.ruler);
    if (!proceed)
        return RulingOutcome {RulingOutcome::Answered {
            .text = fmt::format("Your escalation ({}) was DENIED by {}{}. The action stays refused — do not retry it or work around the "
                                "denial; replan from this decision.",
                                description, ruler_text, rationale_suffix(request.rationale)),
            .ruler = request.ruler,
        }};
    if (!reissues) {
        const auto trimmed = platform::trim_unicode_whitespace(request.rationale);
        std::string text = trimmed.empty() ? fmt::format("Your escalation ({}) was approved by {}; proceed.", description, ruler_text)
                                           : fmt::format("Your escalation ({}) was ruled by {}. Decision: {}", description, ruler_text, trimmed);
        return RulingOutcome {RulingOutcome::Answered {.text = std::move(text), .ruler = request.ruler}};
    }

    ReissueEnd end = KV_TRY(reissue(session, request, entry, *recorded, cancel, stop, description, ruler_text));
    if (auto* outcome = std::get_if<RulingOutcome>(&end))
        return std::move(*outcome);
    if (const auto* failed = std::get_if<CouldNotRun>(&end))
        return RulingOutcome {RulingOutcome::Answered {
            .text = fmt::format("Your escalation ({}) was APPROVED by {}, but the approved action could not run: {}. Replan from this.",
                                description, ruler_text, failed->reason),
            .ruler = request.ruler,
        }};
    auto& again = std::get<Reescalate>(end);
    std::string new_description = describe_escalation(again.escalation);
    const EventSeq parked = KV_TRY(park_escalation(session, std::move(again.escalation), recorded->seq, again.floor));
    return RulingOutcome {RulingOutcome::Reescalated {.description = std::move(new_description), .escalation_seq = parked, .ruler = request.ruler}};
}

} // namespace zerudur_core::run::steps
