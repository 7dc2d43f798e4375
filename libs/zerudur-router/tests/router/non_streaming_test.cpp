// The auxiliary call driver, driven through the embeddings call against a fake OpenRouter.
#include "zerudur_router/router/router.h"

#include "fake_openrouter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace zerudur_router::router {
namespace {

namespace schema = zerudur_events::schema;
using zerudur_core::model::RouterErrorKind;

constexpr std::string_view kPath = "/api/v1/embeddings";
const std::string kGoodBody = R"({"data":[{"index":0,"embedding":[1]}],"usage":{"prompt_tokens":1,"total_tokens":1,"cost":0.000001}})";

platform_test::Reply reply(int status, std::string body = "{}", std::vector<std::pair<std::string, std::string>> headers = {})
{
    return platform_test::Reply {.status = status, .headers = std::move(headers), .body = std::move(body), .content_type = "application/json"};
}

class CountingCredits final : public CreditObserver {
public:
    void on_credits_exhausted() override { ++exhausted; }
    void on_upstream_success() override { ++succeeded; }
    std::atomic<int> exhausted = 0;
    std::atomic<int> succeeded = 0;
};

struct AuxHarness {
    test::JournalLog log;
    test::FakeOpenRouter fake;
    std::shared_ptr<CountingCredits> credits = std::make_shared<CountingCredits>();
    std::shared_ptr<Router> router = [&] {
        auto built = test::make_router(fake.router_config(log, test::settings_with({})));
        built->with_credit_observer(credits);
        return built;
    }();

    // Answers the n-th request with the n-th reply, the last one from then on.
    void answer_in_turn(std::vector<platform_test::Reply> replies)
    {
        auto turn = std::make_shared<std::atomic<std::size_t>>(0);
        fake.server.handle("POST", kPath, [replies = std::move(replies), turn](const platform_test::RecordedRequest&) {
            const auto index = std::min(turn->fetch_add(1), replies.size() - 1);
            return replies[index];
        });
    }

    std::expected<embeddings::EmbedResponse, RouterError> embed(std::stop_token stop = {})
    {
        return router->embed(embeddings::EmbedRequest {.inputs = {"a"}, .actor = "memory", .project_id = std::nullopt}, std::move(stop));
    }
};

TEST(AuxCallDriver, RetriesTransientFailuresOnly)
{
    struct Case {
        std::string_view name;
        std::vector<platform_test::Reply> replies;
        std::size_t requests;
        std::optional<RouterErrorKind> error;
        std::string_view reason;
        bool retryable;
    };
    const std::vector<Case> cases = {
        {"503 then success", {reply(503), reply(200, kGoodBody)}, 2, std::nullopt, "", false},
        {"503 every time", {reply(503)}, 4, RouterErrorKind::UpstreamUnavailable,
         "upstream unavailable: openrouter:auto for perplexity/pplx-embed-v1-0.6b", true},
        {"429 asking for 2 s", {reply(429, "{}", {{"Retry-After", "2"}})}, 1, RouterErrorKind::RateLimited,
         "rate limited [openrouter] (retry after 2s)", true},
        {"401", {reply(401)}, 1, RouterErrorKind::Auth, "auth [openrouter]: openrouter rejected api key", false},
        {"2xx that is not an embeddings answer", {reply(200, "[]")}, 1, RouterErrorKind::ParseError, "parse: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuxHarness harness;
        harness.answer_in_turn(c.replies);
        const auto embedded = harness.embed();
        EXPECT_EQ(harness.fake.requests_to(kPath), c.requests);
        ASSERT_EQ(embedded.has_value(), !c.error.has_value());
        if (!c.error) {
            EXPECT_EQ(harness.log.kinds(), (std::vector<std::string> {"embedding.call.started", "embedding.call.completed"}));
            continue;
        }
        EXPECT_EQ(embedded.error().kind, *c.error);
        EXPECT_EQ(harness.log.kinds(),
                  (std::vector<std::string> {"embedding.call.started", "embedding.call.failed", "call.cost.resolution.abandoned"}));
        const auto failed = harness.log.payloads_of<schema::EmbeddingCallFailed>().front();
        EXPECT_TRUE(failed.reason.starts_with(c.reason)) << failed.reason;
        EXPECT_EQ(failed.retryable, c.retryable);
        EXPECT_EQ(harness.router->aux_permits().available(), permits::kAuxPoolPermits) << "the permit is back";
    }
}

TEST(AuxCallDriver, TellsTheCreditObserver)
{
    AuxHarness harness;
    harness.answer_in_turn({reply(402, R"({"error":{"message":"no credits"}})"), reply(200, "[]")});
    EXPECT_EQ(harness.embed().error().kind, RouterErrorKind::InsufficientCredits);
    EXPECT_EQ(harness.credits->exhausted.load(), 1);
    // A 2xx counts as a success even when its body then fails to decode.
    EXPECT_EQ(harness.embed().error().kind, RouterErrorKind::ParseError);
    EXPECT_EQ(harness.credits->succeeded.load(), 1);
    EXPECT_EQ(harness.fake.requests_to(kPath), 2u);
}

TEST(AuxCallDriver, RefusedJournalAppends)
{
    {
        SCOPED_TRACE("started record refused: nothing is sent");
        AuxHarness harness;
        harness.answer_in_turn({reply(200, kGoodBody)});
        harness.log.refuse_kind("embedding.call.started");
        const auto embedded = harness.embed();
        ASSERT_FALSE(embedded.has_value());
        EXPECT_TRUE(embedded.error().to_string().starts_with("event log persist failed: "));
        EXPECT_TRUE(harness.fake.server.requests().empty());
        EXPECT_EQ(harness.log.kinds(), (std::vector<std::string> {"embedding.call.failed", "call.cost.resolution.abandoned"}));
        EXPECT_TRUE(harness.log.payloads_of<schema::EmbeddingCallFailed>().front().reason.starts_with("event log: "));
    }
    {
        SCOPED_TRACE("completed record refused: the output is replaced by the error");
        AuxHarness harness;
        harness.answer_in_turn({reply(200, kGoodBody)});
        harness.log.refuse_kind("embedding.call.completed");
        const auto embedded = harness.embed();
        ASSERT_FALSE(embedded.has_value());
        EXPECT_EQ(embedded.error().kind, RouterErrorKind::EventLog);
        EXPECT_EQ(harness.log.kinds(),
                  (std::vector<std::string> {"embedding.call.started", "embedding.call.failed", "call.cost.resolution.abandoned"}));
        const auto failed = harness.log.payloads_of<schema::EmbeddingCallFailed>().front();
        EXPECT_TRUE(failed.reason.starts_with("event log: "));
        EXPECT_FALSE(failed.retryable);
    }
}

TEST(AuxCallDriver, ACallerThatGivesUpBetweenAttemptsLeavesTheDropRecord)
{
    AuxHarness harness;
    std::stop_source caller;
    harness.fake.server.handle("POST", kPath, [&caller](const platform_test::RecordedRequest&) {
        caller.request_stop();
        return reply(503);
    });
    const auto embedded = harness.embed(caller.get_token());
    ASSERT_FALSE(embedded.has_value());
    EXPECT_EQ(harness.fake.requests_to(kPath), 1u);
    EXPECT_EQ(harness.log.kinds(),
              (std::vector<std::string> {"embedding.call.started", "embedding.call.failed", "call.cost.resolution.abandoned"}));
    const auto failed = harness.log.payloads_of<schema::EmbeddingCallFailed>().front();
    EXPECT_EQ(failed.reason, "dropped before a response");
    EXPECT_FALSE(failed.retryable);
    EXPECT_EQ(harness.router->aux_permits().available(), permits::kAuxPoolPermits);
}

} // namespace
} // namespace zerudur_router::router
