// The message bus of live sessions: the inbox rules, the fan-out to recipients' own logs, the
// live-session registrations and the hand-over to the registry for dormant recipients. Logs are real
// SQLite files in a temporary folder with their real writer threads; every test runs on the test's
// own thread (the writers answer on theirs).
#include "zerudur_runtime/bus/session_bus.h"

#include "platform/log.h"
#include "platform_test/log_capture.h"
#include "platform_test/temp_dir.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zerudur_runtime::bus {
namespace {

namespace schema = zerudur_events::schema;
namespace collab = vaziror_ururu::collab;
using zerudur_events::writer::EventLog;
using zerudur_events::writer::EventWriterHandle;

constexpr std::int64_t kNow = 1'000'000;

zerudur_events::TaskId new_task()
{
    return zerudur_events::TaskId {zerudur_events::new_v7_uuid()};
}

// ---- Inbox rules.

InboxMessage peer(std::string sender, zerudur_events::EventSeq seq, std::optional<std::int64_t> expires = std::nullopt)
{
    schema::BusMessage message;
    message.body = "m" + std::to_string(seq);
    message.expires_at_epoch_micros = expires;
    message.relation = schema::BusRelation::Peer;
    return InboxMessage {.sender = "agent:" + sender + ":worker", .seq = seq, .kind = "bus.agent_message", .message = message};
}

InboxMessage directive(zerudur_events::EventSeq seq, std::optional<std::int64_t> expires = std::nullopt)
{
    auto message = peer("lead-1", seq, expires);
    message.message.relation = schema::BusRelation::DirectReport;
    return message;
}

// "d5" for a directive, "bo-2:7" for a peer message, "bo-2:7=text" when it was answered.
std::vector<std::string> shown(const InboxSnapshot& snapshot)
{
    std::vector<std::string> lines;
    for (const auto& entry : snapshot.governing_directives)
        lines.push_back("d" + std::to_string(entry.seq));
    for (const auto& entry : snapshot.peer_threads) {
        auto line = sender_handle_of(entry.sender) + ":" + std::to_string(entry.seq);
        if (entry.reply)
            line += "=" + *entry.reply;
        lines.push_back(line);
    }
    return lines;
}

TEST(Inbox, AdmissionKeepsTheMessagesThatStillGovern)
{
    struct Reply {
        zerudur_events::EventSeq seq;
        std::string text;
    };
    struct Case {
        std::string_view name;
        std::vector<InboxMessage> admitted;
        std::vector<Reply> replies; // noted after every admission
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"the same directive twice is held once", {directive(5), directive(5)}, {}, {"d5"}},
        {"the same peer message twice is held once", {peer("bo-2", 5), peer("bo-2", 5)}, {}, {"bo-2:5"}},
        {"a lasting peer message replaces every older one and their replies",
         {peer("bo-2", 3, kNow + 50), peer("bo-2", 4), peer("bo-2", 6)},
         {{3, "r3"}, {4, "r4"}},
         {"bo-2:6"}},
        {"a transient peer message replaces only older ones ending no later",
         {peer("bo-2", 3, kNow + 10), peer("bo-2", 4, kNow + 90), peer("bo-2", 5, kNow + 20)},
         {},
         {"bo-2:4", "bo-2:5"}},
        {"an expired directive is held but not shown", {directive(7, kNow - 1), directive(8, kNow + 1), directive(9, kNow)}, {}, {"d8"}},
        {"an older peer message that supersedes nothing newer is dropped", {peer("bo-2", 9), peer("bo-2", 7)}, {}, {"bo-2:9"}},
        {"an older transient one is kept beside a newer one that ends first",
         {peer("bo-2", 9, kNow + 10), peer("bo-2", 7, kNow + 90)},
         {},
         {"bo-2:7", "bo-2:9"}},
        {"each sender has a thread of its own", {peer("cy-3", 4), peer("bo-2", 3), peer("bo-2", 6)}, {}, {"bo-2:6", "cy-3:4"}},
        {"a reply is shown with its message, the newest winning", {peer("bo-2", 3)}, {{3, "first"}, {3, "second"}}, {"bo-2:3=second"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inbox inbox;
        for (const auto& message : c.admitted)
            inbox.admit(message);
        for (const auto& reply : c.replies)
            inbox.note_sent(reply.seq, reply.text);
        EXPECT_EQ(shown(inbox.snapshot(kNow)), c.expected);
    }
}

// ---- Sessions over real logs.


// A writer handle whose writer is gone: every append fails.
EventWriterHandle closed_writer(const EventWriterHandle& like)
{
    auto [jobs, receiver] = platform::make_bounded_channel<zerudur_events::writer::WriterJob>(1);
    {
        auto dropped = std::move(receiver);
    }
    auto [seq_sender, last_seq] = platform::make_watch<zerudur_events::EventSeq>(0);
    auto shared = std::make_shared<zerudur_events::writer::WriterShared>(
        zerudur_events::writer::WriterShared {.path = like.path(), .last_seq = last_seq, .scope = like.scope()});
    return EventWriterHandle(std::move(jobs), std::move(shared));
}

BusIdentity identity(std::string handle, SenderRole role, std::optional<std::string> parent = std::nullopt)
{
    return BusIdentity {
        .handle = std::move(handle),
        .parent = std::move(parent),
        .agent_role = role == SenderRole::Leader ? AgentRole::Leader : AgentRole::Implementer,
        .sender_role = role,
    };
}

collab::BusMessage message_to(std::vector<collab::AudienceSelector> audience, std::string body,
                              std::optional<std::int64_t> reply_to = std::nullopt)
{
    return collab::BusMessage {.audience = std::move(audience), .body = std::move(body), .reply_to = reply_to};
}

collab::AudienceSelector handle(std::string text)
{
    return {collab::AudienceSelector::Handle {std::move(text)}};
}

struct BusFixture {
    platform_test::TempDir dir;
    std::shared_ptr<LiveSessionMap> map = LiveSessionMap::create();

    [[nodiscard]] std::filesystem::path log_path(const zerudur_events::TaskId& task) const
    {
        return zerudur_events::store::events_db_path(dir.path(), zerudur_events::store::LogScope::task(task));
    }

    [[nodiscard]] EventLog open_log(const zerudur_events::TaskId& task) const
    {
        const auto path = log_path(task);
        std::filesystem::create_directories(path.parent_path());
        auto log = EventLog::open(path, zerudur_events::store::LogScope::task(task));
        EXPECT_TRUE(log.has_value());
        return std::move(log).value();
    }

    // A session's bus over a (new or existing) log of its own. The fixture owns the log, as a
    // session would; a log opened again for the same task closes its earlier opening first.
    [[nodiscard]] std::shared_ptr<SessionBus> session(BusIdentity who, const zerudur_events::TaskId& task,
                                                      std::shared_ptr<LiveSessionMap> in = nullptr)
    {
        logs.erase(task.to_string());
        auto log = open_log(task);
        auto bus = SessionBus::create(SessionBusParts {
            .identity = std::move(who),
            .map = in ? std::move(in) : map,
            .writer = log.writer,
            .reader = std::move(log.reader),
            .clock = platform::WallClock::fixed_at(kNow),
        });
        logs.emplace(task.to_string(), std::move(log));
        return bus;
    }

    std::map<std::string, EventLog> logs;
};

std::vector<zerudur_events::reader::StoredEvent> events_of_kind(const std::filesystem::path& path, std::string_view kind)
{
    auto reader = zerudur_events::reader::EventReader::open(path);
    EXPECT_TRUE(reader.has_value());
    auto events = reader->of_kind_in_range(kind, 0, std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(events.has_value());
    return events.value_or(std::vector<zerudur_events::reader::StoredEvent> {});
}

TEST(SessionBus, FanOutReachesEveryLiveRecipientWhoseLogTakesIt)
{
    BusFixture f;
    platform_test::LogCapture capture;
    auto lead = f.session(identity("lead-1", SenderRole::Leader), new_task());

    std::vector<zerudur_events::TaskId> tasks(3);
    std::vector<EventLog> logs;
    std::vector<std::shared_ptr<Inbox>> inboxes;
    std::vector<LiveRegistration> registrations;
    for (int index = 0; index < 3; ++index) {
        tasks[index] = new_task();
        logs.push_back(f.open_log(tasks[index]));
        inboxes.push_back(std::make_shared<Inbox>());
        auto writer = index == 1 ? closed_writer(logs.back().writer) : logs.back().writer;
        registrations.push_back(register_live_session(
            f.map, identity("worker-" + std::to_string(index), SenderRole::Worker, "lead-1"), std::move(writer), inboxes.back()));
    }

    auto seq = lead->append(collab::BusRecordKind::AgentMessage,
                            message_to({collab::AudienceSelector {collab::AudienceSelector::Role {SenderRole::Worker}}}, "start"));
    ASSERT_TRUE(seq.has_value()) << seq.error().to_string();

    for (int index : {0, 2}) {
        SCOPED_TRACE(index);
        const auto delivered = events_of_kind(f.log_path(tasks[index]), "bus.agent_message");
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].actor_id, "agent:lead-1:leader");
        const auto& message = std::get<schema::AgentMessage>(delivered[0].payload.value).message;
        EXPECT_EQ(message.body, "start");
        EXPECT_EQ(message.relation, schema::BusRelation::DirectReport);
        EXPECT_EQ(message.sender_role, SenderRole::Leader);
        EXPECT_EQ(message.sent_at_epoch_micros, kNow);
        // A directive from the recipient's supervisor, under the seq its own log gave it.
        const auto held = inboxes[index]->snapshot(kNow);
        ASSERT_EQ(held.governing_directives.size(), 1u);
        EXPECT_EQ(held.governing_directives[0].seq, delivered[0].seq);
    }
    EXPECT_TRUE(shown(inboxes[1]->snapshot(kNow)).empty());
    EXPECT_TRUE(events_of_kind(f.log_path(tasks[1]), "bus.agent_message").empty());

    const auto drops = capture.matching({"fan_out_delivery_dropped"});
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_NE(drops[0].find("bus fan-out delivery to a recipient log failed; the message is recorded in the sender's log but did "
                            "not reach this recipient"),
              std::string::npos);
    EXPECT_NE(drops[0].find("zerudur_runtime::bus::session_bus"), std::string::npos);
    EXPECT_NE(drops[0].find("sender=agent:lead-1:leader"), std::string::npos);
    EXPECT_NE(drops[0].find(f.log_path(tasks[1]).string()), std::string::npos);
    EXPECT_NE(drops[0].find("error="), std::string::npos);
}

TEST(SessionBus, AnAckIsAppendedButEntersNoInbox)
{
    BusFixture f;
    const auto worker_task = new_task();
    auto lead = f.session(identity("lead-1", SenderRole::Leader), new_task());
    auto worker = f.session(identity("worker-1", SenderRole::Worker, "lead-1"), worker_task);

    auto asked = lead->append(collab::BusRecordKind::AgentMessage, message_to({handle("worker-1")}, "ping"));
    ASSERT_TRUE(asked.has_value());
    const auto pending = worker->inbox();
    ASSERT_TRUE(pending.has_value());
    ASSERT_EQ(pending->pending.size(), 1u);
    EXPECT_EQ(pending->pending[0].sender_handle, "lead-1");

    // The worker's own message becomes the lead's inbox entry; the lead's ack of it must not.
    auto told = worker->append(collab::BusRecordKind::AgentMessage, message_to({handle("lead-1")}, "done"));
    ASSERT_TRUE(told.has_value());
    auto held = lead->inbox();
    ASSERT_TRUE(held.has_value());
    ASSERT_EQ(held->held.size(), 1u);
    const auto worker_seq_in_lead = held->held[0].seq;
    auto inbound = lead->find_inbound(worker_seq_in_lead);
    ASSERT_TRUE(inbound.has_value());
    EXPECT_EQ(*inbound, std::optional<std::string>("worker-1"));

    auto acked = lead->append(collab::BusRecordKind::Ack, message_to({handle("worker-1")}, "acked", worker_seq_in_lead));
    ASSERT_TRUE(acked.has_value());
    EXPECT_EQ(events_of_kind(f.log_path(worker_task), "bus.ack").size(), 1u);
    const auto after = worker->inbox();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->pending.size(), 1u);
    EXPECT_TRUE(after->held.empty());
    // The lead's own ack is its answer to the worker's message.
    const auto lead_view = lead->snapshot_at(kNow);
    ASSERT_TRUE(lead_view.has_value());
    EXPECT_EQ(shown(*lead_view), (std::vector<std::string> {"worker-1:" + std::to_string(worker_seq_in_lead) + "=acked"}));
}

TEST(SessionBus, TheInboxRebuiltFromTheLogEqualsTheLiveOne)
{
    BusFixture f;
    const auto worker_task = new_task();
    auto lead = f.session(identity("lead-1", SenderRole::Leader), new_task());
    auto peer_a = f.session(identity("peer-2", SenderRole::Worker, "lead-1"), new_task());
    auto peer_b = f.session(identity("peer-3", SenderRole::Worker, "lead-1"), new_task());
    std::optional<InboxSnapshot> live;
    {
        auto worker = f.session(identity("worker-1", SenderRole::Worker, "lead-1"), worker_task);
        ASSERT_TRUE(lead->append(collab::BusRecordKind::AgentMessage, message_to({handle("worker-1")}, "build it")).has_value());
        ASSERT_TRUE(peer_a->append(collab::BusRecordKind::AgentMessage, message_to({handle("worker-1")}, "old")).has_value());
        ASSERT_TRUE(peer_a->append(collab::BusRecordKind::AgentMessage,
                                   message_to({collab::AudienceSelector {collab::AudienceSelector::All {}}}, "new"))
                        .has_value());
        ASSERT_TRUE(peer_b->append(collab::BusRecordKind::AgentMessage, message_to({handle("worker-1")}, "question")).has_value());
        auto held = worker->inbox();
        ASSERT_TRUE(held.has_value());
        const auto question = std::ranges::find(held->held, std::string("peer-3"), &collab::InboxEntry::sender_handle);
        ASSERT_NE(question, held->held.end());
        ASSERT_TRUE(worker->append(collab::BusRecordKind::AgentMessage, message_to({handle("peer-3")}, "answer", question->seq))
                        .has_value());
        live = worker->snapshot_at(kNow);
        ASSERT_TRUE(live.has_value());
        EXPECT_EQ(live->governing_directives.size(), 1u);
        EXPECT_EQ(live->peer_threads.size(), 2u);
    }
    // The session's registration went with it.
    EXPECT_FALSE(live_session_role(*f.map, "worker-1").has_value());

    auto restarted = f.session(identity("worker-1", SenderRole::Worker, "lead-1"), worker_task);
    EXPECT_EQ(restarted->snapshot_at(kNow), live);
}

TEST(LiveSessionMap, DroppingAnOldRegistrationKeepsTheNewerOneOfTheSameHandle)
{
    BusFixture f;
    auto log = f.open_log(new_task());
    std::optional<LiveRegistration> first =
        register_live_session(f.map, identity("worker-1", SenderRole::Worker), log.writer, std::make_shared<Inbox>());
    std::optional<LiveRegistration> second =
        register_live_session(f.map, identity("worker-1", SenderRole::Leader), log.writer, std::make_shared<Inbox>());
    EXPECT_GT(second->number(), first->number());

    first.reset();
    EXPECT_EQ(live_session_role(*f.map, "worker-1"), SenderRole::Leader);
    ASSERT_EQ(snapshot_live_sessions(*f.map).size(), 1u);
    second.reset();
    EXPECT_TRUE(snapshot_live_sessions(*f.map).empty());

    // A registration that outlives its map does nothing when dropped.
    std::optional<LiveRegistration> orphan =
        register_live_session(f.map, identity("worker-2", SenderRole::Worker), log.writer, std::make_shared<Inbox>());
    f.map.reset();
    orphan.reset();
}

// The channels of one entry come out together: an id one character off finds nothing, and a lookup
// racing the entry's removal and re-registration sees the whole entry of one registration or none.
TEST(LiveSessionMap, ChannelLookupAnswersOneWholeEntryOrNothing)
{
    BusFixture f;
    auto log = f.open_log(new_task());
    auto inbox = std::make_shared<Inbox>();
    std::optional<LiveRegistration> registration = register_live_session(f.map, identity("worker-1", SenderRole::Worker), log.writer, inbox);
    for (const std::string_view near : {"worker-2", "worker-", "worker-11", "Worker-1"})
        EXPECT_FALSE(lookup_live_session_channels(*f.map, near).has_value()) << near;
    auto found = lookup_live_session_channels(*f.map, "worker-1");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->inbox, inbox);
    registration.reset();
    EXPECT_FALSE(lookup_live_session_channels(*f.map, "worker-1").has_value());
    EXPECT_EQ(found->inbox, inbox) << "what a lookup answered outlives the entry";

    // One thread replaces and removes the entry while another looks it up.
    std::vector<std::shared_ptr<Inbox>> inboxes {std::make_shared<Inbox>(), std::make_shared<Inbox>()};
    std::atomic<bool> done {false};
    std::jthread churn([&] {
        for (int round = 0; round < 2000; ++round) {
            auto held = register_live_session(f.map, identity("worker-1", SenderRole::Worker), log.writer, inboxes[round % 2]);
        }
        done = true;
    });
    std::size_t seen = 0;
    while (!done.load()) {
        if (auto channels = lookup_live_session_channels(*f.map, "worker-1")) {
            ++seen;
            EXPECT_TRUE(channels->inbox == inboxes[0] || channels->inbox == inboxes[1]);
        }
    }
    churn.join();
    EXPECT_FALSE(lookup_live_session_channels(*f.map, "worker-1").has_value());
    static_cast<void>(seen);
}

// The real registry as the map's hooks: a dormant root-assistant conversation is named by the
// audience, gets the message on its own log, and is not woken.
TEST(SessionBus, ADormantRecipientIsReachedThroughTheRegistry)
{
    BusFixture f;
    const auto dormant_task = new_task();
    (void)f.open_log(dormant_task);
    auto registry = registry::StandardCoordinatorRegistry::create(registry::RegistryInputs {
        .data_dir = f.dir.path(),
        .dormant = {registry::FoundSession {
            .summary = {.name = "Tav", .handle = "tav-1"},
            .task = dormant_task,
        }},
    });
    auto sender = f.session(BusIdentity {.handle = "tav-2", .sender_role = SenderRole::Tav}, new_task(),
                            registry->live_sessions());

    EXPECT_EQ(sender->resolve_audience({handle("tav-1")}), (std::vector<std::string> {"tav-1"}));
    auto seq = sender->append(collab::BusRecordKind::AgentMessage, message_to({handle("tav-1")}, "hello"));
    ASSERT_TRUE(seq.has_value());

    const auto delivered = events_of_kind(f.log_path(dormant_task), "bus.agent_message");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(std::get<schema::AgentMessage>(delivered[0].payload.value).message.body, "hello");
    EXPECT_EQ(delivered[0].actor_id, "tav-2");
    EXPECT_TRUE(registry->with_roster([](const registry::Roster& roster) { return roster.live.empty(); }));
}

// The registry's relation check decides the team rule: the Orchestrator's mail governs a member of
// its Leader's team, and stays peer mail for a session further down.
TEST(SessionBus, AnOrchestratorsMailGovernsTheMembersOfItsLeadersTeams)
{
    BusFixture f;
    const auto project = zerudur_events::ProjectId {zerudur_events::new_v7_uuid()};
    const auto found = [&](std::string handle, std::optional<std::string> parent, AgentRole role) {
        return registry::FoundSession {
            .summary = {.name = handle, .handle = handle, .parent = std::move(parent), .project = project, .role = role},
            .task = new_task(),
        };
    };
    auto registry = registry::StandardCoordinatorRegistry::create(registry::RegistryInputs {
        .data_dir = f.dir.path(),
        .dormant = {found("orchestrator-1", std::nullopt, AgentRole::Orchestrator), found("leader-1", "orchestrator-1", AgentRole::Leader)},
    });
    // The two recipients stand live in the roster, as running sessions do.
    registry->with_roster([&](registry::Roster& roster) {
        for (auto [handle, parent] : {std::pair {"implementer-1", "leader-1"}, std::pair {"implementer-2", "implementer-1"}}) {
            auto [sender, queue] = zerudur_core::ingress::SessionIngress::create();
            registry::LiveEntry entry {.inbound = sender};
            entry.summary = {.name = handle, .handle = handle, .parent = std::string(parent), .project = project, .role = AgentRole::Implementer};
            entry.ingress_shared = std::make_shared<zerudur_core::ingress::IngressShared>();
            roster.live.insert_or_assign(handle, std::move(entry));
        }
    });
    // The Leader runs too: the bus walks parents through the live sessions.
    auto leader = f.session(identity("leader-1", SenderRole::Leader, "orchestrator-1"), new_task(), registry->live_sessions());
    auto member = f.session(identity("implementer-1", SenderRole::Worker, "leader-1"), new_task(), registry->live_sessions());
    auto below = f.session(identity("implementer-2", SenderRole::Worker, "implementer-1"), new_task(), registry->live_sessions());
    auto orchestrator = f.session(BusIdentity {.handle = "orchestrator-1", .agent_role = AgentRole::Orchestrator, .sender_role = SenderRole::Orchestrator},
                                  new_task(), registry->live_sessions());

    auto seq = orchestrator->append(collab::BusRecordKind::AgentMessage, message_to({handle("implementer-1"), handle("implementer-2")}, "stop"));
    ASSERT_TRUE(seq.has_value());
    auto governed = member->snapshot_at(kNow);
    auto beneath = below->snapshot_at(kNow);
    ASSERT_TRUE(governed.has_value());
    ASSERT_TRUE(beneath.has_value());
    EXPECT_EQ(governed->governing_directives.size(), 1U);
    EXPECT_TRUE(governed->peer_threads.empty());
    EXPECT_TRUE(beneath->governing_directives.empty());
    EXPECT_EQ(beneath->peer_threads.size(), 1U);
}

} // namespace
} // namespace zerudur_runtime::bus
