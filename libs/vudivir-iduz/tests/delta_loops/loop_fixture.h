// A host booted through `start_host` over a data folder the test prepares, with a recording interface
// channel subscribed to its live stream. `start_loops` starts the background loops through the
// production start; the periodic ones run their first tick and then wait for the host's stop, so the
// tests drive later ticks themselves.
#pragma once

#include "vudivir_iduz/live_stream.h"
#include "vudivir_iduz/state/app_state.h"
#include "vudivir_iduz/state/bootstrap/supervisor_start.h"

#include "state/boot_fixture.h"

#include "platform/sleep.h"
#include "platform/time.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vudivir_iduz::test_support {

// Real time for judgements; a wait that ends only with the stop, so a periodic loop ticks once.
inline delta_loops::LoopClock first_tick_only_clock()
{
    return delta_loops::LoopClock {
        .now_epoch_micros = [] { return platform::now_epoch_micros(); },
        .sleep = [](std::chrono::nanoseconds, std::stop_token stop) {
            (void)platform::sleep_until(platform::Deadline::never(), std::move(stop));
            return false;
        },
    };
}

class BootedHost {
public:
    explicit BootedHost(const std::filesystem::path& data)
    {
        auto booted = state::start_host(
            state::test::BootFolder::options_with({{"ZODOROR_EVOR_ODE", data.string()}, {"HOME", (data / "home").string()}}));
        EXPECT_TRUE(booted.has_value()) << (booted ? "" : booted.error().error);
        if (!booted)
            return;
        m_state.emplace(std::move(*booted));
        auto [sink, events] = live_stream::QueueLiveSink::open(1, 1 << 14);
        m_state->live_stream->subscribe(sink);
        m_events.emplace(std::move(events));
    }

    [[nodiscard]] bool ok() const { return m_state.has_value(); }
    state::AppState& state() { return *m_state; }

    void start_loops() { state::bootstrap::supervisor_start(*m_state, {.clock = first_tick_only_clock()}); }

    // The next event of `type` that satisfies `match`, skipping others; none after `wait`.
    std::optional<nlohmann::json> next(std::string_view type, const std::function<bool(const nlohmann::json&)>& match = {},
                                       std::chrono::milliseconds wait = std::chrono::seconds(10))
    {
        const auto deadline = platform::Deadline::after(wait);
        while (true) {
            auto event = m_events->recv_until(deadline, {});
            if (!event)
                return std::nullopt;
            auto value = nlohmann::json::parse(**event);
            seen.push_back(value);
            if (value.at("type") == type && (!match || match(value)))
                return value;
        }
    }
    // A loop subscribes on its own thread some time after it was started: repeats `action` until
    // the event it causes arrives (at most 40 times, half a second each).
    std::optional<nlohmann::json> eventually(const std::function<void()>& action, std::string_view type,
                                             const std::function<bool(const nlohmann::json&)>& match = {})
    {
        for (int attempt = 0; attempt < 40; ++attempt) {
            action();
            if (auto event = next(type, match, std::chrono::milliseconds(500)))
                return event;
        }
        return std::nullopt;
    }

    // Every event read so far, in order.
    std::vector<nlohmann::json> seen;

private:
    std::optional<state::AppState> m_state;
    std::optional<platform::Receiver<live_stream::EncodedLiveEvent>> m_events;
};

} // namespace vudivir_iduz::test_support
