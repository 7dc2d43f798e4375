// The record one live agent session carries through the run loop: the session's components, installed
// by session assembly and fixed for the record's life, and the run-loop state that the bracket, the
// session loop, the turn and the tool dispatch read and write between and during turns.
//
// Only the session's own task touches the record, one step at a time, so no field has a lock of its
// own. Each component is one of three kinds, said at its field: owned (by value or `unique_ptr`:
// destroyed with the record, on the session's task), borrowed (a raw pointer to something whose owner
// outlives the session's task), or shared (`shared_ptr`, only where several holders keep the object
// and none of them outlives the others; those objects keep their own locks and may be used by other
// tasks). State that must survive a restart is also in the log; `recover_session_state` folds it back
// at every (re)start.
//
// The few behaviours that differ between hosts of the loop (an agent session under the coordinator,
// the root assistant under the operator's channel) are the small interfaces below: what a ruler hears
// (`SessionNotifier`) and where a child session's output goes (`AnswerRoute`). An answered turn goes
// home one way for every host: on the reply of the input it served, held by whoever sent the input
// and wants the answer. Everything else is the same code for every host.
#pragma once

#include "platform/blocking_pool.h"
#include "platform/cancellation.h"
#include "vaziror_ururu/registry/tool_registry.h"
#include "zerudur_core/gate/action_gate.h"
#include "zerudur_core/ingress/notify.h"
#include "zerudur_core/model/chat_message.h"
#include "zerudur_core/model/session_model.h"
#include "zerudur_core/model/transcript.h"
#include "zerudur_core/run/model_call/frame_enricher.h"
#include "zerudur_core/run/model_call/observer_sink.h"
#include "zerudur_core/run/model_call/stream_backoff.h"
#include "zerudur_core/run/turn_flow.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/writer/writer_handle.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_core::run {

using zerudur_events::EventSeq;
using zerudur_events::RunId;
using zerudur_events::schema::HumanEscalation;
using zerudur_events::schema::RulerProvenance;

// Where the run loop reports what happened to inputs that came from others. Called on the session's
// task; implementations must not block for long.
class SessionNotifier {
public:
    virtual ~SessionNotifier() = default;
    // An escalation was parked; `description` is its one-line description.
    virtual void escalation_parked(EventSeq escalation_seq, std::string_view description) = 0;
    // The outcome of a turn that carried out this ruler's ruling.
    virtual void report_to_ruler(const RulerProvenance& ruler, const TurnOutcome& outcome) = 0;
};

// A child session's completion handle: its parent waits for the final answer and the child's reports.
class AnswerRoute {
public:
    virtual ~AnswerRoute() = default;
    virtual void rehome_child_output(std::optional<std::string> final_answer, std::optional<std::string> summary,
                                     std::optional<std::vector<std::string>> reports) = 0;
};

// Asked at the start of a turn for a handoff text that must become a compaction boundary first.
class HandoffSource {
public:
    virtual ~HandoffSource() = default;
    // Called on the session's task with the session's own reader.
    [[nodiscard]] virtual std::optional<std::string> take_pending_handoff(zerudur_events::reader::EventReader& reader) = 0;
};

// Records the session as waiting for a file another session holds, so it is handed the file and woken.
class ClaimsCallback {
public:
    virtual ~ClaimsCallback() = default;
    virtual void wait_for_file(std::string_view holder, std::string_view path) = 0;
};

// Captures a snapshot of the worktree after a batch of tool calls that changed it. Blocks until the
// capture ends; returns early (and leaves the capture incomplete) when `cancel` fires.
class WorktreeSnapshotter {
public:
    virtual ~WorktreeSnapshotter() = default;
    virtual void capture(const std::filesystem::path& worktree, const platform::CancellationToken& cancel,
                         std::string_view actor_id) = 0;
};

// What the PreToolUse chain decided for one call.
struct PreToolUseOutcome {
    std::optional<zerudur_events::schema::JsonValue> replacement_arguments {};
    std::string context_text {}; // possibly empty
    std::optional<std::string> block_reason {};
};

// The session's hook pipeline. Every entry blocks until its chain ends and honours its token.
class ToolHooks {
public:
    virtual ~ToolHooks() = default;
    [[nodiscard]] virtual PreToolUseOutcome pre_tool_use(std::string_view tool, const zerudur_events::schema::JsonValue& arguments,
                                                         const vaziror_ururu::ToolContext& context,
                                                         const platform::CancellationToken& cancel)
        = 0;
    // The context text to inject after a call that ran, possibly empty. Errors are swallowed.
    [[nodiscard]] virtual std::string post_tool_use(std::string_view tool, const zerudur_events::schema::JsonValue& arguments,
                                                    const vaziror_ururu::ToolContext& context,
                                                    const vaziror_ururu::ToolOutput& output,
                                                    const platform::CancellationToken& cancel)
        = 0;
    // The context text to inject after a call that failed or was refused, possibly empty.
    [[nodiscard]] virtual std::string post_tool_use_failure(std::string_view tool,
                                                            const zerudur_events::schema::JsonValue& arguments,
                                                            const vaziror_ururu::ToolContext& context,
                                                            std::string_view failure,
                                                            const platform::CancellationToken& cancel)
        = 0;
};

// An escalation waiting for a ruling, keyed in the record by the seq of its `escalation.parked`.
struct ParkedEscalation {
    std::optional<EventSeq> pending_tool_use_seq {};
    HumanEscalation escalation {};
    std::optional<gate::ApprovalRank> floor {};
};

class RunSteps;
namespace steps {
class InboxView;
}

struct SessionComponents {
    // The session's actor id ("agent:{}:{}"); every run-loop append is recorded under it.
    std::string actor_id {};
    std::string session_handle {};
    // A sender to the session's log; copies go to whatever appends on the session's behalf.
    zerudur_events::writer::EventWriterHandle writer;
    // The session task's own read connection on its log, owned: only the session's task reads
    // through it. A job handed to the blocking pool opens a reader of its own on `writer.path()`
    // instead, since a stop may abandon the job while the task goes on reading.
    std::optional<zerudur_events::reader::EventReader> reader {};
    // The session's log itself, owned, when the session owns it (every session the factory
    // assembles does): the session's task closes it at the session's end, on its own thread.
    std::optional<zerudur_events::writer::EventLog> log {};
    // The same log as the gate reads it. Shared: each gate call's pending source holds it too, as
    // does the builder's log-inspection service.
    std::shared_ptr<model::SessionLogReader> gate_reader {};
    // The session's two views of its router entry, usually one object (the router's `RouterModel`).
    // The calls view is owned; the binding view is borrowed, normally from that same object, and
    // otherwise from something that outlives the session's task.
    std::unique_ptr<model::ModelCalls> model {};
    model::BindingControl* binding = nullptr;
    // Shared with the builder that assembled the record (`SessionBuilder::registry` in the runtime),
    // which whoever assembled the session may keep past the session's end.
    std::shared_ptr<const vaziror_ururu::registry::ToolDispatch> tools {};
    // The names offered to the model, in order.
    std::vector<std::string> tool_names {};
    // Shared: a gate that does not bind per session is the factory's own, serving every session the
    // factory assembles, and no single one of them outlives the others.
    std::shared_ptr<const gate::ActionGate> gate {};
    gate::GateActor gate_actor {};
    // Shared: the project's hook pipeline serves all of its sessions.
    std::shared_ptr<ToolHooks> hooks {};
    // The run-loop steps built outside this spine (boundary drain, compaction, binding switch,
    // rulings, escalation filing, read-before checks); owned, one per session (they hold the
    // session's binding-switch slots).
    std::unique_ptr<RunSteps> steps {};
    // Shared: one pool serves every session of a factory, and a job a stop abandoned may still run
    // on it after the session has ended; the last holder joins its threads.
    std::shared_ptr<platform::BlockingPool> blocking_pool {};
    // The wall clock and timer of the model-call retries; tests hand in their own.
    const model_call::BackoffClock* backoff_clock = &model_call::system_backoff_clock();
    model_call::ContextOverflowTest is_context_overflow {};
    // Borrowed from the host, which outlives the session's task; none when the host has no handoffs.
    HandoffSource* handoff_source = nullptr;
    // Shared: a tool call's output sink holds the observer sink too, for as long as the tool runs.
    std::shared_ptr<model_call::ObserverSink> observer_sink {};
    // Shared with the builder's enricher service, installed beside the record.
    std::shared_ptr<model_call::FrameEnricher> frame_enricher {};
    // Shared: a host may hear several sessions through one notifier (a supervisor's, a test's).
    std::shared_ptr<SessionNotifier> notifier {};
    // The session's inbox of agent mail, shown in a frame head; none without a message bus. Shared:
    // it is the session's bus end, which the session's SendMessage and Ack tools hold as well.
    std::shared_ptr<steps::InboxView> inbox {};
    // Shared with the session's assembly, which made it over the session's claim table; none when
    // the session claims nothing.
    std::shared_ptr<ClaimsCallback> claims_callback {};
    std::optional<std::filesystem::path> worktree {};
    // Borrowed from the host (the snapshot engine's owner), which outlives the session's task.
    WorktreeSnapshotter* snapshotter = nullptr;
    // Change notification of the session's live background jobs, when it has any; borrowed from the
    // jobs table, which the session's task owns and drops only after the run.
    ingress::Notify* background_jobs = nullptr;
    // Frame sources.
    std::string base_system_text {};
    std::filesystem::path working_directory {};
    std::optional<std::filesystem::path> workspace_root {};
    // Written into `session.scope` when a run opens.
    std::optional<zerudur_events::ProjectId> project_id {};
    std::optional<std::string> workflow {};
    std::optional<zerudur_events::schema::AgentRole> agent_type {};
    std::optional<std::uint32_t> max_tokens {};
    std::chrono::nanoseconds liveness_window = std::chrono::seconds(90);
    // Set for sessions that may freeze awaiting a human ruling.
    bool may_await_human = false;
};

struct ContextUsage {
    std::uint32_t used_tokens = 0;
    std::uint32_t window_override = 0;
    bool usage_changed = false;
    bool boundary_requested = false;
    bool end_turn_after_boundary = false;
    bool notice_appended = false;
    std::uint32_t notice_armed = 0;
    std::uint32_t handoff_budget = 0;
    std::uint64_t compaction_count = 0;
    double compaction_ratio = 0.0;
};

struct RunLoopState {
    std::map<EventSeq, ParkedEscalation> parked_escalations {};
    bool awaiting_answer = false;
    // Whether a model-binding switch is armed to commit at the next compaction boundary; the switch
    // itself belongs to the binding-switch step.
    bool binding_switch_armed = false;
    EventSeq projected_through = 0;
    // The turn's transcript as of `projected_through`, extended for each model call; none until the
    // first call, and after a projection the stop cut off.
    std::optional<model::TranscriptProjector> transcript {};
    ContextUsage context {};
    std::uint32_t consecutive_automode_blocks = 0;
    std::uint32_t total_automode_blocks = 0;
    bool changed_worktree = false;
    std::vector<model::ChatMessage> pending_injections {};
    std::vector<RulerProvenance> ruler_reports {};
    std::optional<std::string> carried_input {};
    std::optional<std::string> pending_handoff {};
    std::map<std::string, platform::Blake3Digest> read_files {};
    std::optional<std::string> child_summary {};
    std::optional<std::vector<std::string>> child_reports {};
    std::optional<RunId> reserved_run_id {};
};

struct AgentSession {
    SessionComponents components;
    RunLoopState state {};
};

// The highest seq among the parked escalations.
[[nodiscard]] std::optional<EventSeq> find_latest_parked_escalation_seq(const AgentSession& session);

// The context-window override when set, else the bound model's window.
[[nodiscard]] std::uint32_t resolve_context_window(AgentSession& session);

} // namespace zerudur_core::run
