#include "schema/samples.h"

namespace zerudur_events::schema::test {

std::vector<EventPayload> sample_payloads_workflow()
{
    Digest32 digest {};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(i * 3 + 1);
    ProjectId project { sample_uuid("0190f3a2-7b1c-7d4e-8f00-0000000000b2") };
    JsonValue phases = JsonValue::Array {
        JsonValue::Object { { "name", "explore" }, { "kind", "exploration" }, { "consumes", JsonValue::Array {} }, { "produces", JsonValue::Array { "notes" } } },
        JsonValue::Object { { "name", "build" }, { "weight", 1.5 }, { "retries", -2 } },
    };
    JsonValue cloud_event = JsonValue::Object { { "kind", "box_created" }, { "box", JsonValue::Object { { "id", 7 }, { "tags", JsonValue::Array { nullptr, true } } } } };
    return {
        WorkflowPhaseEntered { "wf-1", "explore", "exploration" },
        WorkflowPhaseEntered { "wf-1", "build", "" },
        ArtifactCommitted { "wf-1", "design", { "design/a.md", "design/b.md" }, digest, DesignSource { "designer-0190f3a2-7b1c-7d4e-8f00-123456789abc", -3 } },
        ArtifactCommitted { "wf-1", "ui-design", {}, Digest32 {}, std::nullopt },
        WorkflowComposed { "wf-1", 0, phases },
        WorkflowComposed { "wf-1", 4294967295U, JsonValue(nullptr) },
        WorkflowWorkspaceBound { "wf-1", IsolatedWorkflowWorkspace { ".kestrovin/worktrees/wf-1", "wf/wf-1", "main", "0123abcd" } },
        WorkflowWorkspaceBound { "wf-2", std::nullopt },
        WorkflowReviewed { "wf-1", 2, ReviewVerdict { ReviewVerdict::Approved {} } },
        WorkflowReviewed { "wf-1", 1, ReviewVerdict { ReviewVerdict::Rejected { { "phase 2 has no tests", "" } } } },
        WorkflowReviewed { "wf-1", 3, ReviewVerdict { ReviewVerdict::Rejected { {} } } },
        WorkflowPhaseCompleted { "wf-1", "explore", PhaseOutcome { PhaseOutcome::Completed {} } },
        WorkflowPhaseCompleted { "wf-1", "build", PhaseOutcome { PhaseOutcome::Failed { "tests failed" } } },
        WorkflowPhaseCompleted { "wf-1", "docs", PhaseOutcome { PhaseOutcome::Skipped { "nothing to document" } } },
        WorkflowPhaseApproved { "wf-1", "explore" },
        WorkflowPhaseReturned { "wf-1", "build", "missing edge cases" },
        WorkflowEnded { "wf-1", WorkflowEndState { WorkflowEndState::Completed {} } },
        WorkflowEnded { "wf-2", WorkflowEndState { WorkflowEndState::Cancelled { "build" } } },
        ProjectLifecycleChanged { ProjectLifecycleTransition { ProjectLifecycleTransition::Created { "My Project", "/home/op/src/my-project" } } },
        ProjectLifecycleChanged { ProjectLifecycleTransition { ProjectLifecycleTransition::Archived {} } },
        ProjectLifecycleChanged { ProjectLifecycleTransition { ProjectLifecycleTransition::Unarchived {} } },
        ProjectLifecycleChanged { ProjectLifecycleTransition { ProjectLifecycleTransition::Deleted {} } },
        PauseDecision { std::nullopt, std::nullopt, std::nullopt, true },
        PauseDecision { project, "wf-1", std::nullopt, false },
        PauseDecision { std::nullopt, std::nullopt, "leader-0190f3a2-7b1c-7d4e-8f00-123456789abc", true },
        PauseParkedSessions { {} },
        PauseParkedSessions { { "a", "b" } },
        PermissionPostureChanged { PermissionMode::RulesOnly, "safety-degrade" },
        PermissionPostureChanged { PermissionMode::AcceptAll, "phone" },
        CloudRecorded { cloud_event },
        CloudRecorded { JsonValue("not an object") },
        CloudBoxLifecycleRecorded { JsonValue(nullptr) },
        CloudBoxLifecycleRecorded { cloud_event },
    };
}

} // namespace zerudur_events::schema::test
