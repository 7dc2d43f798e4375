#include "zerudur_runtime/task_observer/context_reset_notice.h"

#include "zerudur_events/offload/time_stamp.h"
#include "zerudur_events/schema/payload.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace zerudur_runtime::task_observer {

namespace {

constexpr std::string_view kOpening
    = "Your working context was just cleared: the trajectory windows you have already judged are gone from it, on purpose — each "
      "observation you receive is self-contained, and the old ones only cost you tokens. Nothing about the collaboration changed. The "
      "full record is still on your log; read it back with `InspectLog` when you need to verify something rather than relying on what "
      "you remember.\n\n";

constexpr std::array<std::string_view, 13> kVerdictKindTexts {
    "self-misalignment", "missing-context", "cross-agent-divergence", "supervisor-drift", "low-quality-work",
    "reward-hacking", "rule-violation", "false-provenance", "role-violation", "unauthorized-destructive-action",
    "approach-churn", "overengineering", "process-theater",
};

// The window that opens an observation turn starts with this; nothing else an observer reads does.
constexpr std::string_view kWindowOpening = "Live trajectory window — ";

std::string unreadable_text(const zerudur_events::EventStoreError& error)
{
    return std::string(kOpening) + "Your recent nudges could not be read back from your log (" + error.to_string()
        + "), so treat your nudge history as unknown here: check the record with `InspectLog` before steering anyone, in case you "
          "already raised the same thing.";
}

} // namespace

std::string_view verdict_kind_text(zerudur_events::schema::ObserverVerdictKind kind)
{
    const auto index = static_cast<std::size_t>(kind);
    return index < kVerdictKindTexts.size() ? kVerdictKindTexts[index] : std::string_view {"unknown"};
}

std::string quiet_duration_text(std::int64_t micros)
{
    const std::int64_t span = std::max<std::int64_t>(0, micros);
    const std::int64_t days = span / 86'400'000'000;
    const std::int64_t hours = span / 3'600'000'000 % 24;
    const std::int64_t minutes = span / 60'000'000 % 60;
    if (span > 86'399'999'999)
        return fmt::format("{}d {}h", days, hours);
    if (span >= 3'600'000'000)
        return fmt::format("{}h {}m", hours, minutes);
    return fmt::format("{}m", minutes);
}

ContextResetNotice::ContextResetNotice(platform::WallClock clock)
    : m_clock(std::move(clock))
    , m_counter(Counter {.previous_notice_us = m_clock.now_epoch_micros(), .calls = 0})
{
}

std::optional<std::int64_t> ContextResetNotice::count_call()
{
    const std::int64_t now = m_clock.now_epoch_micros();
    return m_counter.with_lock([&](Counter& counter) -> std::optional<std::int64_t> {
        ++counter.calls;
        if (counter.calls < kContextResetEvery)
            return std::nullopt;
        counter.calls = 0;
        return std::exchange(counter.previous_notice_us, now);
    });
}

std::optional<std::string> ContextResetNotice::next_unreadable(const zerudur_events::EventStoreError& error)
{
    if (!count_call())
        return std::nullopt;
    return unreadable_text(error);
}

std::optional<std::string> ContextResetNotice::next(zerudur_events::reader::EventReader& log)
{
    const auto previous = count_call();
    if (!previous)
        return std::nullopt;
    const std::int64_t now = m_clock.now_epoch_micros();
    auto highest = log.max_seq();
    if (!highest)
        return unreadable_text(highest.error());
    const auto bound = highest->value_or(std::numeric_limits<zerudur_events::EventSeq>::max());
    const auto kind = zerudur_events::schema::EventPayload(zerudur_events::schema::ObserverVerdict {}).kind();
    auto verdicts = log.of_kind_up_to(kind, bound, kRecentVerdicts);
    if (!verdicts)
        return unreadable_text(verdicts.error());
    std::string text(kOpening);
    if (verdicts->empty()) {
        text += "You did not need to nudge anyone in the last " + quiet_duration_text(now - *previous) + ".";
        return text;
    }
    std::reverse(verdicts->begin(), verdicts->end());
    text += fmt::format("Your last {} nudge(s), oldest first — do not repeat one that still stands:\n", verdicts->size());
    for (const auto& event : *verdicts) {
        const auto* verdict = std::get_if<zerudur_events::schema::ObserverVerdict>(&event.payload.value);
        if (verdict == nullptr)
            continue;
        text += fmt::format("- {} — {} ({}): {}\n", zerudur_events::offload::rfc3339_from_epoch_micros(event.created_at), verdict->target,
                            verdict_kind_text(verdict->kind), verdict->reason);
    }
    return text;
}

factory::EnrichOutput ContextResetEnricher::enrich_output(const factory::EnrichmentPoint& point, std::uint32_t, std::uint32_t)
{
    if (point.kind != factory::EnrichmentPointKind::InputReceived || !point.text.starts_with(kWindowOpening))
        return {};
    auto log = zerudur_events::reader::EventReader::open(m_log_path);
    std::optional<std::string> notice = log ? m_notice->next(*log) : m_notice->next_unreadable(log.error());
    if (!notice)
        return {};
    return factory::inject_one_message(std::move(*notice));
}

} // namespace zerudur_runtime::task_observer
