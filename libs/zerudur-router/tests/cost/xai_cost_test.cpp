// The xAI plan's billing read and the prepaid-balance cost step, against a fake xAI plan API on
// 127.0.0.1 speaking TLS, with the journal a real event log.

#include "zerudur_router/cost/cost_resolution.h"
#include "cost/prepaid_baseline.h"
#include "cost/xai_billing.h"

#include "platform_test/log_capture.h"
#include "cost/tls_fake.h"
#include "journal/journal_log.h"

#include "zerudur_events/schema/model_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace zerudur_router::cost {
namespace {

using platform_test::Reply;
using redozuv_ivadidad::plan::PlanErrorKind;
using zerudur_events::schema::CallCostResolved;
using zerudur_events::schema::CostResolutionAbandoned;

constexpr std::string_view kNoBaseline = "xAI billing read had no prepaid balance delta or no seated baseline";

Reply json_reply(int status, std::string body)
{
    return Reply {.status = status, .headers = {}, .body = std::move(body), .content_type = "application/json"};
}

std::string billing_body(std::int64_t prepaid_cents, std::int64_t cap_cents = 0)
{
    return R"({"config":{"prepaidBalance":{"val":)" + std::to_string(prepaid_cents) + R"(},"onDemandCap":{"val":)" + std::to_string(cap_cents)
        + R"(}}})";
}

class FakeTokenSource final : public PlanTokenSource {
public:
    std::expected<SharedPlanCredentials, RouterError> access_token(std::stop_token) override
    {
        if (fail)
            return std::unexpected(RouterError::network("token endpoint unreachable"));
        auto credentials = std::make_shared<PlanCredentials>();
        credentials->access_token = redozuv_ivadidad::SecretString::copy_of("xai-access-token");
        credentials->plan = PlanProvider::Xai;
        return credentials;
    }
    std::expected<SharedPlanCredentials, RouterError> refreshed_access_token(std::stop_token stop) override { return access_token(stop); }
    bool fail = false;
};

// The host's plan engine as the cost step sees it: the baseline, and how often it was asked.
class BaselineObserver final : public PlanUsageObserver {
public:
    void observe_usage(const PlanUsage&) override { }
    std::optional<std::uint64_t> note_prepaid_balance(std::optional<std::uint64_t> balance) override
    {
        ++calls;
        return baseline.settle(balance);
    }
    PrepaidBaseline baseline;
    std::atomic<int> calls = 0;
};

struct XaiFixture {
    test::TlsFake fake;
    test::JournalLog journal;
    std::shared_ptr<FakeTokenSource> tokens = std::make_shared<FakeTokenSource>();
    std::shared_ptr<BaselineObserver> observer = std::make_shared<BaselineObserver>();

    XaiFixture() { fake.server.answer("GET", "/v1/user", json_reply(200, R"({"userId":"u-42","subscriptionTier":"SuperGrok"})")); }

    void bill(std::int64_t prepaid_cents, std::int64_t cap_cents = 0)
    {
        fake.server.answer("GET", "/v1/billing", json_reply(200, billing_body(prepaid_cents, cap_cents)));
    }

    void resolve(std::string call_id, bool with_observer = true)
    {
        resolve_call_cost(CostResolutionEnv {
            .endpoint_kind = EndpointKind::XaiPlan,
            // The lookup context and the generation id play no part for the xAI plan.
            .lookup = std::unexpected(RouterError::config_error("not used")),
            .call_id = std::move(call_id),
            .actor = "session-x",
            .writer = journal.writer(),
            .xai_sources = XaiCostSources {.token_source = tokens, .usage_observer = with_observer ? observer : nullptr},
            .generation_id = "gen-ignored",
            .xai_billing = XaiBillingAccess {.base_url = fake.base("/v1"), .http_client = fake.client()},
        });
    }

    // The outcome of the last call: the resolved cost, or the abandonment reason.
    std::variant<std::monostate, std::uint64_t, std::string> last_outcome() const
    {
        const auto events = journal.events();
        if (events.empty())
            return std::monostate {};
        const auto& payload = events.back().payload.value;
        if (const auto* resolved = std::get_if<CallCostResolved>(&payload))
            return resolved->cost_usd_micros;
        if (const auto* abandoned = std::get_if<CostResolutionAbandoned>(&payload))
            return abandoned->reason;
        return std::monostate {};
    }
};

using Outcome = std::variant<std::monostate, std::uint64_t, std::string>;

TEST(XaiPlanCost, CallsAreChargedWithTheFallOfThePrepaidBalance)
{
    XaiFixture f;
    f.observer->baseline.seat(5'000'000);
    f.bill(425);
    f.resolve("c1");
    EXPECT_EQ(f.last_outcome(), Outcome(std::uint64_t {750'000}));
    EXPECT_EQ(f.observer->baseline.current(), 4'250'000U);

    // A top-up is charged nothing and does not raise the baseline; the meter's reading does.
    f.bill(1000);
    f.resolve("c2");
    EXPECT_EQ(f.last_outcome(), Outcome(std::uint64_t {0}));
    EXPECT_EQ(f.observer->baseline.current(), 4'250'000U);
    f.observer->baseline.seat(10'000'000);
    EXPECT_EQ(f.observer->baseline.current(), 10'000'000U);

    EXPECT_EQ(f.journal.events().back().actor_id, "session-x");
    const auto requests = f.fake.server.requests();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(requests[0].path, "/v1/user");
    EXPECT_EQ(requests[1].path, "/v1/billing");
    EXPECT_EQ(requests[1].header("x-userid"), "u-42");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer xai-access-token");
    EXPECT_EQ(requests[1].header("user-agent"), "kestrovin/1.2.5");
}

TEST(XaiPlanCost, FirstReadingOfARunSeatsTheBaselineAndIsAbandoned)
{
    XaiFixture f;
    f.bill(300);
    f.resolve("c1");
    EXPECT_EQ(f.last_outcome(), Outcome(std::string(kNoBaseline)));
    f.bill(290);
    f.resolve("c2");
    EXPECT_EQ(f.last_outcome(), Outcome(std::uint64_t {100'000}));
}

TEST(XaiPlanCost, PlanWithoutPrepaidCreditOrCapCostsNothingAndDrainsTheBaseline)
{
    XaiFixture f;
    f.bill(0);
    f.resolve("c1");
    EXPECT_EQ(f.last_outcome(), Outcome(std::uint64_t {0}));
    EXPECT_EQ(f.observer->baseline.current(), 0U);

    XaiFixture seated;
    seated.observer->baseline.seat(2'000'000);
    seated.bill(0);
    seated.resolve("c1");
    EXPECT_EQ(seated.last_outcome(), Outcome(std::uint64_t {2'000'000}));
    EXPECT_EQ(seated.observer->baseline.current(), 0U);
}

TEST(XaiPlanCost, OnDemandPlanWithoutPrepaidBalanceIsAbandonedWithoutAskingTheObserver)
{
    XaiFixture f;
    f.observer->baseline.seat(1'000'000);
    f.bill(0, 5000);
    f.resolve("c1");
    EXPECT_EQ(f.last_outcome(), Outcome(std::string(kNoBaseline)));
    EXPECT_EQ(f.observer->calls.load(), 0);
    EXPECT_EQ(f.observer->baseline.current(), 1'000'000U);
}

TEST(XaiPlanCost, FailuresBeforeTheReadingAreAbandonedWithTheirReason)
{
    {
        XaiFixture f;
        f.bill(100);
        f.resolve("c1", false);
        EXPECT_EQ(f.last_outcome(), Outcome(std::string("xAI cost resolver is missing its token source or usage observer")));
        EXPECT_TRUE(f.fake.server.requests().empty());
    }
    {
        XaiFixture f;
        f.tokens->fail = true;
        f.resolve("c1");
        EXPECT_EQ(f.last_outcome(), Outcome(std::string("xAI billing authentication failed: network error: token endpoint unreachable")));
    }
    {
        XaiFixture f;
        f.fake.server.answer("GET", "/v1/billing", json_reply(401, R"({"error":{"message":"token expired"}})"));
        f.resolve("c1");
        EXPECT_EQ(f.last_outcome(), Outcome(std::string("xAI billing read failed: token expired")));
        // Never a generation-path reason for this plan.
        for (const auto& abandoned : f.journal.payloads_of<CostResolutionAbandoned>())
            EXPECT_NE(abandoned.reason, "upstream omitted usage.cost and generation id");
    }
}

TEST(XaiPlanCost, FailedResolvedAppendIsOneWarningAndNothingElse)
{
    XaiFixture f;
    f.observer->baseline.seat(1'000'000);
    f.bill(50);
    f.journal.refuse_kind("call.cost.resolved");
    platform_test::LogCapture logs;
    f.resolve("c1");
    EXPECT_TRUE(f.journal.events().empty());
    EXPECT_EQ(logs.matching({"WARN", "failed to persist xAI CallCostResolved", "call_id=c1"}).size(), 1U);
}

TEST(XaiBillingRead, FailuresOfTheTwoReadsBecomePlanErrors)
{
    struct Case {
        std::string_view name;
        Reply user;
        std::optional<Reply> billing;
        PlanErrorKind kind;
        std::string text;
        std::uint16_t status;
        std::size_t requests;
    };
    const Case cases[] = {
        {"user 401 with a message", json_reply(401, R"({"error":{"message":"bad token"}})"), std::nullopt, PlanErrorKind::Status, "bad token", 401, 1},
        {"user 503 not json", json_reply(503, "<html>down</html>"), std::nullopt, PlanErrorKind::Status, "the plan endpoint returned status 503", 503, 1},
        {"no user id", json_reply(200, R"({"subscriptionTier":"x"})"), std::nullopt, PlanErrorKind::Status,
         "Kestrovin could not read your xAI plan usage: the user read named no userId", 200, 1},
        {"null user id", json_reply(200, R"({"userId":null})"), std::nullopt, PlanErrorKind::Status,
         "Kestrovin could not read your xAI plan usage: the user read named no userId", 200, 1},
        {"user id with a line feed", json_reply(200, R"({"userId":"a\nb"})"), json_reply(200, billing_body(1)), PlanErrorKind::Network, "", 0, 1},
        {"billing without config", json_reply(200, R"({"userId":"u"})"), json_reply(200, "{}"), PlanErrorKind::Status,
         "Kestrovin could not read your xAI plan usage: no config in the billing response", 200, 2},
        {"billing 404 cut mid-json", json_reply(200, R"({"userId":"u"})"),
         json_reply(404, R"({"error":{"message":")" + std::string(100'000, 'x') + "\"}}"), PlanErrorKind::Status,
         "the plan endpoint returned status 404", 404, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TlsFake fake;
        fake.server.answer("GET", "/v1/user", c.user);
        if (c.billing)
            fake.server.answer("GET", "/v1/billing", *c.billing);
        auto usage = read_xai_plan_usage(fake.client(), fake.base("/v1"), "tok");
        ASSERT_FALSE(usage.has_value());
        EXPECT_EQ(usage.error().kind, c.kind);
        if (c.kind == PlanErrorKind::Status) {
            EXPECT_EQ(usage.error().to_string(), c.text);
            EXPECT_EQ(usage.error().status, c.status);
        }
        EXPECT_EQ(fake.server.requests().size(), c.requests);
    }
}

TEST(XaiBillingRead, UnreadableUserBodiesAreRefusedAndAnEmptyIdIsSentAsIs)
{
    const std::string bodies[] = {R"({"userId":"a","userId":"b"})", R"({"userId":"a"} trailing)", "{\"userId\":\"" + std::string(300'000, 'a') + "\"}"};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, 40));
        test::TlsFake fake;
        fake.server.answer("GET", "/v1/user", json_reply(200, body));
        auto usage = read_xai_plan_usage(fake.client(), fake.base("/v1"), "tok");
        ASSERT_FALSE(usage.has_value());
        EXPECT_TRUE(usage.error().to_string().starts_with("Kestrovin could not read your xAI plan usage: user read: ")) << usage.error().to_string();
        EXPECT_EQ(usage.error().status, 200);
    }
    test::TlsFake fake;
    fake.server.answer("GET", "/v1/user", json_reply(200, R"({"userId":"","extra":1})"));
    fake.server.answer("GET", "/v1/billing", json_reply(200, billing_body(1234)));
    auto usage = read_xai_plan_usage(fake.client(), fake.base("/v1"), "tok");
    ASSERT_TRUE(usage.has_value()) << usage.error().to_string();
    // The empty id still leads to the billing read (the test server does not record empty headers).
    EXPECT_EQ(fake.server.requests().size(), 2U);
    EXPECT_EQ(usage->credits.balance, 12.34);
    EXPECT_TRUE(usage->credits.has_credits);
}

TEST(XaiBillingRead, PlanUsageGetCutsBodiesByStatus)
{
    test::TlsFake fake;
    fake.server.answer("GET", "/ok", Reply {.status = 200, .headers = {}, .body = std::string(300 * 1024, 'a'), .content_type = "text/plain"});
    auto body = plan_usage_get(fake.client(), fake.base("/ok"), "tok", std::nullopt);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->size(), 262'144U);
}

TEST(XaiBillingRead, BillingBodiesAreReadIntoUsage)
{
    const std::string user = R"({"userId":"u","subscriptionTier":"SuperGrok"})";
    struct Case {
        std::string_view name;
        std::string billing;
        std::optional<PlanUsage> expected;
    };
    PlanUsage full;
    full.plan_type = "SuperGrok";
    full.primary = {.used_percent = 100.0, .window_minutes = 1441, .resets_at = 1'741'996'830};
    full.allowed = false;
    full.limit_reached = true;
    full.credits = {.balance = std::nullopt, .has_credits = true, .unlimited = false, .overage_limit_reached = true};
    PlanUsage empty_config;
    empty_config.plan_type = "SuperGrok";
    const Case cases[] = {
        {"everything", R"({"config":{"creditUsagePercent":150.5,"currentPeriod":{"start":"2025-03-14T00:00:00Z","end":"2025-03-15T00:00:30+00:00"},)"
                       R"("onDemandCap":{"val":500},"onDemandUsed":{"val":500},"prepaidBalance":{"val":0}},"other":1})",
         full},
        {"empty config", R"({"config":{}})", empty_config},
        {"fractional cents", R"({"config":{"prepaidBalance":{"val":1.5}}})", std::nullopt},
        {"null cents", R"({"config":{"prepaidBalance":null}})", std::nullopt},
        {"cents beyond 64 bits", R"({"config":{"prepaidBalance":{"val":9223372036854775808}}})", std::nullopt},
        {"member named twice", R"({"config":{"onDemandCap":{"val":1},"onDemandCap":{"val":2}}})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto usage = parse_xai_plan_usage(user, c.billing);
        if (c.expected) {
            ASSERT_TRUE(usage.has_value()) << usage.error().to_string();
            EXPECT_EQ(*usage, *c.expected);
        } else {
            ASSERT_FALSE(usage.has_value());
            EXPECT_TRUE(usage.error().to_string().starts_with("Kestrovin could not read your xAI plan usage: billing read: ")) << usage.error().to_string();
        }
    }
}

TEST(XaiBillingRead, OnlyFiniteNonNegativeBalancesWithinTwoToTheSixtyThirdAreUsable)
{
    EXPECT_EQ(prepaid_balance_micros(12.34), 12'340'000U);
    EXPECT_EQ(prepaid_balance_micros(-0.0), 0U);
    EXPECT_EQ(prepaid_balance_micros(std::nullopt), std::nullopt);
    EXPECT_EQ(prepaid_balance_micros(-0.01), std::nullopt);
    EXPECT_EQ(prepaid_balance_micros(std::nan("")), std::nullopt);
    EXPECT_EQ(prepaid_balance_micros(std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(prepaid_balance_micros(1e13), std::nullopt);
}

} // namespace
} // namespace zerudur_router::cost
