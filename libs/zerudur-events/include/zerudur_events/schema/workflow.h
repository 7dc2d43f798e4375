// Events of workflow runs, a project's lifecycle, the operator's pause decisions and standing
// permission posture, and the cloud history.
#pragma once

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/common.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zerudur_events::schema {

struct DesignSource {
    std::string designer;
    EventSeq design_seq = 0;
    friend bool operator==(const DesignSource&, const DesignSource&) = default;
};

struct IsolatedWorkflowWorkspace {
    std::string worktree_dir;
    std::string branch;
    std::string target_branch;
    std::string base_commit;
    friend bool operator==(const IsolatedWorkflowWorkspace&, const IsolatedWorkflowWorkspace&) = default;
};

// The reviewer's ruling, tagged inside its own object: {"verdict":"approved"} or
// {"verdict":"rejected","findings":[…]}.
struct ReviewVerdict {
    struct Approved {
        friend bool operator==(const Approved&, const Approved&) = default;
    };
    struct Rejected {
        std::vector<std::string> findings;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };

    std::variant<Approved, Rejected> value;

    friend bool operator==(const ReviewVerdict&, const ReviewVerdict&) = default;
};

// JSON: "Completed", {"Failed":{"reason":…}}, {"Skipped":{"reason":…}}.
struct PhaseOutcome {
    struct Completed {
        friend bool operator==(const Completed&, const Completed&) = default;
    };
    struct Failed {
        std::string reason;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Skipped {
        std::string reason;
        friend bool operator==(const Skipped&, const Skipped&) = default;
    };

    std::variant<Completed, Failed, Skipped> value;

    friend bool operator==(const PhaseOutcome&, const PhaseOutcome&) = default;
};

// JSON: "Completed" or {"Cancelled":{"phase":…}}.
struct WorkflowEndState {
    struct Completed {
        friend bool operator==(const Completed&, const Completed&) = default;
    };
    struct Cancelled {
        std::string phase;
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };

    std::variant<Completed, Cancelled> value;

    friend bool operator==(const WorkflowEndState&, const WorkflowEndState&) = default;
};

// JSON: {"Created":{"name":…,"path":…}}, "Archived", "Unarchived", "Deleted".
struct ProjectLifecycleTransition {
    struct Created {
        std::string name;
        std::string path;
        friend bool operator==(const Created&, const Created&) = default;
    };
    struct Archived {
        friend bool operator==(const Archived&, const Archived&) = default;
    };
    struct Unarchived {
        friend bool operator==(const Unarchived&, const Unarchived&) = default;
    };
    struct Deleted {
        friend bool operator==(const Deleted&, const Deleted&) = default;
    };

    std::variant<Created, Archived, Unarchived, Deleted> value;

    friend bool operator==(const ProjectLifecycleTransition&, const ProjectLifecycleTransition&) = default;
};

// "workflow.phase.entered"; a missing `kind` reads as empty text.
struct WorkflowPhaseEntered {
    std::string workflow_id;
    std::string phase;
    std::string kind;
    friend bool operator==(const WorkflowPhaseEntered&, const WorkflowPhaseEntered&) = default;
};

// "workflow.artifact.committed"
struct ArtifactCommitted {
    std::string workflow_id;
    std::string kind;
    std::vector<std::string> paths;
    Digest32 content_hash {};
    std::optional<DesignSource> design_source;
    friend bool operator==(const ArtifactCommitted&, const ArtifactCommitted&) = default;
};

// "workflow.composed"
struct WorkflowComposed {
    std::string workflow_id;
    std::uint32_t revision = 0;
    JsonValue phases;
    friend bool operator==(const WorkflowComposed&, const WorkflowComposed&) = default;
};

// "workflow.workspace.bound"
struct WorkflowWorkspaceBound {
    std::string workflow_id;
    std::optional<IsolatedWorkflowWorkspace> isolated;
    friend bool operator==(const WorkflowWorkspaceBound&, const WorkflowWorkspaceBound&) = default;
};

// "workflow.reviewed"
struct WorkflowReviewed {
    std::string workflow_id;
    std::uint32_t revision = 0;
    ReviewVerdict verdict;
    friend bool operator==(const WorkflowReviewed&, const WorkflowReviewed&) = default;
};

// "workflow.phase.completed"
struct WorkflowPhaseCompleted {
    std::string workflow_id;
    std::string phase;
    PhaseOutcome outcome;
    friend bool operator==(const WorkflowPhaseCompleted&, const WorkflowPhaseCompleted&) = default;
};

// "workflow.phase.approved"
struct WorkflowPhaseApproved {
    std::string workflow_id;
    std::string phase;
    friend bool operator==(const WorkflowPhaseApproved&, const WorkflowPhaseApproved&) = default;
};

// "workflow.phase.returned"
struct WorkflowPhaseReturned {
    std::string workflow_id;
    std::string phase;
    std::string reason;
    friend bool operator==(const WorkflowPhaseReturned&, const WorkflowPhaseReturned&) = default;
};

// "workflow.ended"
struct WorkflowEnded {
    std::string workflow_id;
    WorkflowEndState state;
    friend bool operator==(const WorkflowEnded&, const WorkflowEnded&) = default;
};

// "project.lifecycle.changed"
struct ProjectLifecycleChanged {
    ProjectLifecycleTransition transition;
    friend bool operator==(const ProjectLifecycleChanged&, const ProjectLifecycleChanged&) = default;
};

// "pause.decision"; `session` is left out when absent. No target at all pauses all work.
struct PauseDecision {
    std::optional<ProjectId> project;
    std::optional<std::string> workflow;
    std::optional<std::string> session;
    bool paused = false;
    friend bool operator==(const PauseDecision&, const PauseDecision&) = default;
};

// "pause.parked_sessions"
struct PauseParkedSessions {
    std::vector<std::string> handles;
    friend bool operator==(const PauseParkedSessions&, const PauseParkedSessions&) = default;
};

// "permission.posture.changed"
struct PermissionPostureChanged {
    PermissionMode mode = PermissionMode::Auto;
    std::string origin;
    friend bool operator==(const PermissionPostureChanged&, const PermissionPostureChanged&) = default;
};

// "cloud.recorded": a cloud history row, carried without looking inside.
struct CloudRecorded {
    JsonValue event;
    friend bool operator==(const CloudRecorded&, const CloudRecorded&) = default;
};

// "cloud.box_lifecycle.recorded": a box lifecycle report, carried without looking inside.
struct CloudBoxLifecycleRecorded {
    JsonValue event;
    friend bool operator==(const CloudBoxLifecycleRecorded&, const CloudBoxLifecycleRecorded&) = default;
};

} // namespace zerudur_events::schema
