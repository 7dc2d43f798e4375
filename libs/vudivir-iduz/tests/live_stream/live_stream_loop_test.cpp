// The live stream loop between a real firehose (the runtime's broadcast of display events) and a real
// hub with a recording sink. Each test runs the loop on a thread of its own and sends from the test's
// thread; waits poll with a bound and fail instead of hanging.
#include "vudivir_iduz/live_stream/live_stream_loop.h"

#include "vudivir_iduz/live_stream.h"
#include "vudivir_iduz/live_stream/live_projection.h"

#include "../notification/recording_sink.h"

#include "platform/sleep.h"
#include "platform/task.h"
#include "platform_test/log_capture.h"
#include "zerudur_runtime/factory/runtime_services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

namespace vudivir_iduz::live_stream {
namespace {

namespace display = zerudur_runtime::factory::display;
using zerudur_runtime::factory::DisplayEvent;
using notification_test::RecordingSink;
using nlohmann::json;

// Polls `done` for up to five seconds.
bool eventually(const std::function<bool()>& done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        static_cast<void>(platform::sleep_for(std::chrono::milliseconds(2), std::stop_token {}));
    }
    return done();
}

std::string encoded(DisplayEvent event)
{
    auto text = live_event::serialize_live_event(live_event_for(std::move(event)));
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

TEST(LiveStreamLoop, EachDisplayEventBecomesOneLiveEvent)
{
    struct Case {
        std::string_view name;
        DisplayEvent::Storage value;
        std::string_view expected;
    };
    const Case cases[] = {
        {"reasoning", display::ReasoningDelta {"hm"}, R"({"type":"reasoningDelta","sessionId":"S","delta":"hm"})"},
        {"reasoning cleared", display::ReasoningCleared {}, R"({"type":"reasoningCleared","sessionId":"S"})"},
        {"answer", display::AnswerDelta {"hi"}, R"({"type":"answerDelta","sessionId":"S","delta":"hi"})"},
        {"answer committed", display::SegmentCommitted {.turn = 12, .answer = true}, R"({"type":"segmentCommitted","sessionId":"S","turnId":"12","kind":"answer"})"},
        {"thinking committed, negative turn", display::SegmentCommitted {.turn = -3, .answer = false},
         R"({"type":"segmentCommitted","sessionId":"S","turnId":"-3","kind":"thinking"})"},
        {"tool output", display::ToolOutputDelta {.text = "ok", .tool_use = 41}, R"({"type":"toolOutputDelta","sessionId":"S","toolUseId":"41","delta":"ok"})"},
        {"tool output, negative id", display::ToolOutputDelta {.text = "", .tool_use = -7}, R"({"type":"toolOutputDelta","sessionId":"S","toolUseId":"-7","delta":""})"},
        {"tool output, zero id", display::ToolOutputDelta {.text = "z", .tool_use = 0}, R"({"type":"toolOutputDelta","sessionId":"S","toolUseId":"0","delta":"z"})"},
        {"turn started", display::TurnStarted {}, R"({"type":"turnActive","sessionId":"S","active":true})"},
        {"turn ended", display::TurnEnded {}, R"({"type":"turnActive","sessionId":"S","active":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encoded(DisplayEvent {.session_key = "S", .value = c.value}), c.expected);
    }
}

// The loop on its own thread over a firehose the test sends into.
struct LoopFixture {
    std::pair<platform::BroadcastSender<DisplayEvent>, platform::BroadcastReceiver<DisplayEvent>> channel =
        platform::make_broadcast<DisplayEvent>(zerudur_runtime::factory::kDisplayFirehoseCapacity);
    LiveProjection projection {};
    LiveStream hub {};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::optional<platform::Task> loop {};

    LoopFixture() { hub.subscribe(sink); }
    ~LoopFixture() { stop(); }

    void start()
    {
        loop.emplace(platform::Task::spawn("live_stream", [this, receiver = std::move(channel.second)](std::stop_token stop) mutable {
            run_live_stream_loop(std::move(receiver), projection, hub, std::move(stop));
        }));
    }
    void send(std::string session, DisplayEvent::Storage value)
    {
        ASSERT_TRUE(channel.first.send(DisplayEvent {.session_key = std::move(session), .value = std::move(value)}).has_value());
    }
    void stop()
    {
        if (!loop)
            return;
        loop->request_stop();
        EXPECT_TRUE(loop->join().has_value());
        loop.reset();
    }
};

// Threads: the loop's, and the test's, which sends and then reads the sink.
TEST(LiveStreamLoop, DeltasLeaveAsOneBatchBeforeTheCommitAndTurnEventsAlwaysPublish)
{
    LoopFixture fixture;
    fixture.start();
    fixture.send("S", display::TurnStarted {});
    fixture.send("S", display::AnswerDelta {"Hel"});
    fixture.send("S", display::AnswerDelta {"lo"});
    fixture.send("S", display::SegmentCommitted {.turn = 4, .answer = true});
    fixture.send("S", display::TurnEnded {});
    // Already false: the interface still hears that the turn is over.
    fixture.send("S", display::TurnEnded {});
    ASSERT_TRUE(eventually([&] { return fixture.sink->events().size() == 5; })) << json(fixture.sink->events()).dump();

    const auto events = fixture.sink->events();
    EXPECT_EQ(events[0], json::parse(R"({"type":"turnActive","sessionId":"S","active":true})"));
    EXPECT_EQ(events[1], json::parse(R"({"type":"deltaBatch","deltas":[{"type":"answerDelta","sessionId":"S","delta":"Hello"}]})"));
    EXPECT_EQ(events[2], json::parse(R"({"type":"segmentCommitted","sessionId":"S","turnId":"4","kind":"answer"})"));
    EXPECT_EQ(events[3], json::parse(R"({"type":"turnActive","sessionId":"S","active":false})"));
    EXPECT_EQ(events[4], events[3]);
    EXPECT_FALSE(fixture.projection.turn_active("S"));
    EXPECT_TRUE(fixture.projection.last_touch("S").has_value());
}

// Threads: the test sends 1100 deltas and a turn end before the loop's thread starts reading, so the
// loop's receiver has lost the oldest 77 of the 1101 events when it first reads.
TEST(LiveStreamLoop, ALaggingReceiverLogsWhatItLostAndReadsOnInOrder)
{
    platform_test::LogCapture logs;
    LoopFixture fixture;
    for (int index = 0; index < 1100; ++index)
        fixture.send("S", display::ToolOutputDelta {.text = std::to_string(index) + ",", .tool_use = 1});
    fixture.send("S", display::TurnEnded {});
    fixture.start();
    // The loop is alive after the lag: the turn end still goes out, after the surviving text.
    ASSERT_TRUE(eventually([&] { return fixture.sink->types() == std::vector<std::string> {"deltaBatch", "turnActive"}; }))
        << json(fixture.sink->events()).dump();
    fixture.stop();

    const auto events = fixture.sink->events();
    std::string expected;
    for (int index = 77; index < 1100; ++index)
        expected += std::to_string(index) + ",";
    EXPECT_EQ(events[0]["deltas"], json({{{"type", "toolOutputDelta"}, {"sessionId", "S"}, {"toolUseId", "1"}, {"delta", expected}}}));
    EXPECT_EQ(events[1]["active"], false);
    EXPECT_EQ(logs.matching({"WARN", "live_stream: firehose receiver lagged; dropped oldest deltas", "skipped=77"}).size(), 1u);
}

TEST(LiveStreamLoop, ClosedFirehoseEndsTheLoopAndAnAbsentOneIsNeverStarted)
{
    // Every sender gone: the loop drains what is left and returns.
    {
        LoopFixture fixture;
        fixture.start();
        fixture.send("S", display::TurnStarted {});
        { auto gone = std::move(fixture.channel.first); }
        ASSERT_TRUE(eventually([&] { return fixture.sink->types() == std::vector<std::string> {"turnActive"}; }));
        EXPECT_TRUE(fixture.loop->join().has_value());
        fixture.loop.reset();
    }
    // No firehose in the runtime: nothing is started, and a body that finds none warns and returns.
    platform_test::LogCapture logs;
    auto runtime = std::make_shared<zerudur_runtime::factory::RuntimeServices>();
    auto projection = std::make_shared<LiveProjection>();
    auto hub = std::make_shared<LiveStream>();
    supervise::Supervisors supervisors;
    EXPECT_FALSE(spawn_live_stream_loop(supervisors, runtime, projection, hub));
    auto body = live_stream_loop_body(runtime, projection, hub);
    body(std::stop_token {});
    EXPECT_EQ(logs.matching({"WARN", "dovuzuz_uza", "live-display firehose absent on restart; idling the live-stream loop"}).size(), 1u);
}

} // namespace
} // namespace vudivir_iduz::live_stream
