#include "vudivir_iduz/live_stream.h"

#include "platform/log.h"
#include "platform/sleep.h"

#include <nlohmann/json.hpp>

namespace vudivir_iduz::live_stream {

using namespace live_event;

QueueLiveSink::QueueLiveSink(std::uint32_t channel_id, platform::Sender<EncodedLiveEvent> sender)
    : m_channel_id(channel_id)
    , m_sender(std::move(sender))
{
}

std::pair<std::shared_ptr<QueueLiveSink>, platform::Receiver<EncodedLiveEvent>> QueueLiveSink::open(std::uint32_t channel_id, std::size_t capacity)
{
    auto [sender, receiver] = platform::make_bounded_channel<EncodedLiveEvent>(capacity);
    return {std::make_shared<QueueLiveSink>(channel_id, std::move(sender)), std::move(receiver)};
}

bool QueueLiveSink::send(const EncodedLiveEvent& event)
{
    // A channel that cannot keep up is treated as gone rather than silently missing events: the
    // interface notices the closed channel, subscribes again and reads the state afresh.
    return m_sender.try_send(event).has_value();
}

std::pair<std::string, std::string> desktop_notification_text(const NotificationRecord& notification)
{
    if (notification.kind == NotificationKind::Escalation)
        return {"Needs your ruling", notification.title};
    return {notification.title, notification.body};
}

const FlushClock& system_flush_clock()
{
    static const FlushClock clock {
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep_until = [](std::chrono::steady_clock::time_point until, std::stop_token stop) {
            return platform::sleep_until(platform::Deadline::at(until), std::move(stop));
        },
    };
    return clock;
}

LiveStream::LiveStream(Presence initial_presence)
    : m_present(initial_presence == Presence::Present)
{
}

LiveStream::~LiveStream() = default;

void LiveStream::subscribe(std::shared_ptr<LiveSink> sink)
{
    std::shared_ptr<LiveSink> replaced;
    {
        std::lock_guard lock(m_sink_mutex);
        auto& slot = m_sinks[sink->channel_id()];
        replaced = std::exchange(slot, std::move(sink));
    }
    // `replaced` is released here, outside the lock.
}

void LiveStream::unsubscribe(std::uint32_t channel_id)
{
    std::shared_ptr<LiveSink> removed;
    {
        std::lock_guard lock(m_sink_mutex);
        auto found = m_sinks.find(channel_id);
        if (found == m_sinks.end())
            return;
        removed = std::move(found->second);
        m_sinks.erase(found);
    }
}

void LiveStream::publish(LiveEvent event)
{
    std::lock_guard lock(m_publish_mutex);
    if (auto* delta = std::get_if<ReasoningDelta>(&event)) {
        coalesce(DeltaKind::Reasoning, std::move(delta->session_id), 0, std::move(delta->delta));
        return;
    }
    if (auto* delta = std::get_if<AnswerDelta>(&event)) {
        coalesce(DeltaKind::Answer, std::move(delta->session_id), 0, std::move(delta->delta));
        return;
    }
    if (auto* delta = std::get_if<ToolOutputDelta>(&event)) {
        coalesce(DeltaKind::ToolOutput, std::move(delta->session_id), delta->tool_use_id, std::move(delta->delta));
        return;
    }
    flush_deltas();
    emit(event);
}

void LiveStream::coalesce(DeltaKind kind, std::string&& session_id, std::int64_t tool_use_id, std::string&& text)
{
    // Only the last record grows, so a batch keeps the exact interleaving of its sessions and kinds.
    if (!m_pending.empty()) {
        auto& last = m_pending.back();
        if (last.kind == kind && last.session_id == session_id && (kind != DeltaKind::ToolOutput || last.tool_use_id == tool_use_id)) {
            last.text += text;
            return;
        }
    }
    m_pending.push_back(PendingDelta {.session_id = std::move(session_id), .kind = kind, .tool_use_id = tool_use_id, .text = std::move(text)});
}

void LiveStream::flush_now()
{
    std::lock_guard lock(m_publish_mutex);
    flush_deltas();
}

void LiveStream::flush_deltas()
{
    if (m_pending.empty())
        return;
    DeltaBatch batch;
    batch.deltas.reserve(m_pending.size());
    for (auto& pending : m_pending) {
        switch (pending.kind) {
        case DeltaKind::Reasoning:
            batch.deltas.emplace_back(ReasoningDelta {.session_id = std::move(pending.session_id), .delta = std::move(pending.text)});
            break;
        case DeltaKind::Answer:
            batch.deltas.emplace_back(AnswerDelta {.session_id = std::move(pending.session_id), .delta = std::move(pending.text)});
            break;
        case DeltaKind::ToolOutput:
            batch.deltas.emplace_back(ToolOutputDelta {
                .session_id = std::move(pending.session_id), .tool_use_id = pending.tool_use_id, .delta = std::move(pending.text)});
            break;
        }
    }
    m_pending.clear();
    emit(LiveEvent(std::move(batch)));
}

void LiveStream::emit(const LiveEvent& event)
{
    const auto* raised = std::get_if<NotificationRaised>(&event);
    const auto notify_desktop = [&] {
        // A question's `ask` notification is shown by the human edge itself, once per new question.
        if (raised == nullptr || !m_notifier || raised->notification.kind == NotificationKind::Ask)
            return;
        auto [title, body] = desktop_notification_text(raised->notification);
        m_notifier(std::move(title), std::move(body));
    };

    EncodedLiveEvent encoded;
    std::vector<std::shared_ptr<LiveSink>> gone;
    {
        std::unique_lock sink_lock(m_sink_mutex);
        if (!m_relay && m_sinks.empty()) {
            sink_lock.unlock();
            // Nobody would read the text: only the desktop hears of a raised notification.
            notify_desktop();
            return;
        }
        auto text = serialize_live_event(event);
        if (!text) {
            sink_lock.unlock();
            platform::log::warn(kLogTarget, "live stream: dropping an event that would not serialize",
                                {{"error", text.error().to_string()}, {"type", live_event_type(event)}});
            return;
        }
        encoded = std::make_shared<const std::string>(std::move(*text));
        for (auto it = m_sinks.begin(); it != m_sinks.end();) {
            if (it->second->send(encoded)) {
                ++it;
            } else {
                gone.push_back(std::move(it->second));
                it = m_sinks.erase(it);
            }
        }
    }
    gone.clear();
    notify_desktop();
    if (!m_relay)
        return;
    if (raised != nullptr && !m_present.load()) {
        auto refused = m_relay->durable.try_send(encoded);
        if (!refused)
            platform::log::warn(kLogTarget, "attention event could not enter the bounded durable relay lane",
                                {{"error", refused.error().to_string()}});
    }
    static_cast<void>(m_relay->mirror.try_send(encoded));
}

void LiveStream::attach_relay_lane(LiveRelayLane lane)
{
    std::lock_guard lock(m_publish_mutex);
    if (!m_relay)
        m_relay = std::move(lane);
}

void LiveStream::set_desktop_notifier(DesktopNotifier notifier)
{
    std::lock_guard lock(m_publish_mutex);
    if (!m_notifier)
        m_notifier = std::move(notifier);
}

void LiveStream::set_presence(Presence presence)
{
    const bool present = presence == Presence::Present;
    if (m_present.exchange(present) != present)
        publish(PresenceChanged {.presence = presence});
}

Presence LiveStream::presence() const
{
    return m_present.load() ? Presence::Present : Presence::Absent;
}

void LiveStream::forward_relayed(const platform::Uuid& origin_device, const nlohmann::json& value)
{
    {
        std::lock_guard lock(m_sink_mutex);
        if (m_sinks.empty())
            return;
    }
    nlohmann::json forwarded = value;
    if (forwarded.is_object())
        forwarded["originDevice"] = origin_device.to_string();
    auto encoded = std::make_shared<const std::string>(forwarded.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::vector<std::shared_ptr<LiveSink>> gone;
    {
        std::lock_guard lock(m_sink_mutex);
        for (auto it = m_sinks.begin(); it != m_sinks.end();) {
            if (it->second->send(encoded)) {
                ++it;
            } else {
                gone.push_back(std::move(it->second));
                it = m_sinks.erase(it);
            }
        }
    }
}

void LiveStream::run_flusher(std::stop_token stop, const FlushClock& clock)
{
    // The first tick comes at once; a tick missed while a flush waited for the lock is skipped.
    auto next = clock.now();
    while (clock.sleep_until(next, stop)) {
        flush_now();
        const auto now = clock.now();
        next += kFlushPeriod;
        if (next <= now)
            next += ((now - next) / kFlushPeriod + 1) * kFlushPeriod;
    }
}

platform::Task LiveStream::spawn_flusher()
{
    return platform::Task::spawn("live_delta_flush", [this](std::stop_token stop) { run_flusher(std::move(stop)); });
}

} // namespace vudivir_iduz::live_stream
