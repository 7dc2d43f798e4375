// Hibernation, conversation tear-down, the shutdown drain and the roster's upkeep, on a registry
// over a temporary data folder with sessions put straight into the roster. The shutdown evidence
// runs real session tasks over real event logs: one that winds down at its stop switch, and one
// stuck in a tool call that ignores it.
#include "roster_fixture.h"

#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/factory/session_log.h"

#include "platform/oneshot.h"
#include "platform/sleep.h"
#include "platform/time.h"
#include "platform_test/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zerudur_runtime::registry {
namespace {

namespace schema = zerudur_events::schema;
using namespace std::chrono_literals;
using roster_fixture::Fixture;
using roster_fixture::kP;
using roster_fixture::kQ;
using roster_fixture::live_entry;
using roster_fixture::summary;

std::string handle_for(std::string_view label, std::uint8_t last)
{
    platform::Uuid uuid {};
    uuid.bytes[0] = 0x05;
    uuid.bytes[15] = last;
    return factory::make_session_handle(label, uuid);
}

TaskId task_of(const std::string& handle)
{
    return *factory::session_uuid_from_handle(handle);
}

std::vector<RosterChange> drain_changes(platform::BroadcastReceiver<RosterChange>& changes)
{
    std::vector<RosterChange> seen;
    while (auto change = changes.try_recv())
        seen.push_back(std::move(change).value());
    return seen;
}

// A live entry whose ingress began waiting `idle_for` ago (none: it is working).
LiveEntry entry_idle_for(SessionSummary s, std::optional<std::chrono::seconds> idle_for)
{
    auto entry = live_entry(std::move(s));
    entry.ingress_shared = std::make_shared<zerudur_core::ingress::IngressShared>();
    if (idle_for)
        entry.ingress_shared->mark_idle_at(platform::now_epoch_millis() - std::chrono::duration_cast<std::chrono::milliseconds>(*idle_for).count());
    return entry;
}

std::size_t global_row_count(Fixture& f)
{
    if (!std::filesystem::exists(zerudur_events::store::global_log_path(f.dir.path())))
        return 0;
    return f.global_rows().size();
}

// ---- Hibernation.

// Only the Orchestrator of an idle project is asked to park, and only at or past the threshold; a
// running Leader with an open queue keeps its project awake, a closing one does not.
TEST(Hibernation, ParksOnlyOrchestratorsIdleForTheThresholdWhoseProjectHasNoRunningLeader)
{
    struct Case {
        std::string_view name;
        std::optional<std::chrono::seconds> orchestrator_idle;
        enum class Leader : std::uint8_t { None, Open, Closed } leader;
        bool parked;
    };
    const Case cases[] = {
        {"idle past the threshold", 1900s, Case::Leader::None, true},
        {"idle exactly the threshold", 1800s, Case::Leader::None, true},
        {"idle just short of it", 1795s, Case::Leader::None, false},
        {"working", std::nullopt, Case::Leader::None, false},
        {"a running Leader keeps the project awake", 1900s, Case::Leader::Open, false},
        {"a Leader whose queue closed does not", 1900s, Case::Leader::Closed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto orchestrator = handle_for("orchestrator", 1);
        auto token = f.registry->with_roster([&](Roster& roster) {
            auto entry = entry_idle_for(summary(orchestrator, std::nullopt, kP, schema::AgentRole::Orchestrator), c.orchestrator_idle);
            auto park = entry.park_token;
            roster.live.insert_or_assign(orchestrator, std::move(entry));
            roster.orchestrators.insert_or_assign(kP, orchestrator);
            if (c.leader != Case::Leader::None) {
                auto leader = entry_idle_for(summary(handle_for("leader", 2), orchestrator, kP, schema::AgentRole::Leader), std::nullopt);
                leader.inbound_closed = c.leader == Case::Leader::Closed;
                roster.live.insert_or_assign(leader.summary.handle, std::move(leader));
            }
            return park;
        });
        EXPECT_EQ(f.registry->hibernate_idle_subtrees(), c.parked ? 1u : 0u);
        EXPECT_EQ(token.is_cancelled(), c.parked);
        // Parking is the session's own business: it stays live until its exit report.
        EXPECT_EQ(f.registry->session_state(orchestrator), SessionState::Live);
    }
}

TEST(Hibernation, WithoutAThresholdParksNothing)
{
    platform_test::TempDir dir;
    auto authority = std::make_shared<roster_fixture::FakeAuthority>();
    auto config = RegistryConfig::standard();
    config.hibernate_idle_threshold.reset();
    auto registry = StandardCoordinatorRegistry::create({.project_authority = authority, .data_dir = dir.path(), .config = config});
    const auto orchestrator = handle_for("orchestrator", 1);
    auto token = registry->with_roster([&](Roster& roster) {
        auto entry = entry_idle_for(summary(orchestrator, std::nullopt, kP, schema::AgentRole::Orchestrator), 100000s);
        auto park = entry.park_token;
        roster.live.insert_or_assign(orchestrator, std::move(entry));
        roster.orchestrators.insert_or_assign(kP, orchestrator);
        return park;
    });
    EXPECT_EQ(registry->hibernate_idle_subtrees(), 0u);
    EXPECT_FALSE(token.is_cancelled());
}

TEST(ScopeParking, AScopeWithoutLiveSessionsParksNothingAndLogsNothing)
{
    platform_test::LogCapture capture;
    Fixture f;
    f.add_dormant(summary(handle_for("implementer", 1)));
    EXPECT_TRUE(f.registry->park_scoped_sessions(PauseScope::of_project(kP)).empty());
    EXPECT_TRUE(capture.matching({"zerudur_runtime::registry::session_exit"}).empty());
}

// The configuration accessors hand out the block as the host builds it: a 30-minute idle threshold,
// one shared observer switch whose changes every holder sees, and no MCP manager until one is given.
TEST(RegistryConfiguration, AccessorsShareOrCopyTheConfiguredValues)
{
    Fixture f;
    EXPECT_EQ(f.registry->hibernate_idle_threshold(), std::optional<std::chrono::seconds>(1800s));
    auto first = f.registry->observer_switch();
    auto second = f.registry->observer_switch();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    first->store(true);
    EXPECT_TRUE(second->load());
    EXPECT_EQ(f.registry->global_mcp_manager(), nullptr);
}

// ---- Conversation tear-down.

TEST(ConversationTearDown, RemovesOnlyANonResidentConversationAndAnnouncesIt)
{
    struct Case {
        std::string_view name;
        enum class Where : std::uint8_t { Live, Dormant, Resident, Orchestrator, Unknown } where;
        bool removed;
    };
    const Case cases[] = {
        {"a live secondary conversation", Case::Where::Live, true},
        {"a dormant conversation", Case::Where::Dormant, true},
        {"the resident conversation", Case::Where::Resident, false},
        {"an Orchestrator's handle", Case::Where::Orchestrator, false},
        {"an unknown handle", Case::Where::Unknown, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto handle = handle_for(c.where == Case::Where::Orchestrator ? "orchestrator" : "tav", 7);
        auto conversation = summary(handle, std::nullopt, std::nullopt, std::nullopt);
        std::optional<platform::CancellationToken> session_token;
        switch (c.where) {
        case Case::Where::Live:
        case Case::Where::Resident:
            f.registry->with_roster([&](Roster& roster) {
                auto entry = live_entry(conversation);
                session_token = entry.session_token;
                entry.run_task = platform::Task::spawn("conversation", [](std::stop_token) {});
                roster.live.insert_or_assign(handle, std::move(entry));
                if (c.where == Case::Where::Resident)
                    roster.root_session = handle;
            });
            break;
        case Case::Where::Dormant:
            f.add_dormant(conversation);
            break;
        case Case::Where::Orchestrator:
            f.add_live(summary(handle, std::nullopt, kP, schema::AgentRole::Orchestrator));
            break;
        case Case::Where::Unknown:
            break;
        }
        auto changes = f.registry->subscribe_changes();

        f.registry->tear_down_conversation(handle);

        const auto seen = drain_changes(changes);
        if (c.removed) {
            EXPECT_EQ(f.registry->session_state(handle), SessionState::Unknown);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0], RosterChange {roster_change::Ended {handle}});
            if (session_token) {
                EXPECT_TRUE(session_token->is_cancelled());
            }
            // The run task waits with the registry's own tasks, to be joined off its thread.
            EXPECT_EQ(f.registry->with_roster([](const Roster& roster) { return roster.tasks.size(); }),
                      c.where == Case::Where::Live ? 1u : 0u);
        } else {
            EXPECT_TRUE(seen.empty());
            if (c.where != Case::Where::Unknown) {
                EXPECT_NE(f.registry->session_state(handle), SessionState::Unknown);
            }
        }
    }
}

// ---- The drain.

TEST(Drain, WithNothingLiveAnswersOnlyTheRegistrysTasksAndStillShutsDown)
{
    Fixture f;
    EXPECT_TRUE(f.registry->drain_live_sessions().empty());
    EXPECT_TRUE(f.registry->is_shutting_down());

    f.registry->with_roster([](Roster& roster) { roster.tasks.push_back(platform::Task::spawn("ended", [](std::stop_token) {})); });
    EXPECT_EQ(f.registry->drain_live_sessions().size(), 1u) << "a second drain answers the tasks added since the first";
}

TEST(Drain, StopsEveryLiveSessionAndAnswersCompanionsThenRunTaskThenTheRegistrysTasks)
{
    Fixture f;
    const auto worker = handle_for("implementer", 1);
    const auto tav = handle_for("tav", 2);
    std::vector<platform::CancellationToken> park_tokens;
    std::vector<platform::CancellationToken> ingress_tokens;
    std::vector<platform::CancellationToken> armed;
    f.registry->with_roster([&](Roster& roster) {
        for (const auto& [handle, companion] : {std::pair {worker, true}, std::pair {tav, false}}) {
            auto entry = live_entry(summary(handle));
            park_tokens.push_back(entry.park_token);
            ingress_tokens.push_back(entry.ingress_token);
            armed.push_back(entry.stop_switch.arm());
            // Each task ends once the session's run is stopped, as a run loop would.
            entry.run_task = platform::Task::spawn(handle + "-run", [token = armed.back()](std::stop_token) {
                static_cast<void>(token.wait(std::stop_token {}));
            });
            if (companion)
                entry.companion_a = platform::Task::spawn(handle + "-companion", [](std::stop_token stop) {
                    static_cast<void>(platform::sleep_until(platform::Deadline::never(), stop));
                });
            roster.live.insert_or_assign(handle, std::move(entry));
        }
        roster.root_session = tav;
        roster.tasks.push_back(platform::Task::spawn("ended", [](std::stop_token) {}));
    });

    auto drain = f.registry->drain_sessions();

    EXPECT_EQ(drain.size(), 4u) << "one companion, two run tasks and the registry's own task";
    for (std::size_t i = 0; i < park_tokens.size(); ++i) {
        EXPECT_TRUE(park_tokens[i].is_cancelled());
        EXPECT_TRUE(ingress_tokens[i].is_cancelled());
        EXPECT_TRUE(armed[i].is_cancelled()) << "the stop switch was fired";
    }
    EXPECT_TRUE(drain.wait_until(std::chrono::steady_clock::now() + 30s));
    EXPECT_TRUE(f.registry->with_roster([](const Roster& roster) {
        return roster.live.empty() && roster.tasks.empty() && !roster.root_session;
    }));
}

TEST(Drain, CompletesWhenADrainedTaskPanicked)
{
    Fixture f;
    f.registry->with_roster([](Roster& roster) {
        auto entry = live_entry(summary(handle_for("implementer", 1)));
        entry.run_task = platform::Task::spawn("panics", [](std::stop_token) { throw std::runtime_error("broken"); });
        roster.live.insert_or_assign(entry.summary.handle, std::move(entry));
    });
    auto drain = f.registry->drain_sessions();
    EXPECT_TRUE(drain.wait_until(std::chrono::steady_clock::now() + 30s));
    EXPECT_TRUE(drain.finished());
}

// Shutdown with one session stuck in a long tool call that ignores its stop switch, and one that
// winds down: the bounded wait gives up on the stuck one (the application then tears down), and
// every append the logs acknowledged before is on disk, read back through fresh connections.
TEST(Drain, ASessionStuckInAToolCallIsGivenUpOnAndNothingAcknowledgedIsLost)
{
    Fixture f;
    const auto stuck = handle_for("implementer", 1);
    const auto winding = handle_for("tester", 2);
    auto [tool_entered_tx, tool_entered_rx] = platform::make_oneshot<bool>();
    auto [tool_release_tx, tool_release_rx] = platform::make_oneshot<bool>();
    std::atomic<int> acknowledged {0};

    auto open_log = [&](const std::string& handle) {
        std::filesystem::create_directories(zerudur_events::store::task_log_dir(f.dir.path(), task_of(handle)));
        auto log = factory::open_dormant_log(f.dir.path(), task_of(handle));
        EXPECT_TRUE(log.has_value());
        return std::make_shared<zerudur_events::writer::EventLog>(std::move(log).value());
    };
    auto append_prompts = [&acknowledged](zerudur_events::writer::EventLog& log, const std::string& handle, int count) {
        for (int i = 0; i < count; ++i) {
            auto stored = log.writer.append(schema::EventPayload {schema::PromptReceived {.source = {}, .body = handle + " " + std::to_string(i), .client_refs = {}, .sent_at_epoch_micros = std::nullopt}}, handle);
            if (stored)
                ++acknowledged;
        }
    };

    f.registry->with_roster([&](Roster& roster) {
        auto stuck_entry = live_entry(summary(stuck));
        stuck_entry.run_task = platform::Task::spawn(
            "stuck-run", [log = open_log(stuck), &append_prompts, stuck, entered = std::move(tool_entered_tx),
                          release = std::move(tool_release_rx)](std::stop_token) mutable {
                append_prompts(*log, stuck, 3);
                static_cast<void>(std::move(entered).send(true));
                // The tool call: it blocks until the test lets it go and watches no token.
                static_cast<void>(release.recv(std::stop_token {}));
                log->close();
            });
        roster.live.insert_or_assign(stuck, std::move(stuck_entry));

        auto winding_entry = live_entry(summary(winding));
        auto armed = winding_entry.stop_switch.arm();
        winding_entry.run_task = platform::Task::spawn("winding-run", [log = open_log(winding), &append_prompts, winding, armed](std::stop_token) {
            append_prompts(*log, winding, 2);
            static_cast<void>(armed.wait(std::stop_token {}));
            append_prompts(*log, winding, 1); // what a run writes as it parks
            log->close();
        });
        roster.live.insert_or_assign(winding, std::move(winding_entry));
    });
    ASSERT_TRUE(tool_entered_rx.recv(std::stop_token {}).has_value());

    auto drain = f.registry->drain_sessions();
    // The application's bound; the outcome is what is asserted, not the time it took.
    const bool ended = drain.wait_until(std::chrono::steady_clock::now() + 10s);
    EXPECT_FALSE(ended) << "the stuck tool call holds its task past the bound";

    auto read_bodies = [&](const std::string& handle) {
        auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(f.dir.path(), task_of(handle)));
        EXPECT_TRUE(reader.has_value());
        std::vector<std::string> bodies;
        const auto events = reader->all_events().value();
        for (const auto& event : events)
            if (const auto* prompt = std::get_if<schema::PromptReceived>(&event.payload.value))
                bodies.push_back(prompt->body);
        return bodies;
    };
    EXPECT_EQ(read_bodies(stuck), (std::vector<std::string> {stuck + " 0", stuck + " 1", stuck + " 2"}));
    EXPECT_EQ(read_bodies(winding), (std::vector<std::string> {winding + " 0", winding + " 1", winding + " 0"}));
    EXPECT_EQ(acknowledged.load(), 6);

    // The test's own teardown: the tool returns, and the drain's last handle joins the task.
    static_cast<void>(std::move(tool_release_tx).send(true));
    EXPECT_TRUE(drain.wait_until(std::chrono::steady_clock::now() + 30s));
}

// ---- Roster upkeep.

// Despawn drops the join handles of tasks that have already ended instead of keeping them until the
// next session exit; a task still running stays.
TEST(RosterUpkeep, DespawnPrunesFinishedJoinHandles)
{
    Fixture f;
    const auto worker = handle_for("implementer", 1);
    auto [release_tx, release_rx] = platform::make_oneshot<bool>();
    f.registry->with_roster([&](Roster& roster) {
        roster.tasks.push_back(platform::Task::spawn("ended", [](std::stop_token) {}));
        roster.tasks.push_back(platform::Task::spawn("running", [rx = std::move(release_rx)](std::stop_token) mutable {
            static_cast<void>(rx.recv(std::stop_token {}));
        }));
        auto entry = live_entry(summary(worker));
        entry.run_task = platform::Task::spawn("worker", [](std::stop_token) {});
        roster.live.insert_or_assign(worker, std::move(entry));
    });
    f.registry->with_roster([](Roster& roster) {
        ASSERT_TRUE(roster.tasks.front().wait_finished_until(std::chrono::steady_clock::now() + 30s));
    });

    ASSERT_TRUE(f.registry->despawn_subtree(worker).has_value());

    auto names = f.registry->with_roster([](const Roster& roster) {
        std::vector<std::string> kept;
        for (const auto& task : roster.tasks)
            kept.push_back(task.name());
        return kept;
    });
    EXPECT_EQ(names, (std::vector<std::string> {"running", "worker"}));
    static_cast<void>(std::move(release_tx).send(true));
}

TEST(RosterUpkeep, AnnounceUnarchivedSendsOnlyForAList)
{
    Fixture f;
    auto changes = f.registry->subscribe_changes();
    f.registry->announce_unarchived({});
    EXPECT_TRUE(drain_changes(changes).empty());
    f.registry->announce_unarchived({"a", "b"});
    EXPECT_EQ(drain_changes(changes), (std::vector<RosterChange> {roster_change::ArchivedChanged {{"a", "b"}, 0}}));
}

TEST(RosterUpkeep, ReleasingALeadersBindingsDropsItsMembersRowsAndDebts)
{
    struct Case {
        std::string_view name;
        bool bound;
        bool owed;
        bool announced;
        bool snapshot;
    };
    const Case cases[] = {
        {"a Leader without bindings", false, false, false, false},
        {"bound members owed no wake", true, false, true, false},
        {"bound members owed a wake", true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto leader = handle_for("leader", 1);
        const auto member = handle_for("implementer", 2);
        f.registry->with_roster([&](Roster& roster) {
            if (c.bound)
                roster.rebind_owners.insert_or_assign(member, RebindOwner {leader, "wf", std::nullopt, kP});
            roster.rebind_owners.insert_or_assign(handle_for("implementer", 3), RebindOwner {handle_for("leader", 4), "other", std::nullopt, kP});
            if (c.owed)
                roster.owed_wakes.insert_or_assign(member, std::uint8_t {1});
        });
        auto changes = f.registry->subscribe_changes();
        const auto rows_before = global_row_count(f);

        f.registry->release_leader_bindings(leader);

        const auto seen = drain_changes(changes);
        EXPECT_EQ(seen.size(), c.announced ? 1u : 0u);
        if (c.announced) {
            EXPECT_EQ(seen[0], RosterChange {roster_change::BindingsReleased {leader}});
        }
        f.registry->with_roster([&](const Roster& roster) {
            EXPECT_FALSE(roster.rebind_owners.contains(member));
            EXPECT_FALSE(roster.owed_wakes.contains(member));
            EXPECT_EQ(roster.rebind_owners.size(), 1u) << "another Leader's binding stays";
        });
        EXPECT_EQ(global_row_count(f), rows_before + (c.snapshot ? 1u : 0u));
    }
}

} // namespace
} // namespace zerudur_runtime::registry
