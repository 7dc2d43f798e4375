#include "platform/uuid.h"

#include "platform/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace {

using platform::Uuid;
using platform::UuidParseErrorKind;
using platform::UuidV7Generator;

TEST(Uuid, TextRoundTripsAndParsingIsStrict)
{
    const std::string text = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    const auto parsed = platform::parse_uuid(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->to_string(), text);
    EXPECT_EQ(parsed->bytes[0], 0x01);
    EXPECT_EQ(parsed->bytes[15], 0x5b);
    EXPECT_EQ(parsed->version(), 7);
    EXPECT_EQ(platform::parse_uuid("00000000-0000-0000-0000-000000000000")->is_nil(), true);

    struct Case {
        const char* name;
        std::string text;
        UuidParseErrorKind kind;
    };
    const Case cases[] = {
        {"empty", "", UuidParseErrorKind::BadLength},
        {"one short", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5", UuidParseErrorKind::BadLength},
        {"one long", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b0", UuidParseErrorKind::BadLength},
        {"braces", "{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a}", UuidParseErrorKind::BadHyphen},
        {"no hyphens", "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b0000", UuidParseErrorKind::BadHyphen},
        {"hyphen moved", "0190a1b-2c3d4-7e5f-8a9b-0c1d2e3f4a5b", UuidParseErrorKind::BadHyphen},
        {"upper case", "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", UuidParseErrorKind::BadDigit},
        {"non-hex", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g", UuidParseErrorKind::BadDigit},
        {"extra hyphen in a group", "0190a1b2-c3d4-7e5f-8a9b--c1d2e3f4a5b", UuidParseErrorKind::BadDigit},
        {"embedded nul", std::string("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5\0", 36), UuidParseErrorKind::BadDigit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = platform::parse_uuid(c.text);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_FALSE(result.error().to_string().empty());
    }
}

TEST(Uuid, Version7CarriesTimeVersionAndVariant)
{
    const auto before = platform::now_epoch_millis();
    const Uuid id = platform::new_uuid_v7();
    const auto after = platform::now_epoch_millis();
    EXPECT_EQ(id.version(), 7);
    EXPECT_EQ(id.bytes[8] >> 6, 0b10);
    ASSERT_TRUE(id.timestamp_ms().has_value());
    EXPECT_GE(*id.timestamp_ms(), before);
    EXPECT_LE(*id.timestamp_ms(), after);
    EXPECT_EQ(platform::parse_uuid(id.to_string()).value(), id);
    EXPECT_FALSE(platform::uuid_v5(platform::kUuidNamespaceDns, "x").timestamp_ms().has_value());
}

TEST(Uuid, Version7IsStrictlyIncreasingAcrossThreads)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 20000; // far more than one millisecond's worth on any machine
    std::vector<std::vector<Uuid>> made(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&made, t] {
                for (int i = 0; i < kPerThread; ++i)
                    made[t].push_back(platform::new_uuid_v7());
            });
    }
    std::set<Uuid> all;
    for (const auto& ids : made) {
        EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end());
        // Text order is byte order, so ids sort as text the way they were made.
        for (std::size_t i = 1; i < ids.size(); ++i)
            ASSERT_LT(ids[i - 1].to_string(), ids[i].to_string());
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(Uuid, GeneratorKeepsOrderWithinAMillisecondAndWhenTheClockStepsBack)
{
    UuidV7Generator generator;
    // The largest seed a new millisecond can take, and a random tail that would sort high or low.
    const UuidV7Generator::RandomBits high {.counter_seed = ~std::uint64_t {0}, .tail = 0xffffffff};
    const UuidV7Generator::RandomBits low {.counter_seed = 0, .tail = 0};

    struct Step {
        std::int64_t clock_ms;
        UuidV7Generator::RandomBits random;
        std::int64_t expected_ms;
    };
    const Step steps[] = {
        {1000, high, 1000},
        {1000, low, 1000},  // same millisecond: the counter, not the random tail, decides
        {1000, high, 1000},
        {999, low, 1000},   // the clock stepped back: keep the last millisecond, keep counting
        {1001, low, 1001},  // a new millisecond may seed the counter lower than before
        {-5, high, 1001},   // before the epoch never appears in an id
    };
    Uuid previous;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.clock_ms);
        const Uuid id = generator.next(s.clock_ms, s.random);
        EXPECT_GT(id, previous);
        EXPECT_EQ(id.timestamp_ms(), s.expected_ms);
        EXPECT_EQ(id.version(), 7);
        EXPECT_EQ(id.bytes[8] >> 6, 0b10);
        previous = id;
    }
}

TEST(Uuid, Version5MatchesKnownIds)
{
    struct Case {
        const char* name;
        Uuid name_space;
        std::string_view input;
        std::string expected;
    };
    const Case cases[] = {
        {"dns", platform::kUuidNamespaceDns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
        {"url", platform::kUuidNamespaceUrl, "http://python.org/", "4c565f0d-3f5a-5890-b41b-20cf47701c5e"},
        {"empty name", platform::kUuidNamespaceDns, "", "4ebd0208-8328-5d69-8c44-ec50939c0967"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Uuid id = platform::uuid_v5(c.name_space, c.input);
        EXPECT_EQ(id.to_string(), c.expected);
        EXPECT_EQ(id.version(), 5);
    }
}

} // namespace
