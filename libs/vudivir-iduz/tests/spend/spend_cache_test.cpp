// Call-spend folding as event sequences (each row one call history and the amounts it settles),
// the totals' saturation and projects, and the cache's sequence rules. All single-threaded.
#include "vudivir_iduz/spend/spend_cache.h"

#include "zerudur_events/schema/payload.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace vudivir_iduz::spend {
namespace {

namespace schema = zerudur_events::schema;
using schema::EventPayload;

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
const ProjectId kProjectA {platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-00000000000a").value()};
const ProjectId kProjectB {platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-00000000000b").value()};

EventPayload started(std::string id, std::optional<ProjectId> project = std::nullopt)
{
    return schema::LlmCallStarted {.call_id = std::move(id), .role = "chat", .model = "m", .upstream = "u", .request_canonical_hash = {},
                                   .project_id = project, .kind = {}};
}
EventPayload completed(std::string id, std::optional<std::uint64_t> cost = std::nullopt, std::optional<std::uint64_t> credits = std::nullopt)
{
    schema::LlmCallCompleted event;
    event.call_id = std::move(id);
    event.cost_usd_micros = cost;
    event.plan_credits_micros = credits;
    return event;
}
EventPayload cancelled(std::string id) { return schema::LlmCallCancelled {std::move(id), "operator:desktop"}; }
EventPayload failed(std::string id) { return schema::LlmCallFailed {std::move(id), "upstream 503", true, std::nullopt}; }
EventPayload resolved(std::string id, std::uint64_t cost) { return schema::CallCostResolved {std::move(id), cost}; }
EventPayload pending(std::string id) { return schema::CostResolutionPending {std::move(id), "gen-1"}; }
EventPayload abandoned(std::string id) { return schema::CostResolutionAbandoned {std::move(id), "lookup gave up"}; }
EventPayload embedding_started(std::string id, std::optional<ProjectId> project = std::nullopt)
{
    schema::EmbeddingCallStarted event;
    event.call_id = std::move(id);
    event.project_id = project;
    return event;
}
EventPayload embedding_completed(std::string id, std::optional<std::uint64_t> cost)
{
    schema::EmbeddingCallCompleted event;
    event.call_id = std::move(id);
    event.cost_usd_micros = cost;
    return event;
}
EventPayload embedding_failed(std::string id) { return schema::EmbeddingCallFailed {std::move(id), "r", false}; }
EventPayload rerank_started(std::string id)
{
    schema::RerankCallStarted event;
    event.call_id = std::move(id);
    return event;
}
EventPayload rerank_completed(std::string id, std::optional<std::uint64_t> cost)
{
    schema::RerankCallCompleted event;
    event.call_id = std::move(id);
    event.cost_usd_micros = cost;
    return event;
}

SpendDelta exact(std::string id, std::uint64_t amount, std::optional<ProjectId> project = std::nullopt)
{
    return {SpendKind::Exact, amount, std::move(id), project};
}
SpendDelta credits(std::string id, std::uint64_t amount) { return {SpendKind::FromPlanCredits, amount, std::move(id), std::nullopt}; }
SpendDelta unpriced(std::string id) { return {SpendKind::Unpriced, 0, std::move(id), std::nullopt}; }

TEST(CallSpendFold, SettlesEachCallOnce)
{
    struct Case {
        const char* name;
        std::vector<EventPayload> events;
        std::vector<SpendDelta> settled; // in the order the events settle them
        std::size_t unsettled;           // calls left waiting
        std::uint64_t global_total;
    };
    const Case cases[] = {
        {"reported cost settles at completion; a later resolution changes nothing",
         {started("c"), completed("c", 120), resolved("c", 999)}, {exact("c", 120)}, 0, 120},
        {"plan credits win over a reported cost",
         {started("c"), completed("c", 5, 2'500'000)}, {credits("c", 100'000)}, 0, 100'000},
        {"zero plan credits fall through to the reported cost",
         {started("c"), completed("c", 7, 0)}, {exact("c", 7)}, 0, 7},
        {"plan credits saturate before the division",
         {completed("c", std::nullopt, kMax)}, {credits("c", kMax / 1'000'000)}, 0, kMax / 1'000'000},
        {"priced later: unsettled until resolved",
         {started("c"), completed("c"), pending("c"), resolved("c", 77)}, {exact("c", 77)}, 0, 77},
        {"completed without a price, then abandoned: unpriced",
         {started("c"), completed("c"), pending("c"), abandoned("c")}, {unpriced("c")}, 0, 0},
        {"completed without anything stays open", {started("c"), completed("c")}, {}, 1, 0},
        {"cancelled call settles at its reported cost when resolved",
         {started("c"), cancelled("c"), resolved("c", 3)}, {exact("c", 3)}, 0, 3},
        {"a failed call waits for its resolution", {started("c"), failed("c")}, {}, 1, 0},
        {"a failed call abandoned without a lookup cost nothing",
         {started("c"), failed("c"), abandoned("c")}, {exact("c", 0)}, 0, 0},
        {"a failed call abandoned after a lookup is unpriced",
         {started("c"), failed("c"), pending("c"), abandoned("c")}, {unpriced("c")}, 0, 0},
        {"a failed call resolved before abandonment counts the resolution",
         {started("c"), failed("c"), pending("c"), resolved("c", 40), abandoned("c")}, {exact("c", 40)}, 0, 40},
        {"a retry after a failed attempt counts the billed attempt",
         {started("a1"), failed("a1"), started("a2"), completed("a2", 50)}, {exact("a2", 50)}, 1, 50},
        {"a retried failure that was billed counts both attempts",
         {started("a1"), failed("a1"), pending("a1"), started("a2"), completed("a2", 50), resolved("a1", 30)},
         {exact("a2", 50), exact("a1", 30)}, 0, 80},
        {"resolution events never create an entry",
         {resolved("ghost", 10), pending("ghost"), abandoned("ghost")}, {}, 0, 0},
        {"a resolution before the start is lost: the call waits",
         {resolved("c", 10), started("c"), completed("c")}, {}, 1, 0},
        {"in-flight calls never settle", {started("c"), resolved("c", 10)}, {}, 1, 0},
        {"a repeated completion after settling starts a fresh entry",
         {started("c"), completed("c", 4), completed("c", 4)}, {exact("c", 4), exact("c", 4)}, 0, 8},
        {"embedding and rerank calls settle at completion",
         {embedding_started("e"), embedding_completed("e", 11), rerank_started("r"), rerank_completed("r", 12)},
         {exact("e", 11), exact("r", 12)}, 0, 23},
        {"an embedding failure abandoned without a lookup", {embedding_started("e"), embedding_failed("e"), abandoned("e")},
         {exact("e", 0)}, 0, 0},
        {"other kinds are ignored", {schema::RunStarted {}, schema::SessionTitleSet {}}, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpendState folded;
        std::vector<SpendDelta> settled;
        for (const auto& event : c.events) {
            if (auto delta = fold_call_event(folded, event))
                settled.push_back(std::move(*delta));
        }
        EXPECT_EQ(settled, c.settled);
        EXPECT_EQ(folded.calls.size(), c.unsettled);
        EXPECT_EQ(folded.global_total_usd_micros, 0U) << "folding alone changes only the calls";

        SpendState applied;
        for (const auto& event : c.events)
            apply_call_event(applied, event);
        EXPECT_EQ(applied.global_total_usd_micros, c.global_total);
    }
}

TEST(CallSpendFold, TheFirstStartedProjectHoldsAndTotalsSaturate)
{
    SpendState state;
    for (const auto& event : {started("c"), started("c", kProjectA), started("c", kProjectB), completed("c", 10)})
        apply_call_event(state, event);
    EXPECT_EQ(state.per_project, (ProjectSpendTotals {{kProjectA, 10}}));

    for (const auto& event : {embedding_started("big", kProjectA), embedding_completed("big", kMax - 5), started("more", kProjectA),
                              completed("more", 100), started("loose"), completed("loose", 1)})
        apply_call_event(state, event);
    EXPECT_EQ(state.per_project.at(kProjectA), kMax);
    EXPECT_EQ(state.global_total_usd_micros, kMax);
    EXPECT_EQ(state.per_project.size(), 1U) << "a call without a project adds to the global total only";
}

TEST(SpendCache, FoldsOnlyNewerEventsAndReplacesWithFresherSnapshots)
{
    SpendCache cache;
    EXPECT_EQ(cache.folded_seq(), 0U);
    EXPECT_FALSE(cache.needs_refold());

    EXPECT_TRUE(cache.fold_if_newer(1, started("c", kProjectA)));
    EXPECT_TRUE(cache.fold_if_newer(2, completed("c", 30)));
    EXPECT_FALSE(cache.fold_if_newer(2, completed("c", 30))) << "an equal sequence was folded already";
    EXPECT_FALSE(cache.fold_if_newer(1, completed("c", 30)));
    EXPECT_EQ(cache.folded_seq(), 2U);
    EXPECT_EQ(cache.totals(), (SpendTotals {{{kProjectA, 30}}, 30}));

    cache.request_refold();
    SpendState stale;
    stale.global_total_usd_micros = 1;
    EXPECT_FALSE(cache.replace_if_fresher(stale, 1));
    EXPECT_EQ(cache.totals().global_total_usd_micros, 30U);
    EXPECT_TRUE(cache.needs_refold()) << "a discarded snapshot leaves the request standing";

    SpendState equal;
    equal.global_total_usd_micros = 99;
    EXPECT_TRUE(cache.replace_if_fresher(equal, 2)) << "an equal sequence replaces";
    EXPECT_EQ(cache.totals(), (SpendTotals {{}, 99}));
    EXPECT_FALSE(cache.needs_refold());
    EXPECT_EQ(cache.folded_seq(), 2U);
}

TEST(SpendCache, EvaluatesTheBudgetCapsAgainstItsTotals)
{
    SpendCache cache;
    for (std::uint64_t seq = 1; const auto& event : {started("p", kProjectA), completed("p", 5'000'000), started("q", kProjectB),
                                                     completed("q", 4'999'999), started("loose"), completed("loose", 1)})
        (void)cache.fold_if_newer(seq++, event);
    const auto device = platform::new_uuid_v7();
    state::BudgetConfig config;
    config.global_cap_usd_micros = 10'000'000;
    config.per_project_cap_usd_micros = {{kProjectA, 5'000'000}, {kProjectB, 5'000'000}};
    config.per_device_model_cap_usd_micros = {{device, 9'999'999}};

    using state::CapScopeKind;
    EXPECT_EQ(cache.evaluate_caps(config, device),
              (std::vector<state::CapBreach> {{CapScopeKind::Project, kProjectA.value, 5'000'000, 5'000'000},
                                              {CapScopeKind::Global, {}, 10'000'000, 10'000'000},
                                              {CapScopeKind::DeviceModel, device, 10'000'000, 9'999'999}}));
    EXPECT_EQ(cache.evaluate_caps(state::BudgetConfig {}), std::vector<state::CapBreach> {});
}

// The scan filters rows by these texts, so a misspelt one would silently drop a kind from the totals.
TEST(CallSpendFold, ScansTheThirteenJournalKindsOfTheVocabulary)
{
    std::set<std::string> vocabulary;
    for (std::size_t index = 0; index < schema::kWritableVariantCount; ++index)
        vocabulary.emplace(schema::payload_kind(index));
    const auto kinds = call_journal_kinds();
    EXPECT_EQ(std::set<std::string>(kinds.begin(), kinds.end()).size(), 13U);
    for (const auto& kind : kinds)
        EXPECT_TRUE(vocabulary.contains(kind)) << kind;
}

} // namespace
} // namespace vudivir_iduz::spend
