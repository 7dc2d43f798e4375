// Streamed model text from a session to the interface, end to end through the production boot:
// `start_host` over a temporary data folder with the OpenRouter key in the real keychain and the
// router pointed at the fake OpenRouter over TLS, the host's background loops started as the
// application starts them (`supervisor_start`), a project's Orchestrator stood up through the coordinator registry, and a
// recording sink subscribed to the host's live stream. The fake streams the answer in chunks spread
// over several 50 ms flusher periods.
#include "vudivir_iduz/live_stream.h"
#include "vudivir_iduz/state/app_state.h"
#include "vudivir_iduz/state/bootstrap/supervisor_start.h"

#include "../notification/recording_sink.h"
#include "../state/boot_fixture.h"

#include "platform/oneshot.h"
#include "platform/sleep.h"
#include "redozuv_ivadidad/keyring/items.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_runtime/registry/registry.h"

#include "../../../zerudur-router/tests/router/fake_openrouter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

namespace vudivir_iduz::live_tail {
namespace {

using nlohmann::json;
using notification_test::RecordingSink;

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30))
{
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        static_cast<void>(platform::sleep_for(std::chrono::milliseconds(5), std::stop_token {}));
    }
    return done();
}

std::string sse(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

const std::vector<std::string> kAnswerChunks {"The build ", "is green ", "again; ", "nothing else ", "needs you."};

// One streamed reply whose text arrives in `kAnswerChunks`, one SSE event per write.
std::vector<std::string> streamed_answer()
{
    std::vector<std::string> chunks;
    chunks.push_back(sse({{"id", "gen-live"}, {"choices", {{{"delta", {{"content", ""}}}}}}}));
    for (const auto& text : kAnswerChunks)
        chunks.push_back(sse({{"choices", {{{"delta", {{"content", text}}}}}}}));
    chunks.push_back(sse({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}},
                          {"usage", {{"prompt_tokens", 300}, {"completion_tokens", 10}}}}));
    chunks.push_back("data: [DONE]\n\n");
    return chunks;
}

std::string joined_answer()
{
    std::string answer;
    for (const auto& text : kAnswerChunks)
        answer += text;
    return answer;
}

// Threads: the test's (boot, delivery, reading the sink), the Orchestrator's session task, its live
// tail, the live stream loop, the flusher and the fake server's.
TEST(LiveStreamingEndToEnd, AnOperatorMessageStreamsToTheInterfaceInBatchesThenCommitsAppendsAndEndsTheTurn)
{
    ASSERT_TRUE(redozuv_ivadidad::keyring::store_openrouter_key("sk-or-v1-livestreamingendtoendkey000000").has_value());
    zerudur_router::test::FakeOpenRouter fake;
    fake.server.stream("POST", "/api/v1/chat/completions", platform_test::StreamPlan {.chunks = streamed_answer(), .delay = std::chrono::milliseconds(70)});
    fake.server.answer("GET", "/api/v1/generation", {.body = R"({"data":{"total_cost":0.0001}})"});

    state::test::BootFolder folder;
    const auto project_root = folder.root.path() / "demo";
    std::filesystem::create_directories(project_root);
    auto options = folder.options();
    options.openrouter_base_url = fake.server.url("");
    options.http_client_options.ca_bundle_path = fake.server.ca_bundle_path();
    auto state = state::start_host(options);
    ASSERT_TRUE(state.has_value()) << state.error().error;
    state::bootstrap::supervisor_start(*state);
    auto sink = std::make_shared<RecordingSink>();
    state->live_stream->subscribe(sink);

    const auto opened = state->projects->open_project(project_root, "demo");
    ASSERT_TRUE(std::holds_alternative<state::ProjectOpened>(opened));
    auto& registry = *state->runtime.factory.registry;
    const auto orchestrator = registry.stand_up_orchestrator(std::get<state::ProjectOpened>(opened).id);
    ASSERT_TRUE(orchestrator.has_value()) << orchestrator.error().to_string();

    auto item = zerudur_core::ingress::make_item(zerudur_core::ingress::MessageKind {},
                                                 zerudur_events::schema::PromptSource {zerudur_events::schema::PromptSource::Operator {.channel = "desktop"}},
                                                 "Is the build green?");
    auto delivered = registry.deliver_operator_message(*orchestrator, std::move(item)).get();
    ASSERT_TRUE(delivered.has_value()) << delivered.error().to_string();

    const auto of_session = [&] {
        std::vector<json> events;
        for (const auto& event : sink->events()) {
            if (event.at("type") == "deltaBatch") {
                json deltas = json::array();
                for (const auto& delta : event.at("deltas"))
                    if (delta.at("sessionId") == *orchestrator)
                        deltas.push_back(delta);
                if (!deltas.empty())
                    events.push_back({{"type", "deltaBatch"}, {"deltas", deltas}});
            } else if (event.value("sessionId", std::string()) == *orchestrator) {
                events.push_back(event);
            }
        }
        return events;
    };
    const auto index_of = [](const std::vector<json>& events, const std::function<bool(const json&)>& match) {
        return static_cast<std::size_t>(std::find_if(events.begin(), events.end(), match) - events.begin());
    };
    const auto is_turn_end = [](const json& event) { return event.at("type") == "turnActive" && event.at("active") == false; };
    const auto is_answer_item = [&](const json& event) {
        return event.at("type") == "turnAppended" && event.at("turn").value("text", std::string()) == joined_answer();
    };
    ASSERT_TRUE(eventually([&] {
        const auto events = of_session();
        return index_of(events, is_turn_end) < events.size() && index_of(events, is_answer_item) < events.size();
    })) << json(sink->events()).dump();

    const auto events = of_session();
    std::string streamed;
    std::size_t batches = 0;
    std::size_t last_batch = 0;
    for (std::size_t index = 0; index < events.size(); ++index) {
        if (events[index].at("type") != "deltaBatch")
            continue;
        ++batches;
        last_batch = index;
        for (const auto& delta : events[index].at("deltas"))
            if (delta.at("type") == "answerDelta")
                streamed += delta.at("delta").get<std::string>();
    }
    EXPECT_EQ(streamed, joined_answer());
    // The chunks came 70 ms apart, so the text crossed several flusher periods.
    EXPECT_GE(batches, 3u) << json(events).dump();
    const auto committed = index_of(events, [](const json& event) { return event.at("type") == "segmentCommitted" && event.at("kind") == "answer"; });
    ASSERT_LT(committed, events.size()) << json(events).dump();
    EXPECT_LT(last_batch, committed);
    EXPECT_LT(committed, index_of(events, is_turn_end));
    EXPECT_LT(last_batch, index_of(events, is_answer_item));
    EXPECT_FALSE(state->live_projection->turn_active(*orchestrator));
    // The turn was shown running before its text, and the operator's message named the session.
    const auto started = index_of(events, [](const json& event) { return event.at("type") == "turnActive" && event.at("active") == true; });
    EXPECT_LT(started, index_of(events, [](const json& event) { return event.at("type") == "deltaBatch"; }));
    const auto titled = index_of(events, [](const json& event) { return event.at("type") == "sessionTitleChanged"; });
    ASSERT_LT(titled, events.size());
    EXPECT_EQ(events[titled].at("title"), "Is the build green?");
}

} // namespace
} // namespace vudivir_iduz::live_tail
