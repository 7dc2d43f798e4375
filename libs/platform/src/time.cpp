#include "platform/time.h"

#include <date/date.h>
#include <fmt/format.h>

#include <array>
#include <chrono>

namespace platform {

namespace {

constexpr std::array<std::string_view, 4> kDisplayTexts = {
    "time text is not in the form YYYY-MM-DDTHH:MM:SSZ",
    "time text has no such calendar date",
    "time text has no such time of day",
    "time text is before 1970-01-01T00:00:00Z",
};

template <typename Duration>
std::int64_t now_in()
{
    const auto count = std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch()).count();
    return count < 0 ? 0 : static_cast<std::int64_t>(count);
}

// Digits at [position, position + count) as a number, or -1 when any of them is not a digit.
int digits_at(std::string_view text, std::size_t position, std::size_t count)
{
    int value = 0;
    for (std::size_t i = position; i < position + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

std::string_view display_text(TimeParseErrorKind kind)
{
    return kDisplayTexts.at(static_cast<std::size_t>(kind));
}

std::string TimeParseError::to_string() const
{
    return fmt::format("{}: {:?}", display_text(kind), text);
}

std::int64_t now_epoch_micros()
{
    return now_in<std::chrono::microseconds>();
}

std::int64_t now_epoch_millis()
{
    return now_in<std::chrono::milliseconds>();
}

std::int64_t now_epoch_seconds()
{
    return now_in<std::chrono::seconds>();
}

WallClock::WallClock(Source source)
    : m_source(std::move(source))
{
}

WallClock WallClock::fixed_at(std::int64_t epoch_micros)
{
    return WallClock([epoch_micros] { return epoch_micros; });
}

std::int64_t WallClock::now_epoch_micros() const
{
    return m_source ? m_source() : platform::now_epoch_micros();
}

std::int64_t WallClock::now_epoch_millis() const
{
    // Floor, so a clock set before the epoch by a test stays consistent with its micros.
    return m_source ? date::floor<std::chrono::milliseconds>(std::chrono::microseconds {m_source()}).count()
                    : platform::now_epoch_millis();
}

std::string utc_text_from_seconds(std::int64_t epoch_seconds)
{
    const date::sys_seconds instant {std::chrono::seconds {epoch_seconds}};
    const auto day = date::floor<date::days>(instant);
    const date::year_month_day ymd {day};
    const date::hh_mm_ss time {instant - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z",
                       static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()),
                       time.hours().count(),
                       time.minutes().count(),
                       time.seconds().count());
}

std::string utc_text_from_micros(std::int64_t epoch_micros)
{
    // Floor, not truncation toward zero, so an instant just before a second renders as that second.
    return utc_text_from_seconds(date::floor<std::chrono::seconds>(std::chrono::microseconds {epoch_micros}).count());
}

std::expected<std::int64_t, TimeParseError> parse_utc_text(std::string_view text)
{
    const auto fail = [&](TimeParseErrorKind kind) {
        return std::unexpected(TimeParseError {.kind = kind, .text = std::string(text), .cause = nullptr});
    };
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':'
        || text[19] != 'Z')
        return fail(TimeParseErrorKind::BadFormat);
    const int year = digits_at(text, 0, 4);
    const int month = digits_at(text, 5, 2);
    const int day = digits_at(text, 8, 2);
    const int hour = digits_at(text, 11, 2);
    const int minute = digits_at(text, 14, 2);
    const int second = digits_at(text, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return fail(TimeParseErrorKind::BadFormat);

    const date::year_month_day ymd {date::year {year}, date::month {static_cast<unsigned>(month)},
                                    date::day {static_cast<unsigned>(day)}};
    if (!ymd.ok())
        return fail(TimeParseErrorKind::BadDate);
    if (hour > 23 || minute > 59 || second > 59)
        return fail(TimeParseErrorKind::BadTimeOfDay);
    if (year < 1970)
        return fail(TimeParseErrorKind::BeforeEpoch);

    const auto days = date::sys_days {ymd}.time_since_epoch().count();
    return static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

} // namespace platform
