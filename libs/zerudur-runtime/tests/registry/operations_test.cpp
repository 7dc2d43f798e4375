// Stand-up, resume, delivery, session exit, project services and boot restores of the coordinator
// registry, over a real data folder with real task logs. Sessions are started by a launcher that
// plays the factory: each launched session is a thread that drains its inbound queue into its own
// log, the way a run loop records the input it takes.
#include "roster_fixture.h"

#include "zerudur_runtime/registry/registry.h"

#include "platform_test/temp_dir.h"
#include "vaziror_ururu/mcp/manager.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/ingress_items.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/factory/session_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <thread>

namespace zerudur_runtime::registry {
namespace {

namespace schema = zerudur_events::schema;
using namespace std::chrono_literals;
using zerudur_core::ingress::IngressItem;
using roster_fixture::FakeAuthority;
using roster_fixture::kP;
using roster_fixture::project_id;
using roster_fixture::summary;

const ProjectId kArchived = project_id(2);
const ProjectId kMissing = project_id(3);
const ProjectId kUnknown = project_id(9);

struct Launch {
    SessionSummary summary;
    StartMode mode;
    SessionAssemblyContext context;
    TaskId task;
    std::string kind;
};

// Plays the factory. A launched session appends every item it takes to its own log as the prompt it
// received, until its task is stopped.
class FakeLauncher final : public SessionLauncher {
public:
    explicit FakeLauncher(std::filesystem::path data_dir)
        : m_data_dir(std::move(data_dir))
    {
    }

    LaunchedTasks spawn_orchestrator(SessionLaunch launch, const ProjectId&) override { return start(std::move(launch), "orchestrator"); }
    LaunchedTasks respawn_member(SessionLaunch launch, const ProjectId&) override { return start(std::move(launch), "member"); }
    LaunchedTasks respawn_background_subagent(SubagentRelaunch relaunch) override
    {
        return start(std::move(relaunch.launch), "subagent");
    }

    std::vector<Launch> launches()
    {
        std::lock_guard lock(m_mutex);
        return m_launches;
    }

private:
    LaunchedTasks start(SessionLaunch launch, std::string kind)
    {
        {
            std::lock_guard lock(m_mutex);
            m_launches.push_back({launch.summary, launch.mode, launch.context, launch.task, kind});
        }
        // The fake session's task owns its log, as a real session's does.
        auto log = factory::open_dormant_log(m_data_dir, launch.task);
        auto task = platform::Task::spawn("fake-session", [ingress = std::move(launch.ingress), log = std::move(log)](
                                                              std::stop_token stop) mutable {
            while (auto item = ingress.receiver().recv(stop)) {
                if (log)
                    (void)log->writer.append(schema::PromptReceived {.source = item->source, .body = item->text, .client_refs = {},
                                                                  .sent_at_epoch_micros = std::nullopt},
                                         item->source.to_actor_id());
            }
        });
        return LaunchedTasks {std::move(task)};
    }

    std::filesystem::path m_data_dir;
    std::mutex m_mutex;
    std::vector<Launch> m_launches;
};

std::size_t count_of(const std::vector<std::string>& texts, std::string_view text)
{
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

std::string handle_for(std::string_view label, std::uint8_t last)
{
    platform::Uuid uuid {};
    uuid.bytes[0] = 0x01;
    uuid.bytes[15] = last;
    return factory::make_session_handle(label, uuid);
}

TaskId task_of(const std::string& handle)
{
    return *factory::session_uuid_from_handle(handle);
}

IngressItem operator_message(std::string text)
{
    return factory::make_ingress_message(schema::PromptSource {schema::PromptSource::Operator {"desktop"}}, text);
}

IngressItem agent_message(std::string text)
{
    return factory::make_ingress_message(schema::PromptSource {schema::PromptSource::Agent {"leader-x", schema::SenderRole::Leader}},
                                         text);
}

struct Fixture {
    platform_test::TempDir dir;
    std::shared_ptr<FakeAuthority> authority = std::make_shared<FakeAuthority>();
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>(dir.path());
    OwnedRegistry registry;

    explicit Fixture(std::vector<FoundSession> dormant = {}, std::vector<FoundOrchestrator> orchestrators = {},
                     RegistryConfig config = RegistryConfig::standard())
    {
        authority->entries[kP] = {kP, "Alpha", dir.path() / "alpha", ProjectStatus::Active};
        authority->entries[kArchived] = {kArchived, "Beta", dir.path() / "beta", ProjectStatus::Archived};
        authority->entries[kMissing] = {kMissing, "Gamma", dir.path() / "gamma", ProjectStatus::FolderMissing};
        for (const auto& found : dormant)
            make_log(found.task);
        for (const auto& found : orchestrators)
            make_log(found.task);
        registry = StandardCoordinatorRegistry::create({.project_authority = authority,
                                                        .data_dir = dir.path(),
                                                        .config = std::move(config),
                                                        .orchestrators = std::move(orchestrators),
                                                        .dormant = std::move(dormant),
                                                        .launcher = launcher});
    }

    void make_log(const TaskId& task) const
    {
        std::filesystem::create_directories(zerudur_events::store::task_log_dir(dir.path(), task));
        auto log = factory::open_dormant_log(dir.path(), task);
        ASSERT_TRUE(log.has_value());
        log->close();
    }

    // The bodies of the prompts on a session's log, in log order.
    std::vector<std::string> log_prompts(const TaskId& task) const
    {
        auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(dir.path(), task));
        EXPECT_TRUE(reader.has_value());
        std::vector<std::string> bodies;
        const auto events = reader->all_events();
        EXPECT_TRUE(events.has_value());
        for (const auto& event : events.value_or(std::vector<zerudur_events::reader::StoredEvent> {})) {
            if (const auto* prompt = std::get_if<schema::PromptReceived>(&event.payload.value))
                bodies.push_back(prompt->body);
        }
        return bodies;
    }

    std::vector<std::string> wait_for_prompts(const TaskId& task, std::size_t count) const
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto bodies = log_prompts(task);
            if (bodies.size() >= count)
                return bodies;
            std::this_thread::yield();
        }
        ADD_FAILURE() << "the log never held " << count << " prompts";
        return log_prompts(task);
    }

    bool is_live(const std::string& handle)
    {
        return registry->with_roster([&](const Roster& roster) { return roster.live.contains(handle); });
    }
    bool is_dormant(const std::string& handle)
    {
        return registry->with_roster([&](const Roster& roster) { return roster.dormant.contains(handle); });
    }
};

FoundSession found(SessionSummary s)
{
    auto task = task_of(s.handle);
    return FoundSession {.summary = std::move(s), .working_folder = "/work", .task = task};
}

// ---- Orchestrator stand-up.

TEST(OrchestratorStandUp, RefusesWhatMayNotRunAndRecordsNothing)
{
    struct Case {
        std::string_view name;
        ProjectId project;
        std::function<void(Roster&)> setup;
        std::string expected;
    };
    const auto id = kP.to_string();
    const Case cases[] = {
        {"unknown", kUnknown, {}, "no project is tracked under " + kUnknown.to_string()},
        {"archived", kArchived, {}, "project " + kArchived.to_string() + " is archived; restore it before routing work there"},
        {"folder missing", kMissing, {},
         "project " + kMissing.to_string() + "'s folder no longer resolves; re-open it before routing work there"},
        {"operator pause", kP, [](Roster& r) { record_pause(r, PauseScope::of_project(kP)); },
         "project " + id + " is paused by you; resume it before routing work"},
        {"faulted", kP, [](Roster& r) { r.project_faults[kP] = "model gone"; },
         "project " + id + " is faulted and parked: model gone; explicitly resume it after diagnosis"},
        {"transition", kP, [](Roster& r) { r.orchestrators[kP] = "orchestrator-gone"; },
         "project " + id + "'s Orchestrator is finishing its session transition; retry routing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.setup)
            f.registry->with_roster(c.setup);
        auto stood = f.registry->stand_up_orchestrator(c.project);
        ASSERT_FALSE(stood.has_value());
        EXPECT_EQ(stood.error().to_string(), c.expected);
        EXPECT_TRUE(f.launcher->launches().empty());
        EXPECT_TRUE(f.registry->list_sessions().empty());
    }
}

TEST(OrchestratorStandUp, StandsUpOnceAndAnswersTheSameHandleAfterwards)
{
    Fixture f;
    f.registry->with_roster([](Roster& r) { r.root_session = "tav-root"; });
    auto changes = f.registry->subscribe_changes();

    auto first = f.registry->stand_up_orchestrator(kP);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_TRUE(first->starts_with("orchestrator-"));
    auto second = f.registry->stand_up_orchestrator(kP);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);

    auto launches = f.launcher->launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].mode, StartMode::NewSession);
    EXPECT_EQ(launches[0].summary.parent, std::optional<std::string>("tav-root"));
    EXPECT_EQ(launches[0].context.working_folder, (f.dir.path() / "alpha").string());
    EXPECT_TRUE(launches[0].context.minted_id.has_value());
    EXPECT_TRUE(f.is_live(*first));
    EXPECT_EQ(f.registry->with_roster([](const Roster& r) { return r.orchestrators.at(kP); }), *first);

    auto spawned = changes.try_recv();
    ASSERT_TRUE(spawned.has_value());
    EXPECT_EQ(std::get<roster_change::Spawned>(*spawned).summary.handle, *first);
    EXPECT_FALSE(changes.try_recv().has_value()) << "the second call announces nothing";
}

TEST(OrchestratorStandUp, LooksPastAnOperatorPauseOnlyWhenAsked)
{
    Fixture f;
    f.registry->with_roster([](Roster& r) { record_pause(r, PauseScope::of_project(kP)); });
    EXPECT_FALSE(f.registry->stand_up_orchestrator(kP, LookPastOperatorPause::No).has_value());
    EXPECT_TRUE(f.registry->stand_up_orchestrator(kP, LookPastOperatorPause::Yes).has_value());

    Fixture budget;
    budget.registry->with_roster([](Roster& r) {
        r.holds[PauseScope::of_project(kP)] = HoldRecord {.kind = HoldKind::budget(BudgetCap::Project)};
    });
    auto held = budget.registry->stand_up_orchestrator(kP, LookPastOperatorPause::Yes);
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().to_string(),
              "project " + kP.to_string() + " is paused at the project budget cap; raise the project cap before routing work");
}

TEST(OrchestratorStandUp, ResumesADormantOrchestratorUnderItsHandle)
{
    const TaskId task {platform::Uuid {{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42}}};
    Fixture f({}, {FoundOrchestrator {kP, task, false}});
    const auto handle = factory::make_session_handle("orchestrator", task.value);
    ASSERT_TRUE(f.is_dormant(handle));

    auto stood = f.registry->stand_up_orchestrator(kP);
    ASSERT_TRUE(stood.has_value()) << stood.error().to_string();
    EXPECT_EQ(*stood, handle);
    EXPECT_TRUE(f.is_live(handle));
    EXPECT_FALSE(f.is_dormant(handle));
    auto launches = f.launcher->launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].mode, StartMode::ContinueSession);
    EXPECT_EQ(launches[0].task, task);

    Fixture frozen({}, {FoundOrchestrator {kP, task, true}});
    auto refused = frozen.registry->stand_up_orchestrator(kP);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "project " + kP.to_string() +
                                               "'s Orchestrator is frozen awaiting an operator decision; resolve the "
                                               "escalation before routing more work");
}

// ---- Dormant resume.

TEST(DormantResume, RefusalsLeaveTheEntryDormant)
{
    const auto leader = handle_for("leader", 1);
    const auto member = handle_for("implementer", 2);
    const auto peer = handle_for("implementer", 3);
    const auto subagent = handle_for("explorer", 4);
    const auto tav = handle_for("tav", 5);
    const auto lone_leader = handle_for("leader", 6);
    const auto quarantined = handle_for("implementer", 7);

    auto leader_summary = summary(leader, std::nullopt, kP, schema::AgentRole::Leader);
    leader_summary.workflow = "wf-1";
    auto lone = summary(lone_leader, std::nullopt, std::nullopt, schema::AgentRole::Leader);
    lone.workflow = "wf-2";
    auto sub = summary(subagent, "no-uuid-here");
    sub.subagent = 1;
    auto stray = found(summary(quarantined));
    stray.rebind_owner = RebindOwner {leader, "wf-1", std::string("the rebind failed twice"), kP};

    Fixture f({found(leader_summary), found(summary(member, leader)), found(summary(peer, "p", kArchived)), found(sub),
               found(summary(tav, std::nullopt, std::nullopt, std::nullopt)), found(lone), stray});

    struct Case {
        std::string_view name;
        std::string handle;
        std::string expected; // error text, or "bound:<workflow>"
    };
    const Case cases[] = {
        {"member of a dormant Leader", member, "bound:wf-1"},
        {"a Leader with a workflow binds itself", leader, "bound:wf-1"},
        {"Leader without project", lone_leader,
         "Leader " + lone_leader +
             " is bound to unfinished workflow `wf-2`; a generic wake cannot re-establish its workflow engine, resume the "
             "workflow through its Orchestrator"},
        {"archived project", peer, "project " + kArchived.to_string() + " is archived; restore it before routing work there"},
        {"subagent parent without task id", subagent,
         "dormant subagent " + subagent + "'s parent handle no-uuid-here carries no task id"},
        {"root conversation", tav,
         "session " + tav +
             " is not wakeable through the registry; dormant Tav conversations are resumed by the app's conversation "
             "controller"},
        {"quarantined", quarantined,
         "session " + quarantined + " belongs to Leader " + leader +
             " and cannot be woken: workflow recovery is quarantined: the rebind failed twice"},
        {"unknown", "implementer-x", "no dormant session under handle implementer-x to wake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = f.registry->with_roster([&](Roster& r) { return f.registry->resume_dormant(r, c.handle); });
        if (c.expected.starts_with("bound:")) {
            ASSERT_TRUE(outcome.has_value());
            auto* bound = std::get_if<wake_outcome::RecoveryBound>(&*outcome);
            ASSERT_NE(bound, nullptr);
            EXPECT_EQ(bound->workflow, c.expected.substr(6));
            EXPECT_EQ(bound->project, kP);
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error().to_string(), c.expected);
        }
        if (c.handle != "implementer-x") {
            EXPECT_TRUE(f.is_dormant(c.handle));
        }
    }
    EXPECT_TRUE(f.launcher->launches().empty());
}

TEST(DormantResume, FrozenIsRefusedEvenWhenRecoveryBound)
{
    const auto leader = handle_for("leader", 1);
    auto leader_summary = summary(leader, std::nullopt, kP, schema::AgentRole::Leader);
    leader_summary.workflow = "wf-1";
    auto member = found(summary(handle_for("implementer", 2), leader));
    Fixture f({found(leader_summary), member});
    f.registry->with_roster([&](Roster& r) { r.dormant.at(member.summary.handle).summary.frozen = 1; });
    auto outcome = f.registry->with_roster([&](Roster& r) { return f.registry->resume_dormant(r, member.summary.handle); });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().to_string(), "session " + member.summary.handle +
                                               " is frozen awaiting an operator decision; resolve the escalation before "
                                               "waking it");
}

TEST(DormantResume, PeerComesBackOnItsOwnLogUnderItsHandle)
{
    const auto peer = handle_for("implementer", 3);
    Fixture f({found(summary(peer, "orchestrator-p"))});
    auto changes = f.registry->subscribe_changes();
    auto outcome = f.registry->with_roster([&](Roster& r) { return f.registry->resume_dormant(r, peer); });
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(std::get<wake_outcome::Resumed>(*outcome).handle, peer);
    EXPECT_TRUE(f.is_live(peer));
    EXPECT_FALSE(f.is_dormant(peer));
    auto launches = f.launcher->launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].mode, StartMode::ContinueSession);
    EXPECT_EQ(launches[0].task, task_of(peer));
    EXPECT_EQ(launches[0].context.group_anchor, std::optional<std::string>("orchestrator-p"));
    EXPECT_TRUE(std::holds_alternative<roster_change::Spawned>(changes.try_recv().value()));
}

// ---- Handing input to a session.

TEST(WakeSession, AnswersEachFenceWithItsError)
{
    const auto live = handle_for("implementer", 1);
    const auto closed = handle_for("implementer", 2);
    Fixture f({found(summary(live, "orchestrator-p")), found(summary(closed, "orchestrator-p"))});
    ASSERT_TRUE(f.registry->with_roster([&](Roster& r) { return f.registry->resume_dormant(r, live); }).has_value());
    ASSERT_TRUE(f.registry->with_roster([&](Roster& r) { return f.registry->resume_dormant(r, closed); }).has_value());
    f.registry->with_roster([&](Roster& r) { r.live.at(closed).inbound_closed = true; });

    struct Case {
        std::string_view name;
        std::function<void(Roster&)> setup;
        std::string handle;
        bool from_operator;
        std::string expected; // empty: delivered
    };
    const Case cases[] = {
        {"delivered", {}, live, false, ""},
        {"unknown", {}, "implementer-zz", false, "no standing session answers to handle implementer-zz"},
        {"closed", {}, closed, false, "session " + closed + " is shutting down; its ingress is closed"},
        {"operator pause refuses agents", [](Roster& r) { record_pause(r, PauseScope::of_project(kP)); }, live, false,
         live + " is paused by you; resume it before delivering work"},
        {"operator pause lets the operator through", [](Roster& r) { record_pause(r, PauseScope::of_project(kP)); }, live, true,
         ""},
        {"maintenance refuses the operator too",
         [](Roster& r) { r.maintenance_holds[PauseScope::global()] = HoldRecord {.kind = HoldKind::maintenance(MaintenanceOperation::BoxUpdate)}; },
         live, true, hold_refusal(live, HoldKind::maintenance(MaintenanceOperation::BoxUpdate), " before delivering work")},
        {"faulted project", [](Roster& r) { r.project_faults[kP] = "boom"; }, live, false,
         "project " + kP.to_string() + " is faulted and parked: boom"},
        {"frozen", [&](Roster& r) { r.live.at(live).summary.frozen = 1; }, live, false,
         "session " + live + " is frozen awaiting an operator ruling; resolve the escalation to continue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.registry->with_roster([&](Roster& r) {
            r.operator_decisions.clear();
            r.maintenance_holds.clear();
            r.project_faults.clear();
            r.live.at(live).summary.frozen = 0;
            if (c.setup)
                c.setup(r);
        });
        auto woken = f.registry->wake_session(c.handle, c.from_operator ? operator_message("hi") : agent_message("hi"));
        const auto& expected = c.expected;
        if (expected.empty()) {
            ASSERT_TRUE(woken.has_value()) << woken.error().to_string();
            EXPECT_EQ(woken->handle, live);
        } else {
            ASSERT_FALSE(woken.has_value());
            EXPECT_EQ(woken.error().to_string(), expected);
        }
    }
}

TEST(WakeSession, ResumesADormantTargetAndQueuesTheMessage)
{
    const auto peer = handle_for("implementer", 1);
    Fixture f({found(summary(peer, "orchestrator-p"))});
    auto delivered = f.registry->deliver_operator_message(peer, operator_message("do the thing"));
    EXPECT_TRUE(f.is_dormant(peer)) << "nothing runs before the future is waited on";
    auto target = delivered.get();
    ASSERT_TRUE(target.has_value()) << target.error().to_string();
    EXPECT_EQ(target->handle, peer);
    EXPECT_TRUE(f.is_live(peer));
    EXPECT_EQ(f.wait_for_prompts(task_of(peer), 1), std::vector<std::string> {"do the thing"});
}

TEST(WakeSession, OperatorMessageLiftsTheArchiveOfTheTeamFirst)
{
    const auto root = handle_for("implementer", 1);
    const auto child = handle_for("implementer", 2);
    Fixture f({found(summary(root, "orchestrator-p")), found(summary(child, root))});
    f.registry->with_roster([&](Roster& r) { r.archived.insert(root); });
    auto changes = f.registry->subscribe_changes();

    auto refused = f.registry->wake_session(child, agent_message("hello"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), child + " is archived; unarchive it before delivering work");

    auto delivered = f.registry->wake_session(child, operator_message("hello"));
    ASSERT_TRUE(delivered.has_value()) << delivered.error().to_string();
    EXPECT_FALSE(f.registry->is_archived(child));
    EXPECT_TRUE(f.is_live(root)) << "the team's dormant members are resumed";
    EXPECT_TRUE(f.is_live(child));
    auto change = changes.try_recv();
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(std::get<roster_change::ArchivedChanged>(*change), (roster_change::ArchivedChanged {{root, child}, 0}));

    auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::global_log_path(f.dir.path()));
    ASSERT_TRUE(reader.has_value());
    auto rows = reader->all_events().value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].payload, schema::EventPayload(schema::SessionArchived {root, false}));
}

// A recipient bound to a dormant Leader's rebind is woken only once the rebind is over.
TEST(WakeSession, WaitsForTheRebindOfARecoveryBoundTarget)
{
    const auto leader = handle_for("leader", 1);
    const auto member = handle_for("implementer", 2);
    auto leader_summary = summary(leader, std::nullopt, kP, schema::AgentRole::Leader);
    leader_summary.workflow = "wf-1";
    Fixture f({found(leader_summary), found(summary(member, leader))});

    // The rebind completes on another thread once the wake is waiting: the Leader's team is released.
    std::jthread rebind([&, changes = f.registry->subscribe_changes()]() mutable {
        // The wait's first step stands the project's Orchestrator up; that is the wake waiting.
        while (true) {
            auto change = changes.recv_until(platform::Deadline::after(10s), std::stop_token {});
            ASSERT_TRUE(change.has_value());
            if (auto* spawned = std::get_if<roster_change::Spawned>(&*change); spawned && spawned->summary.role == schema::AgentRole::Orchestrator)
                break;
        }
        f.registry->with_roster([&](Roster& r) {
            r.dormant.erase(leader);
            r.rebind_owners.clear();
        });
        f.registry->publish_roster_change(roster_change::BindingsReleased {leader});
    });
    auto woken = f.registry->wake_session(member, agent_message("after the rebind"));
    rebind.join();
    ASSERT_TRUE(woken.has_value()) << woken.error().to_string();
    EXPECT_TRUE(f.is_live(member));
    EXPECT_EQ(f.wait_for_prompts(task_of(member), 1), std::vector<std::string> {"after the rebind"});
}

TEST(WakeSession, AFailedRebindWaitLeavesTheTargetDormant)
{
    const auto leader = handle_for("leader", 1);
    const auto member = handle_for("implementer", 2);
    auto leader_summary = summary(leader, std::nullopt, kP, schema::AgentRole::Leader);
    leader_summary.workflow = "wf-1";
    auto config = RegistryConfig::standard();
    config.rebind_wake_window = 0ms;
    Fixture f({found(leader_summary), found(summary(member, leader))}, {}, config);
    auto woken = f.registry->wake_session(member, agent_message("lost?"));
    ASSERT_FALSE(woken.has_value());
    EXPECT_EQ(woken.error().kind, RegistryErrorKind::WakeFailed);
    EXPECT_EQ(woken.error().source->to_string(),
              "the Orchestrator-owned rebind for workflow `wf-1` did not complete within the wake window; the wake obligation "
              "is retained and the next re-drive retries it");
    EXPECT_TRUE(f.is_dormant(member));
}

// ---- Delivery that records the message on the recipient's log first.

TEST(DeliverToSession, DormantRecipientGetsTheMessageOnItsLogThenWakes)
{
    const auto peer = handle_for("implementer", 1);
    Fixture f({found(summary(peer, "orchestrator-p"))});
    ASSERT_TRUE(f.registry->deliver_to_session(peer, agent_message("first")).has_value());
    EXPECT_TRUE(f.is_live(peer));
    // The message itself by the registry, then the notice the woken session took.
    EXPECT_EQ(f.wait_for_prompts(task_of(peer), 2), (std::vector<std::string> {"first", "You have a new message"}));

    EXPECT_EQ(f.registry->deliver_to_session("implementer-none", agent_message("x")).error().kind, RegistryErrorKind::NoSuchSession);
}

// Two threads deliver to one dormant session at once.
TEST(DeliverToSession, TwoDeliveriesToOneDormantSessionResumeItOnce)
{
    const auto peer = handle_for("implementer", 1);
    Fixture f({found(summary(peer, "orchestrator-p"))});
    std::barrier start(2);
    auto deliver = [&](std::string text) {
        start.arrive_and_wait();
        auto delivered = f.registry->deliver_to_session(peer, agent_message(std::move(text)));
        EXPECT_TRUE(delivered.has_value()) << delivered.error().to_string();
    };
    {
        std::jthread a(deliver, "from a");
        std::jthread b(deliver, "from b");
    }
    EXPECT_EQ(f.launcher->launches().size(), 1u);
    auto prompts = f.wait_for_prompts(task_of(peer), 3);
    EXPECT_EQ(count_of(prompts, "from a"), 1u);
    EXPECT_EQ(count_of(prompts, "from b"), 1u);
    EXPECT_EQ(count_of(prompts, "You have a new message"), 1u);
}

// A delivery races the session's despawn: either the message is delivered, or the delivery says the
// session is gone; a message that reached the log stays there.
TEST(DeliverToSession, ADeliveryRacingTheSessionsDespawnLosesNothing)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const auto peer = handle_for("implementer", 1);
        Fixture f({found(summary(peer, "orchestrator-p"))});
        std::barrier start(2);
        std::expected<void, RegistryError> delivered;
        std::jthread remover([&] {
            start.arrive_and_wait();
            EXPECT_TRUE(f.registry->despawn_subtree(peer).has_value());
        });
        start.arrive_and_wait();
        delivered = f.registry->deliver_to_session(peer, agent_message("keep me"));
        remover.join();
        const auto prompts = f.log_prompts(task_of(peer));
        if (delivered) {
            EXPECT_EQ(prompts.front(), "keep me");
        } else {
            EXPECT_TRUE(delivered.error().kind == RegistryErrorKind::NoSuchSession ||
                        delivered.error().kind == RegistryErrorKind::Closed)
                << delivered.error().to_string();
            EXPECT_LE(count_of(prompts, "keep me"), 1u);
        }
    }
}

// ---- Bus mail.

TEST(BusDelivery, AppendsToEachMatchingDormantRecipientAndWakesIt)
{
    const auto leader = handle_for("leader", 1);
    const auto report = handle_for("implementer", 2);
    const auto observer = handle_for("observer", 3);
    const auto frozen = handle_for("implementer", 4);
    const auto other_project = handle_for("implementer", 5);
    // Parking: dormant here, but the sender's live fan-out already put the copy on its log.
    const auto reached_live = handle_for("implementer", 6);
    auto frozen_summary = found(summary(frozen, leader));
    Fixture f({found(summary(report, leader)), found(summary(observer, leader, kP, schema::AgentRole::Observer)), frozen_summary,
               found(summary(other_project, leader, kMissing)), found(summary(reached_live, leader))});
    f.registry->with_roster([&](Roster& r) { r.dormant.at(frozen).summary.frozen = 1; });

    const DirectoryRow sender {.handle = leader, .role = schema::AgentRole::Leader, .sender_role = schema::SenderRole::Leader};
    schema::BusMessage message;
    message.body = "status?";
    const std::vector<schema::BusAudience> audiences {{schema::BusAudience::All {}}, {schema::BusAudience::Handle {report}}};

    f.registry->deliver_bus_message(kP, audiences, sender, schema::OutboundSend {message}, {reached_live});
    f.registry->deliver_bus_message(kP, audiences, sender, schema::PromptReceived {}, {});

    auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(f.dir.path(), task_of(report)));
    ASSERT_TRUE(reader.has_value());
    // The woken session may already be writing its own records; the mail is what counts here.
    auto events = reader->all_events().value();
    std::erase_if(events, [](const auto& event) { return event.kind == "prompt.received"; });
    ASSERT_EQ(events.size(), 1u) << "delivered once although two audiences match; the non-bus payload is ignored";
    const auto& stored = std::get<schema::OutboundSend>(events[0].payload.value);
    EXPECT_EQ(stored.message.body, "status?");
    EXPECT_EQ(stored.message.relation, schema::BusRelation::DirectReport);
    EXPECT_TRUE(f.is_live(report));
    EXPECT_EQ(f.wait_for_prompts(task_of(report), 1), std::vector<std::string> {"You have a new message"});

    for (const auto& skipped : {observer, frozen, other_project, reached_live}) {
        EXPECT_TRUE(f.is_dormant(skipped)) << skipped;
        EXPECT_TRUE(f.log_prompts(task_of(skipped)).empty());
    }
}

TEST(BusDelivery, RootConversationKeepsTheMessageOnItsLogUnwoken)
{
    const auto tav = handle_for("tav", 1);
    Fixture f({found(summary(tav, std::nullopt, std::nullopt, std::nullopt))});
    const DirectoryRow sender {.handle = "orchestrator-x", .role = schema::AgentRole::Orchestrator};
    f.registry->deliver_bus_message(std::nullopt, {{schema::BusAudience::Handle {tav}}}, sender, schema::AgentMessage {}, {});
    auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(f.dir.path(), task_of(tav)));
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->all_events().value().size(), 1u);
    EXPECT_TRUE(f.is_dormant(tav));
    EXPECT_TRUE(f.launcher->launches().empty());
}

// ---- Session exit.

TEST(SessionExit, ParkedGoesDormantAndAFaultedOrchestratorFaultsItsProject)
{
    Fixture f;
    auto orchestrator = f.registry->stand_up_orchestrator(kP).value();
    const auto peer = handle_for("implementer", 1);
    f.make_log(task_of(peer));
    f.registry->with_roster([&](Roster& r) {
        r.dormant[peer] = DormantEntry {summary(peer, orchestrator), "/work", task_of(peer)};
        (void)f.registry->resume_dormant(r, peer);
    });
    auto peer_park = f.registry->with_roster([&](const Roster& r) { return r.live.at(peer).park_token; });

    f.registry->on_session_exit(orchestrator, task_of(orchestrator), session_exit::Faulted {"model unreachable"});
    EXPECT_TRUE(peer_park.is_cancelled()) << "the project's agents are asked to park";
    EXPECT_TRUE(f.is_dormant(orchestrator));
    EXPECT_EQ(f.registry->project_view(kP)->fault, std::optional<std::string>("model unreachable"));

    f.registry->on_session_exit(peer, task_of(peer), session_exit::Parked {});
    EXPECT_TRUE(f.is_dormant(peer));
    f.registry->on_session_exit(peer, task_of(peer), session_exit::Finished {});
    EXPECT_TRUE(f.is_dormant(peer)) << "an exit for a session that is not live changes no table";
}

// ---- Project services and MCP managers.

TEST(ProjectServices, AreCreatedOnceForAnActiveProject)
{
    Fixture f;
    EXPECT_EQ(f.registry->ensure_project_services(kArchived).error().kind, StandUpErrorKind::ProjectArchived);
    EXPECT_EQ(f.registry->ensure_project_services(kUnknown).error().kind, StandUpErrorKind::UnknownProject);
    EXPECT_EQ(f.registry->ensure_project_services(kMissing).error().kind, StandUpErrorKind::ProjectMissing);
    EXPECT_TRUE(f.registry->with_roster([](const Roster& r) { return r.projects.empty(); }));

    ASSERT_TRUE(f.registry->ensure_project_services(kP).has_value());
    auto first = f.registry->with_roster([&](Roster& r) { return f.registry->services_for_project(r, kP); });
    auto second = f.registry->with_roster([&](Roster& r) { return f.registry->services_for_project(r, kP); });
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->memory_scope, "project:" + kP.to_string());
    EXPECT_EQ(first->registry.lock(), f.registry.shared());
}

TEST(ProjectServices, ALifecycleRowWrittenFirstLeavesThemWiredForLaterStandUps)
{
    // Opening a project records its transition before the Orchestrator stands up; the record that
    // append creates is the one every later stand-up of the project finds.
    Fixture f;
    ASSERT_TRUE(f.registry->record_project_transition(kP, RegistrationOutcome::NewProject, "/tmp/p", kOperatorActor).has_value());
    auto services = f.registry->with_roster([&](Roster& r) { return f.registry->services_for_project(r, kP); });
    EXPECT_EQ(services->project, kP);
    EXPECT_EQ(services->memory_scope, "project:" + kP.to_string());
    EXPECT_EQ(services->registry.lock(), f.registry.shared());
}

TEST(ProjectServices, McpManagersComeFromTheGlobalOneOrAreInstalled)
{
    Fixture plain;
    plain.registry->set_project_mcp_manager(kP, nullptr);
    EXPECT_EQ(plain.registry->project_mcp_manager(kP), nullptr);
    EXPECT_EQ(plain.registry->with_roster([&](Roster& r) { return plain.registry->mcp_manager_for_project(r, kP); }), nullptr);
    auto installed = std::make_shared<const vaziror_ururu::mcp::McpManager>();
    plain.registry->set_project_mcp_manager(kP, installed);
    EXPECT_EQ(plain.registry->with_roster([&](Roster& r) { return plain.registry->mcp_manager_for_project(r, kP); }), installed);

    auto config = RegistryConfig::standard();
    config.global_mcp_manager = std::make_shared<const vaziror_ururu::mcp::McpManager>();
    Fixture global({}, {}, config);
    auto child = global.registry->with_roster([&](Roster& r) { return global.registry->mcp_manager_for_project(r, kP); });
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->parent(), config.global_mcp_manager);
    EXPECT_EQ(global.registry->project_mcp_manager(kP), child);
}

// ---- Boot restores.

TEST(BootRestore, AFreshDataFolderRestoresNothing)
{
    Fixture f;
    f.registry->restore_pause_fence();
    f.registry->restore_archived_sessions();
    EXPECT_EQ(f.registry->pause_decision_view(), PauseDecisionView {});
    EXPECT_TRUE(f.registry->read_permission_postures().empty());
    EXPECT_TRUE(f.registry->read_session_titles().empty());
    EXPECT_FALSE(std::filesystem::exists(zerudur_events::store::global_log_path(f.dir.path())));
}

TEST(BootRestore, ReplaysTheDecisionsOfThePreviousRun)
{
    platform_test::TempDir dir;
    {
        const auto path = zerudur_events::store::global_log_path(dir.path());
        std::filesystem::create_directories(path.parent_path());
        auto log = zerudur_events::writer::EventLog::open(path, zerudur_events::store::LogScope::global());
        ASSERT_TRUE(log.has_value());
        const schema::EventPayload rows[] = {
            schema::PauseDecision {std::nullopt, std::nullopt, std::nullopt, true},
            schema::PauseDecision {kP, std::nullopt, std::string("peer-s"), true},
            schema::PauseParkedSessions {{"a-1"}},
            schema::PauseParkedSessions {{"b-2"}},
            schema::SessionArchived {"r-1", true},
            schema::SessionArchived {"r-2", true},
            schema::SessionArchived {"r-1", false},
            schema::SessionPermissionModeSet {"chat-1", schema::PermissionMode::AcceptAll, true, "menu"},
            schema::SessionPermissionModeSet {"chat-2", schema::PermissionMode::RulesOnly, false, "menu"},
            schema::SessionPermissionModeSet {"chat-2", std::nullopt, false, "menu"},
            schema::SessionTitleSet {"s-1", std::string("Renamed")},
            schema::SessionTitleSet {"s-2", std::string("Gone")},
            schema::SessionTitleSet {"s-2", std::nullopt},
        };
        for (const auto& row : rows)
            ASSERT_TRUE(log->writer.append(row, "operator").has_value());
    }
    auto registry = StandardCoordinatorRegistry::create({.data_dir = dir.path()});
    registry->restore_pause_fence();
    registry->restore_archived_sessions();

    auto view = registry->pause_decision_view();
    ASSERT_EQ(view.operator_decisions.size(), 2u);
    EXPECT_EQ(view.operator_decisions[0].first, PauseScope::global());
    EXPECT_EQ(view.operator_decisions[1].first, PauseScope::of_session("peer-s")) << "a row naming a session is a session scope";
    EXPECT_EQ(registry->with_roster([](const Roster& r) { return r.owed_wakes; }),
              (std::map<SessionHandle, std::uint8_t> {{"b-2", 1}}));
    EXPECT_FALSE(registry->is_archived("r-1"));
    EXPECT_TRUE(registry->is_archived("r-2"));
    EXPECT_EQ(registry->read_permission_postures(),
              (std::unordered_map<SessionHandle, PermissionPosture> {{"chat-1", {schema::PermissionMode::AcceptAll, true}}}));
    EXPECT_EQ(registry->read_session_titles(), (std::unordered_map<SessionHandle, std::string> {{"s-1", "Renamed"}}));
}

} // namespace
} // namespace zerudur_runtime::registry
