// A session's display sink: the one object the session reports its streamed activity to. Each
// report becomes a `DisplayEvent` on the live display firehose (the broadcast channel the
// `live_stream` loop turns into the interface's live events), and for sessions the group's task
// observer watches, the reasoning and answer text is also recorded in the group's trajectory record.
// The sink also hands the session the nudge an observer queued for it in that record.
//
// The observer hub makes one sink per session (`ObserverSinkSource`); a session assembled without a
// hub has none. The sink is shared and may be called from any thread of its session: "reasoning
// shown" is an atomic flag, the nudge stash has its own mutex held only for a swap, and the
// trajectory record guards itself. No operation fails: a firehose nobody listens to drops the event,
// and a sink without a trajectory record records nothing and hands out no nudge.
#pragma once

#include "platform/broadcast.h"
#include "platform/guarded.h"
#include "zerudur_core/model/chat_message.h"
#include "zerudur_core/run/model_call/observer_sink.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/writer/writer_handle.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zerudur_runtime::factory {

class ContextEnricher;

// Capacity of the live display firehose.
inline constexpr std::size_t kDisplayFirehoseCapacity = 1024;

namespace display {
struct ReasoningDelta {
    std::string text;
    friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default;
};
struct ReasoningCleared {
    friend bool operator==(const ReasoningCleared&, const ReasoningCleared&) = default;
};
struct AnswerDelta {
    std::string text;
    friend bool operator==(const AnswerDelta&, const AnswerDelta&) = default;
};
struct SegmentCommitted {
    std::int64_t turn = 0;
    bool answer = false;
    friend bool operator==(const SegmentCommitted&, const SegmentCommitted&) = default;
};
struct ToolOutputDelta {
    std::string text;
    std::int64_t tool_use = 0;
    friend bool operator==(const ToolOutputDelta&, const ToolOutputDelta&) = default;
};
struct TurnStarted {
    friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
};
struct TurnEnded {
    friend bool operator==(const TurnEnded&, const TurnEnded&) = default;
};
} // namespace display

struct DisplayEvent {
    using Storage = std::variant<display::ReasoningDelta, display::ReasoningCleared, display::AnswerDelta, display::SegmentCommitted,
                                 display::ToolOutputDelta, display::TurnStarted, display::TurnEnded>;
    std::string session_key;
    Storage value;
    friend bool operator==(const DisplayEvent&, const DisplayEvent&) = default;
};

using DisplayFirehose = platform::BroadcastSender<DisplayEvent>;

// The live event a display event becomes, as the interface reads it: `type` and camelCase fields
// (`reasoningDelta`, `reasoningCleared`, `answerDelta`, `segmentCommitted` with `turnId` as decimal
// text and `kind` "answer" or "thinking", `toolOutputDelta` with `toolUseId` as decimal text,
// `turnActive` with `active`). The text of one compact JSON object.
[[nodiscard]] std::string display_event_live_json(const DisplayEvent& event);

// An observer's nudge queued for a session in the group's trajectory record: the messages to inject,
// the position of the observer's verdict event and whether it may interrupt a streaming turn.
struct QueuedNudge {
    std::vector<zerudur_core::model::ChatMessage> messages {};
    zerudur_events::EventSeq verdict_seq = 0;
    bool interrupt = false;
    friend bool operator==(const QueuedNudge&, const QueuedNudge&) = default;
};

// The trajectory record of one collaboration group, owned by the observer hub. Guards itself.
class TrajectoryRecord {
public:
    virtual ~TrajectoryRecord() = default;
    // Appends to the session's answer or reasoning text; a session the record does not know is skipped.
    virtual void record_text(std::string_view session_key, std::string_view text, bool answer) = 0;
    // The session's queued nudge when it is marked ready, removed from the record; else nothing.
    [[nodiscard]] virtual std::optional<QueuedNudge> take_pending(std::string_view session_key) = 0;
    // Puts a taken nudge back so that it is offered again.
    virtual void restore_pending(std::string_view session_key, QueuedNudge nudge) = 0;
    // Every pending output entry, taken and rendered as one live trajectory update, when their summed
    // size is at least `floor`; otherwise nothing, and the entries stay.
    [[nodiscard]] virtual std::optional<std::string> take_live_update(std::uint64_t floor) = 0;
};

class SessionDisplaySink final : public zerudur_core::run::model_call::ObserverSink {
public:
    SessionDisplaySink(std::string session_key, std::optional<std::string> group_key, DisplayFirehose firehose,
                       std::shared_ptr<TrajectoryRecord> trajectory)
        : m_session_key(std::move(session_key))
        , m_group_key(std::move(group_key))
        , m_firehose(std::move(firehose))
        , m_trajectory(std::move(trajectory))
    {
    }

    // With `keep_out` set the text is shown but not recorded for the observer.
    void reasoning_delta(std::string_view text, bool keep_out) override;
    // Publishes one reasoning-cleared first when reasoning was shown since the answer last started.
    void answer_delta(std::string_view text) override;
    // The segment-committed events; the number is the turn's.
    void thinking_block_recorded(zerudur_events::EventSeq turn) override;
    void reply_block_recorded(zerudur_events::EventSeq turn) override;
    void tool_output_delta(zerudur_events::EventSeq tool_use, std::string_view chunk) override;
    // Keeps a copy of what it hands out until `return_nudge` or the next successful take.
    [[nodiscard]] std::optional<zerudur_core::run::model_call::PendingNudge> take_pending_nudge() override;
    // Gives the stashed copy back to the record and releases `nudge`.
    void return_nudge(zerudur_core::run::model_call::PendingNudge nudge) override;
    void turn_started() override;
    void turn_ended() override;

    [[nodiscard]] const std::string& session_key() const { return m_session_key; }
    [[nodiscard]] const std::optional<std::string>& group_key() const { return m_group_key; }
    [[nodiscard]] bool has_trajectory_record() const { return m_trajectory != nullptr; }

private:
    template <typename Event>
    void publish(Event event);

    std::string m_session_key;
    std::optional<std::string> m_group_key;
    DisplayFirehose m_firehose;
    std::shared_ptr<TrajectoryRecord> m_trajectory;
    platform::Guarded<std::optional<QueuedNudge>> m_stash {};
    std::atomic<bool> m_reasoning_shown {false};
};

// The observer hub's sink maker. `agent_role` is the role number (31 outside the catalogue).
class ObserverSinkSource {
public:
    virtual ~ObserverSinkSource() = default;
    [[nodiscard]] virtual std::shared_ptr<SessionDisplaySink> sink_for(std::uint8_t agent_role, bool one_shot, std::string_view handle,
                                                                       const zerudur_events::TaskId& task,
                                                                       const std::optional<std::string>& observation_group) const
        = 0;
    // What the session reads from its observers at its turn boundaries (a watched session's nudges, an
    // observer's trajectory updates), as one more enricher; none by default. `writer` is the
    // session's own log.
    [[nodiscard]] virtual std::shared_ptr<ContextEnricher> observer_input_for(std::uint8_t agent_role, bool one_shot,
                                                                              std::string_view handle,
                                                                              const std::optional<std::string>& observation_group,
                                                                              const zerudur_events::writer::EventWriterHandle& writer) const
    {
        static_cast<void>(agent_role), static_cast<void>(one_shot), static_cast<void>(handle), static_cast<void>(observation_group),
            static_cast<void>(writer);
        return nullptr;
    }
};

} // namespace zerudur_runtime::factory
