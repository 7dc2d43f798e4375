// The generation path of the cost step against a fake OpenRouter on 127.0.0.1 speaking TLS, with the
// journal a real event log in a temporary folder.

#include "zerudur_router/cost/cost_resolution.h"

#include "platform_test/log_capture.h"
#include "cost/tls_fake.h"
#include "journal/journal_log.h"

#include "zerudur_events/schema/model_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <string>

namespace zerudur_router::cost {
namespace {

using namespace std::chrono_literals;
using platform_test::RecordedRequest;
using platform_test::Reply;
using zerudur_events::schema::CallCostResolved;
using zerudur_events::schema::CostResolutionAbandoned;
using zerudur_events::schema::CostResolutionPending;

constexpr std::string_view kGenerationId = "gen-1700000000-abcDEF:01_x";
const GenerationLookupPolicy kQuickPolicy {.attempts = 3, .backoff_base = 1ms};

Reply json_reply(int status, std::string body)
{
    return Reply {.status = status, .headers = {}, .body = std::move(body), .content_type = "application/json"};
}

struct GenerationFixture {
    test::TlsFake fake;
    test::JournalLog journal;
    BackgroundTasks tasks;

    OpenRouterUpstream upstream()
    {
        auto built = make_openrouter_upstream(fake.base(), "127.0.0.1", fake.client(),
                                              std::make_shared<const redozuv_ivadidad::SecretString>(redozuv_ivadidad::SecretString::copy_of("sk-or-test-key")),
                                              journal.writer(), tasks);
        EXPECT_TRUE(built.has_value());
        return std::move(*built);
    }
    CostLookupStart start(std::optional<std::chrono::nanoseconds> age = std::nullopt) const
    {
        return {.call_id = "call-1", .generation_id = std::string(kGenerationId), .actor = "session-a", .age = age};
    }
};

TEST(GenerationLookup, PricedRecordResolvesTheCallWithTheBearerKey)
{
    GenerationFixture f;
    f.fake.server.answer("GET", "/api/v1/generation", json_reply(200, R"({"data":{"id":"x","total_cost":0.0015}})"));
    fetch_generation_cost(f.upstream(), f.start(), {}, kQuickPolicy);

    EXPECT_EQ(f.journal.payloads_of<CallCostResolved>(), (std::vector<CallCostResolved> {{.call_id = "call-1", .cost_usd_micros = 1500}}));
    EXPECT_EQ(f.journal.events().front().actor_id, "session-a");
    const auto requests = f.fake.server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests.front().header("authorization"), "Bearer sk-or-test-key");
}

TEST(GenerationLookup, OutcomesOfARunByWhatTheUpstreamAnswers)
{
    struct Case {
        std::string_view name;
        std::vector<Reply> replies; // one per attempt, the last repeated
        std::optional<std::chrono::nanoseconds> age;
        std::optional<std::uint64_t> resolved;
        std::optional<std::string> abandoned;
        std::size_t expected_requests;
        std::string_view log_fragment;
    };
    const Case cases[] = {
        {"not ready, then priced", {json_reply(404, "{}"), json_reply(200, R"({"data":{"total_cost":2}})")}, std::nullopt, 2'000'000, std::nullopt, 2, ""},
        {"not ready on a fresh call stays open", {json_reply(404, "{}")}, std::nullopt, std::nullopt, std::nullopt, 3,
         "generation metadata not ready; Pending stays open for boot recovery"},
        {"not ready long after the call is final", {json_reply(404, "{}")}, 31min, std::nullopt,
         "generation metadata still absent 31 minutes after the call (3 fresh attempts this boot); an aborted or never-billed generation publishes none",
         3, "generation metadata still absent long after the call; settling as abandoned"},
        {"not ready just under half an hour stays open", {json_reply(404, "{}")}, 29min, std::nullopt, std::nullopt, 3,
         "generation metadata not ready"},
        {"server errors exhaust the budget", {json_reply(500, "{}")}, std::nullopt, std::nullopt, std::nullopt, 3,
         "cost lookup exhausted its retry budget; Pending stays open for boot recovery"},
        {"rate limited, then priced", {json_reply(429, "{}"), json_reply(200, R"({"data":{"total_cost":0}})")}, std::nullopt, 0, std::nullopt, 2, ""},
        {"other status is permanent", {json_reply(401, "{}")}, std::nullopt, std::nullopt, "bad request: OpenRouter generation lookup HTTP 401", 1,
         "cost lookup failed permanently; emitting CostResolutionAbandoned"},
        {"unreadable record is permanent", {json_reply(200, "<html>")}, std::nullopt, std::nullopt,
         "parse error: generation response JSON: the body is not valid JSON", 1, "cost lookup failed permanently"},
        {"negative cost is permanent", {json_reply(200, R"({"data":{"total_cost":-1}})")}, std::nullopt, std::nullopt,
         "parse error: invalid usage.cost", 1, "cost lookup failed permanently"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenerationFixture f;
        auto served = std::make_shared<std::atomic<std::size_t>>(0);
        f.fake.server.handle("GET", "/api/v1/generation", [replies = c.replies, served](const RecordedRequest&) {
            const std::size_t index = std::min(served->fetch_add(1), replies.size() - 1);
            return replies[index];
        });
        platform_test::LogCapture logs;
        fetch_generation_cost(f.upstream(), f.start(c.age), {}, kQuickPolicy);

        EXPECT_EQ(f.fake.server.requests().size(), c.expected_requests);
        const auto resolved = f.journal.payloads_of<CallCostResolved>();
        const auto abandoned = f.journal.payloads_of<CostResolutionAbandoned>();
        if (c.resolved) {
            ASSERT_EQ(resolved.size(), 1U);
            EXPECT_EQ(resolved.front().cost_usd_micros, *c.resolved);
        } else {
            EXPECT_TRUE(resolved.empty());
        }
        if (c.abandoned) {
            ASSERT_EQ(abandoned.size(), 1U);
            EXPECT_EQ(abandoned.front().reason, *c.abandoned);
        } else {
            EXPECT_TRUE(abandoned.empty());
        }
        if (!c.log_fragment.empty()) {
            EXPECT_EQ(logs.matching({c.log_fragment, "call_id=call-1"}).size(), 1U);
        }
    }
}

TEST(GenerationLookup, UnpricedCallJournalsPendingAndTheBackgroundLookupClosesIt)
{
    GenerationFixture f;
    f.fake.server.answer("GET", "/api/v1/generation", json_reply(200, R"({"data":{"total_cost":0.25}})"));
    // An id of exactly 128 allowed characters is accepted.
    const std::string long_id(128, 'g');
    auto settled = settle_call_cost(std::nullopt, f.upstream(), "call-9", "session-b", long_id);
    ASSERT_TRUE(settled.has_value());
    EXPECT_EQ(*settled, std::nullopt);
    ASSERT_TRUE(f.tasks.wait_idle(20s));

    EXPECT_EQ(f.journal.kinds(), (std::vector<std::string> {"call.cost.resolution.pending", "call.cost.resolved"}));
    EXPECT_EQ(f.journal.payloads_of<CostResolutionPending>().front().generation_id, long_id);
    EXPECT_EQ(f.journal.payloads_of<CallCostResolved>().front().cost_usd_micros, 250'000U);
    const auto requests = f.fake.server.requests();
    ASSERT_EQ(requests.size(), 1U);
}

TEST(GenerationLookup, CallsThatCannotBeLookedUpAreAbandonedWithoutPendingOrLookup)
{
    struct Case {
        std::string_view name;
        std::optional<std::string> generation_id;
        std::string expected_reason;
    };
    const Case cases[] = {
        {"no id", std::nullopt, "upstream omitted usage.cost and generation id"},
        {"empty id", "", "invalid generation id: parse error: invalid OpenRouter generation id length"},
        {"129 bytes", std::string(129, 'a'), "invalid generation id: parse error: invalid OpenRouter generation id length"},
        {"space", "gen 1", "invalid generation id: parse error: invalid OpenRouter generation id characters"},
        {"slash", "gen/1", "invalid generation id: parse error: invalid OpenRouter generation id characters"},
        {"non-ascii letter", "gén", "invalid generation id: parse error: invalid OpenRouter generation id characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenerationFixture f;
        std::optional<std::string_view> id;
        if (c.generation_id)
            id = *c.generation_id;
        auto settled = settle_call_cost(std::nullopt, f.upstream(), "call-2", "session-c", id);
        ASSERT_TRUE(settled.has_value());
        EXPECT_EQ(*settled, std::nullopt);
        EXPECT_EQ(f.journal.kinds(), (std::vector<std::string> {"call.cost.resolution.abandoned"}));
        EXPECT_EQ(f.journal.payloads_of<CostResolutionAbandoned>().front().reason, c.expected_reason);
        EXPECT_EQ(f.tasks.running(), 0U);
    }
}

TEST(GenerationLookup, ReportedCostIsSettledAtOnceAndJournalsNothing)
{
    struct Case {
        std::string_view name;
        double cost;
        std::optional<std::uint64_t> micros;
        std::string_view error;
    };
    const Case cases[] = {
        {"plain", 0.0015, 1500, ""},
        {"minus zero", -0.0, 0, ""},
        {"half rounds away from zero", 0.0000025, 3, ""},
        {"negative", -0.01, std::nullopt, "parse error: invalid usage.cost"},
        {"not a number", std::nan(""), std::nullopt, "parse error: invalid usage.cost"},
        {"overflow", 2e13, std::nullopt, "parse error: usage.cost overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenerationFixture f;
        auto settled = settle_call_cost(c.cost, f.upstream(), "call-3", "s", "gen-1");
        if (c.micros) {
            ASSERT_TRUE(settled.has_value());
            EXPECT_EQ(*settled, c.micros);
        } else {
            ASSERT_FALSE(settled.has_value());
            EXPECT_EQ(settled.error().to_string(), c.error);
        }
        EXPECT_TRUE(f.journal.events().empty());
    }
}

TEST(GenerationLookup, FailedPendingAppendIsAbandonedWithTheStoreErrorAndStartsNoLookup)
{
    GenerationFixture f;
    f.journal.refuse_kind("call.cost.resolution.pending");
    resolve_cost_later(f.upstream(), "call-4", "s", kGenerationId);
    EXPECT_EQ(f.tasks.running(), 0U);
    EXPECT_TRUE(f.fake.server.requests().empty());
    const auto abandoned = f.journal.payloads_of<CostResolutionAbandoned>();
    ASSERT_EQ(abandoned.size(), 1U);
    EXPECT_TRUE(abandoned.front().reason.starts_with("failed to persist CostResolutionPending: ")) << abandoned.front().reason;
    EXPECT_LE(abandoned.front().reason.size(), kAbandonReasonMaxBytes);
}

TEST(GenerationLookup, AbandonReasonsAreCutToTwoHundredBytesAndRedacted)
{
    GenerationFixture f;
    persist_cost_abandoned(f.journal.writer(), "c1", "s", std::string(250, 'r'));
    persist_cost_abandoned(f.journal.writer(), "c2", "s", std::string(200, 'r'));
    // "é" is two bytes: one starting at byte 196 would straddle the cut at 197 and goes whole.
    persist_cost_abandoned(f.journal.writer(), "c3", "s", std::string(196, 'r') + "é" + std::string(60, 'r'));
    persist_cost_abandoned(f.journal.writer(), "c4", "s", "billing said: Authorization: Bearer abcdefghijklmnopqrstuvwxyz");
    const auto abandoned = f.journal.payloads_of<CostResolutionAbandoned>();
    ASSERT_EQ(abandoned.size(), 4U);
    EXPECT_EQ(abandoned[0].reason, std::string(197, 'r') + "…");
    EXPECT_EQ(abandoned[1].reason, std::string(200, 'r'));
    EXPECT_EQ(abandoned[2].reason, std::string(196, 'r') + "…");
    EXPECT_EQ(abandoned[3].reason.find("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << abandoned[3].reason;
}

TEST(GenerationLookup, BaseAddressIsCheckedBeforeTheKeyIsSentAnywhere)
{
    struct Case {
        std::string_view name;
        std::string base;
        std::string_view expected_host;
        std::string error;
    };
    const Case cases[] = {
        {"production", "https://openrouter.ai", "openrouter.ai", ""},
        {"host compared ignoring case", "https://OpenRouter.AI/", "openrouter.ai", ""},
        {"plain http", "http://openrouter.ai", "openrouter.ai", "configuration error: api_base_url must use https"},
        {"another host", "https://openrouter.ai.example.net", "openrouter.ai",
         "configuration error: api_base_url host openrouter.ai.example.net is not the OpenRouter API host"},
        {"user information is not the host", "https://openrouter.ai@example.net", "openrouter.ai",
         "configuration error: api_base_url host example.net is not the OpenRouter API host"},
        {"not a url", "openrouter.ai", "openrouter.ai", "configuration error: invalid api_base_url: no scheme"},
        {"no host", "https:///api", "openrouter.ai", "configuration error: invalid api_base_url: no host"},
    };
    test::JournalLog journal;
    BackgroundTasks tasks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = make_openrouter_upstream(c.base, c.expected_host, platform::HttpClient(platform::general_client_options()), nullptr,
                                              journal.writer(), tasks);
        if (c.error.empty()) {
            EXPECT_TRUE(built.has_value());
        } else {
            ASSERT_FALSE(built.has_value());
            EXPECT_EQ(built.error().to_string(), c.error);
        }
    }
    EXPECT_EQ(api_base_host(openrouter_api_base()).value_or(""), "openrouter.ai");
}

TEST(GenerationLookup, NonPlanCallWithoutALookupContextIsAbandoned)
{
    GenerationFixture f;
    resolve_call_cost(CostResolutionEnv {.endpoint_kind = EndpointKind::Openrouter,
                                         .lookup = std::unexpected(RouterError::config_error("api_base_url must use https")),
                                         .call_id = "call-5",
                                         .actor = "s",
                                         .writer = f.journal.writer(),
                                         .generation_id = std::string(kGenerationId)});
    resolve_call_cost(CostResolutionEnv {.endpoint_kind = EndpointKind::KimiPlan,
                                         .lookup = f.upstream(),
                                         .call_id = "call-6",
                                         .actor = "s",
                                         .writer = f.journal.writer()});
    const auto abandoned = f.journal.payloads_of<CostResolutionAbandoned>();
    ASSERT_EQ(abandoned.size(), 2U);
    EXPECT_EQ(abandoned[0].reason, "invalid cost-resolution env: configuration error: api_base_url must use https");
    EXPECT_EQ(abandoned[1].reason, "upstream omitted usage.cost and generation id");
    EXPECT_TRUE(f.journal.payloads_of<CostResolutionPending>().empty());
}

TEST(GenerationLookup, BootRecoveryRestartsOnlyTheCallsStillPending)
{
    GenerationFixture f;
    using zerudur_events::schema::EventPayload;
    const auto append = [&](EventPayload payload, std::string actor) { ASSERT_TRUE(f.journal.writer().append(std::move(payload), std::move(actor)).has_value()); };
    append(CostResolutionPending {.call_id = "open", .generation_id = "gen-open"}, "session-open");
    append(CostResolutionPending {.call_id = "resolved", .generation_id = "gen-r"}, "s");
    append(CallCostResolved {.call_id = "resolved", .cost_usd_micros = 1}, "s");
    append(CostResolutionPending {.call_id = "abandoned", .generation_id = "gen-a"}, "s");
    append(CostResolutionAbandoned {.call_id = "abandoned", .reason = "r"}, "s");
    f.fake.server.answer("GET", "/api/v1/generation", json_reply(200, R"({"data":{"total_cost":0.000001}})"));

    auto reader = zerudur_events::reader::EventReader::open(f.journal.path());
    ASSERT_TRUE(reader.has_value());
    platform_test::LogCapture logs;
    auto restarted = recover_pending_costs(*reader, f.upstream());
    ASSERT_TRUE(restarted.has_value());
    EXPECT_EQ(*restarted, 1U);
    ASSERT_TRUE(f.tasks.wait_idle(20s));

    const auto requests = f.fake.server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto resolved = f.journal.payloads_of<CallCostResolved>();
    ASSERT_EQ(resolved.size(), 2U);
    EXPECT_EQ(resolved[1], (CallCostResolved {.call_id = "open", .cost_usd_micros = 1}));
    EXPECT_EQ(f.journal.events().back().actor_id, "session-open");
    EXPECT_EQ(logs.matching({"respawning cost resolver for unresolved Pending row", "call_id=open", "actor_id=session-open"}).size(), 1U);
}

} // namespace
} // namespace zerudur_router::cost
