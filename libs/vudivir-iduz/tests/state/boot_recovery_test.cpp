// The boot over logs a previous run left behind: which interrupted work the booted state keeps, and
// the operator's open questions re-armed with the deadline of their first asking.
#include "vudivir_iduz/state/app_state.h"

#include "boot_fixture.h"
#include "state/bootstrap/recovery/recovery_fixture.h"

#include "platform/time.h"
#include "platform_test/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace vudivir_iduz::state::test {
namespace {

namespace recovery = bootstrap::recovery;
namespace schema = zerudur_events::schema;
using recovery::test::composed;
using recovery::test::created;
using recovery::test::Role;
using recovery::test::run_finished;

HostBootOptions options_for(const std::filesystem::path& data)
{
    return BootFolder::options_with({{"ZODOROR_EVOR_ODE", data.string()}, {"HOME", (data / "home").string()}});
}

std::vector<std::string> retained_leaders(const AppState& state, const zerudur_events::ProjectId& project)
{
    return state.retained_batches->with_lock([&](const recovery::RetainedBatches& batches) {
        std::vector<std::string> leaders;
        if (auto found = batches.find(project); found != batches.end())
            for (const auto& candidate : found->second)
                leaders.push_back(candidate.leader);
        return leaders;
    });
}

TEST(BootRecovery, AnInFlightLeaderIsRetainedAFinishedOneAndADeletedProjectsAreNot)
{
    recovery::test::DataDir dir;
    const auto live = recovery::test::new_project();
    dir.session(Role::Orchestrator, live);
    const auto in_flight = dir.session(Role::Leader, live, {composed("wf-running")});
    dir.session(Role::Leader, live, {composed("wf-done"), run_finished()});

    const auto deleted = recovery::test::new_project();
    dir.project_log(deleted, {created(), schema::ProjectLifecycleTransition {schema::ProjectLifecycleTransition::Deleted {}}});
    dir.session(Role::Orchestrator, deleted);
    dir.session(Role::Leader, deleted, {composed("wf-of-deleted")});

    auto state = start_host(options_for(dir.path()));
    ASSERT_TRUE(state.has_value()) << state.error().error;
    EXPECT_EQ(retained_leaders(*state, live), std::vector<std::string> {in_flight.handle});
    EXPECT_TRUE(retained_leaders(*state, deleted).empty());
}

TEST(BootRecovery, ASessionWhoseLastTurnFailedIsTurnActiveAgain)
{
    recovery::test::DataDir dir;
    const auto project = recovery::test::new_project();
    const auto failed = dir.session(Role::Implementer, project, {recovery::test::operator_prompt(), recovery::test::turn_failed()});
    const auto recovered = dir.session(Role::Implementer, project, {recovery::test::turn_failed(), recovery::test::operator_prompt()});
    auto state = start_host(options_for(dir.path()));
    ASSERT_TRUE(state.has_value()) << state.error().error;
    EXPECT_TRUE(state->live_projection->turn_active(failed.handle));
    EXPECT_FALSE(state->live_projection->turn_active(recovered.handle));
}

TEST(BootRecovery, AnOpenQuestionIsReArmedWithTheDeadlineOfItsFirstAsking)
{
    recovery::test::DataDir dir;
    const auto asked_at = platform::now_epoch_micros() - std::chrono::microseconds(std::chrono::minutes(10)).count();
    const auto asking = dir.session(
        Role::Implementer, recovery::test::new_project(),
        {schema::UserQuestionPosed {
            .questions = {schema::UserQuestion {.question_id = "q1", .header = "Pick", .prompt = "Which one?", .options = {}, .multi_select = false}},
            .posed_at_epoch_micros = asked_at,
        }});
    const auto before = std::chrono::steady_clock::now();
    auto state = start_host(options_for(dir.path()));
    ASSERT_TRUE(state.has_value()) << state.error().error;
    const auto entry = state->question_timeouts->entry(asking.handle);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->question_ids, std::vector<std::string> {"q1"});
    // Twenty of the thirty minutes are left, not a fresh half hour.
    const auto left = entry->deadline - before;
    EXPECT_GT(left, std::chrono::minutes(19));
    EXPECT_LT(left, std::chrono::minutes(21));
    EXPECT_EQ(state->question_timeouts->size(), 1u);
}

TEST(BootRecovery, AProjectItsLogSaysWasArchivedIsArchivedInTheIndex)
{
    recovery::test::DataDir dir;
    const auto root = dir.path() / "alpha";
    std::filesystem::create_directories(root);
    zerudur_events::ProjectId project {};
    {
        auto state = start_host(options_for(dir.path()));
        ASSERT_TRUE(state.has_value()) << state.error().error;
        auto opened = state->projects->open_project(root, "alpha");
        ASSERT_TRUE(std::holds_alternative<ProjectOpened>(opened));
        project = std::get<ProjectOpened>(opened).id;
    }
    dir.project_log(project, {created(), schema::ProjectLifecycleTransition {schema::ProjectLifecycleTransition::Archived {}}});

    auto state = start_host(options_for(dir.path()));
    ASSERT_TRUE(state.has_value()) << state.error().error;
    const auto entry = state->projects->entry(project);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->status, ProjectStatus::Archived);
    EXPECT_NE(platform_test::read_file(dir.path() / "projects.json").find("\"archived\""), std::string::npos);
}

} // namespace
} // namespace vudivir_iduz::state::test
