#include "zerudur_runtime/factory/todo_nudge.h"

#include <gtest/gtest.h>

#include <atomic>

namespace zerudur_runtime::factory {
namespace {

constexpr std::int64_t kMinute = 60'000'000;
constexpr std::int64_t kAssembly = 1'800'000'000'000'000;

struct Clock {
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(kAssembly);
    platform::WallClock wall() const
    {
        return platform::WallClock([now = now] { return now->load(); });
    }
};

std::optional<std::string> nudge_at(TodoNudge& nudge, EnrichmentPointKind kind = EnrichmentPointKind::ToolFinished)
{
    auto output = nudge.enrich_output(EnrichmentPoint {.kind = kind}, 0, 0);
    if (output.action == EnrichmentMessages::None)
        return std::nullopt;
    EXPECT_EQ(output.messages.size(), 1u);
    return std::get<zerudur_core::model::TextContent>(output.messages.at(0).content).text;
}

TEST(TodoNudge, RemindsOfAMissingOrStaleListAtMostEveryTenMinutes)
{
    struct Step {
        std::int64_t at;                      // minutes after assembly
        std::optional<std::int64_t> written;  // a list written at this minute (empty when negative)
        EnrichmentPointKind kind;
        std::optional<std::string> expected;
    };
    const std::string missing(kTodoMissingText);
    struct Case {
        std::string_view name;
        std::int64_t seed_written; // 0: never written
        bool seed_empty;
        std::vector<Step> steps;
    };
    const auto stale = [](std::int64_t minutes) { return std::optional {todo_stale_text(minutes)}; };
    const Case cases[] = {
        {"no list: nothing for ten minutes, then every ten minutes",
         0, true,
         {{9, {}, EnrichmentPointKind::InputReceived, {}},
          {10, {}, EnrichmentPointKind::ReasoningFinished, {}},
          {10, {}, EnrichmentPointKind::InputReceived, missing},
          {19, {}, EnrichmentPointKind::ToolFinished, {}},
          {20, {}, EnrichmentPointKind::ToolFinished, missing}}},
        {"a list nine minutes old draws nothing and keeps the cooldown as it was",
         0, true,
         {{10, 1, EnrichmentPointKind::ToolFinished, {}},
          {11, {}, EnrichmentPointKind::ToolFinished, stale(10)},
          {12, {}, EnrichmentPointKind::ToolFinished, {}}}},
        {"a resumed session's old list is stale at the first eligible point", kAssembly - 61 * kMinute, false,
         {{10, {}, EnrichmentPointKind::ToolFinished, stale(71)}, {15, {}, EnrichmentPointKind::ToolFinished, {}}, {20, {}, EnrichmentPointKind::ToolFinished, stale(81)}}},
        {"an empty list written is no list", kAssembly - kMinute, true, {{10, {}, EnrichmentPointKind::InputReceived, missing}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clock clock;
        auto activity = std::make_shared<TodoActivity>(c.seed_written, c.seed_empty);
        TodoNudge nudge(activity, clock.wall());
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.at);
            clock.now->store(kAssembly + step.at * kMinute);
            if (step.written)
                activity->record(kAssembly + *step.written * kMinute, false);
            EXPECT_EQ(nudge_at(nudge, step.kind), step.expected);
        }
    }

    // A list written exactly ten minutes ago says 10; 10:59 still says 10.
    Clock clock;
    auto activity = std::make_shared<TodoActivity>(kAssembly, false);
    TodoNudge nudge(activity, clock.wall());
    clock.now->store(kAssembly + 10 * kMinute);
    EXPECT_EQ(nudge_at(nudge), todo_stale_text(10));
    clock.now->store(kAssembly);
    TodoNudge later(std::make_shared<TodoActivity>(kAssembly - 59'000'000, false), clock.wall());
    clock.now->store(kAssembly + 10 * kMinute);
    EXPECT_EQ(nudge_at(later), todo_stale_text(10));
    // A clock that went backwards is too recent.
    clock.now->store(kAssembly - kMinute);
    EXPECT_EQ(nudge_at(later), std::nullopt);
}

} // namespace
} // namespace zerudur_runtime::factory
