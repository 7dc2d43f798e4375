#include "vudivir_iduz/state/bootstrap/recovery/dormant.h"
#include "vudivir_iduz/state/bootstrap/recovery/project_lifecycle.h"
#include "vudivir_iduz/state/bootstrap/recovery/registry_roster.h"

#include "state/bootstrap/recovery/recovery_fixture.h"

#include "platform_test/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace vudivir_iduz::state::bootstrap::recovery::test {
namespace {

using schema::ChildRole;

struct Recovered {
    std::vector<TaskLogSurvey> surveys;
    ProjectIdSet deleted;
    LatestOrchestrators latest;
    InFlightRecovery in_flight;
    std::vector<DormantEntry> dormant;
};

Recovered recover(const DataDir& dir)
{
    Recovered r;
    r.surveys = survey_task_logs(dir.path(), std::nullopt).value();
    r.deleted = collect_deleted_projects(dir.path()).value();
    r.latest = latest_orchestrators_by_project(r.surveys, r.deleted);
    r.in_flight = recover_in_flight_leaders(r.surveys, r.latest, r.deleted);
    r.dormant = recover_dormant_sessions(r.surveys, r.latest, r.in_flight, r.deleted);
    return r;
}


// One data folder holding a whole team graph. Each session's log is written before its parent's
// spawn event is appended, as a parent records the edge once the child exists. Main thread only.
struct Team {
    DataDir dir;
    ProjectId project = new_project();
    ProjectId finished_project = new_project();
    ProjectId deleted_project = new_project();
    std::map<std::string, Session> s;

    Session add(const std::string& name, std::optional<Role> role, std::optional<ProjectId> in_project,
                std::vector<schema::EventPayload> events = {})
    {
        auto session = dir.session(role, in_project, events);
        s[name] = session;
        return session;
    }
    void edge(const std::string& parent, const std::string& child, ChildRole how)
    {
        dir.append(s.at(parent), {spawn(s.at(child).task, how)});
    }

    Team()
    {
        add("old-orchestrator", Role::Orchestrator, project);
        add("orchestrator", Role::Orchestrator, project);
        add("leader", Role::Leader, project, {composed("wf"), bound("wf", "wf-1")});
        edge("orchestrator", "leader", ChildRole::Leader);
        add("implementer", Role::Implementer, project);
        edge("leader", "implementer", ChildRole::Peer);
        add("peer-verifier", Role::Verifier, project);
        edge("leader", "peer-verifier", ChildRole::Peer);
        add("sub-verifier", Role::Verifier, project);
        edge("leader", "sub-verifier", ChildRole::SubAgent);
        add("inspector", Role::Inspector, project);
        edge("leader", "inspector", ChildRole::Peer);
        add("explorer", Role::Explorer, project);
        edge("implementer", "explorer", ChildRole::SubAgent);
        add("finished-implementer", Role::Implementer, project, {run_finished()});
        edge("leader", "finished-implementer", ChildRole::Peer);

        add("finished-leader", Role::Leader, project, {composed("done"), run_finished()});
        add("worker-of-finished", Role::Implementer, project);
        edge("finished-leader", "worker-of-finished", ChildRole::Peer);

        add("bad-leader", Role::Leader, project, {composed("bad"), bound("bad", std::string(kMaxWorktreeDirLength + 1, 'x'))});
        add("worker-of-bad", Role::Implementer, project);
        edge("bad-leader", "worker-of-bad", ChildRole::Peer);

        add("orphan", Role::Implementer, project);

        add("stray", Role::Implementer, project);
        edge("old-orchestrator", "stray", ChildRole::Peer);
        add("child-of-stray", Role::Implementer, project);
        edge("stray", "child-of-stray", ChildRole::Peer);
        add("custom-of-stray", std::nullopt, project, {schema::CustomSubagentIdentity {"scout", "look", std::nullopt}});
        edge("stray", "custom-of-stray", ChildRole::SubAgent);
        add("custom-of-implementer", std::nullopt, project, {schema::CustomSubagentIdentity {"scout", "look", std::nullopt}});
        edge("implementer", "custom-of-implementer", ChildRole::SubAgent);

        add("cyclic", Role::Implementer, project);
        edge("orchestrator", "cyclic", ChildRole::Peer);
        edge("cyclic", "orchestrator", ChildRole::Peer);

        add("tav", std::nullopt, std::nullopt);
        add("tav-explorer", Role::Explorer, std::nullopt);
        edge("tav", "tav-explorer", ChildRole::SubAgent);

        add("observer", Role::Observer, project);
        edge("orchestrator", "observer", ChildRole::Observer);
        add("stray-observer", Role::Observer, project);
        edge("old-orchestrator", "stray-observer", ChildRole::Observer);

        add("terminal-orchestrator", Role::Orchestrator, finished_project, {run_finished()});
        add("quarantined-leader", Role::Leader, finished_project, {composed("wq"), bound("wq", std::nullopt)});
        edge("terminal-orchestrator", "quarantined-leader", ChildRole::Leader);

        add("deleted-orchestrator", Role::Orchestrator, deleted_project);
        add("deleted-worker", Role::Implementer, deleted_project);
        edge("deleted-orchestrator", "deleted-worker", ChildRole::Peer);
        dir.project_log(deleted_project, {created(), deleted()});
    }
};

TEST(DormantRecovery, RestoresTheTeamsOfInterruptedWork)
{
    Team team;
    platform_test::LogCapture capture;
    auto r = recover(team.dir);
    auto lines = capture.lines();

    // What each session becomes: restored (with its parent), or skipped with the record it leaves.
    struct Case {
        std::string name;
        bool restored;
        std::optional<std::string> parent {};
        std::string_view record {}; // a skip's log message; empty: skipped silently
        std::optional<std::string> worktree {};
    };
    const Case cases[] = {
        {"leader", true, "orchestrator", {}, "wf-1"},
        {"implementer", true, "leader", {}, "wf-1"},
        {"sub-verifier", true, "leader", {}, "wf-1"},
        {"explorer", true, "implementer", {}, "wf-1"},
        {"custom-of-implementer", true, "implementer", {}, "wf-1"},
        {"cyclic", true, "orchestrator"},
        {"tav-explorer", true, "tav"},
        {"quarantined-leader", true, "terminal-orchestrator"},
        {"observer", true, "orchestrator"},
        {"peer-verifier", false, {}, "dormant recovery: skipping a one-shot agent type with a persistent Peer spawn edge"},
        {"inspector", false, {}, "dormant recovery: this type is cadence-owned; its cadence re-establishes it"},
        {"finished-implementer", false},
        {"finished-leader", false},
        {"worker-of-finished", false},
        {"bad-leader", false, {}, "dormant recovery: skipping a worker with an invalid workspace binding"},
        {"worker-of-bad", false, {}, "dormant recovery: skipping a worker with an invalid workspace binding"},
        {"orphan", false, {}, "dormant recovery: skipping a worker with no recoverable Spawn parent"},
        {"stray", false},
        {"child-of-stray", false},
        {"custom-of-stray", false},
        {"stray-observer", false, {}, "dormant recovery: skipping an Observer with no durable Spawn parent"},
        {"deleted-worker", false},
        {"orchestrator", false},
        {"tav", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& session = team.s.at(c.name);
        auto entry = std::find_if(r.dormant.begin(), r.dormant.end(), [&](const auto& e) { return e.task == session.task; });
        ASSERT_EQ(entry != r.dormant.end(), c.restored);
        const auto task_field = "task_id=" + session.task.to_string();
        const auto records = std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.find(task_field) != std::string::npos; });
        if (!c.restored) {
            if (c.record.empty()) {
                EXPECT_EQ(records, 0);
            } else {
                EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
                              return line.find(task_field) != std::string::npos && line.find(c.record) != std::string::npos;
                          }),
                          1);
            }
            continue;
        }
        EXPECT_EQ(records, 0);
        EXPECT_EQ(entry->handle, session.handle);
        EXPECT_EQ(entry->project, session.project);
        EXPECT_EQ(entry->parent_handle, c.parent ? std::optional(team.s.at(*c.parent).handle) : std::nullopt);
        EXPECT_EQ(entry->binding ? std::optional(entry->binding->worktree_dir) : std::nullopt, c.worktree);
    }
    EXPECT_EQ(r.dormant.size(), 9U);
    // Observers come after every worker.
    EXPECT_EQ(r.dormant.back().task, team.s.at("observer").task);

    auto sub = std::find_if(r.dormant.begin(), r.dormant.end(), [&](const auto& e) { return e.task == team.s.at("sub-verifier").task; });
    EXPECT_TRUE(sub->subagent);
    auto leader = std::find_if(r.dormant.begin(), r.dormant.end(), [&](const auto& e) { return e.task == team.s.at("leader").task; });
    EXPECT_TRUE(leader->in_flight_leader);
    EXPECT_EQ(leader->workflow_id, "wf");
}

// Main thread only: what the registry is given for the same team.
TEST(DormantRecovery, RegistryRosterBindsUnfinishedWorkflowsToTheirLeaders)
{
    Team team;
    auto r = recover(team.dir);
    Authority authority;
    authority.entries[team.project] = {team.project, "alpha", "/src/alpha", zerudur_runtime::registry::ProjectStatus::Active};
    auto roster = registry_roster(r.latest, r.dormant, r.in_flight, &authority);

    ASSERT_EQ(roster.orchestrators.size(), 2U);
    for (const auto& found : roster.orchestrators) {
        const auto& expected = found.project == team.project ? team.s.at("orchestrator") : team.s.at("terminal-orchestrator");
        EXPECT_EQ(found.task, expected.task);
    }
    auto found = [&](const std::string& name) {
        auto it = std::find_if(roster.dormant.begin(), roster.dormant.end(), [&](const auto& f) { return f.task == team.s.at(name).task; });
        EXPECT_NE(it, roster.dormant.end()) << name;
        return *it;
    };
    auto leader = found("leader");
    EXPECT_EQ(leader.summary.workflow, "wf");
    EXPECT_EQ(leader.summary.role, Role::Leader);
    EXPECT_EQ(leader.working_folder, "/src/alpha/.kestrovin/worktrees/wf-1");
    ASSERT_TRUE(leader.rebind_owner.has_value());
    EXPECT_EQ(leader.rebind_owner->quarantine, std::nullopt);
    EXPECT_EQ(leader.rebind_owner->leader, team.s.at("leader").handle);

    auto quarantined = found("quarantined-leader");
    ASSERT_TRUE(quarantined.rebind_owner.has_value());
    ASSERT_TRUE(quarantined.rebind_owner->quarantine.has_value());
    EXPECT_NE(quarantined.rebind_owner->quarantine->find("was not accepted for recovery"), std::string::npos);
    EXPECT_EQ(quarantined.working_folder, ""); // its project is unknown to the authority

    auto implementer = found("implementer");
    EXPECT_EQ(implementer.rebind_owner, std::nullopt); // the registry hands the Leader's down the parent chain
    EXPECT_EQ(implementer.summary.parent, team.s.at("leader").handle);
    EXPECT_EQ(implementer.working_folder, "/src/alpha/.kestrovin/worktrees/wf-1");
    EXPECT_EQ(found("cyclic").working_folder, "/src/alpha");
    EXPECT_EQ(found("custom-of-implementer").summary.role, std::nullopt);
    EXPECT_EQ(found("tav-explorer").summary.subagent, 1);
}

TEST(DormantRecovery, SpawnIndexKeepsTheFirstEdgeAndItsKind)
{
    DataDir dir;
    const auto project = new_project();
    auto child = dir.session(Role::Implementer, project);
    auto first = dir.session(Role::Leader, project, {spawn(child.task, ChildRole::SubAgent)});
    dir.session(Role::Leader, project, {spawn(child.task, ChildRole::Peer)});
    auto surveys = survey_task_logs(dir.path(), std::nullopt).value();
    std::stable_partition(surveys.begin(), surveys.end(), [&](const auto& s) { return s.task == first.task; });
    auto index = index_spawn_parents(surveys);
    ASSERT_TRUE(index.contains(child.task));
    EXPECT_EQ(index.at(child.task),
              (SpawnEdge {.parent_handle = first.handle, .parent_task = first.task, .parent_agent_type = role_index(Role::Leader), .subagent = true}));
}

// Main thread only: a row per session log; its newest of the three kinds decides.
TEST(DormantRecovery, FailedTurnsAndParkedEscalations)
{
    struct Case {
        std::string_view name;
        std::vector<schema::EventPayload> events;
        bool turn_failed;
        std::vector<zerudur_events::EventSeq> parked;
    };
    // Genesis takes seqs 1 and 2, so the first event of a row is seq 3.
    const Case cases[] = {
        {"failed last", {operator_prompt(), turn_failed()}, true, {}},
        {"prompt after the failure", {turn_failed(), operator_prompt()}, false, {}},
        {"finished after the failure", {turn_failed(), run_finished()}, false, {}},
        {"nothing", {}, false, {}},
        {"two parked, one ruled", {parked("a"), parked("b"), ruling_for(3)}, false, {4}},
        {"ruling for something else", {parked("a"), ruling_for(99)}, false, {3}},
        {"all ruled", {parked("a"), ruling_for(3)}, false, {}},
    };
    DataDir dir;
    std::vector<Session> sessions;
    for (const auto& c : cases)
        sessions.push_back(dir.session(Role::Implementer, new_project(), c.events));
    auto surveys = survey_task_logs(dir.path(), std::nullopt).value();
    auto failed = failed_turn_sessions(surveys);
    auto parked_lists = collect_parked_escalations(surveys);
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        const auto& handle = sessions[index].handle;
        EXPECT_EQ(std::count(failed.begin(), failed.end(), handle), c.turn_failed ? 1 : 0);
        auto list = std::find_if(parked_lists.begin(), parked_lists.end(), [&](const auto& p) { return p.first == handle; });
        std::vector<zerudur_events::EventSeq> seqs;
        if (list != parked_lists.end()) {
            for (const auto& escalation : list->second)
                seqs.push_back(escalation.seq);
            EXPECT_FALSE(seqs.empty());
        }
        EXPECT_EQ(seqs, c.parked);
    }
}

} // namespace
} // namespace vudivir_iduz::state::bootstrap::recovery::test
