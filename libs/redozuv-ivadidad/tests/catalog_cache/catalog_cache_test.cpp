// The shared OpenRouter catalogs against a stand-in OpenRouter over TLS on 127.0.0.1: one request
// however many callers ask at once, only successes kept for 300 s, failures carrying the status and
// the redacted body, the key only in the Authorization header, aliases resolved through model pages.
#include "redozuv_ivadidad/catalog_cache/catalog_cache.h"

#include "platform_test/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace redozuv_ivadidad::catalog_cache {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kModels = R"({"data":[{"id":"a/b","name":"B","reasoning":{"supported_efforts":["low","high"]}}]})";
constexpr std::string_view kEndpoints
    = R"({"data":{"endpoints":[{"tag":"novita/fp8","provider_name":"Novita","context_length":1000,"supported_parameters":["tools","reasoning"]}]}})";

struct Catalogs {
    platform_test::HttpTestServer server {platform_test::Transport::Tls};
    std::atomic<std::int64_t> seconds {0};
    ModelCatalogs catalogs {source(), [this] { return Clock::time_point {} + std::chrono::seconds(seconds.load()); }};

    CatalogSource source() const
    {
        auto options = platform::general_client_options();
        options.ca_bundle_path = server.ca_bundle_path();
        return CatalogSource {.api_base = server.url("/api/v1"), .client = platform::HttpClient(options)};
    }

    [[nodiscard]] std::size_t requests_to(std::string_view path) const
    {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            count += request.path == path ? 1 : 0;
        return count;
    }
};

TEST(CatalogCache, ConcurrentCallersShareOneFetchAndGetEqualCopies)
{
    Catalogs c;
    std::promise<void> release;
    auto gate = release.get_future().share();
    c.server.handle("GET", "/api/v1/models/a/b/endpoints", [gate](const platform_test::RecordedRequest&) {
        gate.wait();
        return platform_test::Reply {.body = std::string(kEndpoints), .content_type = "application/json"};
    });
    auto first = std::async(std::launch::async, [&] { return c.catalogs.list_endpoints("a/b", "sk-one"); });
    ASSERT_TRUE(c.server.wait_for_requests(1, 10s));
    auto second = std::async(std::launch::async, [&] { return c.catalogs.list_endpoints("a/b", "sk-two"); });
    release.set_value();
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->front().tag, "novita/fp8");
    EXPECT_EQ(c.requests_to("/api/v1/models/a/b/endpoints"), 1u);
    // The key of the caller that started the fetch is the one sent, as a bearer header.
    EXPECT_EQ(c.server.requests().front().header("authorization"), "Bearer sk-one");
    EXPECT_EQ(c.server.requests().front().header("x-openrouter-title"), "Kestrovin");
}

TEST(CatalogCache, ACallerThatGivesUpLeavesTheOthersAFetchOfTheirOwn)
{
    Catalogs c;
    // Released however the test ends, so the held request never outlives the server.
    struct Release {
        std::promise<void> promise;
        ~Release() { promise.set_value(); }
    } release;
    auto gate = release.promise.get_future().share();
    std::atomic<int> calls {0};
    c.server.handle("GET", "/api/v1/models/a/b/endpoints", [&, gate](const platform_test::RecordedRequest&) {
        if (++calls == 1)
            gate.wait(); // the first request hangs until its caller has given up
        return platform_test::Reply {.body = std::string(kEndpoints), .content_type = "application/json"};
    });
    std::stop_source give_up;
    auto first = std::async(std::launch::async, [&] { return c.catalogs.list_endpoints("a/b", "k", give_up.get_token()); });
    ASSERT_TRUE(c.server.wait_for_requests(1, 10s));
    auto second = std::async(std::launch::async, [&] { return c.catalogs.list_endpoints("a/b", "k"); });
    // Give up only once the second caller waits on the first one's fetch.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (c.catalogs.endpoint_joiners_for_testing("a/b") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(c.catalogs.endpoint_joiners_for_testing("a/b"), 1u);
    give_up.request_stop();
    auto abandoned = first.get();
    EXPECT_FALSE(abandoned.has_value());
    auto served = second.get();
    ASSERT_TRUE(served.has_value()) << operator_error::catalog_error_operator_message(served.error());
    EXPECT_EQ(served->front().tag, "novita/fp8");
}

TEST(CatalogCache, KeepsSuccessesForTheirLifetimeOnlyAndUntilCleared)
{
    Catalogs c;
    c.server.answer("GET", "/api/v1/models/a/b/endpoints", {.body = std::string(kEndpoints)});
    c.server.answer("GET", "/api/v1/models", {.body = std::string(kModels)});

    ASSERT_TRUE(c.catalogs.list_endpoints("a/b", "k").has_value());
    c.seconds = 300; // exactly 300 s still counts as fresh for endpoint lists
    ASSERT_TRUE(c.catalogs.list_endpoints("a/b", "k").has_value());
    EXPECT_EQ(c.requests_to("/api/v1/models/a/b/endpoints"), 1u);
    c.seconds = 301;
    ASSERT_TRUE(c.catalogs.list_endpoints("a/b", "k").has_value());
    EXPECT_EQ(c.requests_to("/api/v1/models/a/b/endpoints"), 2u);
    c.catalogs.clear_catalog_caches();
    ASSERT_TRUE(c.catalogs.list_endpoints("a/b", "k").has_value());
    EXPECT_EQ(c.requests_to("/api/v1/models/a/b/endpoints"), 3u);

    // A list fetched without a key serves a caller with one; no key means no Authorization header.
    ASSERT_TRUE(c.catalogs.fetch_models_catalog("").has_value());
    auto models = c.catalogs.fetch_models_catalog("sk-later");
    ASSERT_TRUE(models.has_value());
    EXPECT_EQ(models->front().reasoning_efforts, (std::vector<std::string> {"low", "high"}));
    EXPECT_EQ(c.requests_to("/api/v1/models"), 1u);
    EXPECT_FALSE(c.server.requests().back().header("authorization").has_value());
    c.catalogs.invalidate_models_catalog();
    ASSERT_TRUE(c.catalogs.fetch_models_catalog("sk-later").has_value());
    EXPECT_EQ(c.requests_to("/api/v1/models"), 2u);
}

TEST(CatalogCache, FailuresCarryStatusAndRedactedBodyAndAreNotKept)
{
    Catalogs c;
    std::string long_body = "bad key sk-or-v1-0123456789abcdef0123456789abcdef " + std::string(70'000, 'x');
    c.server.answer("GET", "/api/v1/models", {.status = 401, .body = long_body});
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto models = c.catalogs.fetch_models_catalog("sk-or-v1-0123456789abcdef0123456789abcdef");
        ASSERT_FALSE(models.has_value());
        const auto* http = std::get_if<CatalogError::Http>(&models.error().detail);
        ASSERT_NE(http, nullptr);
        EXPECT_EQ(http->status, 401);
        EXPECT_EQ(http->body.find("0123456789abcdef"), std::string::npos) << "the key-like text is redacted";
        EXPECT_NE(http->body.find("[REDACTED]"), std::string::npos);
        EXPECT_LE(http->body.size(), 65'536u);
        EXPECT_EQ(operator_error::catalog_error_operator_message(models.error()), "Invalid or unauthorized OpenRouter API key.");
        EXPECT_EQ(c.requests_to("/api/v1/models"), static_cast<std::size_t>(attempt)) << "a failure is never kept";
    }
    // An invalid slug makes no request at all.
    auto refused = c.catalogs.list_endpoints("not a slug", "k");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(std::holds_alternative<CatalogError::Parse>(refused.error().detail));
    EXPECT_EQ(c.server.requests().size(), 2u);
}

TEST(CatalogCache, AliasesResolveThroughTheModelPageAndCacheApart)
{
    Catalogs c;
    c.server.answer("GET", "/~a/latest", {.body = R"(<script>x("{\"aliasTarget\":{\"targetSlug\":\"a/b\"}}")</script>)"});
    c.server.answer("GET", "/~a/gone", {.body = "<html></html>"});
    c.server.answer("GET", "/api/v1/models/a/b/endpoints", {.body = std::string(kEndpoints)});

    auto via_alias = c.catalogs.list_endpoints("~a/latest", "k");
    ASSERT_TRUE(via_alias.has_value());
    auto direct = c.catalogs.list_endpoints("a/b", "k");
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(*via_alias, *direct);
    EXPECT_EQ(c.requests_to("/api/v1/models/a/b/endpoints"), 2u) << "alias and target are two entries";
    const auto requests = c.server.requests();
    const auto& page_request = requests.front();
    EXPECT_EQ(page_request.header("user-agent"), std::string(kBrowserUserAgent));
    EXPECT_FALSE(page_request.header("authorization").has_value());

    auto gone = c.catalogs.list_endpoints("~a/gone", "k");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), (CatalogError {CatalogError::AliasTargetMissing {"~a/gone"}}));
}

} // namespace
} // namespace redozuv_ivadidad::catalog_cache
