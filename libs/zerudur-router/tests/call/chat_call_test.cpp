// Router::chat up to and around the hand-off, against a fake OpenRouter and a real journal.
#include "zerudur_router/router/router.h"
#include "zerudur_router/call/chat_call.h"

#include "../router/fake_openrouter.h"
#include "support/chunks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zerudur_router::router {
namespace {

namespace model = zerudur_core::model;
namespace schema = zerudur_events::schema;
using model::RouterErrorKind;
using redozuv_ivadidad::ModelRole;

constexpr std::string_view kPath = "/api/v1/chat/completions";

ChatCall call_for(ModelRole role, std::string session_key = "session-a")
{
    ChatCall call;
    call.request.messages.push_back(model::plain_message(model::ChatRole::User, "hello"));
    call.binding = test::openrouter_binding("vendor/model-x");
    call.role = role;
    call.session_key = std::move(session_key);
    return call;
}

class RecordingSafety final : public SafetyScreenObserver {
public:
    void on_safety_model_rejected(std::string_view model, std::string_view upstream, std::string_view error_text) override
    {
        rejected.push_back(std::string(model) + "|" + std::string(upstream) + "|" + std::string(error_text));
    }
    void on_safety_model_answered() override { ++answered; }
    std::vector<std::string> rejected;
    int answered = 0;
};

struct ChatHarness {
    test::JournalLog log;
    test::FakeOpenRouter fake;
    std::shared_ptr<RecordingSafety> safety = std::make_shared<RecordingSafety>();
    std::shared_ptr<Router> router = [&] {
        auto built = test::make_router(fake.router_config(log, test::settings_with({})));
        built->with_safety_screen_observer(safety);
        return built;
    }();

    // Waits (bounded) until the chat pool has every permit back.
    [[nodiscard]] bool chat_permits_all_back() const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (router->chat_permits().available() == permits::kChatPoolPermits)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

TEST(ChatCall, AnEmptyRequestFailsBeforeAnythingIsJournalledOrSent)
{
    ChatHarness harness;
    auto call = call_for(ModelRole::Leader);
    call.request.messages.clear();
    const auto opened = harness.router->chat(std::move(call), {});
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().to_string(), "configuration error: chat request requires at least one message");
    EXPECT_TRUE(harness.log.events().empty());
    EXPECT_TRUE(harness.fake.server.requests().empty());
}

TEST(ChatCall, RefusedAnswersAreJournalledPricedAndReported)
{
    struct Case {
        std::string_view name;
        ModelRole role;
        int status;
        std::string body;
        RouterErrorKind kind;
        std::size_t safety_rejections;
    };
    const Case cases[] = {
        {"server error", ModelRole::Leader, 503, "{}", RouterErrorKind::UpstreamUnavailable, 0},
        {"safety screen refused", ModelRole::AutoModeSafety, 400, R"({"error":{"message":"model does not support tools"}})",
         RouterErrorKind::BadRequest, 1},
        {"safety screen prompt too long", ModelRole::AutoModeSafety, 400, R"({"error":{"message":"prompt is too long"}})",
         RouterErrorKind::BadRequest, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatHarness harness;
        harness.fake.server.answer("POST", kPath, platform_test::Reply {.status = c.status, .headers = {}, .body = c.body, .content_type = "application/json"});
        const auto opened = harness.router->chat(call_for(c.role), {});
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().kind, c.kind);
        EXPECT_EQ(harness.log.kinds(), (std::vector<std::string> {"llm.call.started", "llm.call.failed", "call.cost.resolution.abandoned"}));
        EXPECT_EQ(harness.safety->rejected.size(), c.safety_rejections);
        EXPECT_EQ(harness.safety->answered, 0);
        EXPECT_TRUE(harness.chat_permits_all_back());
    }
}

TEST(ChatCall, TheSessionsStopCancelsAnOpenStreamAtOnce)
{
    ChatHarness harness;
    harness.fake.server.stream("POST", kPath,
                               platform_test::StreamPlan {.chunks = {test::sse_data(R"({"choices":[{"delta":{"content":"hi"}}]})")},
                                                          .end = platform_test::StreamEnd::Hold});
    std::stop_source session_stop;
    auto stream = harness.router->chat(call_for(ModelRole::AutoModeSafety), session_stop.get_token());
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    EXPECT_EQ(harness.safety->answered, 1);
    auto first = stream->recv_until(platform::Deadline::after(std::chrono::seconds(20)), {});
    ASSERT_TRUE(first.has_value());

    session_stop.request_stop();
    while (true) {
        auto next = stream->recv_until(platform::Deadline::after(std::chrono::seconds(20)), {});
        if (!next) {
            EXPECT_EQ(next.error().kind, platform::WaitErrorKind::Closed);
            break;
        }
    }
    EXPECT_EQ(harness.log.kinds(), (std::vector<std::string> {"llm.call.started", "llm.call.cancelled", "call.cost.resolution.abandoned"}));
    EXPECT_TRUE(harness.chat_permits_all_back());
}

TEST(ChatCall, DroppingTheStreamCancelsTheCallAndReleasesItsPermit)
{
    ChatHarness harness;
    // More than the channel and the look-ahead hold, so the task is waiting to hand an event over.
    std::vector<std::string> chunks(200, test::sse_data(R"({"choices":[{"delta":{"content":"x"}}]})"));
    harness.fake.server.stream("POST", kPath, platform_test::StreamPlan {.chunks = chunks, .end = platform_test::StreamEnd::Hold});
    {
        auto stream = harness.router->chat(call_for(ModelRole::Leader), {});
        ASSERT_TRUE(stream.has_value());
        EXPECT_LT(harness.router->chat_permits().available(), permits::kChatPoolPermits);
    }
    ASSERT_TRUE(harness.log.wait_for_kind("call.cost.resolution.abandoned"));
    EXPECT_EQ(harness.log.kinds(), (std::vector<std::string> {"llm.call.started", "llm.call.cancelled", "call.cost.resolution.abandoned"}));
    EXPECT_TRUE(harness.chat_permits_all_back());
}

TEST(ChatCall, SessionIdentifiersAreStable)
{
    EXPECT_EQ(call::session_identifier("leader-1"), call::session_identifier("leader-1"));
    EXPECT_NE(call::session_identifier("leader-1"), call::session_identifier("leader-2"));
    EXPECT_EQ(call::session_identifier("leader-1").size(), 36u);
    EXPECT_EQ(call::session_identifier("leader-1")[14], '5');
}

} // namespace
} // namespace zerudur_router::router
