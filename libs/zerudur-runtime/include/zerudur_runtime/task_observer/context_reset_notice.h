// The observer's context-reset notice. Each observation an observer receives is self-contained, and
// the windows it already judged only cost it tokens; every fifth observation it is told so, together
// with the nudges it made recently (its `observer.verdict` events), so that it does not repeat a nudge
// that still stands.
//
// One notice object per observer session, made with the session's enrichers; the mutex guards only
// the counter and the time of the previous notice, never a log read. Not carried across a restart.
#pragma once

#include "platform/guarded.h"
#include "platform/time.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_runtime/factory/enrichers.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zerudur_runtime::task_observer {

inline constexpr std::uint32_t kContextResetEvery = 5;
inline constexpr std::uint64_t kRecentVerdicts = 5;

// The verdict kind's tag, as nudges and notices print it.
[[nodiscard]] std::string_view verdict_kind_text(zerudur_events::schema::ObserverVerdictKind kind);
// "26h" reads "1d 2h", "61m" reads "1h 1m", less than an hour "Nm"; never negative.
[[nodiscard]] std::string quiet_duration_text(std::int64_t micros);

class ContextResetNotice {
public:
    explicit ContextResetNotice(platform::WallClock clock = {});

    // Nothing for calls 1 to 4 of every five; the notice for the fifth, read from `log`.
    [[nodiscard]] std::optional<std::string> next(zerudur_events::reader::EventReader& log);
    // The same, over a log that could not be opened: the notice says the history is unknown.
    [[nodiscard]] std::optional<std::string> next_unreadable(const zerudur_events::EventStoreError& error);

private:
    struct Counter {
        std::int64_t previous_notice_us = 0;
        std::uint32_t calls = 0;
    };
    // The previous notice's time when this call is a fifth; none otherwise.
    [[nodiscard]] std::optional<std::int64_t> count_call();

    platform::WallClock m_clock;
    platform::Guarded<Counter> m_counter;
};

// The observer's side of the notice: at each input that opens an observation (a trajectory window)
// it asks the notice and injects its text when there is one.
class ContextResetEnricher final : public factory::ContextEnricher {
public:
    ContextResetEnricher(std::shared_ptr<ContextResetNotice> notice, std::filesystem::path log_path)
        : m_notice(std::move(notice))
        , m_log_path(std::move(log_path))
    {
    }
    [[nodiscard]] factory::EnrichOutput enrich_output(const factory::EnrichmentPoint& point, std::uint32_t used_tokens,
                                                      std::uint32_t context_window) override;

private:
    std::shared_ptr<ContextResetNotice> m_notice;
    std::filesystem::path m_log_path;
};

} // namespace zerudur_runtime::task_observer
