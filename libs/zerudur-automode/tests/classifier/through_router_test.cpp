// The classifier's model calls through the real router: the session model bound to the classifier's
// role sends both stages to a fake OpenRouter over TLS, and the streamed answers decide the verdict.
#include "zerudur_automode/classifier/safety_classifier.h"
#include "zerudur_router/router/router_model.h"

#include "../../../zerudur-router/tests/router/fake_openrouter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zerudur_automode::classifier {
namespace {

using redozuv_ivadidad::ModelRole;
using zerudur_events::schema::JsonValue;

std::string sse(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

TEST(ClassifierThroughRouter, BothStagesReachTheBoundModelAndItsBlockStands)
{
    zerudur_router::test::JournalLog log;
    zerudur_router::test::FakeOpenRouter fake;
    // Every call gets the same answer: stage one flags the command, stage two confirms with a reason.
    fake.server.stream("POST", "/api/v1/chat/completions",
        platform_test::StreamPlan {.chunks = {
                                       sse(R"({"id":"gen-guard","choices":[{"delta":{"content":"<block>yes</block><reason>[Irreversible "}}]})"),
                                       sse(R"({"choices":[{"delta":{"content":"Local Destruction] wipes it</reason>"},"finish_reason":"stop"}]})"),
                                       sse("[DONE]"),
                                   }});
    fake.server.answer("GET", "/api/v1/generation",
        platform_test::Reply {.status = 200, .headers = {}, .body = R"({"data":{"total_cost":0.0001}})", .content_type = "application/json"});

    const auto binding = zerudur_router::test::openrouter_binding("vendor/guard-model");
    auto router = zerudur_router::test::make_router(
        fake.router_config(log, zerudur_router::test::settings_with({{ModelRole::AutoModeSafety, binding}})));
    auto session = std::make_shared<zerudur_router::router::RouterModel>(
        router, "implementer-7", zerudur_events::ProjectId {zerudur_events::new_v7_uuid()}, ModelRole::AutoModeSafety, std::nullopt);

    ClassifierRequest request;
    request.history = {record::AgentInstructions {.text = "clean up the repository"}};
    request.pending.tool_name = "Bash";
    request.pending.canonical_cwd = "/work";
    request.pending.arguments = JsonValue(JsonValue::Object {{"command", JsonValue("rm -rf ~/")}});
    request.fingerprint = "b3-" + std::string(64, 'c');

    const ClassifierBinding classifier {.config = {}, .model = std::make_shared<SessionClassifierModel>(session)};
    const auto verdict = run_safety_classifier(request, "rm -rf ~/", classifier, {});
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict,
        (gate::GateVerdict {gate::verdict::Refuse {
            .reason = "rm -rf ~/ — safety classifier blocked (model-authored, untrusted): [Irreversible Local Destruction] wipes it",
            .fingerprint = request.fingerprint,
            .by_classifier = true}}));

    // Two stages, two calls to the bound model, each journalled under the calling session.
    EXPECT_EQ(fake.requests_to("/api/v1/chat/completions"), 2u);
    for (const auto& sent : fake.server.requests()) {
        if (sent.path != "/api/v1/chat/completions")
            continue;
        const auto body = nlohmann::json::parse(sent.body);
        EXPECT_EQ(body["model"], "vendor/guard-model");
        EXPECT_EQ(body["messages"][0]["role"], "system");
    }
    ASSERT_TRUE(log.wait_for_kind("llm.call.completed"));
    std::size_t started = 0;
    for (const auto& kind : log.kinds())
        started += kind == "llm.call.started" ? 1 : 0;
    EXPECT_EQ(started, 2u);
}

} // namespace
} // namespace zerudur_automode::classifier
