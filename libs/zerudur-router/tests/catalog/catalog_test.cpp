#include "zerudur_router/catalog/context_window.h"
#include "zerudur_router/catalog/plan_catalog.h"

#include "platform_test/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zerudur_router::catalog {
namespace {

using namespace std::chrono_literals;
using redozuv_ivadidad::EndpointKind;
using redozuv_ivadidad::ModelBinding;

constexpr auto kWaitLimit = 10s;

// A manual clock for freshness and failure holds.
struct TestClock {
    std::atomic<PlanCatalogCache::Clock::rep> ticks {PlanCatalogCache::Clock::now().time_since_epoch().count()};
    PlanCatalogCache::Clock::time_point now() const { return PlanCatalogCache::Clock::time_point(PlanCatalogCache::Clock::duration(ticks.load())); }
    void advance(std::chrono::seconds by) { ticks += std::chrono::duration_cast<PlanCatalogCache::Clock::duration>(by).count(); }
};

// A catalog fetch that counts its calls, can be held until released, and can be made to fail.
class FakePlanFetcher final : public PlanCatalogFetcher {
public:
    std::expected<PlanCatalog, PlanError> fetch_plan_catalog(PlanProvider, const PlanCredentials&, std::stop_token) override
    {
        ++calls;
        std::unique_lock lock(mutex);
        ++entered;
        changed.notify_all();
        changed.wait(lock, [this] { return !held; });
        if (fail)
            return std::unexpected(PlanError::simple(redozuv_ivadidad::plan::PlanErrorKind::Network, "catalog host unreachable"));
        return catalog;
    }
    bool wait_entered(int count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWaitLimit, [&] { return entered >= count; });
    }
    void hold()
    {
        std::lock_guard lock(mutex);
        held = true;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex);
            held = false;
        }
        changed.notify_all();
    }

    std::atomic<int> calls = 0;
    bool fail = false;
    PlanCatalog catalog {.models = {{.slug = "grok-code", .context_window = 256'000}, {.slug = "grok-mini", .context_window = std::nullopt}},
                         .traits = {{"grok-code", {.supports_reasoning_summary_parameter = true, .supports_parallel_tool_calls = true}}}};

private:
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool held = false;
};

PlanCredentials credential()
{
    PlanCredentials credentials;
    credentials.access_token = redozuv_ivadidad::SecretString::copy_of("token");
    credentials.plan = PlanProvider::Xai;
    return credentials;
}

struct CatalogFixture {
    TestClock clock;
    std::shared_ptr<FakePlanFetcher> fetcher = std::make_shared<FakePlanFetcher>();
    std::shared_ptr<PlanCatalogCache> cache = std::make_shared<PlanCatalogCache>(fetcher, [this] { return clock.now(); });
};

// Threads: two callers ask for a cold catalog while the one fetch is held.
TEST(PlanCatalog, ConcurrentCallersShareOneFetch)
{
    CatalogFixture f;
    f.fetcher->hold();
    auto first = std::async(std::launch::async, [&] { return f.cache->plan_catalog_for(PlanProvider::Xai, credential()); });
    ASSERT_TRUE(f.fetcher->wait_entered(1));
    auto second = std::async(std::launch::async, [&] { return f.cache->plan_catalog_for(PlanProvider::Xai, credential()); });
    // The second caller cannot be observed waiting; it joins the fetch whenever it arrives before the
    // release, and if it arrives after, it reads the fresh cache: one fetch either way.
    f.fetcher->release();
    ASSERT_EQ(first.wait_for(kWaitLimit), std::future_status::ready);
    ASSERT_EQ(second.wait_for(kWaitLimit), std::future_status::ready);
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(f.fetcher->calls.load(), 1);
}

TEST(PlanCatalog, TraitsComeFromTheFreshCatalogAndAreConservativeOtherwise)
{
    CatalogFixture f;
    platform_test::LogCapture logs;
    EXPECT_EQ(f.cache->plan_model_traits("grok-code", PlanProvider::Xai, credential()),
              (PlanModelTraits {.supports_reasoning_summary_parameter = true, .supports_parallel_tool_calls = true}));
    // A model the fresh catalog does not list: conservative, without a fetch or a warning.
    EXPECT_EQ(f.cache->plan_model_traits("grok-unknown", PlanProvider::Xai, credential()), kConservativeTraits);
    EXPECT_EQ(f.fetcher->calls.load(), 1);
    // Stale after 900 s: fetched again.
    f.clock.advance(900s);
    static_cast<void>(f.cache->plan_model_traits("grok-code", PlanProvider::Xai, credential()));
    EXPECT_EQ(f.fetcher->calls.load(), 2);
    EXPECT_TRUE(logs.matching({"plan catalog unavailable"}).empty());
}

TEST(PlanCatalog, FailedFetchHoldsBackFetchesForSixtySeconds)
{
    CatalogFixture f;
    f.fetcher->fail = true;
    platform_test::LogCapture logs;
    EXPECT_EQ(f.cache->plan_model_traits("grok-code", PlanProvider::Xai, credential()), kConservativeTraits);
    f.clock.advance(59s);
    EXPECT_EQ(f.cache->plan_model_traits("grok-code", PlanProvider::Xai, credential()), kConservativeTraits);
    EXPECT_EQ(f.fetcher->calls.load(), 1);
    f.clock.advance(1s);
    EXPECT_EQ(f.cache->plan_model_traits("grok-code", PlanProvider::Xai, credential()), kConservativeTraits);
    EXPECT_EQ(f.fetcher->calls.load(), 2);
    EXPECT_EQ(logs.matching({"WARN", "zerudur_router::catalog::plan_catalog", "plan catalog unavailable; building the request with conservative model traits",
                             "model=grok-code", "catalog host unreachable"})
                  .size(),
              2U);
    // The hold belongs to the traits: an explicit catalog request still fetches.
    EXPECT_FALSE(f.cache->plan_catalog_for(PlanProvider::Xai, credential()).has_value());
    EXPECT_EQ(f.fetcher->calls.load(), 3);
}

// Threads: a fetch is held while the plan's connection changes.
TEST(PlanCatalog, FetchFinishingAfterADisconnectDoesNotFillTheSlot)
{
    CatalogFixture f;
    f.fetcher->hold();
    auto stale = std::async(std::launch::async, [&] { return f.cache->plan_catalog_for(PlanProvider::Xai, credential()); });
    ASSERT_TRUE(f.fetcher->wait_entered(1));
    f.cache->invalidate_plan_catalog(PlanProvider::Xai);
    f.fetcher->release();
    ASSERT_EQ(stale.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_TRUE(stale.get().has_value());
    EXPECT_EQ(f.cache->plan_catalog_cached(PlanProvider::Xai), nullptr);

    EXPECT_TRUE(f.cache->plan_catalog_for(PlanProvider::Xai, credential()).has_value());
    EXPECT_EQ(f.fetcher->calls.load(), 2);
    EXPECT_NE(f.cache->plan_catalog_cached(PlanProvider::Xai), nullptr);
}

// An endpoint catalog with a cache that a fetch fills; fetches count and may be held.
class FakeEndpointCatalog final : public EndpointCatalog {
public:
    std::optional<std::vector<ModelEndpoint>> endpoints_cache_get(std::string_view model) override
    {
        std::lock_guard lock(mutex);
        if (auto found = cache.find(std::string(model)); found != cache.end())
            return found->second;
        return std::nullopt;
    }
    std::expected<std::vector<ModelEndpoint>, std::string> fetch_endpoints_shared(std::string_view model, std::string_view api_key,
                                                                                  std::string_view, std::stop_token) override
    {
        ++fetches;
        std::lock_guard lock(mutex);
        last_key = std::string(api_key);
        if (fail)
            return std::unexpected("endpoints request failed: HTTP 500");
        cache[std::string(model)] = listed;
        return listed;
    }

    std::mutex mutex;
    std::map<std::string, std::vector<ModelEndpoint>> cache;
    std::vector<ModelEndpoint> listed {{.tag = "novita/fp8", .provider_name = "Novita", .context_length = 64'000},
                                       {.tag = "deepinfra", .provider_name = "DeepInfra", .context_length = 32'000},
                                       {.tag = "big", .provider_name = "Big", .context_length = 5'000'000'000}};
    std::atomic<int> fetches = 0;
    std::string last_key;
    bool fail = false;
};

class FakeCredentialSource final : public PlanCredentialSource {
public:
    std::expected<SharedPlanCredentials, RouterError> current_credential(std::stop_token) override
    {
        return std::make_shared<const PlanCredentials>(credential());
    }
};

struct WindowFixture : CatalogFixture {
    std::shared_ptr<FakeEndpointCatalog> endpoints = std::make_shared<FakeEndpointCatalog>();
    std::shared_ptr<PlanCredentialSource> xai_source = std::make_shared<FakeCredentialSource>();
    ContextWindowResolver resolver {ContextWindowSources {
        .endpoints = endpoints,
        .plan_catalogs = cache,
        .credential_source = [this](PlanProvider plan) { return plan == PlanProvider::Xai ? xai_source : nullptr; },
        .api_key = [] { return std::make_shared<const redozuv_ivadidad::SecretString>(redozuv_ivadidad::SecretString::copy_of("or-key")); },
        .api_base = "https://openrouter.ai",
    }};
};

ModelBinding binding(std::string model, std::string upstream, EndpointKind kind = EndpointKind::Openrouter)
{
    return ModelBinding {.model = std::move(model), .upstream = std::move(upstream), .effort = std::nullopt, .kind = kind};
}

TEST(ContextWindow, OpenRouterWindowFollowsThePinnedEndpoint)
{
    struct Case {
        std::string_view name;
        std::string upstream;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"pinned, other letter case", "NOVITA/FP8", 64'000},
        {"pinned to an unlisted tag: the smallest", "gone/fp4", 32'000},
        {"unpinned: the largest, saturated", "", 4'294'967'295U},
    };
    WindowFixture f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.resolver.warmed_context_window(binding("m/one", c.upstream)), c.expected);
    }
    EXPECT_EQ(f.endpoints->fetches.load(), 1);
    EXPECT_EQ(f.endpoints->last_key, "or-key");
    f.endpoints->cache["m/empty"] = {};
    EXPECT_EQ(f.resolver.cached_context_window(binding("m/empty", "")), 0U);
    EXPECT_EQ(f.resolver.warmed_context_window(binding("", "x")), 0U);
}

// Threads: ten sessions ask for a cold model at once.
TEST(ContextWindow, ConcurrentCallersForAColdModelWarmItOnce)
{
    WindowFixture f;
    std::vector<std::future<std::uint32_t>> answers;
    for (int i = 0; i < 10; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return f.resolver.warmed_context_window(binding("m/one", "deepinfra")); }));
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(kWaitLimit), std::future_status::ready);
        EXPECT_EQ(answer.get(), 32'000U);
    }
    EXPECT_EQ(f.endpoints->fetches.load(), 1);
}

TEST(ContextWindow, PlanBindingsReadThePlanCatalog)
{
    WindowFixture f;
    platform_test::LogCapture logs;
    EXPECT_EQ(f.resolver.warmed_context_window(binding("grok-code", "", EndpointKind::XaiPlan)), 256'000U);
    // Listed without a window: 0; not listed: 0 without a warning and without fetching again.
    EXPECT_EQ(f.resolver.warmed_context_window(binding("grok-mini", "", EndpointKind::XaiPlan)), 0U);
    EXPECT_EQ(f.resolver.warmed_context_window(binding("grok-unknown", "", EndpointKind::XaiPlan)), 0U);
    EXPECT_EQ(f.fetcher->calls.load(), 1);
    // No credential source for the plan.
    EXPECT_EQ(f.resolver.warmed_context_window(binding("kimi-k2", "", EndpointKind::KimiPlan)), 0U);
    const auto warnings = logs.matching({"catalog warm failed; context window unresolved this turn"});
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings.front().find("this router has no Kimi-plan credential source, so a plan-bound call cannot be made"), std::string::npos);
    EXPECT_NE(warnings.front().find("endpoint=kimi_plan"), std::string::npos);
}

TEST(ContextWindow, FailedWarmUpIsZeroAndAWarningAndIsTriedAgainNextTime)
{
    WindowFixture f;
    f.endpoints->fail = true;
    platform_test::LogCapture logs;
    EXPECT_EQ(f.resolver.warmed_context_window(binding("m/one", "")), 0U);
    EXPECT_EQ(f.resolver.warmed_context_window(binding("m/one", "")), 0U);
    EXPECT_EQ(f.endpoints->fetches.load(), 2);
    EXPECT_EQ(logs.matching({"WARN", "catalog warm failed; context window unresolved this turn", "endpoint=openrouter", "model=m/one",
                             "endpoints request failed: HTTP 500"})
                  .size(),
              2U);
}

// Threads: the test holds the model's warm lock while another thread reads a cached window.
TEST(ContextWindow, CachedWindowNeedsNoWarmLock)
{
    WindowFixture f;
    f.endpoints->cache["m/one"] = f.endpoints->listed;
    auto lock = f.resolver.warm_lock("m/one");
    ASSERT_TRUE(lock->try_lock());
    std::stop_source stop;
    auto answer = std::async(std::launch::async, [&] { return f.resolver.warmed_context_window(binding("m/one", "novita/fp8"), stop.get_token()); });
    const bool answered = answer.wait_for(kWaitLimit) == std::future_status::ready;
    stop.request_stop();
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer.get(), 64'000U);
    lock->unlock();
}

TEST(ContextWindow, NonWaitingReadWarmsInTheBackground)
{
    WindowFixture f;
    BackgroundTasks tasks;
    EXPECT_EQ(f.resolver.context_window(binding("m/one", "deepinfra"), &tasks), 0U);
    ASSERT_TRUE(tasks.wait_idle(kWaitLimit));
    EXPECT_EQ(f.resolver.context_window(binding("m/one", "deepinfra"), &tasks), 32'000U);
    EXPECT_EQ(f.endpoints->fetches.load(), 1);
    // Without a place to run a warm-up, a cold model is simply 0.
    EXPECT_EQ(f.resolver.context_window(binding("m/two", ""), nullptr), 0U);
    EXPECT_EQ(f.endpoints->fetches.load(), 1);
}

} // namespace
} // namespace zerudur_router::catalog
