// The artifact store's paths and policy, and the engine steps over a real log.
#include "workflow_fixture.h"

#include "duridov_ezedidod/artifact/artifact_store.h"

#include "platform_test/temp_dir.h"
#include "zerudur_events/store/scope.h"

#include <gtest/gtest.h>

namespace duridov_ezedidod::artifact {
namespace {

namespace schema = zerudur_events::schema;
using engine::PhaseOutcome;

TEST(ArtifactStore, PathsClassificationAndAuthors)
{
    EXPECT_EQ(workflow_artifact_dir("/p", "w1", "plan"), std::filesystem::path("/p/.kestrovin/workflows/w1/plan"));
    EXPECT_EQ(workflow_scratch_dir("/p", "w1"), std::filesystem::path("/p/.kestrovin/workflows/w1/scratch"));
    struct Case {
        std::string_view path;
        std::optional<ArtifactLocation> exact;
        std::optional<ArtifactLocation> anywhere;
    };
    const ArtifactLocation plan {.workflow_id = "w1", .kind = "plan"};
    const ArtifactLocation ui {.workflow_id = "w1", .kind = "ui-design"};
    const Case cases[] = {
        {".kestrovin/workflows/w1/plan/plan.md", plan, plan},
        {".kestrovin/workflows/w1/plan", std::nullopt, std::nullopt},
        {".kestrovin/workflows/w1/plan/", plan, plan},
        {"./.kestrovin/workflows/w1/plan/x", std::nullopt, plan},
        {"C:\\p\\.kestrovin\\workflows\\w1\\ui-design\\index.html", std::nullopt, ui},
        {"/home/p/.kestrovin/workflows/w1/plan/a/b.md", std::nullopt, plan},
        {"/a/.kestrovin/workflows/w1/.kestrovin/workflows/w2/plan/x", std::nullopt, ArtifactLocation {.workflow_id = "w1", .kind = ".kestrovin"}},
        {"/a/.kestrovin/workflows/w1/plan", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(classify_artifact_path(c.path), c.exact);
        EXPECT_EQ(find_artifact_in_path(c.path), c.anywhere);
    }
    EXPECT_TRUE(artifact_kind_authors("notes").empty());
    EXPECT_EQ(artifact_kind_authors("plan"), std::vector<schema::AgentRole> {schema::AgentRole::Planner});
    EXPECT_EQ(artifact_kind_authors("critique"), std::vector<schema::AgentRole> {schema::AgentRole::PartyPooper});
    const WorkflowArtifactPolicy policy;
    EXPECT_EQ(policy.store_of(".kestrovin/workflows/w1/ui-design/a.html"), (zerudur_automode::gate::ArtifactStoreRef {.workflow = "w1", .kind = "ui-design"}));
    EXPECT_EQ(policy.writer_roles("ui-design"), std::vector<schema::AgentRole> {schema::AgentRole::UiDesigner});
}

// The engine's steps over a real log: a completion is recorded once, a cancel appends nothing, the
// design catch-up folds only design kinds but moves past everything it read, and a closed writer
// leaves the run state as it was.
TEST(EngineSteps, RecordOnceCatchUpDesignsAndFailWithoutFolding)
{
    platform_test::TempDir dir;
    const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
    const auto path = zerudur_events::store::task_events_db_path(dir.path(), task);
    std::filesystem::create_directories(path.parent_path());
    auto log = zerudur_events::writer::EventLog::open(path, zerudur_events::store::LogScope::task(task));
    ASSERT_TRUE(log.has_value());
    auto [leader_sender, leader] = zerudur_core::ingress::SessionIngress::create();
    auto built = engine::build_workflow_engine(engine::WorkflowEngineParts {
        .definition = test::full_workflow(), .leader_handle = "leader-1", .writer = log->writer,
        .orchestrator_accountable = "o", .leader_accountable = "l", .leader_ingress = leader_sender, .orchestrator_ingress = leader_sender});
    ASSERT_TRUE(built.has_value());
    auto& engine = built->first;
    const auto design = engine.definition.phases[0];

    ASSERT_TRUE(engine::append_workflow_event(engine, schema::WorkflowPhaseEntered {.workflow_id = "full", .phase = "design", .kind = "design"}).has_value());
    ASSERT_TRUE(engine::record_phase_completion(engine, design, PhaseOutcome {PhaseOutcome::Failed {"first"}}).has_value());
    ASSERT_TRUE(engine::record_phase_completion(engine, design, PhaseOutcome {}).has_value());
    EXPECT_EQ(log->last_seq(), 2);
    EXPECT_EQ(engine.state.phase_statuses.at("design"), (engine::PhaseStatus {.value = PhaseOutcome {PhaseOutcome::Failed {"first"}}}));
    auto cancelled = engine::record_phase_outcome(engine, design, engine::PhaseUpdate {engine::PhaseUpdate::Cancel {}});
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(*cancelled, (engine::WorkflowEndState {engine::WorkflowEndState::Cancelled {"design"}}));
    EXPECT_EQ(log->last_seq(), 2);

    // Other writers commit artifacts; the catch-up folds the design one only.
    engine.folded_seq = log->last_seq();
    ASSERT_TRUE(catch_up_design_commits(engine).has_value());
    EXPECT_EQ(engine.folded_seq, 2);
    for (const auto* kind : {"plan", "design"})
        ASSERT_TRUE(log->writer.append(schema::ArtifactCommitted {.workflow_id = "full", .kind = kind, .paths = {}, .content_hash = {}, .design_source = std::nullopt}, "designer").has_value());
    ASSERT_TRUE(catch_up_design_commits(engine).has_value());
    EXPECT_EQ(engine.folded_seq, 4);
    EXPECT_TRUE(engine.state.artifacts.contains("design"));
    EXPECT_FALSE(engine.state.artifacts.contains("plan"));

    log->close();
    const auto before = engine.state;
    auto failed = engine::append_workflow_event(engine, schema::WorkflowPhaseApproved {.workflow_id = "full", .phase = "design"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, engine::WorkflowEngineErrorKind::EventLog);
    EXPECT_EQ(engine.state, before);
}

} // namespace
} // namespace duridov_ezedidod::artifact
