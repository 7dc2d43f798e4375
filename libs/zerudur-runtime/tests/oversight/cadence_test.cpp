// The cadence's fixed policy table, and the scheduled directive's delivery outcomes that need no
// running session: a recipient that is gone asks for a new one, one that stands live without a bus
// entry is not reached.
#include "zerudur_runtime/oversight/cadence.h"

#include "zerudur_runtime/registry/registry.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"

#include "../registry/roster_fixture.h"

#include <gtest/gtest.h>

namespace zerudur_runtime::oversight {
namespace {

using namespace registry::roster_fixture;
using zerudur_events::schema::AgentRole;

TEST(OversightCadence, PolicyFollowsKindAndSupervisor)
{
    struct Case {
        std::string_view name;
        CadenceKind kind;
        SenderRole supervisor;
        std::optional<CadencePolicy> expected;
    };
    const Case cases[] = {
        {"an Orchestrator's inspection", CadenceKind::Inspector, SenderRole::Orchestrator, CadencePolicy {3000, std::chrono::seconds(14'400)}},
        {"a Leader's inspection", CadenceKind::Inspector, SenderRole::Leader, CadencePolicy {1000, std::chrono::seconds(7200)}},
        {"an Orchestrator's check run", CadenceKind::Tester, SenderRole::Orchestrator, CadencePolicy {1000, std::chrono::seconds(7200)}},
        {"a check run under anyone", CadenceKind::Tester, SenderRole::Worker, CadencePolicy {1000, std::chrono::seconds(7200)}},
        {"an inspection under a worker", CadenceKind::Inspector, SenderRole::Worker, std::nullopt},
        {"an inspection under the root assistant", CadenceKind::Inspector, SenderRole::Tav, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cadence_policy(c.kind, c.supervisor), c.expected);
    }
    EXPECT_EQ(scheduled_directive_text(CadenceKind::Inspector).size(), 590U);
    EXPECT_EQ(scheduled_directive_text(CadenceKind::Tester).size(), 635U);
}

TEST(OversightCadence, AGoneRecipientAsksForANewSessionAndAnUnreachableOneIsNotDelivered)
{
    Fixture fixture;
    fixture.add_live(summary("orchestrator-1", std::nullopt, kP, AgentRole::Orchestrator));
    fixture.add_live(summary("tester-1", "orchestrator-1", kP, AgentRole::Tester));
    auto& registry = *fixture.registry;
    EXPECT_EQ(deliver_scheduled_directive(registry, "orchestrator-1", SenderRole::Orchestrator, "tester-9", CadenceKind::Tester, {}),
              DirectiveOutcome::RecipientGone);
    EXPECT_EQ(deliver_scheduled_directive(registry, "orchestrator-1", SenderRole::Orchestrator, "tester-1", CadenceKind::Tester, {}),
              DirectiveOutcome::NotDelivered);
}

} // namespace
} // namespace zerudur_runtime::oversight
