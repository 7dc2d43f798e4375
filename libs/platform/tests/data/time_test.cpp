#include "platform/time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::TimeParseErrorKind;

TEST(UtcText, FormatsSecondsAndMicros)
{
    struct Case {
        const char* name;
        std::int64_t seconds;
        std::string text;
    };
    const Case cases[] = {
        {"epoch", 0, "1970-01-01T00:00:00Z"},
        {"leap day", 951782400, "2000-02-29T00:00:00Z"},
        {"end of a day", 1709251199, "2024-02-29T23:59:59Z"},
        {"far future", 253402300799, "9999-12-31T23:59:59Z"},
        {"before the epoch renders its true date", -1, "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::utc_text_from_seconds(c.seconds), c.text);
        EXPECT_EQ(platform::utc_text_from_micros(c.seconds * 1000000 + 999999), c.text);
        if (c.seconds >= 0) {
            EXPECT_EQ(platform::parse_utc_text(c.text).value(), c.seconds);
        }
    }
}

TEST(UtcText, ParsingAcceptsOnlyTheOneForm)
{
    struct Case {
        const char* name;
        std::string text;
        std::optional<TimeParseErrorKind> error;
        std::int64_t seconds = 0;
    };
    const Case cases[] = {
        {"plain", "2024-06-01T12:34:56Z", std::nullopt, 1717245296},
        {"epoch", "1970-01-01T00:00:00Z", std::nullopt, 0},
        {"just before the epoch", "1969-12-31T23:59:59Z", TimeParseErrorKind::BeforeEpoch},
        {"year zero", "0000-01-01T00:00:00Z", TimeParseErrorKind::BeforeEpoch},
        {"no leap day", "2023-02-29T00:00:00Z", TimeParseErrorKind::BadDate},
        {"no leap day in 1900", "1900-02-29T00:00:00Z", TimeParseErrorKind::BadDate},
        {"day 31 of april", "2024-04-31T00:00:00Z", TimeParseErrorKind::BadDate},
        {"month 13", "2024-13-01T00:00:00Z", TimeParseErrorKind::BadDate},
        {"month 0", "2024-00-01T00:00:00Z", TimeParseErrorKind::BadDate},
        {"day 0", "2024-01-00T00:00:00Z", TimeParseErrorKind::BadDate},
        {"hour 24", "2024-01-01T24:00:00Z", TimeParseErrorKind::BadTimeOfDay},
        {"minute 60", "2024-01-01T00:60:00Z", TimeParseErrorKind::BadTimeOfDay},
        {"leap second", "2016-12-31T23:59:60Z", TimeParseErrorKind::BadTimeOfDay},
        {"empty", "", TimeParseErrorKind::BadFormat},
        {"lower-case z", "2024-06-01T12:34:56z", TimeParseErrorKind::BadFormat},
        {"space for T", "2024-06-01 12:34:56Z", TimeParseErrorKind::BadFormat},
        {"offset", "2024-06-01T12:34:56+00:00", TimeParseErrorKind::BadFormat},
        {"fraction", "2024-06-01T12:34:56.5Z", TimeParseErrorKind::BadFormat},
        {"no zone", "2024-06-01T12:34:56", TimeParseErrorKind::BadFormat},
        {"sign in a field", "2024-06-01T12:-4:56Z", TimeParseErrorKind::BadFormat},
        {"letter in a field", "2024-06-0aT12:34:56Z", TimeParseErrorKind::BadFormat},
        {"trailing text", "2024-06-01T12:34:56Zx", TimeParseErrorKind::BadFormat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = platform::parse_utc_text(c.text);
        if (!c.error) {
            ASSERT_TRUE(result.has_value()) << result.error().to_string();
            EXPECT_EQ(*result, c.seconds);
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, *c.error);
        EXPECT_EQ(result.error().text, c.text);
    }
}

TEST(Clock, UnitsAgree)
{
    const auto seconds_before = platform::now_epoch_seconds();
    const auto millis = platform::now_epoch_millis();
    const auto micros = platform::now_epoch_micros();
    const auto seconds_after = platform::now_epoch_seconds();
    EXPECT_LE(seconds_before * 1000, millis);
    EXPECT_LE(millis, micros / 1000);
    EXPECT_LE(micros / 1000000, seconds_after);
    EXPECT_GT(seconds_before, 1700000000); // a clock in the past century's seconds would mean wrong units
}

TEST(Clock, AGivenClockReplacesTheSystemClock)
{
    const platform::WallClock fixed = platform::WallClock::fixed_at(1'700'000'000'123'456);
    EXPECT_EQ(fixed.now_epoch_micros(), 1'700'000'000'123'456);
    EXPECT_EQ(fixed.now_epoch_millis(), 1'700'000'000'123);
    EXPECT_EQ(platform::WallClock::fixed_at(-1).now_epoch_millis(), -1);

    std::int64_t now = 5;
    const platform::WallClock stepped([&] { return now; });
    now = 7;
    EXPECT_EQ(stepped.now_epoch_micros(), 7);

    // Without a source, and with an empty one, it is the system clock.
    for (const platform::WallClock& system : {platform::WallClock {}, platform::WallClock {platform::WallClock::Source {}}}) {
        const auto before = platform::now_epoch_micros();
        const auto read = system.now_epoch_micros();
        const auto after = platform::now_epoch_micros();
        EXPECT_LE(before, read);
        EXPECT_LE(read, after);
    }
}

} // namespace
