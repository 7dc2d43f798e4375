// Minting, writing and splitting the ids carried in payloads and handles.
#include "zerudur_events/ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace zerudur_events::test {
namespace {

constexpr std::string_view kUuidText = "0190f3a2-7b1c-7d4e-8f00-123456789abc";

TEST(Ids, SplitUuidSuffix)
{
    auto uuid = platform::parse_uuid(kUuidText);
    ASSERT_TRUE(uuid);
    struct Case {
        std::string_view name;
        std::string text;
        std::optional<std::string> prefix;
    };
    const Case cases[] = {
        { "bare uuid", std::string(kUuidText), std::nullopt },
        { "hyphen and uuid", "-" + std::string(kUuidText), "" },
        { "label with hyphens", "ui-designer-" + std::string(kUuidText), "ui-designer" },
        { "upper-case uuid", "leader-0190F3A2-7B1C-7D4E-8F00-123456789ABC", "leader" },
        { "underscore separator", "leader_" + std::string(kUuidText), std::nullopt },
        { "not a uuid", "leader-0190f3a2-7b1c-7d4e-8f00-123456789abx", std::nullopt },
        { "simple form is no suffix", "leader-x0190f3a27b1c7d4e8f00123456789abc", std::nullopt },
        { "short text", "leader", std::nullopt },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto split = split_uuid_suffix(row.text);
        ASSERT_EQ(split.has_value(), row.prefix.has_value());
        if (split) {
            EXPECT_EQ(split->prefix, *row.prefix);
            EXPECT_EQ(split->uuid, *uuid);
        }
    }
}

TEST(Ids, UuidText)
{
    auto uuid = platform::parse_uuid(kUuidText);
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid_to_string(*uuid), kUuidText);
    EXPECT_EQ((RunId { *uuid }).to_string(), kUuidText);
}

// Four threads mint ids at once; each thread's ids must rise, and none may repeat.
TEST(Ids, NewV7UuidsAreStrictlyIncreasing)
{
    constexpr int kPerThread = 2000;
    std::vector<std::vector<platform::Uuid>> minted(4);
    {
        std::vector<std::jthread> threads;
        for (auto& list : minted) {
            threads.emplace_back([&list] {
                for (int i = 0; i < kPerThread; ++i)
                    list.push_back(new_v7_uuid());
            });
        }
    }
    std::vector<platform::Uuid> all;
    for (const auto& list : minted) {
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) { return a < b; }));
        for (std::size_t i = 1; i < list.size(); ++i)
            EXPECT_LT(list[i - 1], list[i]);
        all.insert(all.end(), list.begin(), list.end());
        EXPECT_EQ(list.front().version(), 7);
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

} // namespace
} // namespace zerudur_events::test
