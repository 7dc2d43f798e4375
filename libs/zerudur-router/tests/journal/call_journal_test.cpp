#include "journal/call_journal.h"
#include "journal/call_open_guard.h"

#include "journal_log.h"

#include <gtest/gtest.h>

namespace zerudur_router::journal {
namespace {

namespace schema = zerudur_events::schema;
using redozuv_ivadidad::EndpointKind;
using zerudur_core::model::CallUsage;
using zerudur_core::model::RouterError;

TEST(CallJournal, OnlyTheFirstTerminalOfACallLands)
{
    test::JournalLog log;
    ASSERT_TRUE(persist_call_completed(log.writer(), "call-1", "session-a", schema::FinishReason::Stop, CallUsage {.prompt_tokens = 3}));

    const auto cancelled = persist_call_cancelled(log.writer(), "call-1", "session-a");
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind, zerudur_events::EventStoreErrorKind::Idempotent);
    const auto failed = persist_call_failed(log.writer(), "call-1", "session-a", RouterError::network("late"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, zerudur_events::EventStoreErrorKind::Idempotent);
    // A duplicate is only logged at debug level.
    log_terminal_persist_result(failed, kContextNetwork, "call-1");

    // Another call is not affected by the first one's guard.
    ASSERT_TRUE(persist_call_cancelled(log.writer(), "call-2", "session-a"));
    EXPECT_EQ(log.kinds(), (std::vector<std::string> {"llm.call.completed", "llm.call.cancelled"}));
    EXPECT_EQ(log.payloads_of<schema::LlmCallCancelled>().front().by_actor, "session-a");
}

TEST(CallJournal, FailuresCarryTheirSummaryAndWhetherTheyMayBeRetried)
{
    struct Case {
        std::string_view name;
        RouterError error;
        std::string_view reason;
        bool retryable;
    };
    const Case cases[] = {
        {"network", RouterError::network("connection reset"), "network: connection reset", true},
        {"auth", RouterError::auth(EndpointKind::Openrouter, "openrouter rejected api key"), "auth [openrouter]: openrouter rejected api key",
         false},
        {"event log", RouterError::event_log("disk full"), "event log: disk full", false},
        {"queue", RouterError::queue_exhausted(std::chrono::seconds(120)), "queue saturated: waited 120000ms for permit", true},
    };
    test::JournalLog log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string call_id = "call-" + std::string(c.name);
        ASSERT_TRUE(persist_call_failed(log.writer(), call_id, "session-a", c.error));
        const auto failed = log.payloads_of<schema::LlmCallFailed>().back();
        EXPECT_EQ(failed.call_id, call_id);
        EXPECT_EQ(failed.reason, c.reason);
        EXPECT_EQ(failed.retryable, c.retryable);
    }
}

TEST(CallJournal, StartedAppendRefusedBecomesEventLog)
{
    test::JournalLog log;
    log.refuse_kind("llm.call.started");
    schema::LlmCallStarted record;
    record.call_id = "call-1";
    const auto started = journal_call_started(log.writer(), record, "session-a");
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, zerudur_core::model::RouterErrorKind::EventLog);
    EXPECT_TRUE(started.error().to_string().starts_with("event log persist failed: "));
    EXPECT_TRUE(log.events().empty());
}

class FixedObserver final : public PlanUsageObserver {
public:
    explicit FixedObserver(std::optional<std::uint64_t> drop)
        : m_drop(drop)
    {
    }
    void observe_usage(const PlanUsage&) override { }
    std::optional<std::uint64_t> note_prepaid_balance(std::optional<std::uint64_t> balance) override
    {
        seen = balance;
        return m_drop;
    }
    std::optional<std::uint64_t> seen {};

private:
    std::optional<std::uint64_t> m_drop;
};

TEST(CallJournal, PlanAccountingByEndpoint)
{
    struct Case {
        std::string_view name;
        EndpointKind kind;
        std::optional<std::optional<std::uint64_t>> observer_drop; // outer absent: no observer
        std::optional<std::uint64_t> expected_cost;
        std::optional<std::uint64_t> expected_credits;
    };
    const Case cases[] = {
        {"openrouter keeps the stream's cost", EndpointKind::Openrouter, std::optional<std::uint64_t> {9}, 1234, std::nullopt},
        {"kimi is paid by subscription", EndpointKind::KimiPlan, std::nullopt, 0, 0},
        {"minimax is paid by subscription", EndpointKind::MinimaxPlan, std::optional<std::uint64_t> {9}, 0, 0},
        {"chatgpt balance drop", EndpointKind::OpenaiPlan, std::optional<std::uint64_t> {700}, 1234, 700},
        {"chatgpt no drop costs nothing", EndpointKind::OpenaiPlan, std::optional<std::uint64_t> {0}, 0, 0},
        {"xai meter cannot tell", EndpointKind::XaiPlan, std::optional<std::uint64_t> {}, 1234, std::nullopt},
        {"xai without a meter", EndpointKind::XaiPlan, std::nullopt, 1234, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallUsage usage {.prompt_tokens = 10, .cost_usd_micros = 1234};
        std::optional<FixedObserver> observer;
        if (c.observer_drop.has_value())
            observer.emplace(*c.observer_drop);
        apply_plan_accounting(c.kind, observer ? &*observer : nullptr, 5000, usage);
        EXPECT_EQ(usage.cost_usd_micros, c.expected_cost);
        EXPECT_EQ(usage.plan_credits_micros, c.expected_credits);
        EXPECT_EQ(usage.prompt_tokens, 10u);
    }
}

TEST(CallJournal, FinishReasonsWithoutANamedOneAreErrors)
{
    using zerudur_core::model::FinishReason;
    EXPECT_EQ(journal_finish_reason(std::nullopt), schema::FinishReason::Error);
    EXPECT_EQ(journal_finish_reason(FinishReason::Other), schema::FinishReason::Error);
    EXPECT_EQ(journal_finish_reason(FinishReason::ToolCalls), schema::FinishReason::ToolCalls);
}

TEST(CallOpenGuard, AnArmedGuardJournalsTheCancellationAndPricesTheCall)
{
    test::JournalLog log;
    int cost_steps = 0;
    std::optional<std::string> generation_id {"unexpected"};
    {
        CallOpenGuard guard(log.writer(), "call-1", "session-a", [&](std::optional<std::string> id) {
            ++cost_steps;
            generation_id = std::move(id);
        });
    }
    EXPECT_EQ(cost_steps, 1);
    EXPECT_EQ(generation_id, std::nullopt);
    EXPECT_EQ(log.payloads_of<schema::LlmCallCancelled>(), (std::vector {schema::LlmCallCancelled {"call-1", "session-a"}}));

    // Disarmed: the caller owns the outcome and gets the cost step back.
    {
        CallOpenGuard guard(log.writer(), "call-2", "session-a", [&](std::optional<std::string>) { ++cost_steps; });
        auto step = guard.disarm();
        EXPECT_TRUE(static_cast<bool>(step));
    }
    EXPECT_EQ(cost_steps, 1);
    EXPECT_EQ(log.events().size(), 1u);
}

} // namespace
} // namespace zerudur_router::journal
