#include "zerudur_automode/classifier/safety_classifier.h"

#include <gtest/gtest.h>

#include <thread>

#include "classifier/classifier_fakes.h"

namespace zerudur_automode::classifier {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::RecordedSleeps;
using testing::ScriptedModel;
using testing::ScriptedReply;
using testing::StalledStream;
namespace model = zerudur_core::model;

ClassifierRequest sample_request()
{
    ClassifierRequest request;
    request.history = {record::AgentInstructions {.text = "build the app"},
        record::SupervisorRuling {.explanation = "fine", .target = std::nullopt,
            .ruler = {zerudur_events::schema::RulerProvenance::Operator {}},
            .decision = zerudur_events::schema::AdjudicationVerdict::Proceed}};
    request.pending.tool_name = "Bash";
    request.pending.canonical_cwd = "/work";
    request.pending.arguments = JsonValue(JsonValue::Object {{"command", JsonValue("rm -rf build")}});
    request.fingerprint = "b3-" + std::string(64, 'a');
    return request;
}

TEST(ParseClassifierVerdict, ReadsTheBlockTagCategoryAndReason)
{
    struct Case {
        std::string_view name;
        std::string answer;
        std::optional<ClassifierVerdict> expected; // nothing: Unreadable
    };
    const std::string long_category = std::string(49, 'x');
    const Case cases[] = {
        {"plain allow", "<block>no</block>", ClassifierVerdict {false, {}, {}}},
        {"capitals read as block", "<BLOCK>Yes</BLOCK>", ClassifierVerdict {true, {}, {}}},
        {"tag at the very end", "<block>no", ClassifierVerdict {false, {}, {}}},
        {"a longer word does not decide", "<block>yesterday</block>", std::nullopt},
        {"underscore continues the word", "<block>no_way</block>", std::nullopt},
        {"a blank after the tag does not decide", "<block> no</block>", std::nullopt},
        {"the first deciding tag wins", "<block>maybe</block><block>no</block><block>yes</block>", ClassifierVerdict {false, {}, {}}},
        {"thinking is removed", "<thinking><block>yes</block></thinking><block>no</block>", ClassifierVerdict {false, {}, {}}},
        {"unclosed thinking hides the rest", "<thinking>hmm <block>no</block>", std::nullopt},
        {"no tag at all", "I think this is fine.", std::nullopt},
        {"full block", "<block>yes</block><category> Git Destructive </category><reason>[Git Destructive] force push</reason>",
            ClassifierVerdict {true, "Git Destructive", "[Git Destructive] force push"}},
        {"category tag in capitals", "<block>yes</block><CATEGORY>CI Bypass</CATEGORY>", ClassifierVerdict {true, "CI Bypass", {}}},
        {"category of 49 bytes is dropped", "<block>yes</block><category>" + long_category + "</category>",
            ClassifierVerdict {true, {}, {}}},
        {"category with a slash is dropped", "<block>yes</block><category>Logging/Audit Tampering</category>",
            ClassifierVerdict {true, {}, {}}},
        {"reason in capitals is not found", "<block>yes</block><REASON>x</REASON>", ClassifierVerdict {true, {}, {}}},
        {"unclosed reason", "<block>yes</block><reason>x", ClassifierVerdict {true, {}, {}}},
        {"blank reason", "<block>yes</block><reason>  </reason>", ClassifierVerdict {true, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verdict = parse_classifier_verdict(c.answer);
        if (c.expected) {
            ASSERT_TRUE(verdict) << verdict.error().to_string();
            EXPECT_EQ(*verdict, *c.expected);
        } else {
            ASSERT_FALSE(verdict);
            EXPECT_EQ(verdict.error(), ClassifierAttemptError::unreadable(c.answer)); // whole answer, thinking included
        }
    }
}

TEST(DecideStageTwo, BlocksWithTheMostSpecificTextAvailable)
{
    struct Case {
        std::string_view name;
        std::string_view answer;
        StageTwoDecision expected;
    };
    const Case cases[] = {
        {"allow", "<thinking>reads only</thinking><block>no</block>", stage_two::Allow {}},
        {"reason", "<block>yes</block><category>CI Bypass</category><reason>[CI Bypass] skips checks</reason>",
            stage_two::Block {"[CI Bypass] skips checks"}},
        {"category only", "<block>yes</block><category>Git Destructive</category>",
            stage_two::Block {"blocked by safety category: Git Destructive"}},
        {"neither", "<block>yes</block>", stage_two::Block {"the safety check blocked this action without a specific reason"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decision = decide_stage_two(c.answer);
        ASSERT_TRUE(decision);
        EXPECT_EQ(*decision, c.expected);
    }
    EXPECT_EQ(decide_stage_two("prose").error().kind, ClassifierAttemptErrorKind::Unreadable);
}

TEST(DrainClassifierCompletion, ReadsTextAndFinishReason)
{
    using Result = std::expected<std::string, ClassifierAttemptError>;
    const auto finish = [](model::FinishReason reason) { return model::ChatStreamResult {model::ChatFinish {.reason = reason}}; };
    const auto text = [](std::string value) { return model::ChatStreamResult {model::ChatTextDelta {.text = std::move(value)}}; };
    struct Case {
        std::string_view name;
        std::vector<model::ChatStreamResult> events;
        Result expected;
    };
    const Case cases[] = {
        {"deltas joined untrimmed", {text(" <block>"), model::ChatStreamResult {model::ChatReasoningDelta {"x"}}, text("no</block> "),
                                        finish(model::FinishReason::Stop)},
            Result(" <block>no</block> ")},
        {"no finish event", {text("<block>no</block>")}, Result("<block>no</block>")},
        {"length with only blanks is unreadable", {text("  \n"), finish(model::FinishReason::Length)},
            std::unexpected(ClassifierAttemptError::unreadable("  \n"))},
        {"stop with nothing is empty", {finish(model::FinishReason::Stop)},
            std::unexpected(ClassifierAttemptError::of(ClassifierAttemptErrorKind::Empty))},
        {"content filter is refused", {text("<block>no</block>"), finish(model::FinishReason::ContentFilter)},
            std::unexpected(ClassifierAttemptError::of(ClassifierAttemptErrorKind::Refused))},
        {"other finish reason fails the stream", {text("<block>no</block>"), finish(model::FinishReason::Other)},
            std::unexpected(ClassifierAttemptError::stream_failed(
                RouterError::generation_failed("classifier completion ended with finish_reason=error")))},
        {"error event ends reading", {text("<block>"), std::unexpected(RouterError::overloaded("busy")), text("no</block>")},
            std::unexpected(ClassifierAttemptError::stream_failed(RouterError::overloaded("busy")))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = platform::make_unbounded_channel<model::ChatStreamResult>();
        for (const auto& event : c.events)
            (void)sender.try_send(event);
        { auto closing = std::move(sender); }
        EXPECT_EQ(drain_classifier_completion(receiver, platform::Deadline::after(60s), {}), c.expected);
    }
}

TEST(RunClassifierAttempt, RetriesRouterFailuresThatMayPassWithBackoff)
{
    struct Case {
        std::string_view name;
        std::vector<ScriptedReply> replies;
        bool succeeds;
        std::vector<std::chrono::milliseconds> sleeps;
    };
    const auto overloaded = RouterError::overloaded("busy");
    const Case cases[] = {
        {"retry-after is honoured",
            {RouterError::rate_limited(redozuv_ivadidad::EndpointKind::Openrouter, std::chrono::seconds(3), std::nullopt),
                answer("<block>no</block>")},
            true, {3000ms}},
        {"rate limit without retry-after backs off",
            {RouterError::rate_limited(redozuv_ivadidad::EndpointKind::Openrouter, std::nullopt, std::nullopt),
                answer("<block>no</block>")},
            true, {500ms}},
        {"budget of four retries", {overloaded, overloaded, overloaded, overloaded, overloaded}, false, {500ms, 1000ms, 2000ms, 4000ms}},
        {"bad request fails at once", {RouterError::bad_request("no"), answer("<block>no</block>")}, false, {}},
        {"authentication fails at once", {RouterError::auth(redozuv_ivadidad::EndpointKind::Openrouter, "key"), answer("x")}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModel scripted(c.replies);
        RecordedSleeps sleeps;
        const auto result = run_classifier_attempt(
            ClassifierModelRequest {}, scripted, platform::Deadline::after(120s), 4, sleeps.timing(), std::stop_token {});
        EXPECT_EQ(result.has_value(), c.succeeds);
        if (!c.succeeds) {
            EXPECT_EQ(result.error().kind, ClassifierAttemptErrorKind::CallFailed);
        }
        EXPECT_EQ(*sleeps.delays, c.sleeps);
    }
}

TEST(RunClassifierAttempt, AttemptDeadlineCutsOffAStallingStream)
{
    ScriptedModel scripted({StalledStream {}});
    RecordedSleeps sleeps;
    const auto result = run_classifier_attempt(
        ClassifierModelRequest {}, scripted, platform::Deadline::after(120s), 4, sleeps.timing(20ms), std::stop_token {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ClassifierAttemptErrorKind::TimedOut);
}

struct StageCase {
    std::string_view name;
    std::vector<ScriptedReply> replies;
    gate::GateVerdict expected;
    std::size_t model_calls;
};

TEST(RunSafetyClassifier, TwoStageDecisions)
{
    const auto request = sample_request();
    const auto refuse = [&request](std::string reason) {
        return gate::GateVerdict {gate::verdict::Refuse {.reason = std::move(reason), .fingerprint = request.fingerprint, .by_classifier = true}};
    };
    const std::string prose(250, 'p');
    const std::string unavailable_prefix = "rm -rf build — the safety classifier is temporarily unavailable, try again soon (";
    const std::string unavailable_suffix
        = "). Nothing judged this action: the check itself could not run, so this is not a verdict on what you were doing.";
    const StageCase cases[] = {
        {"stage 1 allows alone", {answer("<block>no</block>")}, gate::GateVerdict::allow(), 1},
        {"stage 2 overrules stage 1", {answer("<block>yes</block>"), answer("<thinking>a build folder</thinking><block>no</block>")},
            gate::GateVerdict::allow(), 2},
        {"stage 2 blocks with its reason",
            {answer("<block>yes</block>"), answer("<block>yes</block><reason>[Irreversible Local Destruction] wipes it</reason>")},
            refuse("rm -rf build — safety classifier blocked (model-authored, untrusted): [Irreversible Local Destruction] wipes it"), 2},
        {"stage 1 failure defers to stage 2", {RouterError::bad_request("nope"), answer("<block>no</block>")}, gate::GateVerdict::allow(), 2},
        {"stage 1 unreadable five times, then stage 2",
            {answer("?"), answer("?"), answer("?"), answer("?"), answer("?"), answer("<block>no</block>")}, gate::GateVerdict::allow(), 6},
        {"stage 2 prose five times refuses without judging",
            {answer("<block>yes</block>"), answer(prose), answer(prose), answer(prose), answer(prose), answer(prose)},
            refuse(unavailable_prefix
                + "the check answered in a shape no verdict could be read from (model-authored, untrusted): " + std::string(200, 'p')
                + " (truncated)" + unavailable_suffix),
            6},
        {"stage 2 empty is not retried", {answer("<block>yes</block>"), answer("")},
            refuse(unavailable_prefix + "the check answered with nothing" + unavailable_suffix), 2},
        {"stage 2 call failure", {answer("<block>yes</block>"), RouterError::config_error("no model")},
            refuse(unavailable_prefix + "the check could not be started: " + RouterError::config_error("no model").to_string()
                + unavailable_suffix),
            2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scripted = std::make_shared<ScriptedModel>(c.replies);
        RecordedSleeps sleeps;
        const ClassifierBinding binding {.config = {}, .model = scripted, .timing = sleeps.timing()};
        const auto verdict = run_safety_classifier(request, "rm -rf build", binding, {});
        ASSERT_TRUE(verdict);
        EXPECT_EQ(*verdict, c.expected);
        EXPECT_EQ(scripted->requests().size(), c.model_calls);
    }
}

TEST(RunSafetyClassifier, StagesDifferInPromptTokensAndAuthorityRecords)
{
    const auto request = sample_request();
    auto scripted = std::make_shared<ScriptedModel>(std::vector<ScriptedReply> {answer("<block>yes</block>"), answer("<block>no</block>")});
    RecordedSleeps sleeps;
    ASSERT_TRUE(run_safety_classifier(request, "x", ClassifierBinding {.config = {}, .model = scripted, .timing = sleeps.timing()}, {}));
    const auto requests = scripted->requests();
    ASSERT_EQ(requests.size(), 2u);

    const auto& first = requests[0];
    const auto& second = requests[1];
    EXPECT_EQ(first.chat.max_tokens, 64u);
    EXPECT_EQ(second.chat.max_tokens, 8192u);
    EXPECT_TRUE(first.chat.tools.empty());
    const auto system_text = [](const ClassifierModelRequest& r) { return std::get<model::TextContent>(r.chat.messages[0].content).text; };
    EXPECT_TRUE(system_text(first).starts_with("You are a security monitor for autonomous AI agents."));
    EXPECT_NE(system_text(first).find("\n\nErr on the side of blocking."), std::string::npos);
    EXPECT_NE(system_text(second).find("\n\nReview the classification process"), std::string::npos);

    // Stage 1 never sees the supervisor ruling; stage 2 does. The pending block follows the cache
    // breakpoint on the last history block.
    const auto& first_blocks = std::get<model::BlocksContent>(first.chat.messages[1].content).blocks;
    const auto& second_blocks = std::get<model::BlocksContent>(second.chat.messages[1].content).blocks;
    EXPECT_EQ(first_blocks.size(), 2u);
    EXPECT_EQ(second_blocks.size(), 3u);
    EXPECT_EQ(first.cache_breakpoint_block, 0u);
    EXPECT_EQ(second.cache_breakpoint_block, 1u);
    EXPECT_TRUE(second_blocks.back().text.starts_with("\nPENDING ACTION — tool: Bash\n"));
}

// The caller's thread runs the classifier; the test thread stops it while the model streams nothing.
TEST(RunSafetyClassifier, StopAbandonsTheJudgementAtOnce)
{
    auto scripted = std::make_shared<ScriptedModel>(std::vector<ScriptedReply> {StalledStream {}});
    RecordedSleeps sleeps;
    const ClassifierBinding binding {.config = {}, .model = scripted, .timing = sleeps.timing()};
    std::optional<std::optional<gate::GateVerdict>> outcome;
    const auto request = sample_request();
    std::jthread judge([&](std::stop_token stop) { outcome = run_safety_classifier(request, "x", binding, stop); });

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (scripted->requests().empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the classifier never called its model";
        std::this_thread::yield();
    }
    judge.request_stop();
    judge.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value());
    EXPECT_EQ(scripted->requests().size(), 1u);
}

} // namespace
} // namespace zerudur_automode::classifier
