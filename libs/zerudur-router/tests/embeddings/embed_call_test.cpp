// Router::embed over the auxiliary call driver, against a fake OpenRouter and a real journal.
#include "zerudur_router/router/router.h"

#include "../router/fake_openrouter.h"

#include <gtest/gtest.h>

namespace zerudur_router::embeddings {
namespace {

namespace schema = zerudur_events::schema;
using zerudur_core::model::RouterErrorKind;

constexpr std::string_view kPath = "/api/v1/embeddings";

platform_test::Reply json_reply(std::string body, int status = 200)
{
    return platform_test::Reply {.status = status, .headers = {}, .body = std::move(body), .content_type = "application/json"};
}

struct EmbedHarness {
    test::JournalLog log;
    test::FakeOpenRouter fake;
    std::shared_ptr<router::Router> router = test::make_router(fake.router_config(log, test::settings_with({})));

    std::expected<EmbedResponse, RouterError> embed(std::vector<std::string> inputs)
    {
        return router->embed(EmbedRequest {.inputs = std::move(inputs), .actor = "memory", .project_id = std::nullopt}, {});
    }
};

TEST(EmbedCall, ASecondIdenticalBatchComesFromTheCache)
{
    EmbedHarness harness;
    harness.fake.server.answer("POST", kPath,
                               json_reply(R"({"id":"gen-1","data":[{"index":0,"embedding":[0.5]},{"index":1,"embedding":[0.25]}],)"
                                          R"("usage":{"prompt_tokens":3,"total_tokens":3,"cost":0.000004}})"));
    const auto first = harness.embed({"a", "b"});
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(first->vectors, (std::vector<std::vector<float>> {{0.5f}, {0.25f}}));
    EXPECT_EQ(first->cost_usd_micros, 4u);
    EXPECT_EQ(harness.log.kinds(), (std::vector<std::string> {"embedding.call.started", "embedding.call.completed"}));
    const auto request = harness.fake.server.requests().front();
    EXPECT_EQ(request.header("authorization"), "Bearer sk-test-key");
    EXPECT_EQ(request.body, R"({"input":["a","b"],"model":"perplexity/pplx-embed-v1-0.6b"})");

    const auto again = harness.embed({"a", "b"});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->call_id, first->call_id);
    EXPECT_EQ(again->vectors, first->vectors);
    EXPECT_EQ(again->cost_usd_micros, 0u);
    EXPECT_EQ(again->prompt_tokens, 0u);
    EXPECT_EQ(harness.log.events().size(), 2u) << "a cache hit journals nothing";
    EXPECT_EQ(harness.fake.requests_to(kPath), 1u);

    ASSERT_TRUE(harness.embed({"b", "a"}).has_value());
    EXPECT_EQ(harness.fake.requests_to(kPath), 2u) << "another order is another batch";
}

TEST(EmbedCall, AnAnswerWithoutUsageLeavesTheCostToTheCostStep)
{
    EmbedHarness harness;
    harness.fake.server.answer("POST", kPath, json_reply(R"({"data":[{"index":0,"embedding":[1]}]})"));
    const auto embedded = harness.embed({"a"});
    ASSERT_TRUE(embedded.has_value()) << embedded.error().to_string();
    EXPECT_EQ(embedded->cost_usd_micros, std::nullopt);
    EXPECT_EQ(harness.log.kinds(),
              (std::vector<std::string> {"embedding.call.started", "call.cost.resolution.abandoned", "embedding.call.completed"}));
    const auto completed = harness.log.payloads_of<schema::EmbeddingCallCompleted>().front();
    EXPECT_EQ(completed.total_tokens, 0u);
    EXPECT_EQ(completed.cost_usd_micros, std::nullopt);
}

TEST(EmbedCall, InvalidAnswersFailTheCallAndCacheNothing)
{
    struct Case {
        std::string_view name;
        std::string body;
        std::string_view reason;
    };
    const Case cases[] = {
        {"repeated row index", R"({"data":[{"index":0,"embedding":[1]},{"index":0,"embedding":[2]}]})",
         "parse: embed row index 0 out of order at position 1"},
        {"negative cost", R"({"data":[{"index":0,"embedding":[1]},{"index":1,"embedding":[2]}],"usage":{"cost":-1}})", "parse: invalid usage.cost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmbedHarness harness;
        harness.fake.server.answer("POST", kPath, json_reply(c.body));
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto embedded = harness.embed({"a", "b"});
            ASSERT_FALSE(embedded.has_value());
            EXPECT_EQ(embedded.error().kind, RouterErrorKind::ParseError);
        }
        EXPECT_EQ(harness.fake.requests_to(kPath), 2u) << "no retry within a call, and nothing cached for the next";
        const auto failed = harness.log.payloads_of<schema::EmbeddingCallFailed>();
        ASSERT_EQ(failed.size(), 2u);
        EXPECT_EQ(failed.front().reason, c.reason);
        EXPECT_FALSE(failed.front().retryable);
        EXPECT_EQ(harness.log.payloads_of<schema::CostResolutionAbandoned>().size(), 2u);
    }
}

TEST(EmbedCall, ValidationFailuresJournalNothing)
{
    EmbedHarness harness;
    const auto embedded = harness.embed({});
    ASSERT_FALSE(embedded.has_value());
    EXPECT_EQ(embedded.error().to_string(), "configuration error: embed request requires at least one input");
    EXPECT_TRUE(harness.log.events().empty());
    EXPECT_TRUE(harness.fake.server.requests().empty());
}

} // namespace
} // namespace zerudur_router::embeddings
