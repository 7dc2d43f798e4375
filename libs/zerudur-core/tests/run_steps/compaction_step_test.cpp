// The compaction step of a turn iteration, the handoff-budget countdown and the overflow rule, on a
// real event log.

#include "compaction_fixture.h"

#include "run/turn.h"

#include <gtest/gtest.h>

namespace zerudur_core::run::steps::compaction_test {
namespace {

using namespace std::chrono_literals;

// A session whose bound model has a 100,000-token window, compacting at half of it.
struct StepHarness : CompactionHarness {
    StepHarness()
    {
        seed_run();
        session->state.context.compaction_ratio = 0.5;
    }
    void set_used(std::uint32_t tokens) { session->state.context.used_tokens = tokens; }
    [[nodiscard]] std::vector<schema::PromptReceived> notices() const
    {
        std::vector<schema::PromptReceived> out;
        for (const auto& event : of_kind("prompt.received"))
            out.push_back(std::get<schema::PromptReceived>(event.payload.value));
        return out;
    }
};

std::optional<CompactionOutcome> step(StepHarness& h)
{
    auto result = run_compaction_step(*h.session, platform::CancellationToken::never());
    if (!result.has_value())
        throw std::runtime_error(result.error().to_string());
    return *result;
}

void count_down(StepHarness& h, int times)
{
    for (int index = 0; index < times; ++index)
        ASSERT_TRUE(count_down_handoff_budget(*h.session).has_value());
}

TEST(CompactionStep, NoticeWhenDueThenTheBudgetRunsOutAndAStandInBoundaryCommits)
{
    StepHarness h;
    auto& context = h.session->state.context;
    h.set_used(49999);
    EXPECT_EQ(step(h), std::nullopt);
    EXPECT_TRUE(h.notices().empty());
    EXPECT_EQ(context.notice_armed, 0U);

    h.set_used(50000);
    EXPECT_EQ(step(h), std::nullopt);
    const auto notices = h.notices();
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_EQ(notices[0].body, compaction_notice_text());
    EXPECT_EQ(notices[0].source, (schema::PromptSource {schema::PromptSource::Zerudur {.reason = schema::ZerudurReason::CompactionDue, .accountable_agent = std::nullopt}}));
    EXPECT_TRUE(notices[0].client_refs.empty());
    EXPECT_FALSE(notices[0].sent_at_epoch_micros.has_value());
    EXPECT_EQ(context.notice_armed, 1U);
    EXPECT_EQ(context.handoff_budget, 8U);
    EXPECT_EQ(h.recording->statuses(), std::vector<model::CompactionState> {model::CompactionState::Pending});
    // The model call of this iteration sees the notice.
    EXPECT_EQ(text_of(h.frame().back()).ends_with(compaction_notice_text()), true);

    // Seven model calls later the agent still has one left.
    count_down(h, 7);
    EXPECT_EQ(step(h), std::nullopt);
    count_down(h, 3);
    EXPECT_EQ(context.handoff_budget, 0U);
    EXPECT_EQ(step(h), CompactionOutcome::Compacted);
    EXPECT_EQ(h.last_compaction().frame_handoff_text, budget_ran_out_handoff_text());
    EXPECT_EQ(context.notice_armed, 0U);
    EXPECT_FALSE(context.notice_appended);
    EXPECT_EQ(h.notices().size(), 1U);
}

TEST(CompactionStep, APendingHandoffCommitsFirstAndStopsTheCountdown)
{
    StepHarness h;
    auto& state = h.session->state;
    h.set_used(60000);
    EXPECT_EQ(step(h), std::nullopt);
    count_down(h, 2);
    state.pending_handoff = "the mission, the slice, the next actions";
    count_down(h, 3);
    EXPECT_EQ(state.context.handoff_budget, 6U);

    EXPECT_EQ(step(h), CompactionOutcome::Compacted);
    EXPECT_FALSE(state.pending_handoff.has_value());
    EXPECT_EQ(h.last_compaction().frame_handoff_text, "the mission, the slice, the next actions");
    EXPECT_EQ(state.context.notice_armed, 0U);

    // Even without compaction being due, a handoff the agent delivered is committed.
    StepHarness idle;
    idle.session->state.pending_handoff = "unprompted handoff";
    EXPECT_EQ(step(idle), CompactionOutcome::Compacted);
    EXPECT_TRUE(idle.notices().empty());
}

TEST(CompactionStep, DisarmsWhenNoLongerDueAndRearmsWithoutASecondNotice)
{
    StepHarness h;
    auto& context = h.session->state.context;
    h.set_used(60000);
    EXPECT_EQ(step(h), std::nullopt);
    count_down(h, 3);

    // A larger window after a model-binding switch: not due any more.
    context.window_override = 200000;
    EXPECT_EQ(step(h), std::nullopt);
    EXPECT_EQ(context.notice_armed, 0U);
    EXPECT_EQ(context.handoff_budget, 5U);
    count_down(h, 2);
    EXPECT_EQ(context.handoff_budget, 5U);

    context.window_override = 0;
    EXPECT_EQ(step(h), std::nullopt);
    EXPECT_EQ(context.notice_armed, 1U);
    EXPECT_EQ(context.handoff_budget, 8U);
    EXPECT_EQ(h.notices().size(), 1U);
    EXPECT_TRUE(h.of_kind("compaction").empty());
}

TEST(CompactionStep, ARequestedBoundaryIsDueWhateverTheUsage)
{
    StepHarness h;
    h.set_used(0);
    h.session->state.context.boundary_requested = true;
    EXPECT_EQ(step(h), std::nullopt);
    EXPECT_EQ(h.notices().size(), 1U);
    EXPECT_EQ(h.session->state.context.notice_armed, 1U);
}

TEST(CompactionStep, AFailedNoticeAppendIsTriedAgainLater)
{
    StepHarness h;
    h.set_used(60000);
    run::test::replace_writer(h.session->components.writer, run::test::closed_writer(h.session->components.writer));
    auto result = run_compaction_step(*h.session, platform::CancellationToken::never());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, RunErrorKind::Log);
    EXPECT_FALSE(h.session->state.context.notice_appended);
    EXPECT_EQ(h.session->state.context.notice_armed, 0U);
}

struct OverflowHarness : StepHarness {
    InstantClock instant;
    std::uint32_t overflow_retries = 0;
    model_call::ModelCallFailure failure {
        .reason = "model call failed: the prompt is too long for this model",
        .retryable = false,
        .slow = false,
        .context_overflow = true,
    };

    OverflowHarness() { session->components.backoff_clock = &instant.clock; }

    OverflowStep overflow(const platform::CancellationToken& stop = platform::CancellationToken::never())
    {
        auto result = on_context_overflow(*session, failure, overflow_retries, cancel, stop);
        if (!result.has_value())
            throw std::runtime_error(result.error().to_string());
        return std::move(*result);
    }
};

TEST(CompactionOverflow, ThreeRetriesThenAStandInBoundaryWithTheCarriedInputThenTheTurnFails)
{
    OverflowHarness h;
    auto& state = h.session->state;
    state.carried_input = "please finish the migration";

    for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_TRUE(std::holds_alternative<OverflowRetry>(h.overflow()));
        EXPECT_EQ(h.overflow_retries, attempt);
    }
    EXPECT_EQ(h.instant.delays, (std::vector<std::chrono::nanoseconds> {500ms, 1s, 2s}));
    // The next iteration's compaction step finds compaction due and asks for a handoff.
    EXPECT_TRUE(state.context.boundary_requested);
    EXPECT_TRUE(h.of_kind("compaction").empty());

    EXPECT_TRUE(std::holds_alternative<OverflowRetry>(h.overflow()));
    EXPECT_EQ(h.instant.delays.size(), 3U);
    const auto boundary = h.last_compaction();
    EXPECT_EQ(boundary.frame_handoff_text, std::string(kCarriedInputHeader) + "\n\n" + context_outgrew_handoff_text(h.failure.reason)
                                               + "\nplease finish the migration");
    EXPECT_EQ(state.carried_input, "please finish the migration");
    EXPECT_FALSE(state.context.boundary_requested);
    EXPECT_EQ(h.overflow_retries, kOverflowBoundaryForced);

    const auto flow = h.overflow();
    ASSERT_TRUE(std::holds_alternative<TurnFlow>(flow));
    EXPECT_EQ(std::get<TurnFlow>(flow), (TurnFlow {TurnFlow::Failed {h.failure.reason}}));
    const auto failed = h.of_kind("turn.failed");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(std::get<schema::TurnFailed>(failed[0].payload.value).reason, h.failure.reason);
    EXPECT_EQ(h.of_kind("compaction").size(), 1U);
}

TEST(CompactionOverflow, ANoticeAlreadyInTheFrameIsNotCutShort)
{
    OverflowHarness h;
    h.session->state.context.notice_appended = true;
    EXPECT_TRUE(std::holds_alternative<OverflowRetry>(h.overflow()));
    EXPECT_FALSE(h.session->state.context.boundary_requested);
}

TEST(CompactionOverflow, TokensEndTheBackoff)
{
    {
        SCOPED_TRACE("the operator stops during the wait");
        OverflowHarness h;
        platform::CancellationToken stop;
        h.instant.on_sleep = [&] {
            stop.cancel();
            return false;
        };
        EXPECT_TRUE(std::holds_alternative<BoundaryPark>(h.overflow(stop)));
    }
    {
        SCOPED_TRACE("the run is cancelled during the wait: the next iteration closes it");
        OverflowHarness h;
        h.instant.on_sleep = [&] {
            h.cancel.cancel();
            return false;
        };
        EXPECT_TRUE(std::holds_alternative<OverflowRetry>(h.overflow()));
    }
}

TEST(CompactionOverflow, AForcedBoundaryThatEndsTheTurnFlushesTheUsage)
{
    OverflowHarness h;
    h.overflow_retries = 3;
    h.session->state.context.end_turn_after_boundary = true;
    const auto flow = h.overflow();
    ASSERT_TRUE(std::holds_alternative<TurnFlow>(flow));
    EXPECT_EQ(std::get<TurnFlow>(flow), (TurnFlow {TurnFlow::Yielded {std::nullopt}}));
    EXPECT_FALSE(h.session->state.context.end_turn_after_boundary);
    EXPECT_FALSE(h.session->state.context.usage_changed);
    ASSERT_EQ(h.of_kind("session.context_usage.updated").size(), 1U);
    EXPECT_EQ(h.last_compaction().frame_handoff_text, context_outgrew_handoff_text(h.failure.reason));
}

} // namespace
} // namespace zerudur_core::run::steps::compaction_test
