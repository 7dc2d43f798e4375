// The two host collaborators the registry's resume paths call once a fence lifts: the in-flight
// rescan and the workflow rebind launcher.
//
// Both are late-bound: the host builds them after the registry exists and installs each once
// (`set_in_flight_rescan`, `set_workflow_rebind_launcher`); until then the resume paths run without
// them. The registry calls both on the resuming caller's thread and never with its roster lock held,
// so an implementation may call back into the registry.
#pragma once

#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_runtime/registry/admission.h"
#include "zerudur_runtime/registry/pause_scope.h"
#include "zerudur_runtime/registry/roster.h"

#include <memory>
#include <optional>
#include <string>

namespace zerudur_runtime::registry {

struct ProjectEntry;

// Re-derives which in-flight workflow work of the scope must be rebound (the host reads the task
// logs of the scope's projects). Blocking; returns once done. It may fail or throw: the registry
// contains it and goes on.
class InFlightRescan {
public:
    virtual ~InFlightRescan() = default;
    virtual void rescan_in_flight_work(const PauseScope& scope) = 0;
};

// One rebind launch: the project's running Orchestrator and the workflow to rebind (none: every
// workflow the rescan kept for the project).
struct WorkflowRebindRequest {
    ProjectId project {};
    std::string project_name {};
    std::string project_root {};
    SessionHandle orchestrator {};
    zerudur_core::ingress::IngressSender inbound;
    std::shared_ptr<zerudur_core::ingress::IngressShared> ingress_shared {};
    std::optional<std::string> workflow {};
    LookPastOperatorPause look_past = LookPastOperatorPause::No;
};

// Starts the host's workflow rebind task for a running Orchestrator and returns at once, without
// waiting for the rebind; the rebind wait watches the roster for its end.
class WorkflowRebindLauncher {
public:
    virtual ~WorkflowRebindLauncher() = default;
    virtual void launch_workflow_rebind(WorkflowRebindRequest request) = 0;
};

} // namespace zerudur_runtime::registry
