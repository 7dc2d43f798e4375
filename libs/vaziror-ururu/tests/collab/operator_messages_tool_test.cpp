#include "vaziror_ururu/collab/operator_messages_tool.h"

#include "platform/blocking_pool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace vaziror_ururu::collab {
namespace {

using nlohmann::json;

constexpr std::int64_t kSecond = 1'000'000;

class FixedReader final : public OperatorRecordReader {
public:
    explicit FixedReader(std::expected<std::vector<OperatorEntry>, std::string> answer)
        : m_answer(std::move(answer))
    {
    }
    std::expected<std::vector<OperatorEntry>, std::string> read(const TimeWindow& window, std::uint64_t count) const override
    {
        std::scoped_lock lock(m_mutex);
        m_calls.emplace_back(window, count);
        return m_answer;
    }
    std::vector<std::pair<TimeWindow, std::uint64_t>> calls() const
    {
        std::scoped_lock lock(m_mutex);
        return m_calls;
    }

private:
    std::expected<std::vector<OperatorEntry>, std::string> m_answer;
    mutable std::mutex m_mutex;
    mutable std::vector<std::pair<TimeWindow, std::uint64_t>> m_calls;
};

TEST(OperatorTimeWindow, ParsesUtcMomentsAndRefusesBadOnes)
{
    const std::int64_t moment = 1'785'231'000LL * kSecond; // 2026-07-28T09:30:00Z
    struct Case {
        std::string_view name;
        json arguments;
        std::expected<TimeWindow, std::string> expected;
    };
    const Case cases[] = {
        {"no bounds", json::object(), TimeWindow {}},
        {"non-string bounds are absent", {{"since", 5}}, TimeWindow {}},
        {"since only, trimmed", {{"since", " 2026-07-28T09:30:00Z "}}, TimeWindow {.since = moment}},
        {"equal bounds", {{"since", "2026-07-28T09:30:00Z"}, {"until", "2026-07-28T09:30:00Z"}}, TimeWindow {moment, moment}},
        {"empty window",
         {{"since", "2026-07-28T09:30:01Z"}, {"until", "2026-07-28T09:30:00Z"}},
         std::unexpected(std::string("GetOperatorMessages: `since` (2026-07-28T09:30:01Z) is after `until` (2026-07-28T09:30:00Z), so "
                                     "the window is empty. Give the earlier moment as `since`."))},
        {"offset form refused",
         {{"until", "2026-07-28T09:30:00+00:00"}},
         std::unexpected(std::string("GetOperatorMessages: `until` must be a UTC timestamp in `YYYY-MM-DDTHH:MM:SSZ` form (e.g. "
                                     "`2026-07-28T09:30:00Z`); got `2026-07-28T09:30:00+00:00`."))},
        {"impossible date refused",
         {{"since", "2026-02-30T00:00:00Z"}},
         std::unexpected(std::string("GetOperatorMessages: `since` must be a UTC timestamp in `YYYY-MM-DDTHH:MM:SSZ` form (e.g. "
                                     "`2026-07-28T09:30:00Z`); got `2026-02-30T00:00:00Z`."))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_time_window(c.arguments, "GetOperatorMessages"), c.expected);
    }
    EXPECT_EQ(parse_utc_timestamp("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(parse_utc_timestamp("2024-02-29T23:59:59Z"), (1'709'251'199LL) * kSecond);
}

TEST(OperatorMessagesRendering, QuotesEveryLineAndLabelsEachEntry)
{
    const auto project = zerudur_events::ProjectId {*platform::parse_uuid("01890a5d-ac96-774b-bcce-b302099a8058")};
    EXPECT_EQ(render_operator_entries({}),
              "No authenticated operator messages matched the requested window in this agent's authorized scope.");

    OperatorEntry prompt {.kind = OperatorPrompt {"ship it\nnow\n"},
                          .session_handle = "orchestrator-a",
                          .channel = "desktop",
                          .effective_time = 1'785'231'000LL * kSecond,
                          .seq = 7,
                          .project = project};
    EXPECT_EQ(render_operator_entries({prompt}), "1 authenticated operator entry:\n"
                                                 "\n[2026-07-28T09:30:00Z · project 01890a5d-ac96-774b-bcce-b302099a8058 · to orchestrator-a · "
                                                 "operator (desktop) · prompt · seq 7]\n> ship it\n> now\n> \n");

    OperatorEntry answer {.kind = OperatorAnswer {{
                              AnsweredQuestion {.header = "Scope", .question = "Which?", .selected = {"A", "B"}, .free_text = "and C"},
                              AnsweredQuestion {.header = "Go", .question = "Now?", .selected = {}, .free_text = std::nullopt},
                              AnsweredQuestion {.header = "Why", .question = "Reason?", .selected = {}, .free_text = "because"},
                          }},
                          .session_handle = "tav-b",
                          .channel = "relay-7",
                          .effective_time = 0,
                          .seq = 3};
    OperatorEntry empty {.kind = OperatorPrompt {""}, .session_handle = "tav-b", .channel = "desktop", .effective_time = 0, .seq = 4};
    EXPECT_EQ(render_operator_entries({answer, empty}),
              "2 authenticated operator entries:\n"
              "\n[1970-01-01T00:00:00Z · machine · to tav-b · operator (relay-7) · answer · seq 3]\n"
              "> Question (Scope): Which?\n> Answer: A, B; and C\n> \n> Question (Go): Now?\n> Answer: (dismissed)\n> \n"
              "> Question (Why): Reason?\n> Answer: because\n"
              "\n[1970-01-01T00:00:00Z · machine · to tav-b · operator (desktop) · prompt · seq 4]\n> (empty message)\n");
}

TEST(GetOperatorMessagesTool, CountsWindowsAndReaderFailures)
{
    auto pool = std::make_shared<platform::BlockingPool>("operator-messages-test", 1);
    ToolContext context;
    platform::CancellationToken cancel;
    auto reader = std::make_shared<FixedReader>(std::vector<OperatorEntry> {});
    auto tool = GetOperatorMessagesTool::create(reader, pool);

    struct Case {
        std::string_view name;
        json arguments;
        std::optional<std::uint64_t> count; // none: nothing is read
        std::string_view text = "No authenticated operator messages matched the requested window in this agent's authorized scope.";
    };
    const Case cases[] = {
        {"defaults", json::object(), 10},
        {"zero is the default", {{"count", 0}}, 10},
        {"negative is the default", {{"count", -5}}, 10},
        {"fraction is the default", {{"count", 2.5}}, 10},
        {"whole float", {{"count", 7.0}}, 7},
        {"maximum accepted", {{"count", 100}}, 100},
        {"above the maximum", {{"count", 101}}, std::nullopt, "GetOperatorMessages: `count` cannot exceed 100; got 101."},
        {"saturated", {{"count", 1e30}}, std::nullopt, "GetOperatorMessages: `count` cannot exceed 100; got 9223372036854775807."},
        {"empty window reads nothing",
         {{"since", "2026-07-28T09:30:01Z"}, {"until", "2026-07-28T09:30:00Z"}},
         std::nullopt,
         "GetOperatorMessages: `since` (2026-07-28T09:30:01Z) is after `until` (2026-07-28T09:30:00Z), so the window is empty. Give "
         "the earlier moment as `since`."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = reader->calls().size();
        auto result = tool->execute(c.arguments, context, cancel);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->text, c.text);
        if (c.count) {
            ASSERT_EQ(reader->calls().size(), before + 1);
            EXPECT_EQ(reader->calls().back().second, *c.count);
        } else {
            EXPECT_EQ(reader->calls().size(), before);
        }
    }

    auto broken = GetOperatorMessagesTool::create(std::make_shared<FixedReader>(std::unexpected(std::string("open /x: gone"))), pool);
    auto failed = broken->execute(json::object(), context, cancel);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->text, "GetOperatorMessages: could not verify the complete operator record: open /x: gone");

    cancel.cancel();
    auto cancelled = tool->execute(json::object(), context, cancel);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().to_string(), "tool `GetOperatorMessages` cancelled before completion");
}

} // namespace
} // namespace vaziror_ururu::collab
