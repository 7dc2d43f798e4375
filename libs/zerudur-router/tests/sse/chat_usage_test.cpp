#include "zerudur_router/sse/budget.h"
#include "zerudur_router/sse/chat_usage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace zerudur_router::sse;
using zerudur_core::model::RouterErrorKind;

namespace {

TEST(ChatUsageTest, ReadsUsageObjects)
{
    struct Case {
        std::string_view name;
        std::string_view json;
        CallUsage expected;
    };
    const auto usage = [](std::uint32_t prompt, std::uint32_t cached, std::optional<std::uint64_t> cost) {
        CallUsage value;
        value.prompt_tokens = prompt;
        value.cached_tokens = cached;
        value.cost_usd_micros = cost;
        return value;
    };
    CallUsage full;
    full.prompt_tokens = 10;
    full.completion_tokens = 2;
    full.reasoning_tokens = 1;
    full.cache_write_tokens = 3;
    const Case cases[] = {
        {"micro cost", R"({"cost":0.000123})", usage(0, 0, 123)},
        {"half rounds away from zero", R"({"cost":0.0000005})", usage(0, 0, 1)},
        {"integer cost", R"({"cost":2})", usage(0, 0, 2000000)},
        {"negative zero", R"({"cost":-0.0})", usage(0, 0, 0)},
        {"string cost is absent", R"({"cost":"0.1"})", usage(0, 0, std::nullopt)},
        {"detailed cached zero falls back", R"({"prompt_tokens_details":{"cached_tokens":0},"cached_tokens":7})", usage(0, 7, std::nullopt)},
        {"detailed cached wins", R"({"prompt_tokens_details":{"cached_tokens":5},"cached_tokens":7})", usage(0, 5, std::nullopt)},
        {"saturates", R"({"prompt_tokens":5000000000})", usage(4294967295u, 0, std::nullopt)},
        {"negative count", R"({"prompt_tokens":-3})", usage(0, 0, std::nullopt)},
        {"float count", R"({"prompt_tokens":12.0})", usage(0, 0, std::nullopt)},
        {"not an object", R"([1,2])", usage(0, 0, std::nullopt)},
        {"details", R"({"prompt_tokens":10,"completion_tokens":2,"completion_tokens_details":{"reasoning_tokens":1},"prompt_tokens_details":{"cache_write_tokens":3}})",
         full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_chat_usage(nlohmann::json::parse(c.json));
        ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(ChatUsageTest, RefusesMalformedCosts)
{
    struct Case {
        double dollars;
        std::string_view detail;
    };
    const Case cases[] = {{-0.01, "invalid usage.cost"},
                          {std::numeric_limits<double>::quiet_NaN(), "invalid usage.cost"},
                          {std::numeric_limits<double>::infinity(), "invalid usage.cost"},
                          {2e13, "usage.cost overflow"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dollars);
        auto micros = cost_usd_to_micros(c.dollars);
        ASSERT_FALSE(micros.has_value());
        EXPECT_EQ(micros.error().kind, RouterErrorKind::ParseError);
        EXPECT_EQ(micros.error().detail, c.detail);
    }
}

TEST(ChatUsageTest, GenerationIds)
{
    EXPECT_TRUE(validate_generation_id("gen-123:abc_DEF").has_value());
    EXPECT_TRUE(validate_generation_id(std::string(128, 'a')).has_value());
    EXPECT_EQ(validate_generation_id("").error().detail, "invalid OpenRouter generation id length");
    EXPECT_EQ(validate_generation_id(std::string(129, 'a')).error().detail, "invalid OpenRouter generation id length");
    EXPECT_EQ(validate_generation_id("gen/1").error().detail, "invalid OpenRouter generation id characters");
}

TEST(ChatUsageTest, FinishesToolCallSlots)
{
    ToolCallSlots missing_id;
    missing_id[4] = {.name = "Read", .arguments = "", .id = std::nullopt};
    EXPECT_EQ(finish_chat_tool_calls(missing_id).error().detail, "tool call 4 missing id at stream end");

    ToolCallSlots missing_name;
    missing_name[1] = {.name = "", .arguments = "", .id = "c"};
    EXPECT_EQ(finish_chat_tool_calls(missing_name).error().detail, "tool call 1 missing name at stream end");

    ToolCallSlots cut_off;
    cut_off[0] = {.name = "Edit", .arguments = R"({"path":)", .id = "c"};
    const auto error = finish_chat_tool_calls(cut_off).error();
    EXPECT_EQ(error.kind, RouterErrorKind::InvalidToolCallArgs);
    EXPECT_EQ(error.name, "Edit");
    EXPECT_EQ(error.index, 0u);
    EXPECT_FALSE(error.detail.empty());
}

// One thread charges one budget; the shared counter is a local one so other tests are unaffected.
TEST(SseBudgetTest, EnforcesEveryLimit)
{
    std::atomic<std::uint64_t> live {0};
    {
        SseBudget budget(live);
        EXPECT_TRUE(budget.account(kMaxEventDataBytes).has_value());
        EXPECT_EQ(budget.account(kMaxEventDataBytes + 1).error().detail, "one data line exceeds 262144 bytes");
        // Fill the stream to exactly 16 MiB, then one more byte is refused.
        for (int i = 1; i < 64; ++i)
            ASSERT_TRUE(budget.account(kMaxEventDataBytes).has_value());
        EXPECT_EQ(budget.bytes(), kMaxStreamDataBytes);
        EXPECT_EQ(budget.account(1).error().detail, "stream exceeds 16777216 bytes");
        EXPECT_EQ(live.load(), kMaxStreamDataBytes);
    }
    EXPECT_EQ(live.load(), 0u);

    SseBudget counted(live);
    for (std::uint64_t i = 0; i < kMaxEventsPerStream; ++i)
        ASSERT_TRUE(counted.account(0).has_value());
    EXPECT_EQ(counted.account(0).error().detail, "stream exceeds 1000000 data lines");

    live.store(kMaxLiveDataBytes);
    SseBudget crowded(live);
    EXPECT_EQ(crowded.account(1).error().detail, "concurrent streams exceed 4294967296 bytes");
    EXPECT_EQ(live.load(), kMaxLiveDataBytes);
}

} // namespace
