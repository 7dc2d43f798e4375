// A live sink that keeps the JSON of every event the hub hands it, parsed, for the notification
// tests; subscribe it to a real `LiveStream`.
#pragma once

#include "vudivir_iduz/live_stream.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vudivir_iduz::notification_test {

class RecordingSink final : public live_stream::LiveSink {
public:
    [[nodiscard]] std::uint32_t channel_id() const override { return 7; }
    bool send(const live_stream::EncodedLiveEvent& event) override
    {
        std::function<void()> during_send;
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(nlohmann::json::parse(*event));
            during_send = m_during_send;
        }
        if (during_send)
            during_send();
        return true;
    }
    [[nodiscard]] std::vector<nlohmann::json> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // The `type` of every event so far, in order.
    [[nodiscard]] std::vector<std::string> types() const
    {
        std::vector<std::string> out;
        for (const auto& event : events())
            out.push_back(event.at("type").get<std::string>());
        return out;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }
    // Runs inside every later send, after the event was kept.
    void set_during_send(std::function<void()> action)
    {
        std::lock_guard lock(m_mutex);
        m_during_send = std::move(action);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<nlohmann::json> m_events;
    std::function<void()> m_during_send;
};

} // namespace vudivir_iduz::notification_test
