// The run state folded from workflow events, its queries, the revision checks and the loader over a
// real Leader log.
#include "workflow_fixture.h"

#include "duridov_ezedidod/engine/run_state.h"

#include "platform_test/temp_dir.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"

#include <gtest/gtest.h>

#include <limits>

namespace duridov_ezedidod::engine {
namespace {

namespace schema = zerudur_events::schema;
using definition::PhaseKind;
using test::phase;

schema::JsonValue encoded(const definition::WorkflowDefinition& definition)
{
    return definition::encode_workflow_definition_value(definition).value();
}

schema::EventPayload composed(std::string id, std::uint32_t revision, const definition::WorkflowDefinition& definition)
{
    return schema::WorkflowComposed {.workflow_id = std::move(id), .revision = revision, .phases = encoded(definition)};
}
schema::EventPayload entered(std::string phase_id, std::string id = "w")
{
    return schema::WorkflowPhaseEntered {.workflow_id = std::move(id), .phase = std::move(phase_id), .kind = ""};
}
schema::EventPayload completed(std::string phase_id, PhaseOutcome outcome = {}, std::string id = "w")
{
    return schema::WorkflowPhaseCompleted {.workflow_id = std::move(id), .phase = std::move(phase_id), .outcome = std::move(outcome)};
}
schema::EventPayload approved(std::string phase_id, std::string id = "w")
{
    return schema::WorkflowPhaseApproved {.workflow_id = std::move(id), .phase = std::move(phase_id)};
}
schema::EventPayload returned(std::string phase_id, std::string reason, std::string id = "w")
{
    return schema::WorkflowPhaseReturned {.workflow_id = std::move(id), .phase = std::move(phase_id), .reason = std::move(reason)};
}
schema::EventPayload committed(std::string kind, std::uint8_t mark = 0, std::string id = "w")
{
    schema::Digest32 hash {};
    hash[0] = mark;
    return schema::ArtifactCommitted {.workflow_id = std::move(id), .kind = std::move(kind), .paths = {}, .content_hash = hash, .design_source = std::nullopt};
}
schema::EventPayload ended(WorkflowEndState state, std::string id = "w")
{
    return schema::WorkflowEnded {.workflow_id = std::move(id), .state = std::move(state)};
}

WorkflowRunState fold_all(const std::vector<schema::EventPayload>& events, std::string id = "w")
{
    auto state = WorkflowRunState::empty(std::move(id));
    zerudur_events::EventSeq seq = 0;
    for (const auto& event : events)
        fold_workflow_event(state, ++seq, event);
    return state;
}

definition::WorkflowDefinition three_phases()
{
    return definition::WorkflowDefinition {.id = "w", .phases = {phase("a", PhaseKind::Exploration), phase("b", PhaseKind::Exploration), phase("c", PhaseKind::Exploration)}};
}

TEST(WorkflowRunStateFold, AppliesTheSevenKinds)
{
    const auto definition = three_phases();
    auto state = fold_all({
        composed("w", 0, definition),
        entered("a"),
        completed("a"),
        approved("a"),
        entered("b"),
        completed("b", PhaseOutcome {PhaseOutcome::Failed {"broke"}}),
        returned("b", "fix it"),
        returned("b", "fix it again"),
        entered("b"),
        committed("plan", 1),
        committed("plan", 2),
        schema::WorkflowReviewed {.workflow_id = "w", .revision = 0, .verdict = {}},
        schema::WorkflowWorkspaceBound {.workflow_id = "w", .isolated = std::nullopt},
    });
    EXPECT_EQ(state.revision, 0u);
    EXPECT_EQ(state.definition, encoded(definition));
    EXPECT_EQ(state.current_phase, "b");
    EXPECT_EQ(state.phase_statuses.at("a"), PhaseStatus {.value = PhaseOutcome {}});
    EXPECT_TRUE(state.phase_statuses.at("b").entered());
    EXPECT_EQ(state.approved_phases, (std::set<std::string, std::less<>> {"a"}));
    EXPECT_EQ(state.return_counts.at("b"), 2u);
    EXPECT_EQ(state.return_reasons.at("b"), "fix it again");
    ASSERT_TRUE(state.artifacts.contains("plan"));
    EXPECT_EQ(state.artifacts.at("plan").seq, 11);
    EXPECT_EQ(state.artifacts.at("plan").content_hash[0], 2);

    // Another workflow's events change nothing, whatever their kind.
    auto other = state;
    for (const auto& event : {composed("x", 0, definition), entered("c", "x"), completed("a", {}, "x"), approved("b", "x"), returned("a", "r", "x"),
                              committed("design", 0, "x"), ended({}, "x")})
        fold_workflow_event(other, 99, event);
    EXPECT_EQ(other, state);

    // A revision above 0 keeps the progress; a new revision 0 starts over.
    auto revised = state;
    fold_workflow_event(revised, 20, composed("w", 2, definition));
    EXPECT_EQ(revised.revision, 2u);
    EXPECT_EQ(revised.phase_statuses, state.phase_statuses);
    fold_workflow_event(revised, 21, ended(WorkflowEndState {WorkflowEndState::Cancelled {"b"}}));
    fold_workflow_event(revised, 22, composed("w", 0, definition));
    EXPECT_EQ(revised, (WorkflowRunState {.workflow_id = "w", .definition = encoded(definition)}));

    // The return count saturates.
    auto saturated = WorkflowRunState::empty("w");
    saturated.return_counts["a"] = std::numeric_limits<std::uint32_t>::max();
    fold_workflow_event(saturated, 1, returned("a", "again"));
    EXPECT_EQ(saturated.return_counts.at("a"), std::numeric_limits<std::uint32_t>::max());
}

TEST(WorkflowRunStateQueries, NextRunnablePhaseAndDesignQueries)
{
    const auto definition = three_phases();
    EXPECT_EQ(next_runnable_phase(definition, fold_all({composed("w", 0, definition)}))->name, "a");
    // Completed but not approved: the same phase again.
    EXPECT_EQ(next_runnable_phase(definition, fold_all({entered("a"), completed("a")}))->name, "a");
    // Failed and approved still runs again.
    EXPECT_EQ(next_runnable_phase(definition, fold_all({completed("a", PhaseOutcome {PhaseOutcome::Failed {""}}), approved("a")}))->name, "a");
    EXPECT_EQ(next_runnable_phase(definition, fold_all({completed("a", PhaseOutcome {PhaseOutcome::Skipped {"n/a"}}), approved("a")}))->name, "b");
    EXPECT_FALSE(next_runnable_phase(definition, fold_all({completed("a"), approved("a"), completed("b"), approved("b"), completed("c"), approved("c")})));
    EXPECT_FALSE(next_runnable_phase(definition::WorkflowDefinition {.id = "w", .phases = {}}, WorkflowRunState::empty("w")));

    const auto full = test::full_workflow();
    const auto& design_phase = full.phases[0];
    auto state = fold_all({entered("design", "full")}, "full");
    EXPECT_EQ(pending_design_kinds(design_phase, state), std::vector<std::string> {"design"});
    EXPECT_FALSE(artifact_completed(full, state, "design"));
    EXPECT_TRUE(has_pending_review(full, state, "design"));
    fold_workflow_event(state, 2, completed("design", {}, "full"));
    fold_workflow_event(state, 3, approved("design-review", "full"));
    EXPECT_TRUE(artifact_completed(full, state, "design"));
    EXPECT_FALSE(has_pending_review(full, state, "design"));
    fold_workflow_event(state, 4, committed("design", 0, "full"));
    EXPECT_TRUE(pending_design_kinds(design_phase, state).empty());
}

TEST(WorkflowRevisionChecks, GuardTheEnteredPrefixAndDeferredSignOffs)
{
    const auto running = test::eight_phase_workflow("w");
    // planning approved, plan-review entered.
    const auto state = fold_all({composed("w", 0, running), entered("planning"), completed("planning"), approved("planning"), entered("plan-review")});

    auto appended = running;
    appended.phases.push_back(phase("more-docs", PhaseKind::Documentation));
    auto renamed_future = running;
    renamed_future.phases[2].name = "build";
    auto altered_current = running;
    altered_current.phases[1].instruction = "review harder";
    auto moved = running;
    std::swap(moved.phases[0], moved.phases[1]);
    auto truncated = running;
    truncated.phases.resize(1);

    struct Case {
        const char* label;
        const definition::WorkflowDefinition* revised;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases {
        {"appended", &appended, std::nullopt},
        {"future renamed", &renamed_future, std::nullopt},
        {"current altered", &altered_current, "invalid workflow revision: revision alters entered phase `plan-review` at prefix position 2"},
        {"entered moved", &moved, "invalid workflow revision: revision changes the entered prefix at position 1; expected phase `planning`, found `plan-review`"},
        {"truncated", &truncated, "invalid workflow revision: revision truncates the entered prefix at position 2; expected phase `plan-review`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto checked = check_workflow_revision(running, state, *c.revised);
        if (c.error) {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().to_string(), *c.error);
        } else {
            EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
        }
    }

    // A returned phase is no longer entered, so it may change.
    auto after_return = state;
    fold_workflow_event(after_return, 10, returned("plan-review", "again"));
    EXPECT_TRUE(check_workflow_revision(running, after_return, altered_current).has_value());

    // A status for a phase the running definition lacks is inconsistent.
    auto stray = state;
    fold_workflow_event(stray, 11, entered("ghost"));
    auto inconsistent = check_workflow_revision(running, stray, appended);
    ASSERT_FALSE(inconsistent.has_value());
    EXPECT_EQ(inconsistent.error().to_string(), "invalid workflow revision: entered phase `ghost` is missing from the current definition");

    // The design advanced unpinned toward its Review; dropping that Review is refused until the
    // design is committed or its Review approved.
    const auto full = test::full_workflow();
    const auto unpinned = fold_all({composed("full", 0, full), entered("design", "full"), completed("design", {}, "full"), approved("design", "full")}, "full");
    auto without_review = full;
    without_review.phases.erase(without_review.phases.begin() + 1);
    auto dropped = check_workflow_revision(full, unpinned, without_review);
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().to_string(),
              "invalid workflow revision: revision drops the review carrying `design`'s deferred sign-off: phase `design` advanced unpinned toward that review, so a not-yet-approved Review phase consuming `design` must remain");
    auto pinned = unpinned;
    fold_workflow_event(pinned, 9, committed("design", 0, "full"));
    EXPECT_TRUE(check_workflow_revision(full, pinned, without_review).has_value());
    auto reviewed = unpinned;
    fold_workflow_event(reviewed, 9, approved("design-review", "full"));
    EXPECT_TRUE(check_workflow_revision(full, reviewed, without_review).has_value());
}

TEST(WorkflowRunStateLoader, FoldsARealLogAndSkipsOtherEvents)
{
    platform_test::TempDir dir;
    const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
    const auto path = zerudur_events::store::task_events_db_path(dir.path(), task);
    std::filesystem::create_directories(path.parent_path());
    auto log = zerudur_events::writer::EventLog::open(path, zerudur_events::store::LogScope::task(task));
    ASSERT_TRUE(log.has_value()) << log.error().to_string();

    {
        auto reader = zerudur_events::reader::EventReader::open(path);
        ASSERT_TRUE(reader.has_value());
        auto empty = collect_workflow_board_events(*reader, "w");
        ASSERT_TRUE(empty.has_value());
        EXPECT_EQ(empty->first, WorkflowRunState::empty("w"));
        EXPECT_EQ(empty->second, 0);
    }

    const auto definition = three_phases();
    const std::vector<schema::EventPayload> events {
        composed("w", 0, definition),
        schema::PromptReceived {},
        entered("a"),
        completed("a"),
        schema::WorkflowReviewed {.workflow_id = "w", .revision = 0, .verdict = {}},
    };
    for (const auto& event : events)
        ASSERT_TRUE(log->writer.append(event, "test").has_value());

    auto reader = zerudur_events::reader::EventReader::open(path);
    ASSERT_TRUE(reader.has_value());
    auto loaded = collect_workflow_board_events(*reader, "w");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->second, 5);
    EXPECT_EQ(loaded->first, fold_all({composed("w", 0, definition), entered("a"), completed("a")}));
    EXPECT_EQ(composed_workflow_id(*reader).value(), "w");
    log->close();
}

} // namespace
} // namespace duridov_ezedidod::engine
