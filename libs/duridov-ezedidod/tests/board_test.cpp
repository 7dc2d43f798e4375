// The workflow board: the ten phase states, their details, the JSON form and the event-by-event fold.
#include "workflow_fixture.h"

#include "duridov_ezedidod/engine/board.h"

#include "zerudur_events/reader/stored_event.h"

#include <gtest/gtest.h>

namespace duridov_ezedidod::engine {
namespace {

namespace schema = zerudur_events::schema;
using definition::PhaseKind;
using test::phase;
using S = WorkflowPhaseState;

// A fold driven by short event names, so the cases read as the log does.
struct Log {
    WorkflowRunState state = WorkflowRunState::empty("w");
    zerudur_events::EventSeq seq = 0;

    Log& compose(const definition::WorkflowDefinition& definition)
    {
        return add(schema::WorkflowComposed {.workflow_id = "w", .revision = 0, .phases = definition::encode_workflow_definition_value(definition).value()});
    }
    Log& enter(std::string id) { return add(schema::WorkflowPhaseEntered {.workflow_id = "w", .phase = std::move(id), .kind = ""}); }
    Log& complete(std::string id, PhaseOutcome outcome = {}) { return add(schema::WorkflowPhaseCompleted {.workflow_id = "w", .phase = std::move(id), .outcome = std::move(outcome)}); }
    Log& approve(std::string id) { return add(schema::WorkflowPhaseApproved {.workflow_id = "w", .phase = std::move(id)}); }
    Log& give_back(std::string id, std::string reason) { return add(schema::WorkflowPhaseReturned {.workflow_id = "w", .phase = std::move(id), .reason = std::move(reason)}); }
    Log& commit(std::string kind) { return add(schema::ArtifactCommitted {.workflow_id = "w", .kind = std::move(kind), .paths = {}, .content_hash = {}, .design_source = std::nullopt}); }
    Log& end(WorkflowEndState state) { return add(schema::WorkflowEnded {.workflow_id = "w", .state = std::move(state)}); }
    Log& add(schema::EventPayload payload)
    {
        fold_workflow_event(state, ++seq, payload);
        return *this;
    }

    [[nodiscard]] std::vector<std::pair<S, std::optional<std::string>>> rows() const
    {
        std::vector<std::pair<S, std::optional<std::string>>> out;
        const auto entry = build_workflow_board_entry("leader-1", state).value();
        for (const auto& view : entry.phases)
            out.emplace_back(view.state, view.detail);
        return out;
    }
};

definition::WorkflowDefinition board_workflow()
{
    return definition::WorkflowDefinition {.id = "w", .phases = {
        phase("design", PhaseKind::Design, {}, {"design"}),
        phase("review", PhaseKind::Review, {"design"}),
        phase("explore", PhaseKind::Exploration),
        phase("check", PhaseKind::Exploration),
        phase("last", PhaseKind::Exploration),
    }};
}

using Rows = std::vector<std::pair<S, std::optional<std::string>>>;

TEST(WorkflowBoard, DerivesEveryStateAndDetail)
{
    const auto definition = board_workflow();

    // A design awaiting its Review is to be sent there; once the Review is approved it needs a sign-off;
    // once committed it is plainly current.
    Log sending;
    sending.compose(definition).enter("design");
    EXPECT_EQ(sending.rows(), (Rows {{S::NeedsReviewSend, {}}, {S::Queued, {}}, {S::Queued, {}}, {S::Queued, {}}, {S::Queued, {}}}));
    sending.approve("review");
    EXPECT_EQ(sending.rows()[0].first, S::NeedsSignoff);
    sending.commit("design");
    EXPECT_EQ(sending.rows()[0].first, S::Current);

    Log mixed;
    mixed.compose(definition)
        .enter("design").commit("design").complete("design").approve("design")
        .enter("review").complete("review", PhaseOutcome {PhaseOutcome::Skipped {"nothing to judge"}}).approve("review")
        .enter("explore").complete("explore", PhaseOutcome {PhaseOutcome::Failed {"no access"}})
        .enter("check").complete("check")
        .give_back("last", "first try").give_back("last", "second try")
        .enter("last");
    EXPECT_EQ(mixed.rows(), (Rows {
                                {S::Done, {}},
                                {S::Skipped, "nothing to judge"},
                                {S::Failed, "no access"},
                                {S::AwaitingReview, {}},
                                {S::Current, "rework attempt 3"},
                            }));

    Log waiting;
    waiting.compose(definition).enter("design").commit("design").complete("design").approve("design").enter("explore").give_back("check", "redo");
    EXPECT_EQ(waiting.rows(), (Rows {{S::Done, {}}, {S::Pending, {}}, {S::Current, {}}, {S::Queued, "returned for rework: redo"}, {S::Queued, {}}}));

    Log stopped;
    stopped.compose(definition).enter("explore").end(WorkflowEndState {WorkflowEndState::Cancelled {"explore"}});
    auto stopped_entry = build_workflow_board_entry("leader-1", stopped.state).value();
    EXPECT_EQ(stopped_entry.current_phase_id, "explore");
    EXPECT_EQ(stopped.rows(), (Rows {{S::Pending, {}}, {S::Pending, {}}, {S::Stopped, {}}, {S::Queued, {}}, {S::Queued, {}}}));

    Log finished;
    finished.compose(definition).enter("last").complete("last").approve("last").end(WorkflowEndState {});
    auto finished_entry = build_workflow_board_entry("leader-1", finished.state).value();
    EXPECT_EQ(finished_entry.current_phase_id, "");
    EXPECT_EQ(finished.rows(), (Rows {{S::Queued, {}}, {S::Queued, {}}, {S::Queued, {}}, {S::Queued, {}}, {S::Done, {}}}));

    // No composition, or one that does not decode: no entry.
    Log bare;
    bare.enter("design");
    EXPECT_FALSE(build_workflow_board_entry("leader-1", bare.state));
    bare.add(schema::WorkflowComposed {.workflow_id = "w", .revision = 0, .phases = schema::JsonValue("not a definition")});
    EXPECT_FALSE(build_workflow_board_entry("leader-1", bare.state));
}

TEST(WorkflowBoard, EncodesKeysInOrderAndLeavesAbsentDetailOut)
{
    const WorkflowBoardEntry entry {
        .leader_session_id = "leader-1",
        .workflow_id = "w",
        .current_phase_id = "b",
        .phases = {
            WorkflowPhaseView {.id = "a", .name = "a", .state = S::AwaitingReview, .detail = std::nullopt},
            WorkflowPhaseView {.id = "b", .name = "b", .state = S::NeedsReviewSend, .detail = "rework attempt 2"},
        },
    };
    const std::string one = R"({"leaderSessionId":"leader-1","workflowId":"w","currentPhaseId":"b","phases":[{"id":"a","name":"a","state":"awaiting-review"},{"id":"b","name":"b","state":"needs-review-send","detail":"rework attempt 2"}]})";
    EXPECT_EQ(encode_workflow_board_entry_bytes(entry), one);
    EXPECT_EQ(encode_workflow_board_bytes({entry, entry}), "[" + one + "," + one + "]");
    EXPECT_EQ(encode_workflow_board_bytes({}), "[]");
}

TEST(WorkflowBoardTracker, FoldsFromTheFirstCompositionAndReportsOnlyChanges)
{
    WorkflowBoardTracker tracker("leader-1");
    const auto definition = board_workflow();
    auto event = [seq = zerudur_events::EventSeq {0}](schema::EventPayload payload) mutable {
        zerudur_events::reader::StoredEvent stored;
        stored.seq = ++seq;
        stored.payload = std::move(payload);
        return stored;
    };
    EXPECT_FALSE(tracker.fold(event(schema::WorkflowPhaseEntered {.workflow_id = "w", .phase = "design", .kind = ""})));
    EXPECT_FALSE(tracker.fold(event(schema::PromptReceived {})));
    auto first = tracker.fold(event(schema::WorkflowComposed {.workflow_id = "w", .revision = 0, .phases = definition::encode_workflow_definition_value(definition).value()}));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->workflow_id, "w");
    EXPECT_EQ(first->current_phase_id, "");
    auto second = tracker.fold(event(schema::WorkflowPhaseEntered {.workflow_id = "w", .phase = "explore", .kind = ""}));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->current_phase_id, "explore");
    // A reviewed event changes nothing on the board.
    EXPECT_FALSE(tracker.fold(event(schema::WorkflowReviewed {.workflow_id = "w", .revision = 0, .verdict = {}})));
    EXPECT_FALSE(tracker.fold(event(schema::WorkflowPhaseEntered {.workflow_id = "other", .phase = "x", .kind = ""})));
}

} // namespace
} // namespace duridov_ezedidod::engine
