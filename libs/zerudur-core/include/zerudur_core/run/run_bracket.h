// The run bracket: the body of one session's task from its start until the session stops running.
// From the way the session was started and what its log says, it waits for a first input, continues
// an open run, opens a new run, or redrives a run frozen awaiting a ruling, then hands the session to
// the session loop and returns how the run ended. A run is the stretch of the log between a
// `run.started` and the `run.finished` that closes it; the log is the truth about whether one is open.
//
// One bracket per session at a time, on the session's own task; other tasks reach it only through
// the cancel token, the inbound queue and its tokens and wake flags.
#pragma once

#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_core/run/agent_session.h"
#include "zerudur_core/run/run_steps.h"
#include "zerudur_events/schema/escalation.h"

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace zerudur_core::run {

inline constexpr std::string_view kRedriveClosedText
    = "the run bracket is closed — a ruling redrive continues an OPEN frozen bracket; reopen the conversation with a fresh run instead";
inline constexpr std::string_view kRedriveStaleFreezeText = "the ruling names a freeze that is not the log's current one";
inline constexpr std::string_view kRedriveNotSystemFreezeText
    = "the frozen escalation is not a system freeze; escalations file fire-and-forget parks and never freeze a run";
inline constexpr std::string_view kRedriveEscalatedText
    = "redriven turn yielded TurnFlow::Escalated; escalations file fire-and-forget and never end a persistent turn — loop-invariant violation";

struct RunStart {
    // A freshly stood-up persistent session: its run was opened at creation; wait for a first input.
    struct Standup {};
    // Resumed from its log: continue, or with a ruling redrive the run frozen awaiting it.
    struct Resume {
        std::optional<zerudur_events::schema::Ruling> ruling;
    };
    struct SubagentStandup {};
    struct SubagentResume {};
    std::variant<Standup, Resume, SubagentStandup, SubagentResume> value;
};

// The supervision the session task reports to: registered once on entry with a clone of the task's
// cancel token; the returned registration is held until the bracket returns.
class SupervisionHook {
public:
    virtual ~SupervisionHook() = default;
    [[nodiscard]] virtual std::shared_ptr<void> register_session(const platform::CancellationToken& cancel) = 0;
};

// `supervision` and `answer_route` may be null.
[[nodiscard]] std::expected<RunEnd, RunError> run_bracket(const RunStart& start, AgentSession& session, ingress::SessionIngress& ingress,
                                                          const platform::CancellationToken& cancel, SupervisionHook* supervision,
                                                          AnswerRoute* answer_route);

// The definitions of the session's tools, in the order of its tool names, as offered to the model.
[[nodiscard]] std::vector<model::ToolDefinition> list_available_tools(const AgentSession& session);

} // namespace zerudur_core::run
