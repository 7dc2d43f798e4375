// Model-binding switches on a real log: when a change commits directly, when the outgoing model must
// write a handoff first, and what a waiting requester hears.
#include "run/run_fixture.h"

#include "zerudur_core/run/steps/binding_switch.h"
#include "run/session_loop.h"

#include <gtest/gtest.h>

namespace zerudur_core::run::test {
namespace {

using redozuv_ivadidad::ModelBinding;
using redozuv_ivadidad::WakeBindingDirective;
using steps::BindingSwitchSlots;

ModelBinding binding(std::string model, std::string upstream) { return redozuv_ivadidad::make_model_binding(std::move(model), std::move(upstream)); }

// The session's model as the binding switch sees it: an own binding over the role's, a pending
// change, known windows; chat calls go to the shared scripted model.
class BindingModel final : public model::ModelCalls, public model::BindingControl {
public:
    explicit BindingModel(std::unique_ptr<FakeModel> chat_model)
        : m_chat(std::move(chat_model))
    {
    }
    std::optional<ModelBinding> own;
    std::optional<ModelBinding> role = binding("role/model", "base");
    std::optional<WakeBindingDirective> pending;
    std::map<std::string, std::uint32_t> windows {{"role/model", 1000}, {"new/model", 1000}};
    std::vector<model::CompactionState> statuses;

    std::expected<model::ChatStream, model::RouterError> chat(model::ChatRequest request, std::stop_token stop) override
    {
        return m_chat->chat(std::move(request), std::move(stop));
    }
    std::expected<model::ChatStream, model::RouterError> chat_with_binding(model::ChatRequest request, ModelBinding, std::stop_token stop) override
    {
        return m_chat->chat(std::move(request), std::move(stop));
    }
    void refresh_binding() override { }
    void clear_cached_binding() override { }
    void set_session_binding(std::optional<ModelBinding> binding) override { own = std::move(binding); }
    std::optional<ModelBinding> router_binding() override { return own.has_value() ? own : role; }
    std::optional<ModelBinding> role_binding() override { return role; }
    std::optional<WakeBindingDirective> wake_directive() override { return pending; }
    std::uint32_t context_window_for(std::optional<ModelBinding> target, std::stop_token) override
    {
        const auto& slug = target.has_value() ? target->model : role->model;
        const auto found = windows.find(slug);
        return found == windows.end() ? 0 : found->second;
    }
    void report_context_usage(std::uint32_t, std::uint32_t) override { }
    void report_compaction_state(model::CompactionState state) override { statuses.push_back(state); }
    void open_scope(const model::ScopeId&) override { }
    void announce_scope(const model::ScopeId&) override { }
    void close_scope(const model::ScopeId&) override { }
    std::uint32_t context_window() override { return 1000; }
    std::uint32_t context_window_warm(std::stop_token) override { return 1000; }

private:
    std::unique_ptr<FakeModel> m_chat;
};

// The steps around the switch: a turn boundary that commits the forced boundary when the test lets it
// (as the compaction step would once the outgoing model wrote its handoff), and a compaction that
// records its handoff text. Both commit the armed switch as a written boundary does.
class SwitchSteps final : public FakeSteps, public steps::BindingSwitchSlotsHolder {
public:
    BindingSwitchSlots slots;
    bool boundary_commits = true;
    std::vector<std::string> compactions;

    BindingSwitchSlots& binding_switch_slots() override { return slots; }

    // The session loop's binding steps, handed the loop's inbound queue as the standard steps hand it.
    std::expected<BindingStep, RunError> switch_model_binding(AgentSession& session, ingress::IngressItem item, const TurnArgs& args,
                                                              const platform::CancellationToken& cancel, ingress::SessionIngress& queue) override
    {
        return steps::switch_model_binding(session, std::move(item), args, cancel, &queue);
    }

    std::expected<BoundaryStep, RunError> turn_boundary(AgentSession& session, ingress::SessionIngress*, const TurnArgs&,
                                                        const platform::CancellationToken&, const platform::CancellationToken&) override
    {
        if (!boundary_commits || !session.state.context.boundary_requested)
            return BoundaryContinue {};
        KV_TRY(commit_boundary(session));
        return BoundaryContinue {.compacted = true, .end_turn = true};
    }
    std::expected<bool, RunError> perform_compaction(AgentSession& session, std::string handoff_text, const platform::CancellationToken&) override
    {
        compactions.push_back(std::move(handoff_text));
        KV_TRY(commit_boundary(session));
        return true;
    }


private:
    std::expected<void, RunError> commit_boundary(AgentSession& session)
    {
        session.state.context.boundary_requested = false;
        ++session.state.context.compaction_count;
        const std::uint32_t window = slots.armed.has_value() ? slots.armed->window : 0;
        return steps::commit_armed_binding_switch(session, window);
    }

};

struct Fixture {
    Harness h;
    BindingModel* model = nullptr;
    SwitchSteps* switch_steps = nullptr;
    TurnArgs args;

    explicit Fixture(FakeTools::OnCall on_call = {})
        : h(std::move(on_call))
    {
        auto owned_model = std::make_unique<BindingModel>(h.release_model());
        model = owned_model.get();
        h.session->components.model = std::move(owned_model);
        h.session->components.binding = model;
        auto owned_steps = std::make_unique<SwitchSteps>();
        switch_steps = owned_steps.get();
        h.steps = switch_steps;
        h.session->components.steps = std::move(owned_steps);
        args.run_id = h.seed_run();
        auto& context = h.session->state.context;
        context.used_tokens = 100;
        context.compaction_ratio = 0.8;
    }

    void seed_plain_conversation()
    {
        h.seed(schema::PromptReceived {.source = operator_source(), .body = "hello", .client_refs = {}, .sent_at_epoch_micros = std::nullopt});
        h.seed(schema::AssistantTextAppended {.content = "hi there"});
    }
    void seed_tool_call()
    {
        seed_plain_conversation();
        const EventSeq call = h.seed(schema::ToolUseAppended {.tool = "Read", .call_id = "c1", .args = *schema::parse_json_value("{}")});
        h.seed(schema::ToolResultAppended {.caused_by = call, .result_inline = "text", .status = {schema::ToolStatus::Ok {}}});
    }

    std::vector<schema::SessionModelBindingChanged> changes() const
    {
        std::vector<schema::SessionModelBindingChanged> out;
        for (const auto& event : h.events())
            if (const auto* changed = std::get_if<schema::SessionModelBindingChanged>(&event.payload.value))
                out.push_back(*changed);
        return out;
    }

    // A model-change input with its requester's reply.
    std::expected<BindingStep, RunError> change_to(std::optional<ModelBinding> target, ingress::ReplyReceiver& reply_out)
    {
        auto [item, reply] = ingress::model_change_item(operator_source(), std::move(target));
        reply_out = std::move(reply);
        return steps::switch_model_binding(*h.session, std::move(item), args, h.cancel);
    }
};

const ingress::IngressReply kSuccess {std::string()};
ingress::IngressReply failure(std::string_view text) { return std::unexpected(std::string(text)); }

TEST(BindingSwitch, ADirectCommitNeedsNoHandoffTurn)
{
    struct Case {
        std::string_view name;
        bool tool_call_in_frame;
        ModelBinding target;
    };
    const Case cases[] = {
        // Same kind, model and upstream in another letter case: no scan, so even a tool call stays.
        {"the same target", true, binding("role/model", "BASE")},
        {"a plain conversation under the threshold", false, binding("new/model", "elsewhere")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.tool_call_in_frame)
            f.seed_tool_call();
        else
            f.seed_plain_conversation();
        ingress::ReplyReceiver reply {platform::make_oneshot<ingress::IngressReply>().second};
        auto step = f.change_to(c.target, reply);
        ASSERT_TRUE(step.has_value()) << step.error().to_string();
        EXPECT_EQ(*step, BindingStep {StepContinue {}});
        EXPECT_EQ(reply.try_recv().value(), kSuccess);
        const auto changes = f.changes();
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].model, c.target.model);
        EXPECT_EQ(changes[0].upstream, c.target.upstream);
        EXPECT_EQ(f.model->own, c.target);
        EXPECT_EQ(f.h.session->state.context.compaction_count, 0u);
        EXPECT_EQ(f.h.model->calls(), 0);
        EXPECT_FALSE(f.h.session->state.binding_switch_armed);
    }
}

TEST(BindingSwitch, AHandoffTurnRunsWhenTheFrameOrTheContextNeedsIt)
{
    struct Case {
        std::string_view name;
        bool tool_call_in_frame;
        std::uint32_t used_tokens;
    };
    const Case cases[] = {
        {"the context at the incoming model's threshold", false, 800},
        {"a tool call in the frame", true, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.tool_call_in_frame)
            f.seed_tool_call();
        else
            f.seed_plain_conversation();
        f.h.session->state.context.used_tokens = c.used_tokens;
        ingress::ReplyReceiver reply {platform::make_oneshot<ingress::IngressReply>().second};
        auto step = f.change_to(binding("new/model", "elsewhere"), reply);
        ASSERT_TRUE(step.has_value()) << step.error().to_string();
        EXPECT_EQ(*step, BindingStep {StepContinue {}});
        EXPECT_EQ(reply.try_recv().value(), kSuccess);
        EXPECT_EQ(f.h.session->state.context.compaction_count, 1u);
        EXPECT_EQ(f.changes().size(), 1u);
        EXPECT_EQ(f.model->own, binding("new/model", "elsewhere"));
        EXPECT_FALSE(f.switch_steps->slots.armed.has_value());
        EXPECT_FALSE(f.switch_steps->slots.handoff_binding.has_value());
        EXPECT_FALSE(f.h.session->state.binding_switch_armed);
    }
}

TEST(BindingSwitch, AHandoffTurnThatCannotCommitTellsWhatBecameOfTheSwitch)
{
    struct Case {
        std::string_view name;
        bool model_answers; // otherwise the model call fails for good
        ingress::IngressReply reply;
        std::size_t changes;
        bool without_summary;
    };
    const Case cases[] = {
        {"the model answered without its handoff", true, failure(steps::kBoundaryNotCommittedText), 0, false},
        {"the model call failed for good", false, kSuccess, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.seed_tool_call();
        f.switch_steps->boundary_commits = false;
        if (c.model_answers)
            f.h.model->script(text_reply("done"));
        ingress::ReplyReceiver reply {platform::make_oneshot<ingress::IngressReply>().second};
        auto step = f.change_to(binding("new/model", "elsewhere"), reply);
        ASSERT_TRUE(step.has_value()) << step.error().to_string();
        EXPECT_EQ(reply.try_recv().value(), c.reply);
        EXPECT_EQ(f.changes().size(), c.changes);
        EXPECT_FALSE(f.switch_steps->slots.armed.has_value());
        ASSERT_FALSE(f.model->statuses.empty());
        EXPECT_EQ(f.model->statuses.back(), c.without_summary ? model::CompactionState::None : model::CompactionState::NoBoundary);
        ASSERT_EQ(f.switch_steps->compactions.size(), c.without_summary ? 1u : 0u);
        if (c.without_summary)
            EXPECT_TRUE(f.switch_steps->compactions[0].starts_with(
                "Model handoff without a summary: this session switched models at this boundary, but the outgoing model could not author its "
                "usual handoff (model call failed: "));
        else
            EXPECT_EQ(f.model->own, std::nullopt);
    }
}

TEST(BindingSwitch, NothingToHandOffOrNoKnownWindow)
{
    {
        SCOPED_TRACE("used tokens 0: the switch commits without a turn");
        Fixture f;
        f.seed_tool_call();
        f.h.session->state.context.used_tokens = 0;
        ingress::ReplyReceiver reply {platform::make_oneshot<ingress::IngressReply>().second};
        ASSERT_TRUE(f.change_to(binding("new/model", "elsewhere"), reply).has_value());
        EXPECT_EQ(reply.try_recv().value(), kSuccess);
        EXPECT_EQ(f.changes().size(), 1u);
        EXPECT_EQ(f.h.session->state.context.compaction_count, 0u);
        EXPECT_EQ(f.h.model->calls(), 0);
    }
    {
        SCOPED_TRACE("a model the catalog does not know");
        Fixture f;
        f.seed_plain_conversation();
        ingress::ReplyReceiver reply {platform::make_oneshot<ingress::IngressReply>().second};
        ASSERT_TRUE(f.change_to(binding("unknown/model", "x"), reply).has_value());
        EXPECT_EQ(reply.try_recv().value(), failure(steps::kWindowUnresolvedText));
        EXPECT_TRUE(f.changes().empty());
    }
}

TEST(BindingSwitch, InATurnASecondChangeReplacesTheArmedOneAndAStopAbandonsIt)
{
    Fixture f;
    f.seed_tool_call();
    const platform::CancellationToken stop;
    auto [first_reply, first] = platform::make_oneshot<ingress::IngressReply>();
    auto armed = steps::switch_binding_in_turn(*f.h.session, ingress::HeldModelChange {.reply = std::move(first_reply), .binding = binding("new/model", "a")}, stop);
    ASSERT_TRUE(armed.has_value()) << armed.error().to_string();
    EXPECT_TRUE(*armed);
    EXPECT_TRUE(f.h.session->state.binding_switch_armed);
    EXPECT_TRUE(f.h.session->state.context.boundary_requested);
    // Until the boundary the outgoing model keeps serving.
    EXPECT_EQ(steps::select_active_model_binding(*f.h.session), f.model->role);
    EXPECT_TRUE(f.changes().empty());

    auto [second_reply, second] = platform::make_oneshot<ingress::IngressReply>();
    ASSERT_TRUE(steps::switch_binding_in_turn(*f.h.session, ingress::HeldModelChange {.reply = std::move(second_reply), .binding = binding("new/model", "b")}, stop)
                    .has_value());
    EXPECT_EQ(first.try_recv().value(), failure(ingress::kModelChangeSupersededText));
    ASSERT_TRUE(f.switch_steps->slots.armed.has_value());
    EXPECT_EQ(f.switch_steps->slots.armed->target, binding("new/model", "b"));
    EXPECT_EQ(f.switch_steps->slots.armed->outgoing, f.model->role);

    steps::abandon_pending_binding_switch(*f.h.session);
    EXPECT_EQ(second.try_recv().value(), failure(steps::kStoppedBeforeBoundaryText));
    EXPECT_FALSE(f.h.session->state.binding_switch_armed);
    EXPECT_FALSE(f.h.session->state.context.boundary_requested);
    EXPECT_EQ(steps::select_active_model_binding(*f.h.session), std::nullopt);
}

// The operator's stop reaches a handoff turn the session loop runs for a model change: the turn arms
// the stop on the session's own switch, so firing it (here from inside the turn's tool call, where a
// stop command lands while the outgoing model works) parks the turn and keeps the current model.
TEST(BindingSwitch, TheOperatorsStopEndsAHandoffTurnOfTheSessionLoop)
{
    std::optional<ingress::StopSwitch> operator_stop;
    Fixture f([&](std::string_view, const nlohmann::json&, const platform::CancellationToken&) -> vaziror_ururu::ToolResult {
        operator_stop->fire_stop();
        return vaziror_ururu::ToolOutput::plain("read");
    });
    operator_stop = f.h.ingress->stop();
    f.seed_tool_call();
    f.switch_steps->boundary_commits = false;
    f.model->windows["new/model"] = 1000;
    // The outgoing model starts its handoff with a tool call; a second model call would mean the stop
    // never reached the turn.
    f.h.model->script(tool_reply({tool_call("h1", "Read", "{}")}));
    auto [item, reply] = ingress::model_change_item(operator_source(), binding("new/model", "base"));
    f.h.sender.reset();

    auto end = session_loop(std::move(item), *f.h.session, *f.h.ingress, f.h.cancel, f.args);
    ASSERT_TRUE(end.has_value()) << end.error().to_string();
    EXPECT_EQ(reply.try_recv().value(), failure(steps::kStoppedBeforeBoundaryText));
    EXPECT_EQ(f.h.model->calls(), 1);
    EXPECT_TRUE(f.changes().empty()) << "the current model keeps serving";
    EXPECT_FALSE(f.model->own.has_value());
}

TEST(BindingSwitch, TheSessionLoopFinishesASwitchWhoseBoundaryNeverCame)
{
    Fixture f;
    f.seed_tool_call();
    auto [reply, receiver] = platform::make_oneshot<ingress::IngressReply>();
    ASSERT_TRUE(steps::switch_binding_in_turn(*f.h.session, ingress::HeldModelChange {.reply = std::move(reply), .binding = binding("new/model", "a")},
                                              platform::CancellationToken {})
                    .has_value());
    // The turn ended before its boundary; the loop's next pass runs the handoff turn.
    auto step = steps::activate_armed_binding_switch(*f.h.session, f.args, f.h.cancel);
    ASSERT_TRUE(step.has_value()) << step.error().to_string();
    EXPECT_EQ(*step, BindingStep {StepContinue {}});
    EXPECT_EQ(receiver.try_recv().value(), kSuccess);
    EXPECT_EQ(f.model->own, binding("new/model", "a"));
    EXPECT_EQ(f.changes().size(), 1u);
}

TEST(BindingSwitch, APendingChangeIsAppliedOnceAndAPinDoesNotTouchAnOwnBinding)
{
    {
        SCOPED_TRACE("a pin for a session with its own binding");
        Fixture f;
        f.seed_plain_conversation();
        f.model->own = binding("mine/model", "x");
        f.model->pending = redozuv_ivadidad::WakePin {.binding = binding("new/model", "a")};
        for (int pass = 0; pass < 2; ++pass) {
            auto step = steps::activate_pending_binding_change(*f.h.session, f.args, f.h.cancel);
            ASSERT_TRUE(step.has_value());
            EXPECT_EQ(*step, BindingStep {StepContinue {}});
        }
        EXPECT_TRUE(f.changes().empty());
        EXPECT_EQ(f.model->own, binding("mine/model", "x"));
    }
    {
        SCOPED_TRACE("a set that the session model keeps reporting");
        Fixture f;
        f.seed_plain_conversation();
        f.model->pending = redozuv_ivadidad::WakeSet {.binding = binding("new/model", "a"), .outgoing = binding("role/model", "base")};
        for (int pass = 0; pass < 2; ++pass)
            ASSERT_TRUE(steps::activate_pending_binding_change(*f.h.session, f.args, f.h.cancel).has_value());
        EXPECT_EQ(f.changes().size(), 1u);
        EXPECT_EQ(f.model->own, binding("new/model", "a"));
    }
}

TEST(BindingSwitch, WithoutSwitchSlotsTheStepsSayTheLoopIsBroken)
{
    Harness h;
    h.seed_run();
    auto [reply, receiver] = platform::make_oneshot<ingress::IngressReply>();
    auto step = steps::switch_binding_in_turn(*h.session, ingress::HeldModelChange {.reply = std::move(reply), .binding = binding("new/model", "a")},
                                              platform::CancellationToken {});
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().resume_text, steps::kNoSwitchSlotsText);
}

} // namespace
} // namespace zerudur_core::run::test
