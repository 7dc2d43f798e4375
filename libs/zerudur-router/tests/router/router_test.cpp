#include "zerudur_router/router/router.h"

#include "fake_openrouter.h"
#include "router_fixture.h"

#include <gtest/gtest.h>

namespace zerudur_router::router {
namespace {

using redozuv_ivadidad::EndpointKind;
using redozuv_ivadidad::ModelRole;
using test::openrouter_binding;
using test::settings_with;

// An endpoint catalog that only has what the test put in it; warm-ups read it from their own tasks.
class CachedEndpoints final : public catalog::EndpointCatalog {
public:
    using Lists = std::map<std::string, std::vector<catalog::ModelEndpoint>, std::less<>>;
    platform::Guarded<Lists> lists;

    std::optional<std::vector<catalog::ModelEndpoint>> endpoints_cache_get(std::string_view model) override
    {
        return lists.with_lock([&](const Lists& all) -> std::optional<std::vector<catalog::ModelEndpoint>> {
            const auto found = all.find(model);
            if (found == all.end())
                return std::nullopt;
            return found->second;
        });
    }
    std::expected<std::vector<catalog::ModelEndpoint>, std::string> fetch_endpoints_shared(std::string_view, std::string_view, std::string_view,
                                                                                          std::stop_token) override
    {
        return std::unexpected(std::string("offline"));
    }
};

TEST(RouterSnapshot, LookupsReadTheInstalledSnapshot)
{
    test::JournalLog log;
    auto settings = redozuv_ivadidad::Settings::defaults();
    settings.bindings = {{ModelRole::Leader, openrouter_binding("a/m")}, {ModelRole::Tester, openrouter_binding("a/m", "")}};
    settings.committed_role_binding_transactions = {{ModelRole::Leader, {"tx-1"}}};
    settings.pending_wake_bindings = {{"session-a", redozuv_ivadidad::WakePin {openrouter_binding("b/m")}}};
    auto router = test::make_router(test::config_for(log, std::make_shared<const redozuv_ivadidad::Settings>(settings)));

    EXPECT_TRUE(router->role_is_bound(ModelRole::Leader));
    EXPECT_FALSE(router->role_is_bound(ModelRole::Tester)) << "an empty upstream is not a complete binding";
    EXPECT_FALSE(router->role_is_bound(ModelRole::Planner));
    EXPECT_TRUE(router->role_binding_committed(ModelRole::Leader, "tx-1"));
    EXPECT_FALSE(router->role_binding_committed(ModelRole::Leader, "TX-1"));
    EXPECT_TRUE(router->session_binding("session-a").has_value());
    EXPECT_FALSE(router->session_binding("session-b").has_value());

    EXPECT_FALSE(router->fallback_allowed(ModelRole::Leader));
    EXPECT_TRUE(router->fallback_allowed(ModelRole::Observer)) << "the observer may always fall back";
    router->store_bindings(settings_with({}, true));
    EXPECT_TRUE(router->fallback_allowed(ModelRole::Leader));
    EXPECT_FALSE(router->role_binding(ModelRole::Leader).has_value());
}

TEST(RouterSessions, TableOperations)
{
    test::JournalLog log;
    auto router = test::make_router(test::config_for(log, settings_with({{ModelRole::Leader, openrouter_binding("a/m")}})));
    router->register_session("s1", ModelRole::Leader);
    router->register_session("s2", ModelRole::Tester);
    router->register_session("s3", ModelRole::Leader);

    EXPECT_EQ(router->sessions_with_role(ModelRole::Leader), (std::vector<std::string> {"s1", "s3"}));
    EXPECT_EQ(router->session_state("s1"), openrouter_binding("a/m"));
    EXPECT_FALSE(router->session_state("s2").has_value()) << "the tester role has no binding";
    EXPECT_FALSE(router->session_model_state("s2").has_value());

    router->set_session_override("s1", openrouter_binding("own/m"));
    EXPECT_EQ(router->session_state("s1"), openrouter_binding("own/m"));
    EXPECT_EQ(router->session_model_state("s1")->role_binding, openrouter_binding("a/m"));
    router->set_session_override("s1", std::nullopt);
    EXPECT_EQ(router->session_state("s1"), openrouter_binding("a/m"));

    // Unknown keys change nothing.
    router->set_session_override("gone", openrouter_binding("own/m"));
    router->set_context_usage("gone", 1, 2);
    EXPECT_FALSE(router->session_override("gone").has_value());

    EXPECT_EQ(router->request_compaction("s1"), kCompactionRequested);
    EXPECT_EQ(router->request_compaction("s1"), kCompactionAlreadyPending);
    router->set_session_value("s3", 2);
    EXPECT_EQ(router->request_compaction("s3"), kCompactionAlreadyPending);
    EXPECT_EQ(router->request_compaction("unknown"), kCompactionUnknownSession);

    // Registering again keeps the entry as it is.
    router->register_session("s1", ModelRole::Tester);
    EXPECT_EQ(router->session_model_state("s1")->role, ModelRole::Leader);
    router->forget_session("s1");
    EXPECT_EQ(router->sessions_with_role(ModelRole::Leader), (std::vector<std::string> {"s3"}));
}

TEST(RouterSessions, WindowsFollowTheCatalogAndTheAppliedBindings)
{
    test::JournalLog log;
    auto endpoints = std::make_shared<CachedEndpoints>();
    endpoints->lists.with_lock([](auto& lists) {
        lists["a/m"] = {{.tag = "novita/fp8", .provider_name = "n", .context_length = 64000},
                        {.tag = "other", .provider_name = "o", .context_length = 32000}};
    });
    auto config = test::config_for(log, settings_with({}));
    config.endpoint_catalog = endpoints;
    auto router = test::make_router(std::move(config));

    router->register_session("follows-role", ModelRole::Leader);
    router->register_session("own-binding", ModelRole::Leader);
    EXPECT_FALSE(router->session_model_state("follows-role").has_value()) << "no binding yet";

    router->apply_bindings(settings_with({{ModelRole::Leader, openrouter_binding("a/m")}}));
    EXPECT_EQ(router->session_model_state("follows-role")->context_window, 64000u);

    // A window the catalog does not know falls back to the one the session reported last.
    router->set_session_override("own-binding", openrouter_binding("unlisted/m"));
    router->set_context_usage("own-binding", 100, 8000);
    router->set_context_usage("follows-role", 100, 9000);
    endpoints->lists.with_lock([](auto& lists) { lists.erase("a/m"); });
    router->apply_bindings(settings_with({{ModelRole::Leader, openrouter_binding("a/m")}}));
    EXPECT_EQ(router->session_model_state("own-binding")->context_window, 8000u) << "an override keeps its window";
    EXPECT_EQ(router->session_model_state("follows-role")->context_window, 0u) << "a role follower forgets its window";
    EXPECT_EQ(router->context_window(openrouter_binding("")), 0u);
}

class CountingSink final : public WakeBindingSink {
public:
    explicit CountingSink(WakeBindingStatus answer)
        : m_answer(answer)
    {
    }
    WakeBindingStatus record_binding(std::string_view, const redozuv_ivadidad::WakeBindingDirective&) override { return m_answer; }

private:
    WakeBindingStatus m_answer;
};

class NoTokens final : public PlanTokenSource {
public:
    std::expected<SharedPlanCredentials, RouterError> access_token(std::stop_token) override
    {
        return std::unexpected(RouterError::auth(EndpointKind::XaiPlan, "none"));
    }
    std::expected<SharedPlanCredentials, RouterError> refreshed_access_token(std::stop_token) override { return access_token({}); }
};

class NoMeter final : public PlanUsageObserver {
public:
    void observe_usage(const PlanUsage&) override { }
    std::optional<std::uint64_t> note_prepaid_balance(std::optional<std::uint64_t>) override { return std::nullopt; }
};

TEST(RouterSharedParts, HooksAndKeys)
{
    test::JournalLog log;
    auto router = test::make_router(test::config_for(log, settings_with({})));
    const redozuv_ivadidad::WakeBindingDirective directive = redozuv_ivadidad::WakeClear {};

    EXPECT_EQ(router->record_wake_binding("s", directive), WakeBindingStatus::NotSet);
    router->set_wake_binding_sink(std::make_shared<CountingSink>(WakeBindingStatus::Recorded));
    router->set_wake_binding_sink(std::make_shared<CountingSink>(WakeBindingStatus::Refused));
    EXPECT_EQ(router->record_wake_binding("s", directive), WakeBindingStatus::Recorded) << "the first sink stays";

    const auto missing = router->plan_token_source(PlanProvider::Kimi);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(),
              "configuration error: this router has no Kimi-plan credential source, so a plan-bound call cannot be made");

    router->with_plan_token_source(PlanProvider::Xai, std::make_shared<NoTokens>())
        .with_plan_usage_observer(PlanProvider::Xai, std::make_shared<NoMeter>());
    EXPECT_TRUE(router->xai_plan_pair(EndpointKind::XaiPlan).has_value());
    EXPECT_FALSE(router->xai_plan_pair(EndpointKind::OpenaiPlan).has_value());
    EXPECT_FALSE(router->token_source_for_kind(EndpointKind::Openrouter));

    // A call that took the key keeps it while the next call sees the new one.
    router->set_api_key(redozuv_ivadidad::SecretString::copy_of("old-key"));
    const auto held = router->current_api_key();
    router->set_api_key(redozuv_ivadidad::SecretString::copy_of("new-key"));
    EXPECT_EQ(held->view(), "old-key");
    EXPECT_EQ(router->current_api_key()->view(), "new-key");
}

TEST(RouterSharedParts, BootRecoveryPricesCallsStillPending)
{
    test::JournalLog log;
    test::FakeOpenRouter fake;
    fake.server.answer("GET", "/api/v1/generation",
                       platform_test::Reply {.status = 200, .headers = {}, .body = R"({"data":{"total_cost":0.002}})", .content_type = "application/json"});
    ASSERT_TRUE(log.writer().append(zerudur_events::schema::CostResolutionPending {"call-1", "gen-1"}, "session-a"));
    ASSERT_TRUE(log.writer().append(zerudur_events::schema::CostResolutionPending {"call-2", "gen-2"}, "session-a"));
    ASSERT_TRUE(log.writer().append(zerudur_events::schema::CallCostResolved {"call-2", 5}, "session-a"));

    auto router = test::make_router(fake.router_config(log, settings_with({})));
    auto reader = zerudur_events::reader::EventReader::open(log.path());
    ASSERT_TRUE(reader.has_value());
    const auto restarted = router->recover_costs_at_boot(*reader);
    ASSERT_TRUE(restarted.has_value());
    EXPECT_EQ(*restarted, 1u);
    ASSERT_TRUE(router->background_tasks().wait_idle(std::chrono::seconds(20)));
    const auto resolved = log.payloads_of<zerudur_events::schema::CallCostResolved>();
    ASSERT_EQ(resolved.size(), 2u);
    EXPECT_EQ(resolved.back(), (zerudur_events::schema::CallCostResolved {"call-1", 2000}));
}

} // namespace
} // namespace zerudur_router::router
