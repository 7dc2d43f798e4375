// Leader and peer stand-up against a launcher that records what it was asked to start: the checks
// and their texts, what the new live entry and the assembly context carry, and that a refusal leaves
// the roster as it was and drops the caller's readiness sender. Single-threaded: the recorded
// launches start tasks that do nothing.
#include "roster_fixture.h"

#include "zerudur_runtime/factory/session_handle.h"

#include <gtest/gtest.h>

namespace zerudur_runtime::registry {
namespace {

using namespace roster_fixture;
using zerudur_events::schema::AgentRole;

struct Recorded {
    SessionAssemblyContext context;
    SessionSummary summary;
    StartMode mode = StartMode::NewSession;
    bool had_readiness = false;
    bool had_handoff = false;
    std::string workflow;
};

class RecordingLauncher final : public SessionLauncher {
public:
    std::vector<Recorded> launches;
    bool builds_members = true;

    LaunchedTasks spawn_orchestrator(SessionLaunch launch, const ProjectId&) override { return idle(launch); }
    LaunchedTasks respawn_member(SessionLaunch launch, const ProjectId&) override { return idle(launch); }
    LaunchedTasks respawn_background_subagent(SubagentRelaunch relaunch) override { return idle(relaunch.launch); }
    std::optional<LaunchedTasks> spawn_peer(SessionLaunch launch, const ProjectId&, PeerSpawn peer) override
    {
        if (!builds_members)
            return std::nullopt;
        auto tasks = idle(launch);
        launches.back().had_readiness = peer.readiness.has_value();
        return tasks;
    }
    std::optional<LaunchedTasks> spawn_leader(SessionLaunch launch, const ProjectId&, LeaderSpawn leader) override
    {
        if (!builds_members)
            return std::nullopt;
        auto tasks = idle(launch);
        launches.back().had_handoff = leader.handoff != nullptr;
        launches.back().workflow = leader.workflow;
        static_cast<void>(std::move(leader.readiness).send(MemberReadiness {}));
        return tasks;
    }

private:
    LaunchedTasks idle(const SessionLaunch& launch)
    {
        launches.push_back({.context = launch.context, .summary = launch.summary, .mode = launch.mode, .had_readiness = false, .had_handoff = false, .workflow = {}});
        return LaunchedTasks {platform::Task::spawn("idle", [](std::stop_token) {})};
    }
};

struct Handoff final : LeaderHandoff {};

struct Registry {
    platform_test::TempDir dir;
    std::shared_ptr<FakeAuthority> authority = std::make_shared<FakeAuthority>();
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    OwnedRegistry registry;

    Registry()
    {
        authority->entries[kP] = {kP, "Alpha", dir.path() / "alpha", ProjectStatus::Active};
        authority->entries[kQ] = {kQ, "Beta", dir.path() / "beta", ProjectStatus::Archived};
        std::filesystem::create_directories(dir.path() / "alpha" / ".kestrovin" / "worktrees" / "ws");
        RegistryInputs inputs {authority, dir.path(), RegistryConfig::standard()};
        inputs.launcher = launcher;
        registry = StandardCoordinatorRegistry::create(std::move(inputs));
    }
    void add_live(SessionSummary s, std::string folder = "/w/parent")
    {
        auto handle = s.handle;
        auto entry = live_entry(std::move(s));
        entry.working_folder = std::move(folder);
        registry->with_roster([&](Roster& r) { r.live.insert_or_assign(handle, std::move(entry)); });
    }
    void add_dormant(SessionSummary s, TaskId task = {}, std::string folder = "/w/old")
    {
        auto handle = s.handle;
        registry->with_roster(
            [&](Roster& r) { r.dormant.insert_or_assign(handle, DormantEntry {std::move(s), std::move(folder), task}); });
    }
    std::size_t roster_size()
    {
        return registry->with_roster([](const Roster& r) { return r.live.size() + r.dormant.size(); });
    }
};

TaskId fresh_task()
{
    return TaskId {zerudur_events::new_v7_uuid()};
}

TEST(PeerStandUp, AStoodUpPeerWorksInItsParentsFolderWithItsRolesTools)
{
    Registry r;
    r.add_live(summary("leader-1", "orch", kP, AgentRole::Leader), "/w/isolated");
    auto changes = r.registry->subscribe_changes();

    const auto implementer_task = fresh_task();
    auto implementer = r.registry->stand_up_peer(kP, "leader-1", AgentRole::Implementer, {}, implementer_task);
    ASSERT_TRUE(implementer.has_value()) << implementer.error().to_string();
    EXPECT_EQ(*implementer, factory::make_session_handle("implementer", implementer_task.value));

    auto [ready, waiting] = platform::make_oneshot<MemberReadiness>();
    auto tester = r.registry->stand_up_peer(kP, "leader-1", AgentRole::Tester, {}, fresh_task(), std::move(ready));
    ASSERT_TRUE(tester.has_value()) << tester.error().to_string();

    ASSERT_EQ(r.launcher->launches.size(), 2u);
    const auto& first = r.launcher->launches[0];
    EXPECT_EQ(first.context.tool_names, RegistryConfig::standard().tool_names);
    EXPECT_EQ(first.context.working_folder, "/w/isolated");
    EXPECT_EQ(first.context.project_root, (r.dir.path() / "alpha").string());
    EXPECT_EQ(first.context.parent, "leader-1");
    EXPECT_EQ(first.context.group_anchor, "leader-1");
    EXPECT_EQ(first.context.role, AgentRole::Implementer);
    EXPECT_FALSE(first.context.minted_id.has_value());
    EXPECT_FALSE(first.had_readiness);
    const auto& second = r.launcher->launches[1];
    EXPECT_EQ(second.context.tool_names, std::vector<std::string>(kTesterToolNames.begin(), kTesterToolNames.end()));
    EXPECT_TRUE(second.had_readiness);

    const auto entry = r.registry->with_roster([&](const Roster& roster) {
        const auto& live = roster.live.at(*implementer);
        return std::pair {live.summary, live.working_folder};
    });
    EXPECT_EQ(entry.first.parent, "leader-1");
    EXPECT_EQ(entry.first.project, kP);
    EXPECT_EQ(entry.first.role, AgentRole::Implementer);
    EXPECT_EQ(entry.first.subagent, 0);
    EXPECT_EQ(entry.first.workflow, std::nullopt);
    EXPECT_EQ(entry.second, "/w/isolated");
    auto change = changes.try_recv();
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(std::get<roster_change::Spawned>(*change).summary.handle, *implementer);
}

TEST(PeerStandUp, RefusalsChangeNothingAndDropTheReadinessSender)
{
    const std::string p = kP.to_string();
    const std::string q = kQ.to_string();
    struct Case {
        std::string_view name;
        ProjectId project;
        std::function<void(Registry&)> setup;
        std::string expected;
    };
    const auto parent_text = "could not launch the Leader: peer parent parent is not a live session for project " + p;
    const Case cases[] = {
        {"unknown project", project_id(9), [](Registry&) {},
         "could not launch the Leader: project " + project_id(9).to_string() + " is not launchable: "},
        {"archived project", kQ, [](Registry&) {}, "could not launch the Leader: project " + q + " is not launchable: "},
        {"parent dormant", kP, [](Registry& r) { r.add_dormant(summary("parent", "orch", kP, AgentRole::Leader)); }, parent_text},
        {"parent unknown", kP, [](Registry&) {}, parent_text},
        {"parent of another project", kP,
         [](Registry& r) { r.add_live(summary("parent", "orch", project_id(7), AgentRole::Leader)); }, parent_text},
        {"parent queue closed", kP,
         [](Registry& r) {
             r.add_live(summary("parent", "orch", kP, AgentRole::Leader));
             r.registry->with_roster([](Roster& roster) { roster.live.at("parent").inbound_closed = true; });
         },
         parent_text},
        {"parent frozen", kP,
         [](Registry& r) {
             auto s = summary("parent", "orch", kP, AgentRole::Leader);
             s.frozen = 1;
             r.add_live(s);
         },
         "could not launch the Leader: a frozen session cannot be stood up"},
        {"project paused", kP,
         [](Registry& r) {
             r.add_live(summary("parent", "orch", kP, AgentRole::Leader));
             r.registry->with_roster([](Roster& roster) { record_pause(roster, PauseScope::of_project(kP)); });
         },
         "the standup was fenced: project " + p + " is paused by you; resume it before standing up a peer"},
        {"parent's workflow paused", kP,
         [](Registry& r) {
             auto s = summary("parent", "orch", kP, AgentRole::Leader);
             s.workflow = "wf-1";
             r.add_live(s);
             r.registry->with_roster([](Roster& roster) { record_pause(roster, PauseScope::of_workflow("wf-1", kP)); });
         },
         "the standup was fenced: project " + p + " is paused by you; resume it before standing up a peer"},
        {"project faulted", kP,
         [](Registry& r) {
             r.add_live(summary("parent", "orch", kP, AgentRole::Leader));
             r.registry->with_roster([](Roster& roster) { roster.project_faults[kP] = "it broke"; });
         },
         "could not launch the Leader: project " + p + " is faulted and parked: it broke"},
        {"no member builders", kP,
         [](Registry& r) {
             r.add_live(summary("parent", "orch", kP, AgentRole::Leader));
             r.launcher->builds_members = false;
         },
         "could not launch the Leader: " + std::string(kNoMemberBuilderText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registry r;
        c.setup(r);
        const auto before = r.roster_size();
        auto [ready, waiting] = platform::make_oneshot<MemberReadiness>();
        auto answer = r.registry->stand_up_peer(c.project, "parent", AgentRole::Planner, {}, fresh_task(), std::move(ready));
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().to_string().substr(0, c.expected.size()), c.expected);
        EXPECT_EQ(r.roster_size(), before);
        EXPECT_FALSE(waiting.try_recv().has_value());
        EXPECT_TRUE(r.launcher->launches.empty());
    }
}

TEST(LeaderStandUp, AFreshLeaderRunsItsWorkflowInTheWorkspaceAndReportsReadiness)
{
    Registry r;
    r.add_live(summary("orch", std::nullopt, kP, AgentRole::Orchestrator));
    const auto task = fresh_task();
    auto stood = r.registry->stand_up_leader(kP, "orch", {}, std::make_unique<Handoff>(), LookPastOperatorPause::No,
                                             LeaderLaunchRequest {.workflow = "wf-1", .workspace = WorkflowWorkspace {.name = "ws"}, .task_id = task});
    ASSERT_TRUE(stood.has_value()) << stood.error().to_string();
    EXPECT_EQ(stood->handle, factory::make_session_handle("leader", task.value));
    EXPECT_TRUE(stood->ready.try_recv().has_value());

    ASSERT_EQ(r.launcher->launches.size(), 1u);
    const auto& launch = r.launcher->launches[0];
    const auto workspace = (r.dir.path() / "alpha" / ".kestrovin" / "worktrees" / "ws").string();
    EXPECT_EQ(launch.context.working_folder, workspace);
    EXPECT_EQ(launch.context.parent, "orch");
    EXPECT_FALSE(launch.context.group_anchor.has_value());
    EXPECT_TRUE(launch.context.minted_id.has_value());
    EXPECT_EQ(launch.mode, StartMode::NewSession);
    EXPECT_TRUE(launch.had_handoff);
    EXPECT_EQ(launch.workflow, "wf-1");
    EXPECT_EQ(launch.summary.workflow, "wf-1");
    EXPECT_EQ(launch.summary.role, AgentRole::Leader);

    // The same task id again is a second registration.
    auto again = r.registry->stand_up_leader(kP, "orch", {}, nullptr, LookPastOperatorPause::No,
                                             LeaderLaunchRequest {.workflow = "wf-2", .task_id = task});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(), "could not launch the Leader: Leader " + stood->handle + " is already registered");
}

TEST(LeaderStandUp, RefusalsNameWhatBlocks)
{
    const std::string p = kP.to_string();
    const auto task = fresh_task();
    const auto handle = factory::make_session_handle("leader", task.value);
    struct Case {
        std::string_view name;
        std::function<void(Registry&)> setup;
        LeaderLaunchRequest request;
        LookPastOperatorPause look_past = LookPastOperatorPause::No;
        std::string expected; // empty: stood up
    };
    auto with_orchestrator = [](Registry& r) { r.add_live(summary("orch", std::nullopt, kP, AgentRole::Orchestrator)); };
    auto paused = [&](Registry& r) {
        with_orchestrator(r);
        r.registry->with_roster([](Roster& roster) { record_pause(roster, PauseScope::of_workflow("wf", kP)); });
    };
    const Case cases[] = {
        {"workspace missing", with_orchestrator, {.workflow = "wf", .workspace = WorkflowWorkspace {.name = "absent"}, .task_id = task}, {},
         "could not launch the Leader: workflow workspace `"},
        {"parent is a Leader", [](Registry& r) { r.add_live(summary("orch", std::nullopt, kP, AgentRole::Leader)); },
         {.workflow = "wf", .task_id = task}, {}, "could not launch the Leader: the Leader's parent orch is not a live Orchestrator for project " + p},
        {"workflow paused", paused, {.workflow = "wf", .task_id = task}, {},
         "the standup was fenced: workflow `wf` in project " + p + " is paused by you; resume it before launching"},
        {"workflow paused, looked past", paused, {.workflow = "wf", .task_id = task}, LookPastOperatorPause::Yes, ""},
        {"archived team",
         [&](Registry& r) {
             with_orchestrator(r);
             r.registry->with_roster([&](Roster& roster) { roster.archived.insert(handle); });
         },
         {.workflow = "wf", .task_id = task}, {}, "the standup was fenced: leader `" + handle + "` is archived (under `" + handle + "`)"},
        {"reuse of a live Leader",
         [&](Registry& r) {
             with_orchestrator(r);
             r.add_live(summary(handle, "orch", kP, AgentRole::Leader));
         },
         {.workflow = "wf", .task_id = task, .reuse = true}, {}, "the Leader selected for resume is already standing: " + handle},
        {"reuse of a gone Leader", with_orchestrator, {.workflow = "wf", .task_id = task, .reuse = true}, {},
         "the Leader selected for resume no longer exists: " + handle},
        {"reuse of another Orchestrator's Leader",
         [&](Registry& r) {
             with_orchestrator(r);
             r.add_dormant(summary(handle, "other-orch", kP, AgentRole::Leader), task);
         },
         {.workflow = "wf", .task_id = task, .reuse = true}, {}, "the Leader selected for resume was superseded: " + handle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registry r;
        c.setup(r);
        const auto before = r.roster_size();
        auto answer = r.registry->stand_up_leader(kP, "orch", {}, std::make_unique<Handoff>(), c.look_past, c.request);
        if (c.expected.empty()) {
            EXPECT_TRUE(answer.has_value());
            continue;
        }
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().to_string().substr(0, c.expected.size()), c.expected);
        EXPECT_EQ(r.roster_size(), before);
        EXPECT_TRUE(r.launcher->launches.empty());
    }
}

TEST(LeaderStandUp, AReusedLeaderKeepsItsHandleAndItsDormantTeamMovesToTheNewFolder)
{
    Registry r;
    r.add_live(summary("orch", std::nullopt, kP, AgentRole::Orchestrator));
    const auto task = fresh_task();
    const auto handle = factory::make_session_handle("leader", task.value);
    auto idle = summary(handle, "orch", kP, AgentRole::Leader);
    idle.workflow = "wf-old";
    r.add_dormant(idle, task);
    r.add_dormant(summary("planner-1", handle, kP, AgentRole::Planner));
    r.add_dormant(summary("planner-1-child", "planner-1", kP, AgentRole::Explorer));
    r.add_dormant(summary("stranger", "orch", kP, AgentRole::Planner));

    auto stood = r.registry->stand_up_leader(kP, "orch", {}, nullptr, LookPastOperatorPause::No,
                                             LeaderLaunchRequest {.workflow = "wf-new", .workspace = WorkflowWorkspace {.name = "ws"}, .task_id = task, .reuse = true});
    ASSERT_TRUE(stood.has_value()) << stood.error().to_string();
    EXPECT_EQ(stood->handle, handle);
    ASSERT_EQ(r.launcher->launches.size(), 1u);
    EXPECT_EQ(r.launcher->launches[0].mode, StartMode::ContinueSession);
    EXPECT_FALSE(r.launcher->launches[0].context.minted_id.has_value());

    const auto workspace = (r.dir.path() / "alpha" / ".kestrovin" / "worktrees" / "ws").string();
    r.registry->with_roster([&](const Roster& roster) {
        EXPECT_FALSE(roster.dormant.contains(handle));
        EXPECT_EQ(roster.live.at(handle).summary.workflow, "wf-new");
        EXPECT_EQ(roster.dormant.at("planner-1").working_folder, workspace);
        EXPECT_EQ(roster.dormant.at("planner-1-child").working_folder, workspace);
        EXPECT_EQ(roster.dormant.at("stranger").working_folder, "/w/old");
    });
}

} // namespace
} // namespace zerudur_runtime::registry
