// Composition of enrichers, the self-compaction nudge and the trajectory refresh.
#include "zerudur_runtime/factory/compaction_nudge.h"
#include "zerudur_runtime/factory/enrichers.h"
#include "zerudur_runtime/factory/trajectory.h"

#include <gtest/gtest.h>

#include <map>

namespace zerudur_runtime::factory {
namespace {

namespace schema = zerudur_events::schema;
using zerudur_core::model::ChatMessage;

const EnrichmentPoint kTurnStart {.kind = EnrichmentPointKind::InputReceived};
const EnrichmentPoint kAfterTools {.kind = EnrichmentPointKind::ToolFinished};
const EnrichmentPoint kAfterReasoning {.kind = EnrichmentPointKind::ReasoningFinished, .flag = true, .text = "thinking"};
const EnrichmentPoint kAfterAnswer {.kind = EnrichmentPointKind::ReplyFinished, .flag = true, .text = "answer"};

class FixedEnricher final : public ContextEnricher {
public:
    explicit FixedEnricher(EnrichOutput output)
        : m_output(std::move(output))
    {
    }
    EnrichOutput enrich_output(const EnrichmentPoint&, std::uint32_t, std::uint32_t) override { return m_output; }

private:
    EnrichOutput m_output;
};

EnrichOutput output(EnrichmentMessages action, std::vector<std::string> texts, std::vector<std::string> titles = {},
                    std::optional<std::vector<EnrichId>> ids = std::nullopt)
{
    EnrichOutput out {.action = action, .ids = std::move(ids)};
    for (auto& text : texts)
        out.messages.push_back(enrichment_user_message(std::move(text)));
    for (auto& title : titles)
        out.events.push_back(schema::SessionTitleSet {.session = "s", .title = std::move(title)});
    return out;
}

TEST(CompositeEnricher, MergesChildrenInOrder)
{
    const EnrichId a {1};
    const EnrichId b {2};
    struct Case {
        std::string_view name;
        std::vector<EnrichOutput> children;
        EnrichOutput expected;
    };
    const Case cases[] = {
        {"all nothing", {output(EnrichmentMessages::None, {}), output(EnrichmentMessages::None, {})}, output(EnrichmentMessages::None, {})},
        {"marked empty wins over inject",
         {output(EnrichmentMessages::QueueContinueNow, {}), output(EnrichmentMessages::Queue, {"m"})},
         output(EnrichmentMessages::QueueContinueNow, {"m"})},
        {"nothing keeps its events, not its messages",
         {output(EnrichmentMessages::None, {"ignored"}, {"e1"}), output(EnrichmentMessages::Queue, {"kept"}, {"e2"})},
         output(EnrichmentMessages::Queue, {"kept"}, {"e1", "e2"})},
        {"inject with no messages is nothing", {output(EnrichmentMessages::Queue, {})}, output(EnrichmentMessages::None, {})},
        {"id lists concatenate",
         {output(EnrichmentMessages::None, {}, {}, std::vector<EnrichId> {a}), output(EnrichmentMessages::None, {}, {}, std::vector<EnrichId> {}),
          output(EnrichmentMessages::None, {}, {}, std::vector<EnrichId> {b})},
         output(EnrichmentMessages::None, {}, {}, std::vector<EnrichId> {a, b})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<ContextEnricher>> children;
        for (const auto& child : c.children)
            children.push_back(std::make_shared<FixedEnricher>(child));
        CompositeEnricher composite(std::move(children));
        EnrichOutput merged = composite.enrich_output(kTurnStart, 0, 0);
        EXPECT_EQ(merged.action, c.expected.action);
        EXPECT_EQ(merged.messages, c.expected.messages);
        EXPECT_EQ(merged.events, c.expected.events);
        EXPECT_EQ(merged.ids, c.expected.ids);
    }
}

TEST(CompositeEnricher, RunLoopViewDropsIgnoredMessages)
{
    FixedEnricher enricher(output(EnrichmentMessages::None, {"ignored"}, {"e"}));
    auto enrichment = enricher.enrich(kTurnStart, 0, 0);
    EXPECT_EQ(enrichment.form, EnrichmentMessages::None);
    EXPECT_TRUE(enrichment.messages.empty());
    EXPECT_EQ(enrichment.events.size(), 1u);
}

class FixedSource final : public EnricherSource {
public:
    explicit FixedSource(std::shared_ptr<ContextEnricher> enricher)
        : m_enricher(std::move(enricher))
    {
    }
    std::shared_ptr<ContextEnricher> enricher_for(const EnrichmentRequest&) const override { return m_enricher; }

private:
    std::shared_ptr<ContextEnricher> m_enricher;
};

class RecordingMemoryMaker final : public MemoryEnricherMaker {
public:
    std::shared_ptr<ContextEnricher> make(std::string session_identity) const override
    {
        identities.push_back(std::move(session_identity));
        return std::make_shared<FixedEnricher>(EnrichOutput {});
    }
    mutable std::vector<std::string> identities;
};

TEST(EnricherSources, CompositeSourceAndMemorySource)
{
    const EnrichmentRequest request {.role_label = "implementer", .handle = "implementer-h", .agent_role = 4};
    EXPECT_EQ(CompositeEnricherSource({std::make_shared<FixedSource>(nullptr), std::make_shared<FixedSource>(nullptr)}).enricher_for(request),
              nullptr);

    auto single = CompositeEnricherSource({std::make_shared<FixedSource>(nullptr),
                                           std::make_shared<FixedSource>(std::make_shared<FixedEnricher>(output(EnrichmentMessages::Queue, {"x"})))})
                      .enricher_for(request);
    ASSERT_NE(single, nullptr);
    EXPECT_NE(dynamic_cast<CompositeEnricher*>(single.get()), nullptr);

    auto maker = std::make_shared<RecordingMemoryMaker>();
    MemoryEnricherSource memory(maker);
    EXPECT_NE(memory.enricher_for(request), nullptr);
    EnrichmentRequest observer = request;
    observer.agent_role = static_cast<std::uint8_t>(schema::AgentRole::Observer);
    EXPECT_EQ(memory.enricher_for(observer), nullptr);
    EXPECT_EQ(maker->identities, std::vector<std::string> {"implementer-h"});
}

TEST(EnricherSources, EngineAssemblyCombinesWithoutWrappingOne)
{
    auto one = std::make_shared<FixedEnricher>(EnrichOutput {});
    EXPECT_EQ(combine_enrichers({}), nullptr);
    EXPECT_EQ(combine_enrichers({one}), one);
    EXPECT_NE(dynamic_cast<CompositeEnricher*>(combine_enrichers({one, one}).get()), nullptr);
}

std::string message_text(const ChatMessage& message) { return std::get<zerudur_core::model::TextContent>(message.content).text; }

TEST(SelfCompactNudge, ThresholdPointsAndCooldown)
{
    std::int64_t now = 1'000'000'000'000;
    SelfCompactNudge nudge(platform::WallClock([&] { return now; }));

    EXPECT_EQ(nudge.enrich_output(kTurnStart, 350'000, 0).action, EnrichmentMessages::None);
    EXPECT_EQ(nudge.enrich_output(kAfterReasoning, 900'000, 0).action, EnrichmentMessages::None);
    EXPECT_EQ(nudge.enrich_output(kAfterAnswer, 900'000, 0).action, EnrichmentMessages::None);
    EXPECT_EQ(nudge.last_nudge_micros(), 0);

    EnrichOutput first = nudge.enrich_output(kTurnStart, 350'001, 0);
    ASSERT_EQ(first.action, EnrichmentMessages::Queue);
    ASSERT_EQ(first.messages.size(), 1u);
    EXPECT_EQ(first.messages[0].role, zerudur_core::model::ChatRole::User);
    EXPECT_TRUE(first.messages[0].tool_calls.empty());
    EXPECT_FALSE(first.messages[0].tool_call_id.has_value());
    EXPECT_TRUE(first.events.empty());
    EXPECT_FALSE(first.ids.has_value());

    now += 89'000'000;
    EXPECT_EQ(nudge.enrich_output(kAfterTools, 400'000, 0).action, EnrichmentMessages::None);
    now += 1'000'000;
    EXPECT_EQ(nudge.enrich_output(kAfterTools, 400'000, 0).action, EnrichmentMessages::Queue);
}

TEST(SelfCompactNudge, TextCarriesThresholdAndUse)
{
    const std::string text = self_compact_nudge_text(400'000);
    EXPECT_EQ(text.rfind("[context] You're past 350k tokens (400000 used). The 1M-context models lose accuracy beyond this point.", 0), 0u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("via Compact's `handoff` argument in one call."), std::string::npos);
    EXPECT_EQ(text.find('{'), std::string::npos);
    // The template is 469 bytes; "350" and "400000" replace "{threshold}" and "{used}".
    EXPECT_EQ(text.size(), 469u - 11 + 3 - 6 + 6);
}

class FakeRecord final : public TrajectoryRecord {
public:
    void record_text(std::string_view, std::string_view, bool) override { }
    std::optional<QueuedNudge> take_pending(std::string_view) override { return std::nullopt; }
    void restore_pending(std::string_view, QueuedNudge) override { }
    std::optional<std::string> take_live_update(std::uint64_t floor) override
    {
        ++asks;
        if (pending < floor)
            return std::nullopt;
        pending = 0;
        return std::string("Live trajectory update — drained");
    }
    std::uint64_t pending = 0;
    int asks = 0;
};

class FakeHub final : public TrajectoryRegistrations {
public:
    std::shared_ptr<TrajectoryRecord> trajectory_record(std::string_view handle) const override
    {
        auto found = records.find(std::string(handle));
        return found == records.end() ? nullptr : found->second;
    }
    std::map<std::string, std::shared_ptr<TrajectoryRecord>> records;
};

TEST(TrajectoryRefresh, DrainsAfterToolResultsWhileLessThanHalfFull)
{
    auto record = std::make_shared<FakeRecord>();
    auto hub = std::make_shared<FakeHub>();
    hub->records["observer-h"] = record;
    TrajectoryRefresh refresh("observer-h", hub);

    record->pending = 5000;
    for (const auto& point : {kTurnStart, kAfterReasoning, kAfterAnswer})
        EXPECT_EQ(refresh.enrich_output(point, 0, 0).action, EnrichmentMessages::None);
    EXPECT_EQ(refresh.enrich_output(kAfterTools, 100'000, 200'000).action, EnrichmentMessages::None);
    EXPECT_EQ(record->asks, 0);

    record->pending = 1999;
    EXPECT_EQ(refresh.enrich_output(kAfterTools, 99'999, 200'000).action, EnrichmentMessages::None);
    EXPECT_EQ(record->pending, 1999u);

    record->pending = 2000;
    EnrichOutput drained = refresh.enrich_output(kAfterTools, 99'999, 200'000);
    ASSERT_EQ(drained.action, EnrichmentMessages::Queue);
    ASSERT_EQ(drained.messages.size(), 1u);
    EXPECT_EQ(message_text(drained.messages[0]), "Live trajectory update — drained");
    EXPECT_EQ(record->pending, 0u);

    // No window figure: only the floor decides.
    record->pending = 2000;
    EXPECT_EQ(refresh.enrich_output(kAfterTools, 4'000'000'000u, 0).action, EnrichmentMessages::Queue);

    TrajectoryRefresh stranger("observer-unknown", hub);
    EXPECT_EQ(stranger.enrich_output(kAfterTools, 0, 0).action, EnrichmentMessages::None);
}

} // namespace
} // namespace zerudur_runtime::factory
