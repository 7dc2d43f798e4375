// Compaction boundaries: the point past which a session's model no longer sees its own log.
//
// When the context fills up, the agent is first asked, by a notice in its log, to write a handoff to
// its future self and deliver it through the `Compact` tool. A boundary then commits: a `compaction`
// event that evicts the frame window (every event since the previous boundary, that boundary
// included) and carries a mechanical frame head (frame_window_bands.h) and the handoff text. The
// transcript projection starts every later frame at the newest such event. When the agent cannot or
// does not deliver a handoff (its budget of model calls ran out, or the context outgrew the model),
// a fixed text stands in for it.
//
// Everything here runs on the session's own task with the session record held exclusively by the
// caller and blocks until it is done. Log reads run on the session's blocking pool under the
// reader's lock, raced against the operator's stop. Nothing here calls a model.
#pragma once

#include "platform/cancellation.h"
#include "zerudur_core/run/agent_session.h"
#include "zerudur_core/run/model_call/stop_race.h"
#include "zerudur_core/run/model_call/stream_backoff.h"
#include "zerudur_core/run/run_end.h"
#include "zerudur_core/run/run_steps.h"
#include "zerudur_core/run/steps/frame_window_bands.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_core::run::steps {

inline constexpr std::string_view kFrameWindowReadPanicText = "the compaction frame-window read blocking task panicked";
inline constexpr std::string_view kPostCompactionProjectionPanicText = "the post-compaction projection blocking task panicked";

// Model calls the agent has to deliver its handoff once the notice is armed.
inline constexpr std::uint32_t kHandoffBudgetOnNotice = 8;

// The notice appended (as a `prompt.received` from the zerudur, reason compaction-due) when
// compaction first becomes due in a frame.
[[nodiscard]] std::string_view compaction_notice_text();

// The stand-in handoffs, each already followed by the frame-bands note.
[[nodiscard]] std::string budget_ran_out_handoff_text();
[[nodiscard]] std::string context_outgrew_handoff_text(std::string_view last_rejection);

// The overflow retry count after the turn committed a boundary for a context overflow. The turn's
// overflow count doubles as its boundary-forced flag: any value above the retry limit means a
// boundary was already forced, so the next overflow fails the turn instead of compacting again.
inline constexpr std::uint32_t kOverflowBoundaryForced = 4;

enum class CompactionOutcome : std::uint8_t {
    // The boundary was committed and the frame re-measured.
    Compacted,
    // The operator's stop fired first. Before the append nothing changed; after it the boundary
    // stands and only the binding-switch commit or the new token count may be missing.
    Stopped,
};

// A frame enricher that can also recall memories for a frame head implements this next to
// `model_call::FrameEnricher`; the session's enricher is asked through it when it does.
class FrameRecall {
public:
    virtual ~FrameRecall() = default;
    // The recalled-memories band for the given frame texts; empty when nothing is recalled.
    [[nodiscard]] virtual std::string recall_for_frame(const std::vector<std::string>& frame_texts) = 0;
};

// The session's inbox as a frame head shows it: the session's message bus, or else a host session
// notifier that implements this next to `SessionNotifier`.
class InboxView {
public:
    virtual ~InboxView() = default;
    [[nodiscard]] virtual std::optional<InboxSnapshot> snapshot_at(std::int64_t now_epoch_micros) = 0;
};

// Where a frame head's inbox and recalled memories come from; either may be absent. Shared, because
// a recall that the operator's stop abandons still runs to its end on the blocking pool.
struct FrameHeadSources {
    std::shared_ptr<InboxView> inbox {};
    std::shared_ptr<FrameRecall> recall {};
};

// The sources the session record offers: its frame enricher when that also recalls, its inbox, or its
// notifier when that shows one.
[[nodiscard]] FrameHeadSources frame_head_sources(const AgentSession& session);

// The frame head: the present bands, in their fixed order, joined with a blank line.
[[nodiscard]] std::string assemble_frame_head(std::string_view actor_id, std::int64_t now_epoch_micros,
                                              const std::optional<InboxSnapshot>& inbox, FrameRecall* recall,
                                              const std::vector<zerudur_events::schema::TodoItem>& todo,
                                              const std::vector<OffloadedResult>& offloaded, const std::vector<RecentToolCall>& recent);

// Commits one boundary: reads the frame window, writes the `compaction` event with the head and the
// handoff text (with `carried_input` attached to fit the active model when given), resets the
// session's per-window state, commits an armed model-binding switch and re-measures the frame.
// Handed `CancellationToken::never()`, nothing can stop it. Read, append, switch and projection errors come back
// unchanged; a panic of a blocking read is thrown as `model_call::BlockingStepPanic`.
[[nodiscard]] std::expected<CompactionOutcome, RunError> perform_compaction(AgentSession& session, std::string handoff_text,
                                                                           const platform::CancellationToken& stop, std::optional<std::string> carried_input);
[[nodiscard]] std::expected<CompactionOutcome, RunError> perform_compaction(AgentSession& session, std::string handoff_text,
                                                                           const platform::CancellationToken& stop, std::optional<std::string> carried_input,
                                                                           const FrameHeadSources& sources);

// The session's context window and ratio against its used tokens.
[[nodiscard]] bool is_compaction_due(AgentSession& session);

// The compaction step of a turn iteration, before the model is called: commits a pending handoff,
// appends and arms the notice when compaction becomes due, disarms it when compaction stops being
// due, and commits the stand-in boundary when the handoff budget ran out. Nothing when the iteration
// goes on without a boundary; otherwise the outcome of the boundary it committed (the caller hands
// the drained items back and parks on `Stopped`).
[[nodiscard]] std::expected<std::optional<CompactionOutcome>, RunError> run_compaction_step(AgentSession& session,
                                                                                           const platform::CancellationToken& stop);

// The text of a `Compact` handoff made since the newest boundary, when one was.
[[nodiscard]] std::expected<std::optional<std::string>, RunError> find_pending_handoff(AgentSession& session);

// The forms `RunSteps` calls, with its parameters.

// Commits a `Compact` handoff found in the log since the newest boundary (a restart lost the turn
// that would have committed it), without a stop.
[[nodiscard]] std::expected<void, RunError> resume_pending_handoff(AgentSession& session);
// `perform_compaction` without a carried input; true for `Compacted`.
[[nodiscard]] std::expected<bool, RunError> perform_compaction(AgentSession& session, std::string handoff_text, const platform::CancellationToken& stop);
// After a model reply and after each tool batch: one model call less for the handoff while the
// notice is armed and no handoff is pending.
[[nodiscard]] std::expected<void, RunError> count_down_handoff_budget(AgentSession& session);
// The overflow rule for a model call refused because the context outgrew the model; see
// `kOverflowBoundaryForced` for what `overflow_retries` carries.
[[nodiscard]] std::expected<OverflowStep, RunError> on_context_overflow(AgentSession& session, const model_call::ModelCallFailure& failure,
                                                                       std::uint32_t& overflow_retries,
                                                                       const platform::CancellationToken& cancel, const platform::CancellationToken& stop);
// A compaction the operator asked for: the serving model writes its handoff in a handoff turn and
// the boundary commits without a change of model.
[[nodiscard]] std::expected<BindingStep, RunError> compact_on_request(AgentSession& session, const TurnArgs& args,
                                                                     const platform::CancellationToken& cancel);
// The same with the inbound queue: the handoff turn arms the operator's stop and drains the queue at
// its boundary, as every turn of the session loop does.
[[nodiscard]] std::expected<BindingStep, RunError> compact_on_request(AgentSession& session, const TurnArgs& args,
                                                                     const platform::CancellationToken& cancel, ingress::SessionIngress* ingress);

} // namespace zerudur_core::run::steps
