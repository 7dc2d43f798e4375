// The one rendering of times in texts: "YYYY-MM-DDTHH:MM:SSZ" in UTC, no fraction, no other offset.
// Used in prompt texts, tool outputs, memory summaries and account messages. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zerudur_events::offload {

// Seconds since the epoch; times before the epoch give earlier dates, years past 9999 get 5 digits.
[[nodiscard]] std::string rfc3339_from_epoch_secs(std::int64_t seconds);

// Microseconds since the epoch, floored to the second (the fraction is dropped, never rounded up).
[[nodiscard]] std::string rfc3339_from_epoch_micros(std::int64_t micros);

} // namespace zerudur_events::offload
