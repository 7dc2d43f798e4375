#include "zerudur_runtime/factory/compaction_nudge.h"

#include "platform/time.h"

#include <limits>

namespace zerudur_runtime::factory {

namespace {

constexpr std::string_view kTemplate
    = "[context] You're past {threshold}k tokens ({used} used). The 1M-context models lose accuracy beyond this point. At your next "
      "clean stopping point — a task finished or a good handoff — compact: either call the Compact tool bare to have the zerudur "
      "walk you through it, or, if you're already at a clean boundary, deliver your self-handoff prose directly via Compact's "
      "`handoff` argument in one call. Finish what you're in the middle of first; don't compact mid-step.\n";

void replace_all(std::string& text, std::string_view placeholder, std::string_view value)
{
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

std::int64_t saturating_difference(std::int64_t now, std::int64_t then)
{
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(now, then, &difference))
        return then > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return difference;
}

} // namespace

std::string self_compact_nudge_text(std::uint32_t used_tokens)
{
    std::string text(kTemplate);
    replace_all(text, "{threshold}", "350");
    replace_all(text, "{used}", std::to_string(used_tokens));
    return text;
}

SelfCompactNudge::SelfCompactNudge(platform::WallClock clock)
    : m_clock(std::move(clock))
{
}

EnrichOutput SelfCompactNudge::enrich_output(const EnrichmentPoint& point, std::uint32_t used_tokens, std::uint32_t)
{
    if (point.kind != EnrichmentPointKind::InputReceived && point.kind != EnrichmentPointKind::ToolFinished)
        return {};
    // The clock is a call out (a test's clock may be any code), so it is read before the lock.
    const std::int64_t now = m_clock.now_epoch_micros();
    const bool due = m_last_nudge_us.with_lock([&](std::int64_t& last_nudge_us) {
        const bool eligible = used_tokens > kSelfCompactThresholdTokens
            && saturating_difference(now, last_nudge_us) >= kSelfCompactCooldownMicros;
        if (eligible)
            last_nudge_us = now;
        return eligible;
    });
    if (!due)
        return {};
    return inject_one_message(self_compact_nudge_text(used_tokens));
}

std::int64_t SelfCompactNudge::last_nudge_micros() const
{
    return m_last_nudge_us.with_lock([](const std::int64_t& value) { return value; });
}

} // namespace zerudur_runtime::factory
