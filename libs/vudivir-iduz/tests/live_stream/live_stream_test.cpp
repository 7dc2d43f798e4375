// The live stream hub: coalescing of text deltas as publish sequences, the outlets (sinks, desktop
// notifier, relay lanes) and their failures, presence, relayed payloads, the flusher on a scripted
// clock, and many publishing threads at once.
#include "vudivir_iduz/live_stream.h"

#include "platform_test/log_capture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <thread>

namespace vudivir_iduz::live_stream {
namespace {

using namespace live_event;
using namespace std::chrono_literals;

// A sink that keeps every text it is handed; `alive` false makes it report its channel gone.
class RecordingSink final : public LiveSink {
public:
    explicit RecordingSink(std::uint32_t id) : m_id(id) { }
    [[nodiscard]] std::uint32_t channel_id() const override { return m_id; }
    bool send(const EncodedLiveEvent& event) override
    {
        std::lock_guard lock(m_mutex);
        ++m_calls;
        if (!m_alive)
            return false;
        m_texts.push_back(*event);
        return true;
    }
    std::vector<std::string> texts()
    {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }
    int calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void set_alive(bool alive)
    {
        std::lock_guard lock(m_mutex);
        m_alive = alive;
    }

private:
    std::uint32_t m_id;
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
    int m_calls = 0;
    bool m_alive = true;
};

std::string text_of(const LiveEvent& event)
{
    return serialize_live_event(event).value();
}

NotificationRecord notification(NotificationKind kind, std::string title, std::string body)
{
    return NotificationRecord {.id = 1, .kind = kind, .title = std::move(title), .body = std::move(body), .project = std::nullopt, .since = 0,
                               .route = NotificationRoute {NotificationRoute::Credits {}}};
}

// Publish sequences and what one sink receives, the pending deltas flushed at the end as the
// flusher would.
TEST(LiveStreamPublish, CoalescesDeltasAndKeepsTheirPlaceBeforeLaterEvents)
{
    struct Case {
        const char* name;
        std::vector<LiveEvent> published;
        std::vector<LiveEvent> received;
    };
    const Case cases[] = {
        {"three answer deltas then a commit",
         {AnswerDelta {"S", "He"}, AnswerDelta {"S", "ll"}, AnswerDelta {"S", "o"}, SegmentCommitted {"S", 1, SegmentKind::Answer}},
         {DeltaBatch {{AnswerDelta {"S", "Hello"}}}, SegmentCommitted {"S", 1, SegmentKind::Answer}}},
        {"alternating sessions stay three records in order",
         {AnswerDelta {"S", "A1"}, AnswerDelta {"T", "B1"}, AnswerDelta {"S", "A2"}},
         {DeltaBatch {{AnswerDelta {"S", "A1"}, AnswerDelta {"T", "B1"}, AnswerDelta {"S", "A2"}}}}},
        {"tool outputs of two tool uses stay apart",
         {ToolOutputDelta {"S", 1, "a"}, ToolOutputDelta {"S", 2, "b"}, ToolOutputDelta {"S", 2, "c"}},
         {DeltaBatch {{ToolOutputDelta {"S", 1, "a"}, ToolOutputDelta {"S", 2, "bc"}}}}},
        {"reasoning and answer of one session stay apart",
         {ReasoningDelta {"S", "think"}, AnswerDelta {"S", "say"}, ReasoningDelta {"S", "more"}},
         {DeltaBatch {{ReasoningDelta {"S", "think"}, AnswerDelta {"S", "say"}, ReasoningDelta {"S", "more"}}}}},
        {"non-delta events with nothing pending go alone",
         {TurnActive {"S", true}, ReasoningCleared {"S"}},
         {TurnActive {"S", true}, ReasoningCleared {"S"}}},
        {"deltas between two events split into two batches",
         {AnswerDelta {"S", "a"}, TurnActive {"S", true}, AnswerDelta {"S", "b"}, TurnActive {"S", false}},
         {DeltaBatch {{AnswerDelta {"S", "a"}}}, TurnActive {"S", true}, DeltaBatch {{AnswerDelta {"S", "b"}}}, TurnActive {"S", false}}},
        {"empty delta texts still hold their place", {AnswerDelta {"S", ""}}, {DeltaBatch {{AnswerDelta {"S", ""}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveStream hub;
        auto sink = std::make_shared<RecordingSink>(1);
        hub.subscribe(sink);
        for (const auto& event : c.published)
            hub.publish(event);
        hub.flush_now();
        hub.flush_now(); // nothing pending: sends nothing
        std::vector<std::string> expected;
        for (const auto& event : c.received)
            expected.push_back(text_of(event));
        EXPECT_EQ(sink->texts(), expected);
    }
}

TEST(LiveStreamOutlets, DesktopNotificationsFollowTheRaisedKind)
{
    struct Case {
        const char* name;
        LiveEvent event;
        bool with_sink;
        std::vector<std::pair<std::string, std::string>> shown;
    };
    const Case cases[] = {
        {"escalation", NotificationRaised {notification(NotificationKind::Escalation, "T", "B")}, true, {{"Needs your ruling", "T"}}},
        {"budget", NotificationRaised {notification(NotificationKind::Budget, "T", "B")}, true, {{"T", "B"}}},
        {"no sink and no relay still shows it", NotificationRaised {notification(NotificationKind::Question, "T", "B")}, false, {{"T", "B"}}},
        // The human edge shows a question's pop-up itself; the hub showing it too would make two.
        {"a question's ask is left to the human edge", NotificationRaised {notification(NotificationKind::Ask, "T", "B")}, true, {}},
        {"a question's ask without a sink too", NotificationRaised {notification(NotificationKind::Ask, "T", "B")}, false, {}},
        {"other kinds show nothing", NotificationCleared {1}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveStream hub;
        std::vector<std::pair<std::string, std::string>> shown;
        hub.set_desktop_notifier([&](std::string title, std::string body) { shown.emplace_back(std::move(title), std::move(body)); });
        // A second notifier is dropped.
        hub.set_desktop_notifier([](std::string, std::string) { ADD_FAILURE() << "second notifier used"; });
        if (c.with_sink)
            hub.subscribe(std::make_shared<RecordingSink>(1));
        hub.publish(c.event);
        EXPECT_EQ(shown, c.shown);
    }
}

// Without any reader an event is not even encoded: a malformed one is dropped without a warning.
// With a reader, the same event is dropped with the warning, for every outlet, the desktop too.
TEST(LiveStreamOutlets, EncodesOnlyForReadersAndDropsWhatWillNotEncode)
{
    NotificationRecord broken = notification(NotificationKind::Budget, "T", "B");
    broken.id = std::uint64_t {1} << 60;
    for (const bool with_sink : {false, true}) {
        SCOPED_TRACE(with_sink);
        platform_test::LogCapture logs;
        LiveStream hub;
        int shown = 0;
        hub.set_desktop_notifier([&](std::string, std::string) { ++shown; });
        auto sink = std::make_shared<RecordingSink>(1);
        if (with_sink)
            hub.subscribe(sink);
        hub.publish(ProjectUpserted {ProjectView {.last_active = std::int64_t {1} << 60}});
        hub.publish(NotificationRaised {broken});
        hub.publish(TurnActive {"S", true});
        EXPECT_EQ(shown, with_sink ? 0 : 1);
        EXPECT_EQ(logs.matching({"WARN", "live stream: dropping an event that would not serialize"}).size(), with_sink ? 2u : 0u);
        EXPECT_EQ(sink->texts(), with_sink ? std::vector<std::string> {text_of(TurnActive {"S", true})} : std::vector<std::string> {});
    }
}

TEST(LiveStreamSinks, SubscribeReplacesUnsubscribeRemovesAndGoneSinksAreDropped)
{
    LiveStream hub;
    auto first = std::make_shared<RecordingSink>(7);
    auto second = std::make_shared<RecordingSink>(7);
    auto other = std::make_shared<RecordingSink>(8);
    hub.subscribe(first);
    hub.subscribe(second); // same channel id: replaces the first
    hub.subscribe(other);
    hub.publish(SessionEnded {"a"});
    EXPECT_TRUE(first->texts().empty());
    EXPECT_EQ(second->texts().size(), 1u);

    other->set_alive(false);
    hub.publish(SessionEnded {"b"});
    hub.publish(SessionEnded {"c"});
    EXPECT_EQ(other->calls(), 2) << "a gone sink is asked once and then dropped";

    hub.unsubscribe(7);
    hub.unsubscribe(99); // unknown: ignored
    hub.publish(SessionEnded {"d"});
    EXPECT_EQ(second->texts().size(), 3u);
}

TEST(LiveStreamSinks, QueueSinkHandsOffAndReportsAFullOrClosedChannelGone)
{
    LiveStream hub;
    auto [sink, receiver] = QueueLiveSink::open(3, 2);
    hub.subscribe(sink);
    sink.reset();
    hub.publish(SessionEnded {"a"});
    hub.publish(SessionEnded {"b"});
    hub.publish(SessionEnded {"c"}); // the queue is full: the channel counts as gone
    EXPECT_EQ(*receiver.try_recv().value(), text_of(SessionEnded {"a"}));
    EXPECT_EQ(*receiver.try_recv().value(), text_of(SessionEnded {"b"}));
    // The hub released its sender, so the channel's writer sees the end rather than waiting.
    EXPECT_EQ(receiver.try_recv().error().kind, platform::WaitErrorKind::Closed);

    auto [closed_sink, closed_receiver] = QueueLiveSink::open(4);
    static_cast<void>(closed_receiver.close());
    EXPECT_FALSE(closed_sink->send(std::make_shared<const std::string>("{}")));
}

// The mirror lane gets every event; the durable lane an attention copy of a raised notification
// only while the operator is away; a full durable lane is logged and the event goes on.
TEST(LiveStreamRelay, MirrorsEveryEventAndSendsAttentionWhileAbsent)
{
    platform_test::LogCapture logs;
    LiveStream hub(Presence::Absent);
    auto [mirror, mirror_receiver] = platform::make_bounded_channel<EncodedLiveEvent>(16);
    auto [durable, durable_receiver] = platform::make_bounded_channel<EncodedLiveEvent>(1);
    hub.attach_relay_lane(LiveRelayLane {mirror, durable});
    auto [ignored_mirror, ignored_receiver] = platform::make_bounded_channel<EncodedLiveEvent>(16);
    hub.attach_relay_lane(LiveRelayLane {ignored_mirror, ignored_mirror}); // a second lane is dropped

    const LiveEvent raised = NotificationRaised {notification(NotificationKind::Credit, "T", "B")};
    hub.publish(raised);                 // absent: attention copy
    hub.publish(raised);                 // durable lane full: warning, mirrored all the same
    hub.publish(SessionEnded {"s"});     // no attention for other kinds
    hub.set_presence(Presence::Present); // publishes presenceChanged
    static_cast<void>(durable_receiver.try_recv());
    hub.publish(raised);                 // present: no attention

    std::vector<std::string> mirrored;
    while (auto item = mirror_receiver.try_recv())
        mirrored.push_back(**item);
    EXPECT_EQ(mirrored, (std::vector<std::string> {text_of(raised), text_of(raised), text_of(SessionEnded {"s"}),
                                                   text_of(PresenceChanged {Presence::Present}), text_of(raised)}));
    EXPECT_FALSE(durable_receiver.try_recv().has_value());
    EXPECT_FALSE(ignored_receiver.try_recv().has_value());
    EXPECT_EQ(logs.matching({"WARN", "attention event could not enter the bounded durable relay lane"}).size(), 1u);
}

TEST(LiveStreamPresence, PublishesOnlyAChange)
{
    LiveStream hub(Presence::Present);
    auto sink = std::make_shared<RecordingSink>(1);
    hub.subscribe(sink);
    hub.set_presence(Presence::Present);
    hub.set_presence(Presence::Absent);
    hub.set_presence(Presence::Absent);
    EXPECT_EQ(hub.presence(), Presence::Absent);
    EXPECT_EQ(sink->texts(), std::vector<std::string> {text_of(PresenceChanged {Presence::Absent})});
}

TEST(LiveStreamRelay, ForwardsRelayedPayloadsToSinksOnly)
{
    LiveStream hub;
    const platform::Uuid device = platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f").value();
    int shown = 0;
    hub.set_desktop_notifier([&](std::string, std::string) { ++shown; });
    auto [mirror, mirror_receiver] = platform::make_bounded_channel<EncodedLiveEvent>(4);
    hub.attach_relay_lane(LiveRelayLane {mirror, mirror});
    hub.forward_relayed(device, nlohmann::json {{"type", "notificationRaised"}}); // no sink yet: nothing
    auto sink = std::make_shared<RecordingSink>(1);
    hub.subscribe(sink);
    hub.publish(AnswerDelta {"S", "pending"});
    hub.forward_relayed(device, nlohmann::json {{"type", "notificationRaised"}, {"kind", "ask"}});
    hub.forward_relayed(device, nlohmann::json::array({1, 2}));
    EXPECT_EQ(sink->texts(), (std::vector<std::string> {R"({"kind":"ask","originDevice":"0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f","type":"notificationRaised"})",
                                                        "[1,2]"}));
    EXPECT_EQ(shown, 0);
    EXPECT_FALSE(mirror_receiver.try_recv().has_value()) << "nothing goes back to the relay";
    hub.flush_now(); // the pending delta was left alone
    EXPECT_EQ(sink->texts().back(), text_of(DeltaBatch {{AnswerDelta {"S", "pending"}}}));
}

// The flusher on a scripted clock: the first tick at once, then every 50 ms; a flush that ran long
// skips the ticks it missed instead of making them up.
TEST(LiveStreamFlusher, TicksEveryFiftyMillisecondsAndSkipsMissedTicks)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::time_point {} + 1h;
    LiveStream hub;
    auto sink = std::make_shared<RecordingSink>(1);
    hub.subscribe(sink);
    Clock::time_point now = start;
    std::vector<std::chrono::milliseconds> waits;
    std::size_t ticks = 0;
    const FlushClock clock {
        .now = [&] { return now; },
        .sleep_until = [&](Clock::time_point until, std::stop_token) {
            waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - start));
            if (ticks == 5)
                return false;
            now = std::max(now, until);
            ++ticks;
            // Something publishes between ticks; the third tick's flush takes 120 ms.
            hub.publish(AnswerDelta {"S", std::to_string(ticks)});
            if (ticks == 3)
                now += 120ms;
            return true;
        },
    };
    std::stop_source stop;
    hub.run_flusher(stop.get_token(), clock);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds> {0ms, 50ms, 100ms, 250ms, 300ms, 350ms}));
    std::vector<std::string> expected;
    for (int tick = 1; tick <= 5; ++tick)
        expected.push_back(text_of(DeltaBatch {{AnswerDelta {"S", std::to_string(tick)}}}));
    EXPECT_EQ(sink->texts(), expected);
}

// Several threads publish deltas and events at once while the real flusher runs: each thread's
// text arrives whole, once and in its order, and each thread's marker event arrives after every
// delta that thread published before it.
TEST(LiveStreamConcurrency, ThreadsPublishingAtOnceKeepTheirOrderAndText)
{
    constexpr int kThreads = 6;
    constexpr int kDeltas = 400;
    LiveStream hub;
    auto [sink, receiver] = QueueLiveSink::open(1, 1'000'000);
    hub.subscribe(sink);
    sink.reset();
    {
        platform::Task flusher = hub.spawn_flusher();
        std::vector<std::jthread> publishers;
        for (int t = 0; t < kThreads; ++t) {
            publishers.emplace_back([&hub, t] {
                const std::string session = "s" + std::to_string(t);
                for (int k = 0; k < kDeltas; ++k) {
                    hub.publish(AnswerDelta {session, std::to_string(k) + ","});
                    if (k % 50 == 49)
                        hub.publish(TaskChanged {session, std::to_string(k)});
                }
            });
        }
        publishers.clear();
        flusher.request_stop();
        ASSERT_TRUE(flusher.join().has_value());
    }
    hub.flush_now();

    std::map<std::string, std::string> text;
    std::map<std::string, int> markers;
    while (auto item = receiver.try_recv()) {
        const auto event = nlohmann::json::parse(**item);
        if (event["type"] == "deltaBatch") {
            for (const auto& delta : event["deltas"])
                text[delta["sessionId"].get<std::string>()] += delta["delta"].get<std::string>();
            continue;
        }
        ASSERT_EQ(event["type"], "taskChanged");
        const std::string session = event["sessionId"];
        const int k = std::stoi(event["task"].get<std::string>());
        // Everything this thread published up to its marker is already here.
        const std::string expected_tail = std::to_string(k) + ",";
        ASSERT_GE(text[session].size(), expected_tail.size());
        EXPECT_EQ(text[session].substr(text[session].size() - expected_tail.size()), expected_tail) << session;
        EXPECT_EQ(k, markers[session] * 50 + 49);
        ++markers[session];
    }
    for (int t = 0; t < kThreads; ++t) {
        const std::string session = "s" + std::to_string(t);
        std::string expected;
        for (int k = 0; k < kDeltas; ++k)
            expected += std::to_string(k) + ",";
        EXPECT_EQ(text[session], expected) << session;
        EXPECT_EQ(markers[session], kDeltas / 50);
    }
}

} // namespace
} // namespace vudivir_iduz::live_stream
