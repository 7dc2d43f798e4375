// The session runner: the one procedure every session assembly task ends with. It drives an
// assembled session's run through the run loop to its end (a panic inside the run is caught and
// becomes the session's failure), then performs the end-of-session duties in a fixed order: the
// Orchestrator fault report, the stop of the session's live subtree, the wait for stopping children
// to leave, the cancel of the session token, the drain of the session's new log events to the memory
// consolidator, the drain of the session's log writer, the end-of-session log line and, last, the
// registry's record of how the session ended.
//
// The runner and the run share the calling thread (the session's own task); only the drain's log
// read goes to the blocking pool. Every registry step first upgrades a weak reference and is skipped
// when the registry is gone, so a finished registry is never kept alive by a session.
#pragma once

#include "platform/blocking_pool.h"
#include "platform/broadcast.h"
#include "platform/cancellation.h"
#include "platform/task.h"
#include "vaziror_ururu/exec/background_jobs.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_core/run/agent_session.h"
#include "zerudur_core/run/run_bracket.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_runtime/factory/assembly_failure.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/factory/session_tail_launcher.h"
#include "zerudur_runtime/registry/registry_ref.h"
#include "zerudur_runtime/registry/session_exit.h"

#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_runtime::factory {

// Every call from a session task into the registry goes through this reference (registry_ref.h).
using registry::RegistryRef;

// The memory store as the session drain uses it: the source log's consolidation cursor, and the
// projection of a session's new events into short-tier memory. Implemented by the memory store;
// both calls may block.
class SessionDrainStore {
public:
    virtual ~SessionDrainStore() = default;

    struct Projection {
        // One `memory.consolidation.requested` is appended per queued claim, in this order.
        std::vector<std::string> claim_ids {};
        // One consolidator tick is started per entry; the entry itself is not passed on.
        std::size_t consolidator_ticks = 0;
    };

    // The last seq of `source_log` already projected; 0 when none is.
    [[nodiscard]] virtual std::expected<zerudur_events::EventSeq, std::string> compaction_cursor(std::string_view source_log) = 0;
    [[nodiscard]] virtual std::expected<Projection, std::string> project_session_events(
        std::string_view project_scope, std::string_view source_log, std::vector<zerudur_events::reader::StoredEvent> events)
        = 0;
};

// Starts one consolidator tick for a project scope. Must not block: the tick runs on a task the
// dispatcher owns and joins ("consolidator-tick"), never on a detached thread.
class ConsolidatorDispatch {
public:
    virtual ~ConsolidatorDispatch() = default;
    virtual void start_tick(std::string project_scope) = 0;
};

// What every session run shares with the process: the blocking pool of the drain's log read and of
// residue clean-up, the memory store and consolidator behind the session drain (either may be
// absent: then no drain runs, or no tick starts), and the supervision the run reports to.
struct SessionRunServices {
    std::shared_ptr<platform::BlockingPool> blocking_pool {};
    std::shared_ptr<SessionDrainStore> memory {};
    std::shared_ptr<ConsolidatorDispatch> consolidator {};
    std::shared_ptr<zerudur_core::run::SupervisionHook> supervision {};
    // The host's session-tail launcher, looked up when a session comes up (the host installs it after
    // these services exist); empty or answering none: no tail is started.
    std::function<std::shared_ptr<SessionTailLauncher>()> tail_launcher {};
};

// Labels naming the session kind in log lines.
inline constexpr std::string_view kLabelOrchestrator = "Orchestrator";
inline constexpr std::string_view kLabelSubagent = "subagent";

// What an assembly task hands the runner; the runner owns every field and releases them all.
struct SessionRunInput {
    zerudur_core::run::AgentSession session;
    // This incarnation's background-job table, when the session has one. The task owns it: it kills
    // the jobs still running and joins their watchers as the session ends, after the session (whose
    // `Bash` tool borrows the table) is gone and before the log's close.
    std::unique_ptr<vaziror_ururu::exec::BackgroundJobs> jobs {};
    zerudur_core::run::RunStart run_start;
    zerudur_core::ingress::SessionIngress ingress;
    zerudur_events::TaskId task_id {};
    std::shared_ptr<const SessionRunServices> services {};
    std::string_view label = kLabelSubagent;
    RegistryRef registry {};
    // "project:<id>" for project agents; absent means no session drain.
    std::optional<std::string> project_scope {};
    SessionHandle handle {};
    std::optional<zerudur_events::ProjectId> project {};
    // Where a child's final answer goes; absent for sessions nobody waits on.
    std::shared_ptr<zerudur_core::run::AnswerRoute> answer_route {};
    platform::CancellationToken session_token {};
};

// The run loop's own failure, a panic, or a clean end: the three classes the runner sorts into.
struct RunResult {
    struct Panicked {
        std::string message;
    };
    std::variant<zerudur_core::run::RunEnd, zerudur_core::run::RunError, Panicked> value;
};

// The text a failed run is reported with; none for a clean end. A panic reads
// "the <label> session task panicked: <message>"; a run error is its one-line chain.
[[nodiscard]] std::optional<std::string> run_failure_text(const RunResult& result, std::string_view label);

// The registry's session-end record (`on_session_exit` with `session_exit_of`); skipped when the
// registry is gone.
void record_session_end(const RegistryRef& registry, const SessionHandle& handle, const zerudur_events::TaskId& task,
                        SessionEnd end);

// Runs the session and performs every end-of-session duty; returns when all are done. Blocking.
void run_assembled_session(SessionRunInput input);

// Registry-side wait of the end of a session: until no live child of `handle` is winding down
// (stop token cancelled or inbound closed, and not frozen), or the roster channel closes.
void await_children_wind_down(registry::StandardCoordinatorRegistry& registry, std::string_view handle);

// The same wait from a session task: the registry is upgraded only for each look, so a session
// waiting for its children never keeps alive a registry the host has let go (whose channel then
// closes and ends the wait).
void await_children_wind_down(const RegistryRef& registry, std::string_view handle);

// Starts the session's own task (named after the handle) running `run_assembled_session`.
[[nodiscard]] platform::Task run_session_task(SessionRunInput input);

// The message of the exception being handled (call it inside a catch block), when it carries text;
// a thrown value of any other type reads "non-string panic payload".
[[nodiscard]] std::string current_panic_message();

} // namespace zerudur_runtime::factory
