// The live stream hub: the single exit through which the host tells the interface what changed.
//
// Any thread publishes a `LiveEvent` (live_event.h). Text deltas (reasoning, answer, tool output)
// are coalesced: consecutive deltas of one session and kind (and tool use) grow one pending record,
// and the pending records leave together as one `deltaBatch` when the 50 ms flusher ticks or when
// any other event is published, which always goes out after the text published before it. Each
// outgoing event is encoded once and the same immutable text is handed to every outlet: every
// subscribed interface channel (a `LiveSink`), the desktop notifier for a raised notification, and,
// once the relay client has attached its lane, the relay's mirror lane (every event) and durable
// lane (an attention copy of a raised notification while the operator is away from the desktop).
//
// Threads and locks: all outlets run inside an emit, under the publish lock, so every outlet sees
// events in one total order. That is sound only because each outlet merely hands off and never
// blocks or publishes: a sink puts the text on a bounded queue (`QueueLiveSink`), the desktop
// notifier posts to the main loop, and the relay lanes are bounded queues tried without waiting. A
// full sink queue counts as a gone channel: the sink is dropped and the interface re-subscribes. Lock
// order: publish lock, then sink lock; the notifier and the relay lanes are called with the sink
// lock released. `forward_relayed` takes only the sink lock. Nothing an outlet does reaches the
// publisher: `publish` never fails and never waits on the interface.
//
// One hub lives in the host state for the life of the process; nothing of it is persisted.
#pragma once

#include "vudivir_iduz/live_event.h"

#include "platform/channel.h"
#include "platform/task.h"
#include "platform/uuid.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vudivir_iduz::live_stream {

inline constexpr std::string_view kLogTarget = "vudivir_iduz::live_stream";

// One encoded event: its compact JSON text, shared by every outlet and never changed.
using EncodedLiveEvent = std::shared_ptr<const std::string>;

// One subscribed interface channel.
class LiveSink {
public:
    virtual ~LiveSink() = default;
    [[nodiscard]] virtual std::uint32_t channel_id() const = 0;
    // Hands the event's text to the channel without blocking; false when the channel is gone.
    // Runs under the hub's locks: it must never publish.
    virtual bool send(const EncodedLiveEvent& event) = 0;
};

// The sink every interface channel gets: a bounded queue whose receiving end the channel's writer
// drains. A closed or full queue reports the channel gone.
class QueueLiveSink final : public LiveSink {
public:
    // Room for a few seconds of events at the flusher's pace, and for bursts of registry deltas.
    static constexpr std::size_t kDefaultCapacity = 1024;

    QueueLiveSink(std::uint32_t channel_id, platform::Sender<EncodedLiveEvent> sender);

    // A sink for `channel_id` and the receiver its channel writer drains.
    [[nodiscard]] static std::pair<std::shared_ptr<QueueLiveSink>, platform::Receiver<EncodedLiveEvent>> open(
        std::uint32_t channel_id, std::size_t capacity = kDefaultCapacity);

    [[nodiscard]] std::uint32_t channel_id() const override { return m_channel_id; }
    bool send(const EncodedLiveEvent& event) override;

private:
    std::uint32_t m_channel_id;
    platform::Sender<EncodedLiveEvent> m_sender;
};

// The relay client's two lanes, attached once it has started. Both are bounded queues, tried
// without waiting.
struct LiveRelayLane {
    platform::Sender<EncodedLiveEvent> mirror;  // every event; a refusal goes unreported
    platform::Sender<EncodedLiveEvent> durable; // attention copies of raised notifications
};

// Shows a desktop notification. It must only post the work elsewhere (the main loop) and return.
using DesktopNotifier = std::move_only_function<void(std::string title, std::string body)>;

// The title and body a raised notification shows on the desktop: "Needs your ruling" and the
// notification's title for an escalation, else its own title and body.
[[nodiscard]] std::pair<std::string, std::string> desktop_notification_text(const live_event::NotificationRecord& notification);

// The flusher's timer: the monotonic clock and a stop-aware wait until a point on it (true when the
// point was reached).
struct FlushClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<bool(std::chrono::steady_clock::time_point until, std::stop_token stop)> sleep_until;
};

[[nodiscard]] const FlushClock& system_flush_clock();

inline constexpr std::chrono::milliseconds kFlushPeriod {50};

class LiveStream {
public:
    // `present`: whether the operator counts as present at the desktop before the interface first
    // says so.
    explicit LiveStream(live_event::Presence initial_presence = live_event::Presence::Present);
    LiveStream(const LiveStream&) = delete;
    LiveStream& operator=(const LiveStream&) = delete;
    ~LiveStream();

    // Registers `sink` under its channel id, replacing (and releasing) one already there.
    void subscribe(std::shared_ptr<LiveSink> sink);
    // Removes the sink with that id; an unknown id is ignored.
    void unsubscribe(std::uint32_t channel_id);

    // Publishes one event. Never fails; never waits on an outlet.
    void publish(live_event::LiveEvent event);
    // Sends the pending text deltas as one batch now.
    void flush_now();

    // Stores the lane or the notifier if none is stored yet; a later one is dropped.
    void attach_relay_lane(LiveRelayLane lane);
    void set_desktop_notifier(DesktopNotifier notifier);

    // Stores the operator's presence and publishes `presenceChanged` only when it changed.
    void set_presence(live_event::Presence presence);
    [[nodiscard]] live_event::Presence presence() const;

    // A live payload that came over the relay from another paired device: an object gets the
    // member `originDevice`; the value goes to the sinks only (no notification, nothing back to the
    // relay, pending deltas untouched).
    void forward_relayed(const platform::Uuid& origin_device, const nlohmann::json& value);

    // The 50 ms flusher's work on the calling thread, until `stop`: every tick flushes the pending
    // deltas; ticks missed while a flush waited are skipped, not made up.
    void run_flusher(std::stop_token stop, const FlushClock& clock = system_flush_clock());
    // The flusher as a plain task (outside the supervision wrappers); its owner keeps it and must
    // release it before the hub.
    [[nodiscard]] platform::Task spawn_flusher();

private:
    enum class DeltaKind : std::uint8_t { Reasoning, Answer, ToolOutput };
    struct PendingDelta {
        std::string session_id;
        DeltaKind kind;
        std::int64_t tool_use_id; // ToolOutput only
        std::string text;
    };

    // The caller holds m_publish_mutex.
    void coalesce(DeltaKind kind, std::string&& session_id, std::int64_t tool_use_id, std::string&& text);
    void flush_deltas();
    void emit(const live_event::LiveEvent& event);

    // The publish lock: pending deltas, the relay lane and the notifier, and the order of emits.
    std::mutex m_publish_mutex;
    std::vector<PendingDelta> m_pending;
    std::optional<LiveRelayLane> m_relay;
    DesktopNotifier m_notifier;

    // The sink lock.
    std::mutex m_sink_mutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<LiveSink>> m_sinks;

    std::atomic<bool> m_present;
};

} // namespace vudivir_iduz::live_stream
