// Wall-clock time as the system stores it: 64-bit epoch microseconds, milliseconds or seconds from
// the system clock, and the UTC text form `YYYY-MM-DDTHH:MM:SSZ` used in prompts and files. This is
// the one reading of the wall clock: a component whose tests need to set the time takes a
// `WallClock` (the system clock unless a test passes another) instead of reading it here.
//
// A system clock set before the epoch reads as 0: stored times are never negative, and a writer
// that must not stamp such a time can refuse 0.
//
// The system's times never precede the epoch. Formatting still renders an earlier instant as its
// true date (it cannot fail), but parsing refuses any text before 1970-01-01T00:00:00Z, so a parsed
// time is never negative. Parsing is strict: exactly that form, a real calendar date, no leap second,
// no fractions, no offset other than `Z`. Text holds whole seconds: sub-second parts of micros are
// dropped (rounded toward the earlier second).
#pragma once

#include "platform/cause.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

[[nodiscard]] std::int64_t now_epoch_micros();
[[nodiscard]] std::int64_t now_epoch_millis();
[[nodiscard]] std::int64_t now_epoch_seconds();

// The wall clock a component is given. Copyable and cheap; reads from any thread as long as the
// source it wraps may be called from any thread (the system clock's may).
class WallClock {
public:
    // Epoch microseconds.
    using Source = std::function<std::int64_t()>;

    // The system clock.
    WallClock() = default;
    // `source`, or the system clock when it is empty.
    explicit WallClock(Source source);
    // A clock that always reads `epoch_micros`.
    [[nodiscard]] static WallClock fixed_at(std::int64_t epoch_micros);

    [[nodiscard]] std::int64_t now_epoch_micros() const;
    [[nodiscard]] std::int64_t now_epoch_millis() const;

private:
    Source m_source;
};

[[nodiscard]] std::string utc_text_from_seconds(std::int64_t epoch_seconds);
[[nodiscard]] std::string utc_text_from_micros(std::int64_t epoch_micros);

enum class TimeParseErrorKind : std::uint8_t { BadFormat, BadDate, BadTimeOfDay, BeforeEpoch };
[[nodiscard]] std::string_view display_text(TimeParseErrorKind kind);

struct TimeParseError {
    TimeParseErrorKind kind;
    std::string text; // the refused input
    Cause cause {};

    [[nodiscard]] std::string to_string() const;
};

// Epoch seconds of `YYYY-MM-DDTHH:MM:SSZ`.
[[nodiscard]] std::expected<std::int64_t, TimeParseError> parse_utc_text(std::string_view text);

} // namespace platform
