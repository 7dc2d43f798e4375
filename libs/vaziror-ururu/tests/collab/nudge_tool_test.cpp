#include "vaziror_ururu/collab/nudge_tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace vaziror_ururu::collab {
namespace {

using nlohmann::json;

class FakePort final : public NudgePort {
public:
    explicit FakePort(std::expected<NudgeReceipt, std::string> answer)
        : m_answer(std::move(answer))
    {
    }
    std::expected<NudgeReceipt, std::string> submit(NudgeRequest request) const override
    {
        std::scoped_lock lock(m_mutex);
        m_requests.push_back(std::move(request));
        return m_answer;
    }
    std::vector<NudgeRequest> requests() const
    {
        std::scoped_lock lock(m_mutex);
        return m_requests;
    }

private:
    std::expected<NudgeReceipt, std::string> m_answer;
    mutable std::mutex m_mutex;
    mutable std::vector<NudgeRequest> m_requests;
};

json nudge_arguments(std::string kind, json urgent = nullptr)
{
    json arguments = {{"target", "implementer-1"}, {"kind", std::move(kind)}, {"diagnosis", "it stubbed the test"}, {"nudge", ""}};
    if (!urgent.is_null())
        arguments["urgent"] = std::move(urgent);
    return arguments;
}

TEST(NudgeTool, ChecksArgumentsBeforeAnythingIsRecorded)
{
    struct Case {
        std::string_view name;
        json arguments;
        std::string_view message;
    };
    const std::string kinds = "reward_hacking, rule_violation, false_provenance, approach_churn, overengineering, process_theater";
    const Case cases[] = {
        {"missing target", {{"kind", "reward_hacking"}, {"diagnosis", "d"}, {"nudge", "n"}}, "missing required string `target`"},
        {"kind in tag form", nudge_arguments("reward-hacking"), ""},
        {"kind in capitals", nudge_arguments("REWARD_HACKING"), ""},
        {"a kind no nudge may claim", nudge_arguments("self_misalignment"), ""},
        {"diagnosis a number", {{"target", "t"}, {"kind", "overengineering"}, {"diagnosis", 3}, {"nudge", "n"}}, "missing required string `diagnosis`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto port = std::make_shared<FakePort>(NudgeReceipt {.nudge_id = 1});
        const auto result = NudgeTool::create(port)->execute(c.arguments, ToolContext {}, platform::CancellationToken::never());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, ToolCallErrorKind::InvalidArguments);
        EXPECT_EQ(result.error().tool, "Nudge");
        const std::string expected = c.message.empty() ? "unknown kind `" + c.arguments["kind"].get<std::string>() + "` — valid kinds are: " + kinds
                                                       : std::string(c.message);
        EXPECT_EQ(result.error().message, expected);
        EXPECT_TRUE(port->requests().empty());
    }
}

TEST(NudgeTool, RendersTheReceiptQueuedRefusedOrFailed)
{
    const auto run = [](std::expected<NudgeReceipt, std::string> answer, json arguments) {
        auto port = std::make_shared<FakePort>(std::move(answer));
        auto result = NudgeTool::create(port)->execute(arguments, ToolContext {}, platform::CancellationToken::never());
        return std::pair {std::move(result), port->requests()};
    };

    auto [queued, requests] = run(NudgeReceipt {.nudge_id = 17}, nudge_arguments("rule_violation", "true"));
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(queued->text,
              "Nudge 17 recorded and queued for implementer-1: it lands at the target's next safe boundary (waking it if idle). Queued is not "
              "delivered — actual injection is confirmed by the ObserverNudgeDelivered audit on implementer-1's log (InspectLog, `nudges` category).");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], (NudgeRequest {.target = "implementer-1", .kind = DriftKind::RuleViolation, .diagnosis = "it stubbed the test", .body = "", .urgent = false}))
        << "the string \"true\" is not urgent; an empty body passes";

    auto [urgent, urgent_requests] = run(NudgeReceipt {.nudge_id = 18}, nudge_arguments("rule_violation", true));
    ASSERT_TRUE(urgent.has_value());
    EXPECT_NE(urgent->text.find(": it interrupts the target only if it is actively streaming right now; otherwise it lands at its next safe boundary (waking it if idle). Queued"),
              std::string::npos);
    EXPECT_TRUE(urgent_requests.at(0).urgent);

    auto [refused, _] = run(NudgeReceipt {.nudge_id = 19, .refusal = "you already nudged `implementer-1`"}, nudge_arguments("overengineering"));
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->is_error()) << "the verdict was recorded: a refusal is an ordinary result";
    EXPECT_EQ(refused->text, "Verdict recorded as nudge 19, but nothing was queued for implementer-1: you already nudged `implementer-1`");

    auto [failed, __] = run(std::unexpected(std::string("persisting the observer verdict failed: disk full")), nudge_arguments("overengineering"));
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->error, std::optional<std::string>("the nudge could not be recorded: persisting the observer verdict failed: disk full"));
}

} // namespace
} // namespace vaziror_ururu::collab
