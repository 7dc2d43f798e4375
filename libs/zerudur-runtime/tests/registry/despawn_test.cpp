// Despawn of subtrees and children, eviction of a project's sessions, and the purge of a deleted
// project's data. The registry's tables are seeded directly; live sessions run real tasks that end
// when their session token is cancelled, and the purge reads and removes real task logs.
#include "zerudur_runtime/registry/registry.h"

#include "roster_fixture.h"

#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

namespace zerudur_runtime::registry {
namespace {

namespace schema = zerudur_events::schema;
using namespace roster_fixture;
using schema::AgentRole;

constexpr std::string_view kTesterRefusal =
    "a tester belongs to its checkout's cadence: the next tick stands another up when one is gone";
constexpr std::string_view kInspectorRefusal =
    "an inspector belongs to the oversight cadence: it ends with its inspection, and the next tick stands another up "
    "when one is gone";

SessionSummary of_role(std::string handle, std::optional<std::string> parent, std::optional<AgentRole> role,
                       std::optional<ProjectId> project = kP)
{
    return summary(std::move(handle), std::move(parent), project, role);
}

// A live session whose run ends once its session token is cancelled (as a run loop notices it at its
// next check), with a companion task that ends when asked to stop.
void add_running(Fixture& f, SessionSummary s)
{
    auto entry = live_entry(std::move(s));
    entry.run_task = platform::Task::spawn("run", [token = entry.session_token](std::stop_token stop) { (void)token.wait(stop); });
    entry.companion_a = platform::Task::spawn("companion", [](std::stop_token stop) {
        (void)platform::CancellationToken::child_of(stop).wait(stop);
    });
    const auto handle = entry.summary.handle;
    f.registry->with_roster([&](Roster& r) { r.live.insert_or_assign(handle, std::move(entry)); });
}

std::set<SessionHandle> roster_handles(Fixture& f)
{
    return f.registry->with_roster([](const Roster& r) {
        std::set<SessionHandle> handles;
        for (const auto& [handle, entry] : r.live)
            handles.insert(handle);
        for (const auto& [handle, entry] : r.dormant)
            handles.insert(handle);
        return handles;
    });
}

std::set<SessionHandle> ended_handles(platform::BroadcastReceiver<RosterChange>& changes)
{
    std::set<SessionHandle> ended;
    while (auto change = changes.try_recv()) {
        if (const auto* gone = std::get_if<roster_change::Ended>(&*change))
            ended.insert(gone->handle);
    }
    return ended;
}

// ---- Refusals.

TEST(CheckDespawnable, RefusesResidentsCadenceSessionsAndArchiveConflicts)
{
    Fixture f;
    f.add_dormant(of_role("orchestrator-1", std::nullopt, AgentRole::Orchestrator));
    f.add_live(of_role("tav-resident", std::nullopt, std::nullopt, std::nullopt));
    f.add_live(of_role("tav-project", std::nullopt, std::nullopt));
    f.add_live(of_role("leader-1", "orchestrator-1", AgentRole::Leader));
    f.add_dormant(of_role("observer-1", "leader-1", AgentRole::Observer));
    f.add_dormant(of_role("tester-1", "leader-1", AgentRole::Tester));
    f.add_dormant(of_role("inspector-1", "leader-1", AgentRole::Inspector));
    f.add_live(of_role("implementer-1", "leader-1", AgentRole::Implementer));
    f.add_dormant(of_role("planner-2", "implementer-1", AgentRole::Planner));
    f.add_live(of_role("leader-2", "orchestrator-1", AgentRole::Leader));
    f.add_dormant(of_role("designer-2", "leader-2", AgentRole::Designer));
    f.add_dormant(of_role("auditor-2", "designer-2", AgentRole::Auditor));
    f.registry->with_roster([](Roster& r) {
        r.archived.insert("leader-2");
        r.live.at("implementer-1").summary.frozen = 1;
    });

    struct Case {
        std::string_view name;
        std::string handle;
        ForArchive for_archive;
        std::string expected; // empty: may proceed
    };
    const Case cases[] = {
        {"unknown", "nobody", ForArchive::No, "no live or dormant session answers to 'nobody'"},
        {"resident Tav", "tav-resident", ForArchive::No, "a Tav conversation is resident and cannot be despawned"},
        {"resident Tav archive", "tav-resident", ForArchive::Yes, "a Tav conversation is resident and cannot be archived"},
        {"Tav bound to a project", "tav-project", ForArchive::No, ""},
        {"observer", "observer-1", ForArchive::No,
         "the task observer is despawned with its group anchor — despawn the anchor instead"},
        {"observer archive", "observer-1", ForArchive::Yes,
         "the task observer is archived with its group anchor — archive the anchor instead"},
        {"tester", "tester-1", ForArchive::Yes, std::string(kTesterRefusal)},
        {"inspector", "inspector-1", ForArchive::No, std::string(kInspectorRefusal)},
        {"orchestrator despawn", "orchestrator-1", ForArchive::No, ""},
        {"orchestrator archive", "orchestrator-1", ForArchive::Yes,
         "an orchestrator is a project's spine and the next message to that project would mint a fresh one — archive "
         "the project instead"},
        {"already archived", "leader-2", ForArchive::Yes, "'leader-2' is already archived"},
        {"archived with an ancestor", "auditor-2", ForArchive::Yes,
         "'auditor-2' is already archived with 'leader-2' — unarchive 'leader-2' first if you want to put this one away "
         "on its own"},
        {"archived despawn passes", "auditor-2", ForArchive::No, ""},
        {"frozen below", "leader-1", ForArchive::Yes,
         "'implementer-1' is waiting on your decision for an escalation — resolve it (Proceed/Abort) before archiving, or "
         "it would be hidden while still holding the run"},
        {"frozen despawn passes", "leader-1", ForArchive::No, ""},
        {"plain archive", "planner-2", ForArchive::Yes, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = f.registry->with_roster([&](const Roster& r) { return check_despawnable(r, c.handle, c.for_archive); });
        if (c.expected.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().to_string(), c.expected);
        }
    }
}

// ---- Despawn of a subtree.

TEST(DespawnSubtree, RemovesTheWholeSubtreeButRefusesACadenceSessionAlone)
{
    Fixture f;
    add_running(f, of_role("orchestrator-1", std::nullopt, AgentRole::Orchestrator));
    add_running(f, of_role("leader-1", "orchestrator-1", AgentRole::Leader));
    f.add_dormant(of_role("tester-1", "leader-1", AgentRole::Tester));
    add_running(f, of_role("observer-1", "leader-1", AgentRole::Observer));
    f.add_dormant(of_role("implementer-1", "leader-1", AgentRole::Implementer));
    f.add_dormant(of_role("planner-1", "implementer-1", AgentRole::Planner));
    f.registry->with_roster([](Roster& r) {
        r.rebind_owners["implementer-1"] = RebindOwner {"leader-1", "wf", std::nullopt, kP};
        r.parked["planner-1"] = {kParkReasonMaintenance};
        r.owed_wakes["tester-1"] = 1;
        r.orchestrators[kP] = "orchestrator-1";
    });
    const auto everyone = roster_handles(f);

    auto refused = f.registry->despawn_subtree("tester-1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), kTesterRefusal);
    EXPECT_EQ(roster_handles(f), everyone) << "a refusal removes nothing";

    auto changes = f.registry->subscribe_changes();
    ASSERT_TRUE(f.registry->despawn_subtree("leader-1").has_value());
    const std::set<SessionHandle> subtree {"leader-1", "tester-1", "observer-1", "implementer-1", "planner-1"};
    EXPECT_EQ(roster_handles(f), std::set<SessionHandle> {"orchestrator-1"});
    EXPECT_EQ(ended_handles(changes), subtree);
    f.registry->with_roster([](const Roster& r) {
        EXPECT_TRUE(r.rebind_owners.empty());
        EXPECT_TRUE(r.parked.empty());
        EXPECT_TRUE(r.owed_wakes.empty());
        EXPECT_EQ(r.orchestrators.at(kP), "orchestrator-1") << "only the Orchestrator's own despawn unbinds the project";
        // Two live runs and their companions, handed to the registry rather than awaited; one that
        // already ended after its stop is pruned at once, so at most four are kept.
        EXPECT_LE(r.tasks.size(), 4u);
    });

    auto again = f.registry->despawn_subtree("leader-1");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, StandUpErrorKind::NoSuchSession);
}

TEST(DespawnSubtree, StopsALiveSessionWithoutWaitingForIt)
{
    Fixture f;
    add_running(f, of_role("implementer-1", "leader-1", AgentRole::Implementer));
    auto [token, companion_stop] = f.registry->with_roster([](Roster& r) {
        auto& entry = r.live.at("implementer-1");
        return std::pair {entry.session_token, entry.companion_a->stop_token()};
    });
    auto changes = f.registry->subscribe_changes();

    ASSERT_TRUE(f.registry->despawn_subtree("implementer-1").has_value());
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_TRUE(companion_stop.stop_requested());
    auto change = changes.try_recv();
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(*change, RosterChange {roster_change::Ended {"implementer-1"}});
    EXPECT_FALSE(f.registry->session_by_handle("implementer-1").has_value());
}

TEST(DespawnSubtree, AnOrchestratorUnbindsItsProject)
{
    const TaskId task {platform::parse_uuid("0192f0a4-7b3c-7d2e-8f10-aabbccddeeff").value()};
    Fixture f({{kP, task, false}});
    const auto orchestrator = f.registry->with_roster([](const Roster& r) { return r.orchestrators.at(kP); });
    const auto other_hold = PauseScope::of_project(kQ);
    f.registry->with_roster([&](Roster& r) {
        r.projects[kP] = std::make_shared<ProjectServices>();
        r.holds[PauseScope::of_project(kP)] = HoldRecord {.kind = HoldKind::budget(BudgetCap::Project)};
        r.maintenance_holds[PauseScope::of_workflow("wf", kP)] =
            HoldRecord {.kind = HoldKind::maintenance(MaintenanceOperation::BoxExport)};
        r.holds[other_hold] = HoldRecord {.kind = HoldKind::budget(BudgetCap::Project)};
    });
    auto pause_changes = f.registry->subscribe_pause_changes();

    // The Orchestrator is dormant only: it leaves without its log being opened (none exists).
    ASSERT_TRUE(f.registry->despawn_subtree(orchestrator).has_value());
    EXPECT_FALSE(std::filesystem::exists(zerudur_events::store::task_log_dir(f.dir.path(), task)));
    f.registry->with_roster([&](const Roster& r) {
        EXPECT_FALSE(r.orchestrators.contains(kP));
        EXPECT_FALSE(r.projects.contains(kP));
        EXPECT_TRUE(r.maintenance_holds.empty());
        ASSERT_EQ(r.holds.size(), 1u);
        EXPECT_TRUE(r.holds.contains(other_hold));
    });
    auto view = pause_changes.try_recv();
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(*view, f.registry->pause_decision_view());

    auto again = f.registry->despawn_subtree(orchestrator);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(), "no live or dormant session answers to '" + orchestrator + "'");
}

// ---- Despawn of a child.

TEST(DespawnChild, AnswersByParentageAndMode)
{
    using namespace child_despawn_outcome;
    struct Case {
        std::string_view name;
        std::string supervisor;
        std::string child;
        ChildDespawnMode mode;
        ChildDespawnOutcome expected;
        std::set<SessionHandle> removed;
    };
    const Case cases[] = {
        {"grandparent", "orchestrator-1", "implementer-1", ChildDespawnMode::Teardown, NotAChild {"implementer-1"}, {}},
        {"unknown", "leader-1", "planner-9", ChildDespawnMode::Teardown, NotAChild {"planner-9"}, {}},
        {"implementer under oversight", "leader-1", "implementer-1", ChildDespawnMode::OversightRoles,
         NotAChild {"implementer-1"}, {}},
        {"root-assistant role", "leader-1", "tav-child", ChildDespawnMode::WorkerRoles, NotAChild {"tav-child"}, {}},
        {"inspector as a worker", "leader-1", "inspector-1", ChildDespawnMode::WorkerRoles,
         DespawnFailed {std::string(kInspectorRefusal)}, {}},
        {"implementer as a worker", "leader-1", "implementer-1", ChildDespawnMode::WorkerRoles, Despawned {},
         {"implementer-1", "planner-1"}},
        {"all-rounder under oversight", "leader-1", "all-rounder-1", ChildDespawnMode::OversightRoles, Despawned {},
         {"all-rounder-1"}},
        {"Leader teardown", "orchestrator-1", "leader-1", ChildDespawnMode::Teardown, Despawned {},
         {"leader-1", "implementer-1", "planner-1", "inspector-1", "tav-child", "all-rounder-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.add_live(of_role("orchestrator-1", std::nullopt, AgentRole::Orchestrator));
        f.add_live(of_role("leader-1", "orchestrator-1", AgentRole::Leader));
        add_running(f, of_role("implementer-1", "leader-1", AgentRole::Implementer));
        f.add_dormant(of_role("planner-1", "implementer-1", AgentRole::Planner));
        f.add_dormant(of_role("inspector-1", "leader-1", AgentRole::Inspector));
        f.add_dormant(of_role("tav-child", "leader-1", std::nullopt));
        f.add_dormant(of_role("all-rounder-1", "leader-1", AgentRole::AllRounder));
        const auto before = roster_handles(f);

        EXPECT_EQ(f.registry->despawn_child(c.supervisor, c.child, c.mode), c.expected);
        std::set<SessionHandle> expected_left;
        std::ranges::set_difference(before, c.removed, std::inserter(expected_left, expected_left.end()));
        EXPECT_EQ(roster_handles(f), expected_left);
    }
}

TEST(DespawnChild, TheCapabilityOutlivingTheRegistryAnswersNotAChild)
{
    std::optional<ChildDespawnCapability> capability;
    {
        Fixture f;
        f.add_dormant(of_role("implementer-1", "leader-1", AgentRole::Implementer));
        f.add_dormant(of_role("implementer-2", "leader-1", AgentRole::Implementer));
        capability.emplace("leader-1", f.registry.ref(), ChildDespawnMode::WorkerRoles);
        EXPECT_EQ(capability->despawn_child("implementer-1"), ChildDespawnOutcome {child_despawn_outcome::Despawned {}});
    }
    EXPECT_EQ(capability->despawn_child("implementer-2"),
              ChildDespawnOutcome {child_despawn_outcome::NotAChild {"implementer-2"}});
}

// ---- Eviction of a project's sessions.

TEST(EvictProjectSessions, RemovesEveryProjectSessionAndHandsBackTheirRuns)
{
    Fixture f;
    add_running(f, of_role("orchestrator-1", std::nullopt, AgentRole::Orchestrator));
    add_running(f, of_role("tester-1", "orchestrator-1", AgentRole::Tester));
    f.add_dormant(of_role("tav-project", std::nullopt, std::nullopt));
    f.add_dormant(of_role("implementer-q", std::nullopt, AgentRole::Implementer, kQ));
    add_running(f, of_role("tav-resident", std::nullopt, std::nullopt, std::nullopt));
    f.registry->with_roster([](Roster& r) {
        r.orchestrators[kP] = "orchestrator-gone"; // a stale binding is removed too
        r.projects[kP] = std::make_shared<ProjectServices>();
        r.holds[PauseScope::of_project(kP)] = HoldRecord {.kind = HoldKind::out_of_credits()};
    });
    const auto tokens = f.registry->with_roster([](const Roster& r) {
        return std::vector {r.live.at("orchestrator-1").session_token, r.live.at("tester-1").session_token};
    });
    auto changes = f.registry->subscribe_changes();
    auto pause_changes = f.registry->subscribe_pause_changes();

    auto run_tasks = f.registry->evict_project_sessions(kP);
    EXPECT_EQ(run_tasks.size(), 2u);
    EXPECT_EQ(roster_handles(f), (std::set<SessionHandle> {"implementer-q", "tav-resident"}));
    EXPECT_EQ(ended_handles(changes), (std::set<SessionHandle> {"orchestrator-1", "tester-1", "tav-project", "orchestrator-gone"}));
    f.registry->with_roster([](const Roster& r) {
        EXPECT_TRUE(r.orchestrators.empty());
        EXPECT_TRUE(r.projects.empty());
        EXPECT_TRUE(r.holds.empty());
        EXPECT_EQ(r.tasks.size(), 2u) << "only the companions go to the registry's tasks";
    });
    EXPECT_TRUE(pause_changes.try_recv().has_value());
    for (const auto& token : tokens)
        EXPECT_TRUE(token.is_cancelled()) << "evicted runs are told to stop";
}

// ---- Purge of a deleted project.

class FakeMemory final : public ProjectMemoryPurge {
public:
    std::optional<std::string> failure {};
    std::vector<std::pair<std::string, std::vector<std::string>>> calls {};

    std::expected<void, std::string> purge_project_memories(std::string_view memory_scope,
                                                            const std::vector<std::string>& session_ids) override
    {
        calls.emplace_back(std::string(memory_scope), session_ids);
        if (failure)
            return std::unexpected(*failure);
        return {};
    }
};

TaskId task_id(std::uint8_t last)
{
    platform::Uuid uuid {};
    uuid.bytes[0] = 0x01;
    uuid.bytes[15] = last;
    return TaskId {uuid};
}

// Writes a task log holding one `session.scope` per given project (none: a scope without one).
void write_task_log(const std::filesystem::path& data_dir, const TaskId& task, const std::vector<std::optional<ProjectId>>& scopes)
{
    const auto path = zerudur_events::store::task_events_db_path(data_dir, task);
    std::filesystem::create_directories(path.parent_path());
    auto log = zerudur_events::writer::EventLog::open(path, zerudur_events::store::LogScope::task(task));
    ASSERT_TRUE(log.has_value()) << log.error().to_string();
    for (const auto& project : scopes) {
        auto appended = log->writer.append(schema::SessionScope {project, AgentRole::Implementer, std::nullopt}, "test");
        ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    }
    log->close();
}

TEST(PurgeDeletedProject, RemovesOnlyLogsBoundToTheProjectAndOnlyAfterTheMemory)
{
    platform_test::TempDir dir;
    const auto bound = task_id(1);
    const auto unscoped_first = task_id(2);
    const auto other = task_id(3);
    write_task_log(dir.path(), bound, {kP, kQ});
    write_task_log(dir.path(), unscoped_first, {std::nullopt, kP});
    write_task_log(dir.path(), other, {kQ});
    // A bound log in a folder whose name carries no session id, and one that is not a log at all.
    std::filesystem::copy(zerudur_events::store::task_log_dir(dir.path(), bound), dir.path() / "task-copied",
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(dir.path() / "task-broken");
    std::ofstream(dir.path() / "task-broken" / "events.db") << "not a database";
    auto folders_left = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.insert(entry.path().filename().string());
        return names;
    };
    const auto everything = folders_left();

    FakeMemory memory;
    memory.failure = "the memory database is locked";
    auto failed = purge_deleted_project(dir.path(), memory, kP);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "delete purge: memory purge: the memory database is locked");
    EXPECT_EQ(folders_left(), everything) << "nothing is removed before the memory purge succeeds";

    memory.failure.reset();
    auto purged = purge_deleted_project(dir.path(), memory, kP);
    ASSERT_TRUE(purged.has_value()) << purged.error().to_string();
    EXPECT_EQ(*purged, 0u);
    // The bound log in "task-copied" stays: only a folder named by its parsed task id is removed.
    auto expected_left = everything;
    expected_left.erase(zerudur_events::store::LogScope::task(bound).dir_name());
    EXPECT_EQ(folders_left(), expected_left);

    ASSERT_EQ(memory.calls.size(), 2u);
    EXPECT_EQ(memory.calls[0], memory.calls[1]) << "the retry sees the same bound logs";
    EXPECT_EQ(memory.calls[1].first, "project:" + kP.to_string());
    EXPECT_EQ(memory.calls[1].second, std::vector<std::string> {bound.to_string()});
}

TEST(PurgeDeletedProject, AnUnlistableStoreFailsBeforeTheMemory)
{
    platform_test::TempDir dir;
    const auto not_a_folder = dir.path() / "data";
    std::ofstream(not_a_folder) << "a file";
    FakeMemory memory;
    auto failed = purge_deleted_project(not_a_folder, memory, kP);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().to_string().starts_with("delete purge: enumerate task logs: ")) << failed.error().to_string();
    EXPECT_TRUE(memory.calls.empty());
}

} // namespace
} // namespace zerudur_runtime::registry
