// The operator's ruling for a project Orchestrator frozen awaiting it: the Orchestrator is brought
// back from its log under its own handle and continues its frozen run with the ruling.
//
// The project authority is asked before the roster lock; everything after runs under one holding of
// the lock, so the fence check, the supersession test and the resume see one roster and no stand-up
// or re-route runs in between. A refusal changes nothing: the frozen Orchestrator stays as it was,
// so the operator can lift the fence and rule again.
#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"
#include "zerudur_runtime/factory/session_handle.h"

namespace zerudur_runtime::registry {

namespace schema = zerudur_events::schema;

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::ruling_resume";

// A frozen session's run has ended: it takes no input, whatever its queue's flag says.
bool takes_input(const LiveEntry& entry)
{
    return entry.summary.frozen == 0 && !entry.inbound_closed;
}

} // namespace

std::expected<void, StandUpError> StandardCoordinatorRegistry::resume_session(std::string_view handle_text, schema::Ruling ruling)
{
    const SessionHandle handle(handle_text);
    auto summary = with_roster([&](const Roster& roster) -> std::optional<SessionSummary> {
        if (const auto* found = summary_for(roster, handle))
            return *found;
        return std::nullopt;
    });
    if (!summary)
        return std::unexpected(StandUpError::no_such_session(handle));
    if (summary->role != schema::AgentRole::Orchestrator || !summary->project)
        return std::unexpected(StandUpError::runtime("session " + handle +
                                                     " is not a project Orchestrator; only an Orchestrator is resumed with a ruling here"));
    const auto project = *summary->project;
    const auto task = factory::session_uuid_from_handle(handle);
    if (!task)
        return std::unexpected(StandUpError::runtime("session " + handle + " names no task log to resume from"));
    auto entry = KV_TRY(active_project(project));

    return with_roster([&](Roster& roster) -> std::expected<void, StandUpError> {
        const auto id = project.to_string();
        // Always the project's own fences: an operator pause refuses here even though some stand-ups
        // look past it.
        auto verdict = admission_check(roster, project, PauseScope::of_project(project), LookPastOperatorPause::No);
        if (const auto* held = std::get_if<verdict::Held>(&verdict))
            return std::unexpected(StandUpError::runtime(hold_refusal("project " + id, held->hold, " before applying a ruling")));
        if (const auto* faulted = std::get_if<verdict::Faulted>(&verdict)) {
            return std::unexpected(StandUpError::runtime("project " + id + " is faulted and parked: " + faulted->fault +
                                                         "; explicitly resume it after diagnosis"));
        }

        std::optional<SessionHandle> superseded;
        if (auto named = roster.orchestrators.find(project); named != roster.orchestrators.end()) {
            const auto& current = named->second;
            auto live = roster.live.find(current);
            const bool running = live != roster.live.end() && takes_input(live->second);
            if (current == handle && running)
                return {}; // the Orchestrator is running: the ruling reaches it through its own run
            if (current != handle) {
                if (running) {
                    return std::unexpected(StandUpError::runtime(
                        "the project's Orchestrator was superseded by a re-route after this freeze; the prior session can no "
                        "longer be resumed"));
                }
                superseded = current;
            }
        }
        if (!roster.live.contains(handle) && !roster.dormant.contains(handle))
            return std::unexpected(StandUpError::no_such_session(handle));

        // The Orchestrator a re-route stood up meanwhile has stopped taking input: it goes, and its
        // tasks are joined with the other superseded ones, never under this lock.
        if (superseded) {
            if (auto node = roster.live.extract(*superseded); !node.empty()) {
                auto& old = node.mapped();
                old.session_token.cancel();
                old.stop_switch.fire_stop();
                for (auto* task_handle : {&old.run_task, &old.companion_a, &old.companion_b}) {
                    if (*task_handle)
                        roster.superseded_tasks.push_back(std::move(**task_handle));
                }
            }
            publish_roster_change(roster_change::Ended {*superseded});
        }
        // A frozen live entry under the handle is replaced by the resumed session (its run has ended).
        (void)resume_orchestrator(roster, project, entry, *task, std::move(ruling));
        platform::log::info(kLogTarget, "resumed a frozen Orchestrator with the operator's ruling",
                            {{"project_id", id}, {"orchestrator", handle}});
        return {};
    });
}

} // namespace zerudur_runtime::registry
