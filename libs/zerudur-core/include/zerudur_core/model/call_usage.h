// What a finished model call reports about itself: its token and cost counts and why it stopped.
// Both reach the call journal (`llm.call.completed`); FinishReason is stored by name there, and its
// numeric codes are the decoders' own: never renumber.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zerudur_core::model {

struct CallUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t reasoning_tokens = 0;
    // Prompt tokens served from the provider's cache.
    std::uint32_t cached_tokens = 0;
    // Prompt tokens written to the provider's cache.
    std::uint32_t cache_write_tokens = 0;
    // The provider-reported cost in micro-dollars.
    std::optional<std::uint64_t> cost_usd_micros {};
    // Set only by the plan usage settlement, never by a stream decoder.
    std::optional<std::uint64_t> plan_credits_micros {};

    friend bool operator==(const CallUsage&, const CallUsage&) = default;
};

enum class FinishReason : std::uint8_t { Stop = 0, Length = 1, ToolCalls = 2, ContentFilter = 3, Other = 4 };

// A decoder's held finish code before any finish reason was seen; handed out as Other.
inline constexpr std::uint8_t kFinishCodeNoneSeen = 5;

[[nodiscard]] FinishReason finish_reason_from_code(std::uint8_t code);
[[nodiscard]] std::string_view finish_reason_name(FinishReason reason);

} // namespace zerudur_core::model
