// The registry's claim notices and lease sweep over a real data folder: real task logs, the
// registry's own live-session map, and a launcher whose sessions record every input they take in
// their own log, the way a run loop does.
#include "roster_fixture.h"

#include "zerudur_runtime/bus/live_session_map.h"
#include "zerudur_runtime/claims/claim_table.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/factory/session_log.h"
#include "zerudur_runtime/registry/claim_notices.h"
#include "zerudur_runtime/registry/registry.h"

#include "platform_test/log_capture.h"
#include "platform_test/temp_dir.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

namespace zerudur_runtime::registry {
namespace {

namespace schema = zerudur_events::schema;
using namespace std::chrono_literals;
using roster_fixture::FakeAuthority;
using roster_fixture::kP;
using roster_fixture::summary;

std::string handle_for(std::string_view label, std::uint8_t last)
{
    platform::Uuid uuid {};
    uuid.bytes[0] = 0x02;
    uuid.bytes[15] = last;
    return factory::make_session_handle(label, uuid);
}

TaskId task_of(const std::string& handle)
{
    return *factory::session_uuid_from_handle(handle);
}

// A launched session appends every input it takes to its own log as a received prompt.
class RecordingLauncher final : public SessionLauncher {
public:
    explicit RecordingLauncher(std::filesystem::path data_dir)
        : m_data_dir(std::move(data_dir))
    {
    }
    LaunchedTasks spawn_orchestrator(SessionLaunch launch, const ProjectId&) override { return start(std::move(launch)); }
    LaunchedTasks respawn_member(SessionLaunch launch, const ProjectId&) override { return start(std::move(launch)); }
    LaunchedTasks respawn_background_subagent(SubagentRelaunch relaunch) override { return start(std::move(relaunch.launch)); }
    [[nodiscard]] std::size_t launches() const { return m_launches.load(); }

private:
    LaunchedTasks start(SessionLaunch launch)
    {
        ++m_launches;
        auto log = factory::open_dormant_log(m_data_dir, launch.task);
        return LaunchedTasks {platform::Task::spawn("recording-session", [ingress = std::move(launch.ingress),
                                                                           log = std::move(log)](std::stop_token stop) mutable {
            while (auto item = ingress.receiver().recv(stop)) {
                if (log)
                    (void)log->writer.append(schema::PromptReceived {.source = item->source, .body = item->text, .client_refs = {},
                                                                      .sent_at_epoch_micros = std::nullopt}, item->source.to_actor_id());
            }
        })};
    }

    std::filesystem::path m_data_dir;
    std::atomic<std::size_t> m_launches {0};
};

// Monotonic time the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1000);
    [[nodiscard]] claims::ClaimClock clock() const
    {
        return [seconds = seconds] { return claims::Instant {} + std::chrono::seconds(seconds->load()); };
    }
    void advance(std::chrono::seconds by) const { *seconds += by.count(); }
};

// A live session as the registry and the bus know it: its roster entry (queue kept here, idle or
// busy) and its registration on the registry's live-session map over its own log.
struct LiveSession {
    std::optional<zerudur_events::writer::EventLog> log;
    std::optional<zerudur_core::ingress::SessionIngress> ingress;
    std::shared_ptr<zerudur_core::ingress::IngressShared> shared;
    std::optional<bus::LiveRegistration> registration;
};

struct Fixture {
    platform_test::TempDir dir;
    std::shared_ptr<FakeAuthority> authority = std::make_shared<FakeAuthority>();
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>(dir.path());
    ManualClock time;
    OwnedRegistry registry;
    // A deque: `add_live` answers a reference that must survive later additions.
    std::deque<LiveSession> live;

    explicit Fixture(std::vector<SessionSummary> dormant = {})
    {
        authority->entries[kP] = {kP, "Alpha", dir.path() / "alpha", ProjectStatus::Active};
        std::vector<FoundSession> found;
        for (auto& s : dormant) {
            make_log(task_of(s.handle));
            const auto task = task_of(s.handle);
            found.push_back(FoundSession {.summary = std::move(s), .working_folder = "/work", .task = task});
        }
        auto config = RegistryConfig::standard();
        config.claim_clock = time.clock();
        registry = StandardCoordinatorRegistry::create(
            {.project_authority = authority, .data_dir = dir.path(), .config = std::move(config), .dormant = std::move(found), .launcher = launcher});
    }
    ~Fixture()
    {
        // Registrations and logs go before the registry and its map.
        live.clear();
    }

    void make_log(const TaskId& task) const
    {
        std::filesystem::create_directories(zerudur_events::store::task_log_dir(dir.path(), task));
        auto log = factory::open_dormant_log(dir.path(), task);
        ASSERT_TRUE(log.has_value());
        log->close();
    }

    LiveSession& add_live(SessionSummary s, bool idle)
    {
        const auto handle = s.handle;
        make_log(task_of(handle));
        auto log = factory::open_dormant_log(dir.path(), task_of(handle));
        EXPECT_TRUE(log.has_value());
        auto [sender, ingress] = zerudur_core::ingress::SessionIngress::create();
        auto shared = ingress.shared();
        if (idle)
            shared->mark_idle();
        registry->with_roster([&](Roster& roster) {
            LiveEntry entry {.inbound = sender};
            entry.summary = s;
            entry.ingress_shared = shared;
            roster.live.insert_or_assign(handle, std::move(entry));
        });
        auto registration = bus::register_live_session(
            registry->live_sessions(), bus::BusIdentity {.handle = handle, .project = s.project}, log->writer, nullptr);
        live.push_back(LiveSession {std::move(log).value(), std::move(ingress), shared, std::move(registration)});
        return live.back();
    }

    [[nodiscard]] std::vector<zerudur_events::reader::StoredEvent> events(const std::string& handle) const
    {
        auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(dir.path(), task_of(handle)));
        EXPECT_TRUE(reader.has_value());
        return reader ? reader->all_events().value_or(std::vector<zerudur_events::reader::StoredEvent> {})
                      : std::vector<zerudur_events::reader::StoredEvent> {};
    }

    // The log once it holds `count` events; fails rather than hang.
    [[nodiscard]] std::vector<zerudur_events::reader::StoredEvent> wait_for_events(const std::string& handle, std::size_t count) const
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto found = events(handle);
            if (found.size() >= count)
                return found;
            std::this_thread::yield();
        }
        ADD_FAILURE() << "the log of " << handle << " never held " << count << " events";
        return events(handle);
    }

    [[nodiscard]] bool is_live(const std::string& handle)
    {
        return registry->with_roster([&](const Roster& roster) { return roster.live.contains(handle); });
    }
};

struct NoticeCase {
    std::string_view name;
    bool contended;
    std::string_view kind;
    std::string_view wake_text;
    schema::ZerudurReason reason;
};

const NoticeCase kNoticeCases[] = {
    {"file-freed", false, "file.freed", "A file you were waiting to edit is now yours", schema::ZerudurReason::ClaimGranted},
    {"claim-contended", true, "claim.contended", "A peer is waiting on a file you hold", schema::ZerudurReason::ClaimContended},
};

std::future<void> notify(StandardCoordinatorRegistry& registry, const NoticeCase& c, std::optional<ProjectId> project,
                         const std::string& recipient)
{
    return c.contended ? registry.notify_claim_contended(project, recipient, "src/main.cpp", "implementer-peer")
                       : registry.notify_file_freed(project, recipient, "src/main.cpp");
}

schema::EventPayload expected_event(const NoticeCase& c)
{
    if (c.contended)
        return schema::ClaimContended {.path = "src/main.cpp", .waiter = "implementer-peer"};
    return schema::FileFreed {.path = "src/main.cpp"};
}

// A live recipient: one event on its own log under its own handle, nothing on its queue, and the
// nudge only when it waits idle.
TEST(ClaimNotices, ALiveRecipientGetsOneEventOnItsOwnLogAndIsNudgedOnlyWhenIdle)
{
    for (const auto& c : kNoticeCases) {
        for (const bool idle : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (idle ? " idle" : " busy"));
            Fixture f;
            ASSERT_TRUE(f.registry->ensure_project_services(kP).has_value());
            const auto holder = handle_for("implementer", 1);
            auto& session = f.add_live(summary(holder), idle);

            // The project comes from the session's summary when the caller has none.
            notify(*f.registry, c, std::nullopt, holder).get();

            const auto events = f.events(holder);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].kind, c.kind);
            EXPECT_EQ(events[0].payload, expected_event(c));
            EXPECT_EQ(events[0].actor_id, holder);
            EXPECT_FALSE(session.ingress->receiver().try_recv().has_value()) << "a notice is no message on the queue";
            EXPECT_EQ(session.shared->mail_waiting(), idle);
            EXPECT_EQ(f.launcher->launches(), 0u);
        }
    }
}

// A dormant recipient: the event lands on its log first, then the session is woken with the wake
// text as a zerudur directive of the notice's reason.
TEST(ClaimNotices, ADormantRecipientIsAppendedToThenWokenWithTheWakeText)
{
    for (const auto& c : kNoticeCases) {
        SCOPED_TRACE(c.name);
        const auto recipient = handle_for("implementer", 2);
        Fixture f({summary(recipient, "orchestrator-p")});

        notify(*f.registry, c, kP, recipient).get();

        EXPECT_TRUE(f.is_live(recipient));
        EXPECT_EQ(f.launcher->launches(), 1u);
        const auto events = f.wait_for_events(recipient, 2);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].payload, expected_event(c));
        EXPECT_EQ(events[0].actor_id, recipient);
        const auto& woken = std::get<schema::PromptReceived>(events[1].payload.value);
        EXPECT_EQ(woken.body, c.wake_text);
        EXPECT_EQ(woken.source, (schema::PromptSource {schema::PromptSource::Zerudur {c.reason, std::nullopt}}));
    }
}

// No target: the notice is dropped, nothing is appended anywhere and nothing is logged.
TEST(ClaimNotices, ARecipientWithoutATargetGetsNothingAndNothingIsLogged)
{
    struct Case {
        std::string_view name;
        std::optional<ProjectId> session_project;
        bool services;
        bool live;
        std::string recipient;
    };
    const Case cases[] = {
        {"unknown recipient", kP, true, false, "implementer-nobody"},
        {"live, its project has no services", kP, false, true, handle_for("implementer", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::LogCapture capture;
        Fixture f;
        if (c.services) {
            ASSERT_TRUE(f.registry->ensure_project_services(kP).has_value());
        }
        if (c.live)
            f.add_live(summary(c.recipient, std::nullopt, c.session_project), true);

        f.registry->notify_file_freed(std::nullopt, c.recipient, "a.txt").get();
        f.registry->notify_claim_contended(std::nullopt, c.recipient, "a.txt", "peer").get();

        if (c.live) {
            EXPECT_TRUE(f.events(c.recipient).empty());
            EXPECT_FALSE(f.live.back().shared->mail_waiting());
        }
        EXPECT_EQ(f.launcher->launches(), 0u);
        EXPECT_TRUE(capture.matching({"zerudur_runtime::claims"}).empty());
    }
}

// A live recipient outside any project (the root assistant holding a file in the host's tables)
// hears the notice like a project session: one event on its own log, and the nudge when idle.
TEST(ClaimNotices, ALiveRecipientOutsideAnyProjectStillGetsTheNotice)
{
    for (const auto& c : kNoticeCases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto tav = handle_for("tav", 3);
        auto& session = f.add_live(summary(tav, std::nullopt, std::nullopt, std::nullopt), true);

        notify(*f.registry, c, std::nullopt, tav).get();

        const auto events = f.events(tav);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].payload, expected_event(c));
        EXPECT_EQ(events[0].actor_id, tav);
        EXPECT_TRUE(session.shared->mail_waiting());
        EXPECT_EQ(f.launcher->launches(), 0u);
    }
}

// What fails is logged under the claims target and ends that delivery; a dormant recipient whose
// log cannot be opened is not woken, and a failed wake is only a debug line.
TEST(ClaimNotices, FailuresAreLoggedAndEndTheDelivery)
{
    const auto no_log = handle_for("implementer", 4);
    const auto frozen = handle_for("implementer", 5);
    const auto closed = handle_for("implementer", 6);
    platform_test::LogCapture capture;
    {
        Fixture f({summary(frozen, "orchestrator-p")});
        ASSERT_TRUE(f.registry->ensure_project_services(kP).has_value());
        f.registry->with_roster([&](Roster& roster) {
            roster.dormant.insert_or_assign(no_log, DormantEntry {summary(no_log), "/w", task_of(no_log)});
            roster.dormant.at(frozen).summary.frozen = 1;
        });
        auto& session = f.add_live(summary(closed), true);
        session.log->close();

        f.registry->notify_file_freed(kP, no_log, "a.txt").get();
        f.registry->notify_file_freed(kP, frozen, "b.txt").get();
        f.registry->notify_claim_contended(kP, closed, "c.txt", "peer").get();

        EXPECT_EQ(f.launcher->launches(), 0u);
        EXPECT_FALSE(f.is_live(no_log));
        EXPECT_FALSE(f.is_live(frozen));
        EXPECT_EQ(f.events(frozen).size(), 1u) << "the frozen session keeps the notice on its log";
        EXPECT_FALSE(session.shared->mail_waiting());
    }
    const struct {
        std::string_view level, message, recipient, notice;
    } expected[] = {
        {"WARN", "could not open a dormant recipient's log to deliver a claim notice", no_log, "file-freed"},
        {"DEBUG", "a dormant recipient could not be woken for a claim notice", frozen, "file-freed"},
        {"WARN", "could not append a claim notice to a live recipient's log", closed, "claim-contended"},
    };
    const auto lines = capture.lines();
    for (const auto& e : expected) {
        SCOPED_TRACE(e.message);
        const auto found = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            for (const auto fragment : {e.level, std::string_view("zerudur_runtime::claims"), e.message, e.recipient, e.notice})
                if (line.find(fragment) == std::string::npos)
                    return false;
            return line.find("error=") != std::string::npos;
        });
        EXPECT_EQ(found, 1);
    }
}

TEST(LeaseSweep, WithNoProjectsIsEmpty)
{
    Fixture f;
    EXPECT_EQ(f.registry->sweep_claim_leases(), LeaseSweep {});
}

// A lapsed lease passes to its first waiter at the sweep's one instant, a lapsed lease nobody waits
// for is reclaimed, and the delivered grant wakes the dormant waiter with its wake text.
TEST(LeaseSweep, HandsALapsedLeaseToTheWaiterWhoIsThenToldTheFileIsItsOwn)
{
    const auto holder = handle_for("implementer", 7);
    const auto waiter = handle_for("implementer", 8);
    Fixture f({summary(waiter, "orchestrator-p")});
    auto tables = f.registry->project_claim_tables(kP);
    ASSERT_TRUE(tables);
    EXPECT_EQ(f.registry->project_claim_tables(kP), tables) << "one set per project";
    const auto& table = tables->default_table();
    const claims::LiveSet both {holder, waiter};
    ASSERT_TRUE(table->claim({"held.txt"}, holder, both).is_granted());
    ASSERT_TRUE(table->claim({"alone.txt"}, holder, both).is_granted());
    ASSERT_FALSE(table->claim({"held.txt"}, waiter, both).is_granted());

    f.time.advance(239s);
    EXPECT_EQ(f.registry->sweep_claim_leases(), LeaseSweep {}) << "fresh leases stay";
    f.time.advance(1s);
    const auto sweep = f.registry->sweep_claim_leases();
    EXPECT_EQ(sweep.granted, (std::vector<LeaseGrant> {{kP, {"held.txt", waiter}}}));
    EXPECT_TRUE(sweep.contended.empty());
    EXPECT_EQ(sweep.count, 1u);
    EXPECT_EQ(table->holder_of("held.txt"), waiter);

    // The claim supervisor's delivery, through the project's own sink.
    auto sink = f.registry->with_roster([](Roster& roster) { return roster.projects.at(kP)->claim_notices; });
    ASSERT_TRUE(sink);
    deliver_lease_sweep(*sink, sweep);
    const auto events = f.wait_for_events(waiter, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, (schema::EventPayload {schema::FileFreed {.path = "held.txt"}}));
    EXPECT_EQ(std::get<schema::PromptReceived>(events[1].payload.value).body, "A file you were waiting to edit is now yours");
}

// A session's end gives up its claims: a parked session hands on the files it holds but keeps its
// place in line, so the file it waits for is later handed to it and it is woken to hear so; a
// finished one gives up everything.
TEST(SessionEndClaims, AParkedSessionKeepsItsPlaceInLineAndIsWokenWhenItsFileFrees)
{
    const auto parker = handle_for("implementer", 9);
    const auto finisher = handle_for("implementer", 10);
    Fixture f;
    const auto& table = f.registry->project_claim_tables(kP)->default_table();
    auto& parked = f.add_live(summary(parker, "orchestrator-p"), true);
    f.add_live(summary(finisher, "orchestrator-p"), true);
    const claims::LiveSet both {parker, finisher};
    ASSERT_TRUE(table->claim({"x.txt"}, parker, both).is_granted());
    ASSERT_TRUE(table->claim({"y.txt"}, finisher, both).is_granted());
    ASSERT_FALSE(table->claim({"x.txt"}, finisher, both).is_granted());
    ASSERT_FALSE(table->claim({"y.txt"}, parker, both).is_granted());

    // The parking session's own task has closed its log by the time it reports its end.
    parked.registration.reset();
    parked.log->close();
    f.registry->on_session_exit(parker, task_of(parker), session_exit::Parked {});
    EXPECT_EQ(table->holder_of("x.txt"), finisher);
    EXPECT_EQ(table->keys_of(parker), std::vector<std::string> {"y.txt"});
    EXPECT_EQ(f.events(finisher).back().payload, (schema::EventPayload {schema::FileFreed {.path = "x.txt"}}));

    f.registry->on_session_exit(finisher, task_of(finisher), session_exit::Finished {});
    EXPECT_TRUE(table->keys_of(finisher).empty());
    EXPECT_EQ(table->holder_of("y.txt"), parker);
    EXPECT_EQ(f.launcher->launches(), 1u);
    const auto events = f.wait_for_events(parker, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, (schema::EventPayload {schema::FileFreed {.path = "y.txt"}}));
    EXPECT_EQ(std::get<schema::PromptReceived>(events[1].payload.value).body, "A file you were waiting to edit is now yours");
}

// The project's sink holds the registry weakly: once the registry is gone it delivers nothing.
TEST(ProjectClaimNotices, DeliverNothingOnceTheRegistryIsGone)
{
    ProjectClaimNotices sink(RegistryRef {}, kP);
    auto freed = sink.notify_file_freed(std::nullopt, "implementer-x", "a.txt");
    EXPECT_EQ(freed.wait_for(0s), std::future_status::ready);
    sink.notify_claim_contended(std::nullopt, "implementer-x", "a.txt", "peer").get();
}

} // namespace
} // namespace zerudur_runtime::registry
