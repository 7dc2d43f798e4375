// The rebind wait (the resume cascade's one wake): a wake whose recipient is bound to a workflow the
// project's Orchestrator must rebind first waits here until the rebind is over, then resumes the
// recipient.
//
// The one routine every such wake goes through: the owed-wake re-drive, bus and operator delivery,
// `wake_session`. It subscribes to roster changes before its first look, so a change between a look
// and the wait still wakes it; it holds the roster lock only inside one look and for the final
// resume, never across the host's rescan, the Orchestrator's stand-up or a wait. The wake window
// (30 s in the standard configuration) bounds it; whatever does not finish stays owed.
#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"
#include "platform/sleep.h"

namespace zerudur_runtime::registry {

namespace {

StandUpError refused(std::string message)
{
    return StandUpError::runtime(std::move(message));
}

} // namespace

std::expected<void, StandUpError> StandardCoordinatorRegistry::await_rebind(const ProjectId& project, std::string_view handle_text,
                                                                            std::string_view workflow_text,
                                                                            LookPastOperatorPause look_past)
{
    const SessionHandle handle(handle_text);
    const std::string workflow(workflow_text);
    auto changes = subscribe_changes();
    const auto deadline = platform::Deadline::after(m_config.rebind_wake_window);
    // The first look that finds the recipient bound starts the rebind; so does a later look that
    // finds it bound again after it was not.
    bool start_due = true;
    bool owned_before = false;
    const std::string quoted = "`" + workflow + "`";
    for (;;) {
        enum class Pass { Waiting, Gone, Over };
        struct Look {
            Pass pass = Pass::Waiting;
            bool owned = false;
        };
        auto look = with_roster([&](const Roster& roster) {
            if (!bound_leader(roster, handle))
                return Look {Pass::Over};
            if (!roster.dormant.contains(handle) && !roster.live.contains(handle))
                return Look {Pass::Gone};
            return Look {Pass::Waiting, roster.rebind_owners.contains(handle)};
        });
        if (look.pass == Pass::Over) {
            return with_roster([&](Roster& roster) -> std::expected<void, StandUpError> {
                if (roster.live.contains(handle))
                    return {};
                auto outcome = KV_TRY(resume_dormant(roster, handle));
                if (std::holds_alternative<wake_outcome::RecoveryBound>(outcome))
                    return std::unexpected(refused("session " + handle + " remains recovery-bound after its rebind completed"));
                return {};
            });
        }
        if (look.pass == Pass::Gone)
            return std::unexpected(refused("session " + handle + " disappeared while its workflow was being rebound"));
        if (look.owned && !owned_before)
            start_due = true;
        owned_before = look.owned;
        if (start_due) {
            start_due = false;
            run_in_flight_rescan(PauseScope::of_workflow(workflow, project),
                                 "the resume cascade panicked while re-deriving the rebind batch");
            resume_orchestrator_for_rebind(project, workflow, look_past);
            continue;
        }
        if (deadline.has_passed()) {
            return std::unexpected(refused("the Orchestrator-owned rebind for workflow " + quoted +
                                           " did not complete within the wake window; the wake obligation is retained and the "
                                           "next re-drive retries it"));
        }
        auto change = changes.recv_until(deadline, std::stop_token {});
        if (!change && change.error().kind == platform::WaitErrorKind::Closed) {
            return std::unexpected(refused("the Orchestrator-owned rebind for workflow " + quoted +
                                           " could not be awaited: session lifecycle updates stopped; the wake obligation is "
                                           "retained and the next re-drive retries it"));
        }
    }
}

} // namespace zerudur_runtime::registry
