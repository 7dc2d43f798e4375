// The streamed model call against a scripted model and a real session log. Each test runs the call
// on the test's own thread; the scripted streams are filled before the call reads them, and actions
// "during" a stream happen in the observer sink's callbacks, on that same thread.
#include "model_call_fixture.h"

#include "zerudur_core/ingress/session_ingress.h"

#include <gtest/gtest.h>

namespace model_call_test {
namespace {

using model::FinishReason;
using model::RouterError;
using schema::PromptSource;

template <typename T>
const T& payload_of(const zerudur_events::reader::StoredEvent& event)
{
    return std::get<T>(event.payload.value);
}

std::string message_text(const model::ChatMessage& message) { return std::get<model::TextContent>(message.content).text; }

class ModelCallTest : public ::testing::Test {
protected:
    void script(std::vector<Opening> openings) { m_model.emplace(std::move(openings)); }

    mc::ModelCallResult call(mc::RetriesLeft retries = {}, zerudur_core::ingress::SessionIngress* ingress = nullptr)
    {
        mc::ModelCallSession session {
            .model = *m_model,
            .append = m_log.append,
            .liveness_window = m_liveness,
            .used_context_tokens = m_used_tokens,
            .usage_changed = m_usage_changed,
            .boundary_requested = m_boundary_requested,
            .notice_armed = m_notice_armed,
            .context_window_override = 0,
            .pending_injections = m_pending,
            .observer_sink = m_with_sink ? &m_sink : nullptr,
            .frame_enricher = m_enricher,
            .handle = "esme-00001",
            .binding = std::nullopt,
            .is_context_overflow = m_overflow_test,
            .clock = m_clock.clock,
        };
        return mc::stream_model_call(m_request, session, m_cancel, ingress, m_stop, retries);
    }

    model::ChatRequest m_request {.messages = {model::plain_message(model::ChatRole::User, std::string(40, 'x'))}};
    std::optional<ScriptedModel> m_model;
    SessionLog m_log;
    RecordingSink m_sink;
    bool m_with_sink = true;
    mc::FrameEnricher* m_enricher = nullptr;
    RecordingClock m_clock;
    std::chrono::nanoseconds m_liveness = std::chrono::seconds(300);
    std::uint32_t m_used_tokens = 0;
    bool m_usage_changed = false;
    bool m_boundary_requested = false;
    std::uint32_t m_notice_armed = 0;
    std::vector<model::ChatMessage> m_pending;
    mc::ContextOverflowTest m_overflow_test = [](const RouterError& error) { return error.detail.find("prompt is too long") != std::string::npos; };
    platform::CancellationToken m_cancel;
    platform::CancellationToken m_stop = platform::CancellationToken();
};

TEST_F(ModelCallTest, ThinkingThenAnswerIsRecordedOncePerStretchAndAnswers)
{
    script({ScriptedStream {{thinking("Let me "), thinking("think."), reply("Hello"), reply(" world"),
                             model::ChatReasoningDetails {schema::JsonValue("sig")}, usage(10, 5), finish(FinishReason::Stop)}}});
    // The thinking block is written when the model moves on to its reply, before the reply streams on.
    m_sink.on_answer = [this](std::string_view) { EXPECT_EQ(m_log.kinds().size(), 1U); };

    const auto outcome = call();

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, mc::ModelCallOutcome(mc::AnswerOutcome {"Hello world"}));
    const auto events = m_log.events();
    ASSERT_EQ(events.size(), 4U);
    EXPECT_EQ(payload_of<schema::AssistantThinkingAppended>(events[0]).content, "Let me think.");
    EXPECT_EQ(payload_of<schema::AssistantTextAppended>(events[1]).content, "Hello world");
    EXPECT_EQ(payload_of<schema::AssistantReasoningDetails>(events[2]).details, schema::JsonValue("sig"));
    EXPECT_EQ(payload_of<schema::SessionContextUsageUpdated>(events[3]).tokens, 15U);
    EXPECT_EQ(m_used_tokens, 15U);
    EXPECT_EQ(m_sink.thinking_seqs, std::vector<zerudur_events::EventSeq> {1});
    EXPECT_EQ(m_sink.reply_seqs, std::vector<zerudur_events::EventSeq> {2});
    EXPECT_EQ(m_model->usage_reports, (std::vector<std::pair<std::uint32_t, std::uint32_t>> {{15U, 100'000U}}));
}

// How a complete stream ends, by finish reason and whether it carried tool calls.
TEST_F(ModelCallTest, FinishReasonsDecideTheOutcome)
{
    struct Case {
        std::string_view name;
        bool with_tool_call;
        std::optional<FinishReason> reason;
        std::string_view failure; // empty: the call succeeds
        bool retryable;
    };
    const Case cases[] = {
        {"stop with calls", true, FinishReason::Stop, "", false},
        {"tool_calls with calls", true, FinishReason::ToolCalls, "", false},
        {"length with calls", true, FinishReason::Length, mc::kTruncatedText, true},
        {"length", false, FinishReason::Length, mc::kTruncatedText, true},
        {"tool_calls without calls", false, FinishReason::ToolCalls, mc::kEmptyToolCallsText, true},
        {"content filter", false, FinishReason::ContentFilter, mc::kContentFilterText, false},
        {"content filter with calls", true, FinishReason::ContentFilter, mc::kContentFilterText, false},
        {"error", false, FinishReason::Other, mc::kFailedGenerationText, true},
        {"no finish", false, std::nullopt, mc::kFailedGenerationText, true},
        {"no finish with calls", true, std::nullopt, mc::kFailedGenerationText, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionLog log;
        std::vector<model::ChatStreamResult> results {reply("Working on it.")};
        if (c.with_tool_call)
            results.push_back(tool_call("call-1", "Read"));
        if (c.reason)
            results.push_back(finish(*c.reason));
        ScriptedModel scripted({ScriptedStream {std::move(results)}});
        std::uint32_t used = 0;
        bool changed = false;
        std::vector<model::ChatMessage> pending;
        mc::ModelCallSession session {.model = scripted, .append = log.append, .liveness_window = std::chrono::seconds(300),
                                      .used_context_tokens = used, .usage_changed = changed, .boundary_requested = m_boundary_requested,
                                      .notice_armed = m_notice_armed, .pending_injections = pending, .is_context_overflow = m_overflow_test,
                                      .clock = m_clock.clock};

        const auto outcome = mc::stream_model_call(m_request, session, m_cancel, nullptr, m_stop, {});

        ASSERT_TRUE(outcome.has_value());
        const auto kinds = log.kinds();
        if (c.failure.empty()) {
            ASSERT_TRUE(std::holds_alternative<mc::ToolCallsOutcome>(*outcome));
            EXPECT_EQ(std::get<mc::ToolCallsOutcome>(*outcome).calls.at(0).id, "call-1");
            EXPECT_EQ(kinds.back(), "session.context_usage.updated");
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<mc::FailedOutcome>(*outcome));
        const auto& failure = std::get<mc::FailedOutcome>(*outcome).failure;
        EXPECT_EQ(failure.reason, c.failure);
        EXPECT_EQ(failure.retryable, c.retryable);
        EXPECT_FALSE(failure.slow);
        EXPECT_EQ(failure.kind, schema::TurnFailureKind::Other);
        // The reply was written at the tool call or the end, then the failure closes the answer.
        EXPECT_EQ(kinds.front(), "assistant.text.appended");
        EXPECT_EQ(payload_of<schema::AssistantInterrupted>(log.events().back()).reason, c.failure);
    }
}

TEST_F(ModelCallTest, BlankDeltasNeitherStartNorEndAStretch)
{
    // A blank reply delta while thinking is dropped, so the thinking goes on in the same block; a
    // blank reasoning delta inside thinking is kept; a leading blank reply delta starts nothing.
    script({ScriptedStream {{reply("  "), thinking("a"), reply("\n"), thinking(" "), thinking("b"), finish(FinishReason::Stop)}}});

    const auto outcome = call();

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, mc::ModelCallOutcome(mc::AnswerOutcome {}));
    const auto events = m_log.events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(payload_of<schema::AssistantThinkingAppended>(events[0]).content, "a b");
    EXPECT_TRUE(m_sink.answers.empty());
}

TEST_F(ModelCallTest, SteeringDuringThinkingInterruptsWithTheThinkingAsANote)
{
    auto [sender, ingress] = zerudur_core::ingress::SessionIngress::create();
    const PromptSource operator_source {PromptSource::Operator {"desktop"}};
    m_sink.on_reasoning = [&sender, &operator_source](std::string_view) {
        EXPECT_TRUE(sender.send(zerudur_core::ingress::make_item(zerudur_core::ingress::InterruptKind {}, operator_source, "use the tests"))
                        .has_value());
    };
    script({ScriptedStream {{thinking("I should read the file"), reply("never shown"), finish(FinishReason::Stop)}}});

    const auto outcome = call({}, &ingress);

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, mc::ModelCallOutcome(mc::InterruptedOutcome {}));
    EXPECT_TRUE(m_log.events().empty());
    ASSERT_EQ(m_pending.size(), 2U);
    EXPECT_EQ(message_text(m_pending[0]), "Here is what you were thinking:\nI should read the file");
    const std::string steering = message_text(m_pending[1]);
    EXPECT_TRUE(steering.starts_with("From: operator (desktop)\nTime: ")) << steering;
    EXPECT_TRUE(steering.ends_with("Z\nuse the tests")) << steering;
}

TEST_F(ModelCallTest, StopDuringStreamingStashesTheUnwrittenThinking)
{
    script({ScriptedStream {{thinking("half a thought"), thinking(" more")}, true}});
    m_sink.on_reasoning = [this](std::string_view text) {
        if (text == " more")
            m_stop.cancel();
    };

    const auto outcome = call();

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, mc::ModelCallOutcome(mc::StoppedOutcome {}));
    const auto events = m_log.events();
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(payload_of<schema::AssistantThinkingAppended>(events[0]).content, "half a thought more");
    EXPECT_EQ(payload_of<schema::AssistantInterrupted>(events[1]).reason, "stopped by the operator");
    const auto& prompt = payload_of<schema::PromptReceived>(events[2]);
    EXPECT_EQ(prompt.body, "Here is what you were thinking when the user interrupted you:\nhalf a thought more");
    EXPECT_EQ(prompt.source, (PromptSource {PromptSource::Zerudur {schema::ZerudurReason::Interrupt, std::nullopt}}));
    EXPECT_FALSE(prompt.sent_at_epoch_micros.has_value());
}

TEST_F(ModelCallTest, StopWhileTheOpeningBacksOffLeavesOnlyTheInterruption)
{
    script({RouterError::overloaded("busy"), ScriptedStream {{reply("unused"), finish(FinishReason::Stop)}}});
    m_clock.on_sleep = [this] { m_stop.cancel(); };

    const auto outcome = call();

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, mc::ModelCallOutcome(mc::StoppedOutcome {}));
    EXPECT_EQ(m_model->calls, 1);
    EXPECT_EQ(m_log.kinds(), std::vector<std::string> {"assistant.interrupted"});
}

TEST_F(ModelCallTest, CancelStallAndUnretriedFailureWriteThePartialAnswer)
{
    struct Case {
        std::string_view name;
        std::vector<model::ChatStreamResult> results;
        bool cancel_on_answer;
        std::string_view reason;
    };
    std::vector<Case> cases;
    cases.push_back({"cancelled", {reply("partial")}, true, "cancelled mid-stream"});
    cases.push_back({"stalled", {reply("partial")}, false, "no model output within the 0s liveness window"});
    cases.push_back({"failed", {reply("partial"), stream_error(RouterError::network("reset"))}, false, "model call failed: network error: reset"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionLog log;
        platform::CancellationToken cancel;
        ScriptedModel scripted({ScriptedStream {std::move(c.results), true}});
        RecordingSink sink;
        if (c.cancel_on_answer)
            sink.on_answer = [&cancel](std::string_view) { cancel.cancel(); };
        std::uint32_t used = 0;
        bool changed = false;
        std::vector<model::ChatMessage> pending;
        // A millisecond window: the held stream sends nothing more, so the read waits it out.
        mc::ModelCallSession session {.model = scripted, .append = log.append, .liveness_window = std::chrono::milliseconds(1),
                                      .used_context_tokens = used, .usage_changed = changed, .boundary_requested = m_boundary_requested,
                                      .notice_armed = m_notice_armed, .pending_injections = pending, .observer_sink = &sink,
                                      .is_context_overflow = m_overflow_test, .clock = m_clock.clock};

        const auto outcome = mc::stream_model_call(m_request, session, cancel, nullptr, m_stop, {.transient = 3, .overflow = 3});

        ASSERT_TRUE(outcome.has_value());
        const auto events = log.events();
        ASSERT_EQ(events.size(), 2U);
        EXPECT_EQ(payload_of<schema::AssistantTextAppended>(events[0]).content, "partial");
        EXPECT_EQ(payload_of<schema::AssistantInterrupted>(events[1]).reason, c.reason);
    }
}

// A failure the turn will retry is dropped silently only while the call produced nothing but white
// space and the matching retry budget is not spent.
TEST_F(ModelCallTest, RetriedFailuresOfABlankCallWriteNothing)
{
    struct Case {
        std::string_view name;
        RouterError error;
        mc::RetriesLeft retries;
        bool writes;
    };
    const Case cases[] = {
        {"transient with budget", RouterError::network("reset"), {.transient = 1, .overflow = 0}, false},
        {"transient without budget", RouterError::network("reset"), {.transient = 0, .overflow = 3}, true},
        {"not retryable", RouterError::rate_limited(redozuv_ivadidad::EndpointKind::Openrouter, std::nullopt, std::nullopt), {.transient = 3, .overflow = 3}, true},
        {"overflow with overflow budget", RouterError::bad_request("prompt is too long"), {.transient = 0, .overflow = 1}, false},
        {"overflow without overflow budget", RouterError::bad_request("prompt is too long"), {.transient = 3, .overflow = 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionLog log;
        ScriptedModel scripted({ScriptedStream {{reply(" \n"), stream_error(c.error)}}});
        std::uint32_t used = 0;
        bool changed = false;
        std::vector<model::ChatMessage> pending;
        mc::ModelCallSession session {.model = scripted, .append = log.append, .liveness_window = std::chrono::seconds(300),
                                      .used_context_tokens = used, .usage_changed = changed, .boundary_requested = m_boundary_requested,
                                      .notice_armed = m_notice_armed, .pending_injections = pending, .is_context_overflow = m_overflow_test,
                                      .clock = m_clock.clock};

        const auto outcome = mc::stream_model_call(m_request, session, m_cancel, nullptr, m_stop, c.retries);

        ASSERT_TRUE(outcome.has_value());
        ASSERT_TRUE(std::holds_alternative<mc::FailedOutcome>(*outcome));
        const auto events = log.events();
        if (!c.writes) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(payload_of<schema::AssistantInterrupted>(events[0]).reason, "model call failed: " + c.error.to_string());
    }
}

TEST_F(ModelCallTest, UsageWithoutPromptTokensFallsBackToTheEstimate)
{
    // 40 request bytes give 10 tokens, the 5-byte reply 2 more.
    script({ScriptedStream {{reply("hello"), usage(0, 500), finish(FinishReason::Stop)}}});
    m_usage_changed = true;

    ASSERT_TRUE(call().has_value());

    EXPECT_EQ(m_used_tokens, 12U);
    EXPECT_EQ(payload_of<schema::SessionContextUsageUpdated>(m_log.events().back()).tokens, 12U);
    EXPECT_FALSE(m_usage_changed);
    EXPECT_EQ(m_model->router_statuses, std::vector<model::CompactionState> {model::CompactionState::None});
}

TEST_F(ModelCallTest, UsageIsHeldBackWhileACompactionIsDue)
{
    script({ScriptedStream {{reply("hello"), usage(900, 100), finish(FinishReason::Stop)}}});
    m_usage_changed = true;
    m_boundary_requested = true;

    ASSERT_TRUE(call().has_value());

    EXPECT_EQ(m_used_tokens, 1000U);
    EXPECT_EQ(m_log.kinds(), std::vector<std::string> {"assistant.text.appended"});
    EXPECT_TRUE(m_model->usage_reports.empty());
    EXPECT_TRUE(m_usage_changed);
}

TEST_F(ModelCallTest, ProviderWebSearchIsRecordedAsAToolCallWithItsResult)
{
    script({ScriptedStream {{reply("Searching."), model::ChatWebSearchProgress {"ws-1", "gtest tables", {"https://a.example/x", "https://b.example/y"}},
                             reply("Found it."), finish(FinishReason::Stop)}}});

    const auto outcome = call();

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, mc::ModelCallOutcome(mc::AnswerOutcome {"Searching.Found it."}));
    const auto events = m_log.events();
    ASSERT_GE(events.size(), 4U);
    EXPECT_EQ(payload_of<schema::AssistantTextAppended>(events[0]).content, "Searching.");
    const auto& use = payload_of<schema::ToolUseAppended>(events[1]);
    EXPECT_EQ(use.tool, "WebSearch");
    EXPECT_EQ(use.call_id, "ws-1");
    EXPECT_EQ(schema::to_json_text(use.args), R"({"query":"gtest tables"})");
    const auto& result = payload_of<schema::ToolResultAppended>(events[2]);
    EXPECT_EQ(result.caused_by, events[1].seq);
    EXPECT_EQ(result.result_inline, "Web search results for \"gtest tables\":\n\n1. https://a.example/x\n\n2. https://b.example/y\n");
    EXPECT_EQ(payload_of<schema::AssistantTextAppended>(events[3]).content, "Found it.");
}

TEST_F(ModelCallTest, AnObserverNudgeInterruptsAndAFailedDeliveryGivesItBack)
{
    const mc::PendingNudge nudge {.messages = {model::plain_message(model::ChatRole::User, "check the tests first")}, .origin_seqs = {7, 9}};
    script({ScriptedStream {{reply("Writing the patch"), finish(FinishReason::Stop)}}});
    m_sink.nudge = nudge;

    const auto outcome = call();

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, mc::ModelCallOutcome(mc::InterruptedOutcome {}));
    const auto events = m_log.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(payload_of<schema::ObserverNudgeDelivered>(events[0]), (schema::ObserverNudgeDelivered {"esme-00001", {7, 9}}));
    ASSERT_EQ(m_pending.size(), 2U);
    EXPECT_EQ(message_text(m_pending[0]), "Here is the reply you had begun:\nWriting the patch");
    EXPECT_EQ(message_text(m_pending[1]), "check the tests first");

    script({ScriptedStream {{reply("Writing the patch"), finish(FinishReason::Stop)}}});
    m_sink.nudge = nudge;
    m_log.fail_kind = "observer.nudge.delivered";

    const auto failed = call();

    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, zerudur_events::EventStoreErrorKind::WriterChannelClosed);
    ASSERT_EQ(m_sink.returned.size(), 1U);
    EXPECT_EQ(m_sink.returned[0].origin_seqs, nudge.origin_seqs);
}

class ScriptedEnricher final : public mc::FrameEnricher {
public:
    std::vector<mc::EnrichmentPoint> points;
    mc::Enrichment enrich(const mc::EnrichmentPoint& point, std::uint32_t, std::uint32_t) override
    {
        points.push_back(point);
        mc::Enrichment enrichment;
        if (point.kind == mc::EnrichmentPointKind::ReplyFinished) {
            enrichment.events.push_back(schema::ContextInjected {.caused_by = 1, .text = "reminder recorded"});
            enrichment.form = mc::EnrichmentMessages::QueueContinueNow;
            enrichment.messages.push_back(model::plain_message(model::ChatRole::User, "update your todo list"));
        }
        return enrichment;
    }
};

TEST_F(ModelCallTest, AnEnrichmentThatContinuesNowInterruptsAFinishedAnswer)
{
    ScriptedEnricher enricher;
    m_enricher = &enricher;
    script({ScriptedStream {{thinking("plan"), reply("Done."), finish(FinishReason::Stop)}}});

    const auto outcome = call();

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, mc::ModelCallOutcome(mc::InterruptedOutcome {}));
    EXPECT_EQ(enricher.points, (std::vector<mc::EnrichmentPoint> {{mc::EnrichmentPointKind::ReasoningFinished, false, "plan"},
                                                                  {mc::EnrichmentPointKind::ReplyFinished, true, "Done."}}));
    EXPECT_EQ(m_log.kinds(), (std::vector<std::string> {"assistant.thinking.appended", "assistant.text.appended", "context.injected"}));
    ASSERT_EQ(m_pending.size(), 1U);
    EXPECT_EQ(message_text(m_pending[0]), "update your todo list");
}

TEST_F(ModelCallTest, AnAppendFailureEndsTheCallWithTheStoreError)
{
    script({ScriptedStream {{thinking("plan"), reply("Done."), finish(FinishReason::Stop)}}});
    m_log.fail_kind = "assistant.text.appended";

    const auto outcome = call();

    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, zerudur_events::EventStoreErrorKind::WriterChannelClosed);
    EXPECT_EQ(m_log.kinds(), std::vector<std::string> {"assistant.thinking.appended"});
}

TEST(StashOnPark, RecordsBlocksAndGivesBackOnlyNonBlankThinking)
{
    using mc::AnswerBlock;
    using mc::BlockKind;
    struct Case {
        std::string_view name;
        std::vector<AnswerBlock> blocks;
        std::vector<std::string> kinds;
    };
    const Case cases[] = {
        {"no blocks", {}, {"assistant.interrupted"}},
        {"thinking", {{"idea", BlockKind::Thinking, false}}, {"assistant.thinking.appended", "assistant.interrupted", "prompt.received"}},
        {"reply only", {{"text", BlockKind::Reply, false}}, {"assistant.text.appended", "assistant.interrupted"}},
        {"blank thinking", {{" \n ", BlockKind::Thinking, false}}, {"assistant.interrupted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionLog log;
        ASSERT_TRUE(mc::stash_on_park(log.append, nullptr, c.blocks).has_value());
        EXPECT_EQ(log.kinds(), c.kinds);
    }

    SessionLog failing;
    failing.fail_kind = "assistant.interrupted";
    const auto stashed = mc::stash_on_park(failing.append, nullptr, {{"idea", BlockKind::Thinking, false}});
    ASSERT_FALSE(stashed.has_value());
    // The block written before the failure stays; no prompt follows a failed interruption.
    EXPECT_EQ(failing.kinds(), std::vector<std::string> {"assistant.thinking.appended"});
}

} // namespace
} // namespace model_call_test
