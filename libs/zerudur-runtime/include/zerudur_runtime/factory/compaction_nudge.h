// The self-compaction nudge: long conversations lose accuracy on the large-context models, so once a
// session's context use passes 350,000 tokens this enricher reminds the agent, at a turn start or
// after tool results, to compact itself with the `Compact` tool at its next clean stopping point.
// It repeats the reminder no more often than once every 90 seconds.
//
// One nudge state per session, created with the session's enrichers; the last-nudge time starts at 0,
// so the first eligible point after the threshold nudges at once, and is never reset. Its mutex is
// held only for the check and the update; the clock is read before it is taken.
#pragma once

#include "platform/guarded.h"
#include "platform/time.h"
#include "zerudur_runtime/factory/enrichers.h"

#include <cstdint>
#include <string>

namespace zerudur_runtime::factory {

// A nudge needs more than this many tokens in use.
inline constexpr std::uint32_t kSelfCompactThresholdTokens = 350'000;
inline constexpr std::int64_t kSelfCompactCooldownMicros = 90'000'000;

// "[context] You're past 350k tokens (<used> used). …", ending in a line feed.
[[nodiscard]] std::string self_compact_nudge_text(std::uint32_t used_tokens);

class SelfCompactNudge final : public ContextEnricher {
public:
    explicit SelfCompactNudge(platform::WallClock clock = {});

    [[nodiscard]] EnrichOutput enrich_output(const EnrichmentPoint& point, std::uint32_t used_tokens,
                                             std::uint32_t context_window) override;

    [[nodiscard]] std::int64_t last_nudge_micros() const;

private:
    platform::WallClock m_clock;
    mutable platform::Guarded<std::int64_t> m_last_nudge_us {0};
};

} // namespace zerudur_runtime::factory
