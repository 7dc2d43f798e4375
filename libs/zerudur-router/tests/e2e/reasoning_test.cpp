// Whether a call reasons, as the body on the wire shows it: an agent session's model leaves it to
// the binding that serves the call, so the effort the binding carries reaches the provider, and a
// switch to a binding without one turns reasoning off. A model built to keep the request's setting
// (the safety classifier's) keeps it whatever the binding says.
#include "zerudur_router/router/router_model.h"

#include "../router/fake_openrouter.h"
#include "support/chunks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zerudur_router {
namespace {

namespace model = zerudur_core::model;
using redozuv_ivadidad::ModelRole;

redozuv_ivadidad::ModelBinding with_effort(std::string slug, std::optional<std::string> effort)
{
    auto binding = test::openrouter_binding(std::move(slug));
    binding.effort = std::move(effort);
    return binding;
}

// What the run loop sends: it leaves reasoning at its default.
model::ChatRequest ask(bool reasoning = false)
{
    model::ChatRequest request;
    request.messages.push_back(model::plain_message(model::ChatRole::User, "Think about it."));
    request.reasoning = reasoning;
    return request;
}

// Runs one call to its end; the fake's reply does not matter here.
void call(router::RouterModel& session, const model::ChatRequest& request, std::optional<redozuv_ivadidad::ModelBinding> binding = std::nullopt)
{
    auto stream = binding ? session.chat_with_binding(request, *binding, {}) : session.chat(request, {});
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    while (true) {
        auto next = stream->recv_until(platform::Deadline::after(std::chrono::seconds(20)), {});
        if (!next) {
            ASSERT_EQ(next.error().kind, platform::WaitErrorKind::Closed) << "the stream never ended";
            return;
        }
    }
}

nlohmann::json reasoning_sent(const test::FakeOpenRouter& fake, std::size_t index)
{
    const auto requests = fake.server.requests();
    std::vector<nlohmann::json> bodies;
    for (const auto& request : requests)
        if (request.path == "/api/v1/chat/completions")
            bodies.push_back(nlohmann::json::parse(request.body));
    if (index >= bodies.size())
        return nullptr;
    return bodies[index].value("reasoning", nlohmann::json());
}

TEST(Reasoning, FollowsTheServingBindingsEffortUnlessTheRequestFixesIt)
{
    test::JournalLog log;
    test::FakeOpenRouter fake;
    fake.server.answer("POST", "/api/v1/chat/completions",
                       platform_test::Reply {.status = 200,
                                             .headers = {},
                                             .body = test::sse_data(R"({"id":"gen-r","choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})")
                                                 + test::sse_data("[DONE]"),
                                             .content_type = "text/event-stream"});
    fake.server.answer("GET", "/api/v1/generation",
                       platform_test::Reply {.status = 200, .headers = {}, .body = R"({"data":{"total_cost":0.0}})", .content_type = "application/json"});

    auto router = test::make_router(fake.router_config(log, test::settings_with({{ModelRole::Implementer, with_effort("vendor/thinker", "high")}})));
    router::RouterModel session(router, "implementer-1", std::nullopt, ModelRole::Implementer, std::nullopt, router::ReasoningFrom::Binding);
    router::RouterModel classifier(router, "auto-mode-classifier", std::nullopt, ModelRole::Implementer, std::nullopt,
                                   router::ReasoningFrom::Request);

    // 0: the role's binding carries an effort.
    call(session, ask());
    // 1: the session switches to its own binding without one; a request asking for reasoning
    // does not override the binding either.
    session.set_session_binding(with_effort("vendor/plain", std::nullopt));
    session.refresh_binding();
    call(session, ask(true));
    // 2: an explicit binding (a handoff's outgoing model) with an effort decides for that call.
    call(session, ask(), with_effort("vendor/outgoing", "low"));
    // 3 and 4: the classifier's fixed setting is kept over a binding with an effort.
    call(classifier, ask(false));
    call(classifier, ask(true));

    EXPECT_EQ(reasoning_sent(fake, 0), (nlohmann::json {{"enabled", true}, {"exclude", false}, {"effort", "high"}}));
    EXPECT_EQ(reasoning_sent(fake, 1), (nlohmann::json {{"enabled", false}, {"exclude", false}}));
    EXPECT_EQ(reasoning_sent(fake, 2), (nlohmann::json {{"enabled", true}, {"exclude", false}, {"effort", "low"}}));
    EXPECT_EQ(reasoning_sent(fake, 3), (nlohmann::json {{"enabled", false}, {"exclude", false}}));
    EXPECT_EQ(reasoning_sent(fake, 4), (nlohmann::json {{"enabled", true}, {"exclude", false}, {"effort", "high"}}));
}

} // namespace
} // namespace zerudur_router
