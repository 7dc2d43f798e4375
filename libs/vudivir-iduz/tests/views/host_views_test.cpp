// The conversions from host state to the interface's views: projects (with the coordinator
// registry's fault and hold, read from a real registry over a real project registry), conversations,
// pause targets and the current project phase.
#include "vudivir_iduz/views/host_views.h"
#include "vudivir_iduz/views/view_codec.h"

#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

namespace vudivir_iduz::views {
namespace {

namespace registry = zerudur_runtime::registry;
using namespace live_event;

const zerudur_events::ProjectId kProject {platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f").value()};
const std::string kProjectText = "0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f";

state::ProjectSummary summary(state::ProjectStatus status)
{
    return {.id = kProject, .path = "/home/op/kestrel", .name = "Kestrel", .last_active_ms = 1700000000123, .status = status};
}

TEST(ProjectViewOf, LifecycleHealthAndAbsentPhase)
{
    struct Case {
        const char* name;
        state::ProjectStatus status;
        ProjectRuntimeState runtime;
        std::string json;
    };
    const Case cases[] = {
        {"active and healthy", state::ProjectStatus::Active, {},
         R"({"id":")" + kProjectText +
             R"(","name":"Kestrel","path":"/home/op/kestrel","lifecycle":"active","health":"healthy","fault":null,"phase":null,"lastActive":1700000000123,"paused":null})"},
        {"archived and faulted", state::ProjectStatus::Archived, {.faulted = true, .fault = "orchestrator exited"},
         R"({"id":")" + kProjectText +
             R"(","name":"Kestrel","path":"/home/op/kestrel","lifecycle":"archived","health":"faulted","fault":"orchestrator exited","phase":null,"lastActive":1700000000123,"paused":null})"},
        {"missing folder, paused by the operator", state::ProjectStatus::FolderMissing,
         {.paused = ProjectPauseReason {ProjectPauseReason::Operator {}}},
         R"({"id":")" + kProjectText +
             R"(","name":"Kestrel","path":"/home/op/kestrel","lifecycle":"missing","health":"healthy","fault":null,"phase":null,"lastActive":1700000000123,"paused":{"kind":"operator"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_view(project_view_of(summary(c.status), c.runtime)).value(), c.json);
    }
}

TEST(ProjectViewOf, PhaseIsTheLatestNonEmptyName)
{
    const zerudur_events::ProjectId other {platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-000000000009").value()};
    struct Case {
        const char* name;
        std::vector<ProjectPhaseEntry> phases;
        std::optional<std::string> phase;
    };
    const Case cases[] = {
        {"no entries", {}, std::nullopt},
        {"only empty names", {{kProject, "", 4}, {kProject, "", 9}}, std::nullopt},
        {"another project's phase", {{other, "review", 3}}, std::nullopt},
        {"greatest seq wins, an empty later name does not clear it", {{kProject, "design", 2}, {kProject, "build", 7}, {kProject, "", 8}}, "build"},
        {"the later entry on a tie", {{kProject, "design", 5}, {kProject, "audit", 5}}, "audit"},
        {"order of entries does not matter", {{kProject, "tests", 9}, {kProject, "design", 1}}, "tests"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(project_view_with_phase(summary(state::ProjectStatus::Active), {}, c.phases).phase, c.phase);
    }
}

TEST(PauseReasonOf, EveryHoldKind)
{
    const registry::HoldRecord record {.kind = registry::HoldKind::budget(registry::BudgetCap::Box), .spent_usd_micros = 9, .cap_usd_micros = 8};
    struct Case {
        const char* name;
        registry::HoldKind hold;
        const registry::HoldRecord* record;
        std::optional<ProjectPauseReason> reason;
    };
    const Case cases[] = {
        {"operator", registry::HoldKind::operator_pause(), nullptr, ProjectPauseReason {ProjectPauseReason::Operator {}}},
        {"archive shows no pause", registry::HoldKind::archived(), nullptr, std::nullopt},
        {"box budget is the device scope", record.kind, &record, ProjectPauseReason {ProjectPauseReason::Budget {PauseScope::Device, 9, 8}}},
        {"global budget without its record", registry::HoldKind::budget(registry::BudgetCap::Global), nullptr,
         ProjectPauseReason {ProjectPauseReason::Budget {PauseScope::Global, 0, 0}}},
        {"credits", registry::HoldKind::out_of_credits(), nullptr, ProjectPauseReason {ProjectPauseReason::OutOfCredits {}}},
        {"update", registry::HoldKind::maintenance(registry::MaintenanceOperation::BoxUpdate), nullptr,
         ProjectPauseReason {ProjectPauseReason::Maintenance {MaintenanceOp::Update}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(project_pause_reason_of(c.hold, c.record), c.reason);
    }
}

// A real project registry with one project, behind a real coordinator registry.
TEST(ProjectRuntimeStateOf, ReadsFaultAndHoldFromTheCoordinatorRegistry)
{
    platform_test::TempDir dir;
    const auto folder = dir.path() / "kestrel";
    std::filesystem::create_directories(folder);
    auto projects = state::ProjectRegistry::open(dir.path() / "data");
    auto opened = projects->open_project(folder, "Kestrel");
    ASSERT_TRUE(std::holds_alternative<state::ProjectOpened>(opened));
    const auto id = std::get<state::ProjectOpened>(opened).id;
    auto coordinator = registry::StandardCoordinatorRegistry::create({.project_authority = projects, .data_dir = dir.path() / "data"});

    EXPECT_EQ(project_runtime_state(*coordinator, id), ProjectRuntimeState {});
    EXPECT_EQ(project_runtime_state(*coordinator, kProject), ProjectRuntimeState {}) << "a project nobody tracks runs";

    const registry::HoldRecord hold {.kind = registry::HoldKind::budget(registry::BudgetCap::Project), .target = "project", .spent_usd_micros = 1500000,
                                     .cap_usd_micros = 1000000};
    coordinator->with_roster([&](registry::Roster& roster) {
        roster.project_faults[id] = "orchestrator did not become ready";
        roster.holds[registry::PauseScope::of_project(id)] = hold;
    });
    const ProjectRuntimeState held {.faulted = true,
                                    .fault = "orchestrator did not become ready",
                                    .paused = ProjectPauseReason {ProjectPauseReason::Budget {PauseScope::Project, 1500000, 1000000}}};
    EXPECT_EQ(project_runtime_state(*coordinator, id), held);

    auto listed = projects->list();
    ASSERT_EQ(listed.size(), 1u);
    auto view = project_view_of(listed[0], project_runtime_state(*coordinator, id));
    EXPECT_EQ(view.lifecycle, "active");
    EXPECT_EQ(view.health, "faulted");
    EXPECT_EQ(view.path, std::filesystem::canonical(folder).string());

    // The operator's own pause comes before a budget hold.
    coordinator->with_roster([&](registry::Roster& roster) { registry::record_pause(roster, registry::PauseScope::of_project(id)); });
    EXPECT_EQ(project_runtime_state(*coordinator, id).paused, ProjectPauseReason {ProjectPauseReason::Operator {}});
}

TEST(PauseStateViewOf, TheRegistrysPauseStateAsTheEventCarriesIt)
{
    registry::PauseDecisionView pauses;
    pauses.operator_decisions = {{registry::PauseScope::global(), registry::OperatorDecision::Resumed},
                                 {registry::PauseScope::of_session("leader-1"), registry::OperatorDecision::Paused}};
    pauses.budget_holds = {{registry::PauseScope::of_project(kProject),
                            registry::HoldRecord {.kind = registry::HoldKind::budget(registry::BudgetCap::Project), .spent_usd_micros = 7, .cap_usd_micros = 5}}};
    pauses.out_of_credits = {{registry::PauseScope::global(), registry::HoldRecord {.kind = registry::HoldKind::out_of_credits()}}};
    pauses.maintenance_holds = {{registry::PauseScope::of_workflow("w", kProject),
                                 registry::HoldRecord {.kind = registry::HoldKind::maintenance(registry::MaintenanceOperation::BoxUpdate)}}};
    pauses.parked_by_maintenance = 2;
    EXPECT_EQ(encode_view(pause_state_view_of(pauses, true)).value(),
              R"({"operatorDecisions":[{"target":{"kind":"global"},"decision":"resumed"},{"target":{"kind":"session","sessionId":"leader-1"},"decision":"paused"}],)"
              R"("budgetHolds":[{"target":{"kind":"project","projectId":")" + kProjectText + R"("},"scope":"project","spentUsdMicros":7,"capUsdMicros":5}],)"
              R"("outOfCredits":[{"kind":"global"}],"maintenanceHolds":[{"target":{"kind":"workflow","projectId":")" + kProjectText +
                  R"(","workflowId":"w"},"op":"update"}],"admissionDenied":true,"parkedByMaintenance":2})");
    EXPECT_EQ(encode_view(pause_state_view_of({}, false)).value(),
              R"({"operatorDecisions":[],"budgetHolds":[],"outOfCredits":[],"maintenanceHolds":[],"admissionDenied":false,"parkedByMaintenance":0})");
}

TEST(ConversationViewOf, TakesTheEntryAsItIs)
{
    struct Case {
        state::ConversationStatus status;
        ConversationStatus view;
    };
    for (const auto& c : {Case {state::ConversationStatus::Pending, ConversationStatus::Pending}, Case {state::ConversationStatus::Active, ConversationStatus::Active},
                          Case {state::ConversationStatus::Archived, ConversationStatus::Archived}}) {
        state::ConversationEntry entry {.id = zerudur_events::TaskId {kProject.value}, .title = "Plan", .created_ms = 10, .last_active_ms = 20,
                                        .status = c.status, .pinned = true};
        entry.extra_fields.emplace("futureKey", platform::codec::JsonValue {"kept in the file, not sent"});
        EXPECT_EQ(conversation_view_of(entry),
                  (ConversationView {.id = kProject.value, .title = "Plan", .created = 10, .last_active = 20, .status = c.view, .pinned = true}));
    }
}

TEST(PauseTargetView, EveryScope)
{
    struct Case {
        const char* name;
        registry::PauseScope scope;
        std::string json;
    };
    const Case cases[] = {
        {"global", registry::PauseScope::global(), R"({"kind":"global"})"},
        {"project", registry::PauseScope::of_project(kProject), R"({"kind":"project","projectId":")" + kProjectText + R"("})"},
        {"workflow keeps its id as given", registry::PauseScope::of_workflow("Build-2", kProject),
         R"({"kind":"workflow","projectId":")" + kProjectText + R"(","workflowId":"Build-2"})"},
        {"session", registry::PauseScope::of_session("leader-x"), R"({"kind":"session","sessionId":"leader-x"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_view(pause_target_view(c.scope)).value(), c.json);
    }
    EXPECT_EQ(task_id_text(zerudur_events::TaskId {kProject.value}), kProjectText);
}

} // namespace
} // namespace vudivir_iduz::views
