// A whole turn across a compaction boundary: the notice reaches the model, the agent delivers its
// handoff through `Compact`, the boundary commits before the next model call, and that call starts
// from the handoff.

#include "compaction_fixture.h"

#include "zerudur_core/run/steps/binding_switch.h"
#include "run/turn.h"

#include <gtest/gtest.h>

namespace zerudur_core::run::steps::compaction_test {
namespace {

// The harness's steps, with the turn boundary reduced to the compaction step, the compaction steps
// the real ones, and room for a model-binding switch.
class CompactingSteps final : public run::test::FakeSteps, public BindingSwitchSlotsHolder {
public:
    BindingSwitchSlots slots;
    BindingSwitchSlots& binding_switch_slots() override { return slots; }

    std::expected<BindingStep, RunError> compact_on_request(AgentSession& s, const TurnArgs& a, const platform::CancellationToken& c,
                                                            ingress::SessionIngress& queue) override
    {
        return steps::compact_on_request(s, a, c, &queue);
    }
    std::expected<void, RunError> resume_pending_handoff(AgentSession& s) override { return steps::resume_pending_handoff(s); }
    std::expected<bool, RunError> perform_compaction(AgentSession& s, std::string text, const platform::CancellationToken& t) override
    {
        return steps::perform_compaction(s, std::move(text), t);
    }
    std::expected<BoundaryStep, RunError> turn_boundary(AgentSession& s, ingress::SessionIngress*, const TurnArgs&, const platform::CancellationToken&,
                                                        const platform::CancellationToken& t) override
    {
        const auto outcome = KV_TRY(run_compaction_step(s, t));
        if (outcome == CompactionOutcome::Stopped)
            return BoundaryPark {};
        return BoundaryContinue {.compacted = outcome == CompactionOutcome::Compacted};
    }
    std::expected<void, RunError> count_down_handoff_budget(AgentSession& s) override { return steps::count_down_handoff_budget(s); }
    std::expected<OverflowStep, RunError> on_context_overflow(AgentSession& s, const model_call::ModelCallFailure& f, std::uint32_t& r,
                                                              const platform::CancellationToken& c, const platform::CancellationToken& t) override
    {
        return steps::on_context_overflow(s, f, r, c, t);
    }
};

// A session whose `Compact` tool leaves its handoff in the session record, as the tool-output records
// do, with the real compaction steps installed.
struct TurnHarness : CompactionHarness {
    CompactingSteps* compacting = nullptr;
    RunId run_id {};

    TurnHarness()
        : CompactionHarness([this](std::string_view name, const nlohmann::json& args, const platform::CancellationToken&) -> vaziror_ururu::ToolResult {
            if (name == "Compact") {
                session->state.pending_handoff = args.at("handoff").get<std::string>();
                return vaziror_ururu::ToolOutput::plain("Compaction handoff accepted — the boundary commits before your next inference.");
            }
            return vaziror_ururu::ToolOutput::plain("file contents");
        })
    {
        auto owned = std::make_unique<CompactingSteps>();
        compacting = owned.get();
        steps = compacting;
        session->components.steps = std::move(owned);
        run_id = seed_run();
    }
};

TEST(CompactionTurn, TheHandoffDeliveredAfterTheNoticeOpensTheNextFrame)
{
    TurnHarness h;
    h.seed(schema::PromptReceived {.source = run::test::operator_source(), .body = "migrate the schema", .client_refs = {}, .sent_at_epoch_micros = std::nullopt});
    auto& context = h.session->state.context;
    context.compaction_ratio = 0.5;
    context.window_override = 1000;
    context.used_tokens = 600;

    h.model->script(run::test::tool_reply({run::test::tool_call("c1", "Read", R"({"path":"schema.sql"})")}));
    h.model->script(run::test::tool_reply({run::test::tool_call("c2", "Compact", R"({"handoff":"Mission: migrate the schema. Next: step 3."})")}));
    h.model->script(run::test::text_reply("done"));

    const TurnArgs args {.run_id = h.run_id};
    auto flow = run_turn(*h.session, h.cancel, args, nullptr, platform::CancellationToken {});
    ASSERT_TRUE(flow.has_value()) << flow.error().to_string();
    EXPECT_EQ(*flow, (TurnFlow {TurnFlow::Yielded {"done"}}));

    const auto requests = h.model->requests();
    ASSERT_EQ(requests.size(), 3U);
    // The first call already carries the notice, appended once.
    EXPECT_TRUE(text_of(requests[0].messages.back()).ends_with(compaction_notice_text()));
    EXPECT_EQ(h.of_kind("prompt.received").size(), 2U);

    // The third call starts from the boundary: system text, head, handoff; the notice is gone.
    const auto& fresh = requests[2].messages;
    ASSERT_EQ(fresh.size(), 3U);
    EXPECT_NE(text_of(fresh[1]).find("\n1. Read {\"path\":\"schema.sql\"}"), std::string::npos);
    EXPECT_EQ(text_of(fresh[1]).find("Compact"), std::string::npos);
    EXPECT_EQ(text_of(fresh[2]), "This was your handoff to yourself:\n\nMission: migrate the schema. Next: step 3.\n\nContinue.");

    const auto boundary = h.last_compaction();
    EXPECT_EQ(boundary.frame_handoff_text, "Mission: migrate the schema. Next: step 3.");
    EXPECT_EQ(context.compaction_count, 1U);
    EXPECT_EQ(context.notice_armed, 0U);
    // The call after the notice counted against the handoff budget; the one that delivered did not.
    EXPECT_EQ(context.handoff_budget, kHandoffBudgetOnNotice - 1);
    EXPECT_EQ(h.recording->statuses().front(), model::CompactionState::Pending);
}

TEST(CompactionTurn, ACompactionRequestRunsAHandoffTurnThatEndsAtTheBoundary)
{
    {
        SCOPED_TRACE("nothing used: no turn, nothing appended");
        TurnHarness h;
        const auto before = h.events().size();
        auto step = compact_on_request(*h.session, TurnArgs {.run_id = h.run_id}, h.cancel);
        ASSERT_TRUE(step.has_value()) << step.error().to_string();
        EXPECT_TRUE(std::holds_alternative<StepContinue>(*step));
        EXPECT_EQ(h.events().size(), before);
        EXPECT_EQ(h.model->calls(), 0);
    }
    {
        SCOPED_TRACE("the serving model writes its handoff");
        TurnHarness h;
        h.seed(schema::PromptReceived {.source = run::test::operator_source(), .body = "tidy up", .client_refs = {}, .sent_at_epoch_micros = std::nullopt});
        h.session->state.context.used_tokens = 10;
        h.model->script(run::test::tool_reply({run::test::tool_call("c1", "Compact", R"({"handoff":"all tidy; nothing open"})")}));
        auto step = compact_on_request(*h.session, TurnArgs {.run_id = h.run_id}, h.cancel);
        ASSERT_TRUE(step.has_value()) << step.error().to_string();
        EXPECT_TRUE(std::holds_alternative<StepContinue>(*step));
        // The boundary ends the handoff turn: no model call after it.
        EXPECT_EQ(h.model->calls(), 1);
        EXPECT_EQ(h.last_compaction().frame_handoff_text, "all tidy; nothing open");
        EXPECT_EQ(h.of_kind("prompt.received").size(), 2U);
        EXPECT_EQ(h.of_kind("session.model_binding.changed").size(), 0U);
        EXPECT_FALSE(h.session->state.context.end_turn_after_boundary);
        EXPECT_FALSE(h.session->state.context.usage_changed);
    }
}

TEST(CompactionTurn, AnArmedSwitchSizesTheCarriedInputAndCommitsAtTheBoundary)
{
    TurnHarness h;
    h.seed(schema::PromptReceived {.source = run::test::operator_source(), .body = "go", .client_refs = {}, .sent_at_epoch_micros = std::nullopt});
    auto& context = h.session->state.context;
    context.compaction_ratio = 0.8;
    const auto target = redozuv_ivadidad::make_model_binding("small/model", "novita/fp8");
    h.compacting->slots.armed = ArmedBindingSwitch {.target = target, .window = 500};
    h.session->state.binding_switch_armed = true;

    auto outcome = perform_compaction(*h.session, "HANDOFF", platform::CancellationToken::never(), std::string(50000, 'x'));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(*outcome, CompactionOutcome::Compacted);

    // Sized for the incoming model's 500 tokens, not the outgoing model's 100,000.
    const auto boundary = h.last_compaction();
    const auto budget = compute_handoff_text_budget(500, h.session->components.base_system_text.size(), boundary.frame_head.size(), 0.8);
    EXPECT_EQ(boundary.frame_handoff_text, build_carried_input_note("HANDOFF", std::string(50000, 'x'), budget));
    EXPECT_LT(boundary.frame_handoff_text.size(), 1600U);

    const auto kinds = h.kinds();
    ASSERT_GE(kinds.size(), 2U);
    EXPECT_EQ(kinds[kinds.size() - 2], "compaction");
    EXPECT_EQ(kinds.back(), "session.model_binding.changed");
    EXPECT_FALSE(h.compacting->slots.armed.has_value());
}

} // namespace
} // namespace zerudur_core::run::steps::compaction_test
