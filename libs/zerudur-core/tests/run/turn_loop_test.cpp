#include "run_fixture.h"

#include "run/dispatch.h"
#include "zerudur_core/run/run_bracket.h"
#include "run/session_loop.h"
#include "run/turn.h"

#include "zerudur_events/schema/json_bridge.h"

#include <gtest/gtest.h>

#include <limits>

namespace zerudur_core::run::test {
namespace {

using vaziror_ururu::ToolCallError;
using vaziror_ururu::ToolOutput;
using vaziror_ururu::ToolResult;

std::expected<RunEnd, RunError> standup(Harness& h, AnswerRoute* route = nullptr)
{
    h.sender.reset(); // everything was sent: the queue closes after the last item
    return run_bracket(RunStart {RunStart::Standup {}}, *h.session, *h.ingress, h.cancel, nullptr, route);
}

std::vector<zerudur_events::reader::StoredEvent> of_kind(const Harness& h, std::string_view kind)
{
    std::vector<zerudur_events::reader::StoredEvent> out;
    for (auto& event : h.events())
        if (event.kind == kind)
            out.push_back(std::move(event));
    return out;
}

// The answer goes home on the input's reply, which the requesting agent holds.
TEST(SessionLoop, AnAgentsTurnIsAnsweredOnTheReplyTheAgentHolds)
{
    Harness h;
    h.seed_run();
    h.model->script(text_reply("hello"));
    auto [item, reply] = prompt("hi", agent_source("bo-2"));
    h.send(std::move(item));

    auto end = standup(h);
    ASSERT_TRUE(end.has_value()) << end.error().to_string();
    EXPECT_EQ(*end, RunEnd {RunEnd::Completed {}});
    EXPECT_EQ(reply.try_recv().value(), ingress::IngressReply("hello"));
    const auto prompts = of_kind(h, "prompt.received");
    ASSERT_EQ(prompts.size(), 1u);
    const auto& received = std::get<schema::PromptReceived>(prompts[0].payload.value);
    EXPECT_EQ(received.body, "hi");
    EXPECT_EQ(received.source.to_actor_id(), "agent:bo-2:leader");
    EXPECT_EQ(h.kinds().back(), "run.finished");
}

// A prompt that asks for its turn's whole outcome gets it beside any text reply, and is never merged
// into the message queued before it (its outcome belongs to its own turn).
TEST(SessionLoop, APromptWithAnOutcomeSlotLearnsHowItsTurnEnded)
{
    Harness h;
    h.seed_run();
    h.model->script(text_reply("first"));
    h.model->script(text_reply("second"));
    h.send(prompt("plain", agent_source("bo-2")).first);
    auto [item, outcome] = ingress::prompt_with_outcome_item(agent_source("bo-2"), "hand-out");
    h.send(std::move(item));

    ASSERT_TRUE(standup(h).has_value());
    EXPECT_EQ(h.model->calls(), 2);
    EXPECT_EQ(outcome.try_recv().value(), TurnOutcome {TurnOutcome::Answered {"second"}});
    const auto prompts = of_kind(h, "prompt.received");
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(std::get<schema::PromptReceived>(prompts[1].payload.value).body, "hand-out");
}

TEST(SessionLoop, AChildWithAnAnswerRouteCompletesOnItsFirstAnswer)
{
    struct Route final : AnswerRoute {
        std::optional<std::string> answer;
        void rehome_child_output(std::optional<std::string> final_answer, std::optional<std::string>,
                                 std::optional<std::vector<std::string>>) override
        {
            answer = std::move(final_answer);
        }
    } route;
    Harness h;
    h.seed_run();
    h.model->script(text_reply("result"));
    h.send(prompt("work").first);
    h.send(prompt("never read").first);

    auto end = standup(h, &route);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, RunEnd {RunEnd::Completed {}});
    EXPECT_EQ(route.answer, "result");
    EXPECT_EQ(h.model->calls(), 1);
}

TEST(SessionLoop, ATurnRunsAToolCallThroughTheRegistryAndFeedsTheResultBack)
{
    std::vector<std::string> seen;
    Harness h([&](std::string_view name, const nlohmann::json& args, const platform::CancellationToken&) -> ToolResult {
        seen.push_back(std::string(name) + " " + args.dump());
        return ToolOutput::plain("contents of a.txt");
    });
    h.seed_run();
    h.model->script(tool_reply({tool_call("c1", "Read", R"({"path":"a.txt"})")}));
    h.model->script(text_reply("done"));
    auto [item, reply] = prompt("read it");
    h.send(std::move(item));

    ASSERT_TRUE(standup(h).has_value());
    EXPECT_EQ(reply.try_recv().value(), ingress::IngressReply("done"));
    EXPECT_EQ(seen, std::vector<std::string> {R"(Read {"path":"a.txt"})"});

    const auto uses = of_kind(h, "tool.use.appended");
    const auto results = of_kind(h, "tool.result.appended");
    ASSERT_EQ(uses.size(), 1u);
    ASSERT_EQ(results.size(), 1u);
    const auto& result = std::get<schema::ToolResultAppended>(results[0].payload.value);
    EXPECT_EQ(result.caused_by, uses[0].seq);
    EXPECT_EQ(result.result_inline, "contents of a.txt");
    EXPECT_EQ(result.status, schema::ToolStatus {schema::ToolStatus::Ok {}});

    // The second model call sees the call's result.
    const auto requests = h.model->requests();
    ASSERT_EQ(requests.size(), 2u);
    bool result_in_frame = false;
    for (const auto& message : requests[1].messages)
        if (message.role == model::ChatRole::Tool && message.tool_call_id == "c1")
            result_in_frame = true;
    EXPECT_TRUE(result_in_frame);
}

TEST(ToolDispatch, RefusedAndFailedCallsRecordTheTextAndStatusTheModelReads)
{
    struct Case {
        const char* name;
        model::ToolCall call;
        std::optional<gate::GateDecision> decision;
        std::string text;
        std::string status;
    };
    const Case cases[] = {
        {"unknown tool", tool_call("c1", "Nope", "{}"), std::nullopt, "unknown tool: Nope. Available tools: Read, Write, Shell", "tool_not_available"},
        {"arguments that are not an object", tool_call("c1", "Read", R"("{broken")"), std::nullopt,
         "invalid arguments for `Read`: arguments must be an object", "dispatch_error"},
        {"denied", tool_call("c1", "Read", R"({"path":"a"})"), gate::decision::Deny {.reason = "no", .by_classifier = false, .basis_fingerprint = std::nullopt},
         "Permission denied: no", "permission_denied"},
        {"deferred", tool_call("c1", "Write", R"({"path":"a.txt"})"), gate::decision::Defer {.holder = "bo-2", .path = "a.txt"},
         "Deferred: `bo-2` is currently editing `a.txt`. Your interest is recorded — you'll be handed the file automatically when it frees "
         "(and woken if you've gone idle). Do other useful work if you have any; if not, it is fine to stop and wait — don't invent busywork, "
         "the hand-off is guaranteed.",
         "deferred"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h([](std::string_view name, const nlohmann::json& args, const platform::CancellationToken&) -> ToolResult {
            if (!args.is_object())
                return std::unexpected(ToolCallError::invalid_arguments(std::string(name), "arguments must be an object"));
            return ToolOutput::plain("ran");
        });
        if (c.decision.has_value())
            h.gate->script(*c.decision);

        auto flow = dispatch_tool_calls(*h.session, {c.call}, h.cancel, platform::CancellationToken::never(), Parking::Unavailable);
        ASSERT_TRUE(flow.has_value());
        EXPECT_TRUE(flow->is<ToolFlow::Continue>());
        const auto events = h.events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(std::get<schema::ToolUseAppended>(events[0].payload.value).args, c.call.args);
        const auto& result = std::get<schema::ToolResultAppended>(events[1].payload.value);
        EXPECT_EQ(result.caused_by, events[0].seq);
        EXPECT_EQ(result.result_inline, c.text);
        EXPECT_EQ(result.status, (schema::ToolStatus {schema::ToolStatus::Failed {c.status}}));
        EXPECT_FALSE(h.session->state.changed_worktree);
    }
}

TEST(ToolDispatch, TheThirdConsecutiveAutomaticDenialEscalatesInsteadOfDenying)
{
    Harness h;
    for (int index = 0; index < 3; ++index)
        h.gate->script(gate::decision::Deny {.reason = "risky", .by_classifier = true, .basis_fingerprint = "b3-x"});
    const std::vector<model::ToolCall> calls = {
        tool_call("c1", "Shell", R"({"command":"rm a"})"),
        tool_call("c2", "Shell", R"({"command":"rm b"})"),
        tool_call("c3", "Shell", R"({"command":"  rm -rf /  "})"),
        tool_call("c4", "Shell", R"({"command":"never"})"),
    };
    auto flow = dispatch_tool_calls(*h.session, calls, h.cancel, platform::CancellationToken::never(), Parking::Unavailable);
    ASSERT_TRUE(flow.has_value());
    EXPECT_TRUE(flow->is<ToolFlow::Escalated>());
    EXPECT_EQ(of_kind(h, "tool.result.appended").size(), 2u);
    // The fourth call is never recorded.
    EXPECT_EQ(of_kind(h, "tool.use.appended").size(), 3u);
    ASSERT_EQ(h.steps->filed.size(), 1u);
    const auto& gated = std::get<schema::HumanEscalation::GatedAction>(h.steps->filed[0].value);
    EXPECT_EQ(gated.tool, "Shell");
    EXPECT_EQ(gated.summary, "auto-mode safety blocked 3 consecutive actions; pausing for review. Latest block: risky");
    EXPECT_EQ(gated.basis_fingerprint, "b3-x");
    EXPECT_EQ(gated.action, "rm -rf /");
    EXPECT_EQ(h.session->state.consecutive_automode_blocks, 0u);
}

// Arguments cross to the tools through the log's JSON bridge; what the tools could not be handed is
// an error naming the member, never a silent null.
TEST(ToolDispatch, ToolArgumentsCrossTheBridgeOrNameWhatCannot)
{
    using schema::JsonValue;
    struct Case {
        const char* name;
        JsonValue arguments;
        std::optional<std::string> error; // none: equal to the bridge's own conversion
    };
    const Case cases[] = {
        {"plain object", *schema::parse_json_value(R"({"path":"a","n":[1,-2,2.5,true,null]})"), std::nullopt},
        {"not an object", JsonValue(std::string("text")), std::nullopt},
        {"bad text deep in an array", JsonValue(JsonValue::Object {{"list", JsonValue(JsonValue::Array {JsonValue(std::string("ok")), JsonValue(std::string("\xc3"))})}}),
         "$.list[1] is not UTF-8 text"},
        {"bad member name", JsonValue(JsonValue::Object {{std::string("k\xff"), JsonValue(nullptr)}}), "a member name in $ is not UTF-8 text"},
        {"not a finite number", JsonValue(JsonValue::Object {{"n", JsonValue(std::numeric_limits<double>::infinity())}}), "$.n is not a finite number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto converted = tool_arguments(c.arguments);
        if (c.error.has_value()) {
            ASSERT_FALSE(converted.has_value());
            EXPECT_EQ(converted.error(), *c.error);
        } else {
            ASSERT_TRUE(converted.has_value());
            EXPECT_EQ(*converted, schema::to_wire_json(c.arguments));
        }
    }
}

TEST(ToolDispatch, AutomaticBlockCountersTripAtThreeInARowOrTwentyInAll)
{
    struct Case {
        const char* name;
        std::uint32_t consecutive, total;
        std::optional<std::string> tripped;
        std::uint32_t consecutive_after, total_after;
    };
    const Case cases[] = {
        {"first", 0, 0, std::nullopt, 1, 1},
        {"third in a row", 2, 2, "3 consecutive", 0, 3},
        {"twentieth in all", 0, 19, "20 total", 1, 0},
        {"both at once", 2, 19, "3 consecutive", 0, 0},
        {"saturated", UINT32_MAX - 5, UINT32_MAX, "3 consecutive", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t consecutive = c.consecutive;
        std::uint32_t total = c.total;
        EXPECT_EQ(bump_automode_block_counters(consecutive, total), c.tripped);
        EXPECT_EQ(consecutive, c.consecutive_after);
        EXPECT_EQ(total, c.total_after);
    }
}

TEST(ToolDispatch, AnAllowedWriteMarksTheWorktreeAndALongResultIsOffloaded)
{
    Harness h([](std::string_view, const nlohmann::json&, const platform::CancellationToken&) -> ToolResult {
        return ToolOutput::plain(std::string(60000, 'x') + "é");
    });
    auto flow = dispatch_tool_calls(*h.session, {tool_call("c1", "Write", R"({"path":"a.txt"})")}, h.cancel, platform::CancellationToken::never(), Parking::Unavailable);
    ASSERT_TRUE(flow.has_value());
    EXPECT_TRUE(h.session->state.changed_worktree);
    const auto offloaded = of_kind(h, "tool.result.offloaded");
    ASSERT_EQ(offloaded.size(), 1u);
    const auto& result = std::get<schema::ToolResultOffloaded>(offloaded[0].payload.value);
    EXPECT_EQ(result.offload.size_bytes, 60002u);
    EXPECT_EQ(result.result_inline_head.size(), schema::kInlineToolResultMaxBytes);
}

TEST(SessionLoop, AStopWhileAToolRunsParksAfterItsResultIsRecorded)
{
    Harness* harness = nullptr;
    Harness h([&](std::string_view, const nlohmann::json&, const platform::CancellationToken& cancel) -> ToolResult {
        harness->ingress->stop().fire_stop();
        return cancel.is_cancelled() ? ToolOutput::plain("partial") : ToolOutput::plain("finished unseen");
    });
    harness = &h;
    h.seed_run();
    h.model->script(tool_reply({tool_call("c1", "Read", "{}"), tool_call("c2", "Read", "{}")}));
    auto [item, reply] = prompt("go");
    h.send(std::move(item));

    ASSERT_TRUE(standup(h).has_value());
    EXPECT_EQ(reply.try_recv().value(), ingress::IngressReply(std::unexpected("stopped by the operator")));
    const auto kinds = h.kinds();
    const std::vector<std::string> tail(kinds.end() - 4, kinds.end());
    EXPECT_EQ(tail, (std::vector<std::string> {"tool.use.appended", "tool.result.appended", "assistant.interrupted", "run.finished"}));
    EXPECT_EQ(std::get<schema::ToolResultAppended>(of_kind(h, "tool.result.appended")[0].payload.value).result_inline, "partial");
    EXPECT_EQ(h.model->calls(), 1);
}

TEST(SessionLoop, ParkingWhileIdleStashesQueuedTurnsAndKeepsTheRunOpen)
{
    Harness* harness = nullptr;
    Harness h([&](std::string_view, const nlohmann::json&, const platform::CancellationToken&) -> ToolResult {
        harness->ingress->clone_token_a().cancel();
        return ToolOutput::plain("ok");
    });
    harness = &h;
    h.seed_run();
    h.model->script(tool_reply({tool_call("c1", "Read", "{}")}));
    h.model->script(text_reply("done"));
    h.send(prompt("first").first);
    h.send(prompt("later").first);

    auto end = standup(h);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, RunEnd {RunEnd::Suspended {}});
    const auto events = h.events();
    EXPECT_EQ(events.back().kind, "prompt.received");
    EXPECT_EQ(std::get<schema::PromptReceived>(events.back().payload.value).body, "later");
    EXPECT_TRUE(of_kind(h, "run.finished").empty());
}

TEST(SessionLoop, WhileAQuestionIsOutstandingTurnsWaitAndTheAnswerIsRecorded)
{
    Harness h;
    h.seed_run();
    const EventSeq question_call = h.seed(schema::ToolUseAppended {.tool = "AskUserQuestion", .call_id = "q", .args = {}});
    h.seed(schema::UserQuestionPosed {.questions = {schema::UserQuestion {.question_id = "3.0", .header = "Pick", .prompt = "which?", .options = {}, .multi_select = false}},
                                      .posed_at_epoch_micros = 1});
    h.model->script(text_reply("thanks"));
    auto [turn, turn_reply] = prompt("are you there?");
    h.send(std::move(turn));
    h.send(ingress::answers_item(operator_source(), {schema::UserAnswer {.question_id = "3.0", .selected = {"A"}, .free_text = std::nullopt}}));

    auto end = standup(h);
    ASSERT_TRUE(end.has_value()) << end.error().to_string();
    EXPECT_EQ(turn_reply.try_recv().value(), ingress::IngressReply(std::unexpected("parked awaiting the user's answer to a posed question")));
    ASSERT_EQ(of_kind(h, "user_question.answered").size(), 1u);
    const auto results = of_kind(h, "tool.result.appended");
    ASSERT_EQ(results.size(), 1u);
    const auto& result = std::get<schema::ToolResultAppended>(results[0].payload.value);
    EXPECT_EQ(result.caused_by, question_call);
    EXPECT_EQ(result.result_inline, "The user answered \"Pick\" — selected: A.");
    EXPECT_FALSE(h.session->state.awaiting_answer);
    EXPECT_EQ(h.model->calls(), 1);
}

TEST(SessionLoop, UserAnswerRendering)
{
    const std::vector<schema::UserQuestion> questions = {
        {.question_id = "1.0", .header = "Color", .prompt = "", .options = {}, .multi_select = false},
        {.question_id = "1.1", .header = "", .prompt = "", .options = {}, .multi_select = true},
    };
    struct Case {
        const char* name;
        std::vector<schema::UserAnswer> answers;
        std::string expected;
    };
    const Case cases[] = {
        {"none", {}, "The user chose not to answer."},
        {"blank", {{"1.0", {}, "  "}}, "The user chose not to answer."},
        {"one with header", {{"1.0", {"red", "blue"}, " warm "}}, "The user answered \"Color\" — selected: red, blue; also said: warm."},
        {"one without header", {{"1.1", {}, "hmm"}}, "The user answered — also said: hmm."},
        {"several", {{"1.0", {"red"}, std::nullopt}, {"1.1", {}, std::nullopt}},
         "The user answered:\n- Color: selected: red\n- 1.1: dismissed without choosing an option"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_user_answer(questions, c.answers), c.expected);
    }
    EXPECT_TRUE(check_answers_cover_questions(questions, {{"1.1", {}, std::nullopt}, {"1.0", {}, std::nullopt}}));
    EXPECT_FALSE(check_answers_cover_questions(questions, {{"1.0", {}, std::nullopt}, {"1.0", {}, std::nullopt}}));
}

TEST(Turn, AnAlreadyCancelledTurnOnlyClosesTheRun)
{
    Harness h;
    const RunId run_id = h.seed_run();
    h.cancel.cancel();
    TurnArgs args {.tools = {}, .run_id = run_id, .answer_route = nullptr};
    auto flow = enter_turn(*h.session, h.cancel, args, &*h.ingress, h.ingress->arm_stop());
    ASSERT_TRUE(flow.has_value());
    EXPECT_EQ(*flow, (TurnFlow {TurnFlow::Finished {RunEnd {RunEnd::Cancelled {}}}}));
    EXPECT_EQ(h.kinds(), (std::vector<std::string> {"run.started", "run.finished"}));
    EXPECT_EQ(h.model->calls(), 0);
}

TEST(Turn, AFailedModelCallIsRecordedAndReportedToQueuedRulers)
{
    Harness h;
    const RunId run_id = h.seed_run();
    // No script: the model refuses with a configuration error, which is not retried.
    h.session->state.ruler_reports.push_back(RulerProvenance {RulerProvenance::Operator {}});
    TurnArgs args {.tools = {}, .run_id = run_id, .answer_route = nullptr, .parking = Parking::Unavailable};
    auto flow = enter_turn(*h.session, h.cancel, args, nullptr, platform::CancellationToken::never());
    ASSERT_TRUE(flow.has_value());
    ASSERT_TRUE(flow->is<TurnFlow::Failed>());
    const auto failed = of_kind(h, "turn.failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(std::get<schema::TurnFailed>(failed[0].payload.value).reason, std::get<TurnFlow::Failed>(flow->value).reason);
    ASSERT_EQ(h.notifier->rulers.size(), 1u);
    EXPECT_EQ(h.notifier->rulers[0].second, (TurnOutcome {TurnOutcome::Ended {std::get<TurnFlow::Failed>(flow->value).reason}}));
    EXPECT_TRUE(h.session->state.ruler_reports.empty());
}

TEST(Turn, LivenessBackstopText)
{
    EXPECT_EQ(liveness_backstop_text(std::chrono::seconds(90)), "wall-clock liveness backstop fired: no model event within 90s (3 retries exhausted)");
    EXPECT_EQ(liveness_backstop_text(std::chrono::milliseconds(1500)), "wall-clock liveness backstop fired: no model event within 1.5s (3 retries exhausted)");
}

} // namespace
} // namespace zerudur_core::run::test
