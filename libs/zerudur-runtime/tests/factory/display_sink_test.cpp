// The session display sink: the order of what it publishes, the observer's record, the nudge stash.
#include "zerudur_runtime/factory/display_sink.h"

#include <gtest/gtest.h>

#include <map>

namespace zerudur_runtime::factory {
namespace {

using zerudur_core::model::ChatMessage;

struct Recorded {
    std::string key;
    std::string text;
    bool answer;
    bool operator==(const Recorded&) const = default;
};

class FakeRecord final : public TrajectoryRecord {
public:
    void record_text(std::string_view key, std::string_view text, bool answer) override
    {
        recorded.push_back({std::string(key), std::string(text), answer});
    }
    std::optional<QueuedNudge> take_pending(std::string_view key) override
    {
        auto found = queued.find(std::string(key));
        if (found == queued.end())
            return std::nullopt;
        QueuedNudge nudge = std::move(found->second);
        queued.erase(found);
        return nudge;
    }
    void restore_pending(std::string_view key, QueuedNudge nudge) override { queued[std::string(key)] = std::move(nudge); }
    std::optional<std::string> take_live_update(std::uint64_t) override { return std::nullopt; }

    std::vector<Recorded> recorded;
    std::map<std::string, QueuedNudge> queued;
};

struct Fixture {
    explicit Fixture(std::shared_ptr<TrajectoryRecord> record = nullptr)
        : channel(platform::make_broadcast<DisplayEvent>(kDisplayFirehoseCapacity))
        , sink("implementer-h", std::nullopt, channel.first, std::move(record))
    {
    }
    std::vector<DisplayEvent::Storage> drain()
    {
        std::vector<DisplayEvent::Storage> out;
        while (auto event = channel.second.try_recv()) {
            EXPECT_EQ(event->session_key, "implementer-h");
            out.push_back(event->value);
        }
        return out;
    }
    std::pair<DisplayFirehose, platform::BroadcastReceiver<DisplayEvent>> channel;
    SessionDisplaySink sink;
};

TEST(DisplaySink, ReasoningIsClearedOnceBeforeTheAnswer)
{
    Fixture fixture;
    fixture.sink.turn_started();
    fixture.sink.reasoning_delta("a", false);
    fixture.sink.reasoning_delta("b", false);
    fixture.sink.answer_delta("c");
    fixture.sink.answer_delta("d");
    fixture.sink.turn_ended();
    using namespace display;
    EXPECT_EQ(fixture.drain(), (std::vector<DisplayEvent::Storage> {TurnStarted {}, ReasoningDelta {"a"}, ReasoningDelta {"b"}, ReasoningCleared {},
                                                                    AnswerDelta {"c"}, AnswerDelta {"d"}, TurnEnded {}}));

    // Reasoning of an ended turn is not cleared in the next one, and an answer without reasoning
    // clears nothing.
    fixture.sink.reasoning_delta("e", false);
    fixture.sink.turn_ended();
    fixture.sink.answer_delta("f");
    EXPECT_EQ(fixture.drain(), (std::vector<DisplayEvent::Storage> {ReasoningDelta {"e"}, TurnEnded {}, AnswerDelta {"f"}}));
}

TEST(DisplaySink, LiveEventsCarryDecimalNumbers)
{
    struct Case {
        std::string_view name;
        DisplayEvent::Storage event;
        std::string_view json;
    };
    const Case cases[] = {
        {"answer segment", display::SegmentCommitted {.turn = 42, .answer = true},
         R"({"kind":"answer","sessionId":"s","turnId":"42","type":"segmentCommitted"})"},
        {"negative thinking segment", display::SegmentCommitted {.turn = -7, .answer = false},
         R"({"kind":"thinking","sessionId":"s","turnId":"-7","type":"segmentCommitted"})"},
        {"tool output", display::ToolOutputDelta {.text = "out", .tool_use = 9},
         R"({"delta":"out","sessionId":"s","toolUseId":"9","type":"toolOutputDelta"})"},
        {"turn ended", display::TurnEnded {}, R"({"active":false,"sessionId":"s","type":"turnActive"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(display_event_live_json(DisplayEvent {.session_key = "s", .value = c.event}), c.json);
    }
}

TEST(DisplaySink, RecordsForTheObserverUnlessKeptOut)
{
    auto record = std::make_shared<FakeRecord>();
    Fixture fixture(record);
    fixture.sink.reasoning_delta("private", true);
    fixture.sink.reasoning_delta("thought", false);
    fixture.sink.answer_delta("said");
    EXPECT_EQ(record->recorded, (std::vector<Recorded> {{"implementer-h", "thought", false}, {"implementer-h", "said", true}}));
    EXPECT_EQ(fixture.drain().size(), 4u); // both reasoning deltas are shown
}

TEST(DisplaySink, NudgeIsHandedOutAndGivenBack)
{
    auto record = std::make_shared<FakeRecord>();
    Fixture fixture(record);
    EXPECT_FALSE(fixture.sink.take_pending_nudge().has_value());

    const QueuedNudge queued {.messages = {zerudur_core::model::plain_message(zerudur_core::model::ChatRole::User, "[observer] look")},
                              .verdict_seq = 17,
                              .interrupt = true};
    record->queued["implementer-h"] = queued;
    auto taken = fixture.sink.take_pending_nudge();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->messages, queued.messages);
    EXPECT_EQ(taken->origin_seqs, std::vector<zerudur_events::EventSeq> {17});
    EXPECT_TRUE(record->queued.empty());

    fixture.sink.return_nudge(std::move(*taken));
    ASSERT_EQ(record->queued.count("implementer-h"), 1u);
    EXPECT_EQ(record->queued["implementer-h"], queued);
}

TEST(DisplaySink, WithoutRecordNothingIsTakenOrGivenBack)
{
    Fixture fixture;
    EXPECT_FALSE(fixture.sink.take_pending_nudge().has_value());
    fixture.sink.return_nudge(zerudur_core::run::model_call::PendingNudge {.messages = {}, .origin_seqs = {1}});
    EXPECT_FALSE(fixture.sink.has_trajectory_record());
}

} // namespace
} // namespace zerudur_runtime::factory
