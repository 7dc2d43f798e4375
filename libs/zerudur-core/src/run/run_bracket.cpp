#include "zerudur_core/run/run_bracket.h"

#include "platform/try.h"
#include "run/appends.h"
#include "run/ingress_wait.h"
#include "run/session_loop.h"
#include "run/turn.h"

#include <utility>

namespace zerudur_core::run {

namespace schema = zerudur_events::schema;

namespace {

using BracketResult = std::expected<RunEnd, RunError>;

std::expected<void, RunError> resume_pending_handoff(AgentSession& session)
{
    if (session.state.awaiting_answer)
        return {};
    return session.components.steps->resume_pending_handoff(session);
}

// The operator's message a crash left unanswered, for the session loop to serve first.
std::expected<std::optional<UnansweredPrompt>, RunError> find_unanswered_prompt(AgentSession& session)
{
    auto prompt = KV_TRY(read_latest_prompt(session));
    if (!prompt.has_value())
        return std::optional<UnansweredPrompt> {};
    return std::optional<UnansweredPrompt>(UnansweredPrompt {std::move(*prompt)});
}

// Road A: a standup waits for its first input.
BracketResult await_first_input(bool subagent, AgentSession& session, ingress::SessionIngress& ingress,
                                const platform::CancellationToken& cancel, TurnArgs& args)
{
    args.run_id = KV_TRY(recover_session_state(session));
    KV_TRY(resume_pending_handoff(session));
    args.tools = list_available_tools(session);
    BindingStep activation = KV_TRY(session.components.steps->activate_pending_binding_change(session, args, cancel, ingress));
    if (auto* end = std::get_if<RunEnd>(&activation)) {
        if (!subagent)
            KV_TRY(stash_inputs_on_freeze(std::nullopt, *end, ingress, session));
        return std::move(*end);
    }
    // A stop that ended the activation's handoff turn leaves both kinds of standup waiting for input.
    auto first = next_item(ingress, false);
    if (first.has_value())
        return session_loop(std::move(first), session, ingress, cancel, args);
    if (cancel.is_cancelled())
        return finish_run(make_cancelled_outcome(session.components.actor_id), session, args.run_id);
    if (ingress.clone_token_b().is_cancelled() || ingress.clone_token_a().is_cancelled()) {
        KV_TRY(stash_queued_inputs(std::nullopt, ingress, session));
        return RunEnd {RunEnd::Suspended {}};
    }
    return finish_run(schema::RunOutcome {schema::RunOutcome::Completed {}}, session, args.run_id);
}

std::expected<RunId, RunError> open_run_if_closed(AgentSession& session)
{
    RunId run_id = KV_TRY(recover_session_state(session));
    KV_TRY(resume_pending_handoff(session));
    if (!KV_TRY(is_run_bracket_closed(session)))
        return run_id;
    if (auto reserved = std::exchange(session.state.reserved_run_id, std::nullopt))
        run_id = *reserved;
    else
        run_id = RunId {zerudur_events::new_v7_uuid()};
    KV_TRY(append_session_event(session, schema::RunStarted {.run_id = run_id}));
    session.components.binding->open_scope(run_id.value.bytes);
    KV_TRY(append_session_event(session, schema::SessionScope {.project_id = session.components.project_id,
                                                               .agent_type = session.components.agent_type,
                                                               .workflow = session.components.workflow}));
    session.components.binding->announce_scope(run_id.value.bytes);
    return run_id;
}

// Road B: continue the open run, or open a new one.
BracketResult continue_run(AgentSession& session, ingress::SessionIngress& ingress, const platform::CancellationToken& cancel, TurnArgs& args)
{
    args.tools = list_available_tools(session);
    auto unanswered = KV_TRY(find_unanswered_prompt(session));
    args.run_id = KV_TRY(open_run_if_closed(session));
    return session_loop(std::nullopt, session, ingress, cancel, args, std::move(unanswered));
}

// Road C: carry out a ruling on a run frozen awaiting it.
BracketResult redrive_frozen_run(const schema::Ruling& ruling, AgentSession& session, ingress::SessionIngress& ingress,
                                 const platform::CancellationToken& cancel, TurnArgs& args)
{
    args.tools = list_available_tools(session);
    args.run_id = KV_TRY(recover_session_state(session));
    if (KV_TRY(is_run_bracket_closed(session)))
        return std::unexpected(RunError::cannot_resume(kRedriveClosedText));
    auto freeze = session.components.reader->latest_of_kind("awaiting_human.entered");
    if (!freeze.has_value())
        return std::unexpected(RunError::from_event_log(std::move(freeze).error()));
    if (!freeze->has_value() || (*freeze)->seq != ruling.escalation_seq)
        return std::unexpected(RunError::cannot_resume(kRedriveStaleFreezeText));
    const auto* frozen = std::get_if<schema::AwaitingHumanEntered>(&(*freeze)->payload.value);
    if (frozen == nullptr)
        return std::unexpected(RunError::cannot_resume("ruling.escalation_seq does not name an AwaitingHumanEntered suspend event"));
    if (!std::holds_alternative<HumanEscalation::CannotVerify>(frozen->reason.value))
        return std::unexpected(RunError::cannot_resume(kRedriveNotSystemFreezeText));

    KV_TRY(append_session_event(session, schema::RulingApplied {.ruling = ruling}));
    if (ruling.resolution.adjudication == schema::AdjudicationVerdict::Abort)
        return finish_run(make_cancelled_outcome(session.components.actor_id), session, args.run_id);

    platform::CancellationToken stop = ingress.arm_stop();
    TurnFlow flow = KV_TRY(enter_turn(session, cancel, args, &ingress, stop));
    session.components.binding->clear_cached_binding();
    if (auto* finished = std::get_if<TurnFlow::Finished>(&flow.value)) {
        KV_TRY(stash_inputs_on_freeze(std::nullopt, finished->end, ingress, session));
        return std::move(finished->end);
    }
    if (flow.is<TurnFlow::Escalated>())
        return std::unexpected(RunError::cannot_resume(kRedriveEscalatedText));
    // Read after the redriven turn: it answered what the log held before the freeze, and what was
    // stashed after the freeze is answered by its output too.
    auto unanswered = KV_TRY(find_unanswered_prompt(session));
    return session_loop(std::nullopt, session, ingress, cancel, args, std::move(unanswered));
}

} // namespace

std::vector<model::ToolDefinition> list_available_tools(const AgentSession& session)
{
    std::vector<model::ToolDefinition> tools;
    for (auto& definition : session.components.tools->definitions(session.components.tool_names)) {
        auto schema_value = schema::parse_json_value(definition.input_schema);
        tools.push_back(model::ToolDefinition {
            .name = std::move(definition.name),
            .description = std::move(definition.description),
            .parameters = schema_value.has_value() ? std::move(*schema_value) : schema::JsonValue {},
        });
    }
    return tools;
}

std::expected<RunEnd, RunError> run_bracket(const RunStart& start, AgentSession& session, ingress::SessionIngress& ingress,
                                            const platform::CancellationToken& cancel, SupervisionHook* supervision, AnswerRoute* answer_route)
{
    std::shared_ptr<void> registration;
    if (supervision != nullptr)
        registration = supervision->register_session(cancel);
    TurnArgs args {.tools = {}, .run_id = {}, .answer_route = answer_route};
    return std::visit(
        [&](const auto& road) -> BracketResult {
            using T = std::decay_t<decltype(road)>;
            if constexpr (std::is_same_v<T, RunStart::Standup>)
                return await_first_input(false, session, ingress, cancel, args);
            else if constexpr (std::is_same_v<T, RunStart::SubagentStandup>)
                return await_first_input(true, session, ingress, cancel, args);
            else if constexpr (std::is_same_v<T, RunStart::SubagentResume>)
                return continue_run(session, ingress, cancel, args);
            else if (road.ruling.has_value())
                return redrive_frozen_run(*road.ruling, session, ingress, cancel, args);
            else
                return continue_run(session, ingress, cancel, args);
        },
        start.value);
}

} // namespace zerudur_core::run
