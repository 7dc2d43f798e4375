// The budget decisions as tables, and the budget watch ticking over a booted host: spend journalled
// in the real process log, caps in a real budget.json, holds in the real coordinator registry.
#include "vudivir_iduz/budget_watch/budget_watch.h"

#include "delta_loops/loop_fixture.h"
#include "delta_loops/process_log.h"

#include "vudivir_iduz/budget_watch/registry_holds.h"
#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/state/budget_config.h"
#include "vudivir_iduz/state/project_registry.h"
#include "vudivir_iduz/zerudur_notice/zerudur_notice.h"

#include "state/bootstrap/recovery/recovery_fixture.h"

#include "platform/uuid.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_runtime/registry/registry.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vudivir_iduz::budget_watch {
namespace {

namespace schema = zerudur_events::schema;
using zerudur_events::ProjectId;
using Kind = BudgetScopeKind;

const ProjectId kAlpha {platform::new_uuid_v7()};
const ProjectId kBeta {platform::new_uuid_v7()};

BudgetBreach project_breach(const ProjectId& project, std::uint64_t spend, std::uint64_t cap) { return {Kind::Project, spend, cap, project.value}; }

TEST(DecideBudgetActions, PausesReleasesAndClearsByTheBreachThatApplies)
{
    const BudgetBreach global {Kind::Global, 50, 40, std::nullopt};
    const BudgetBreach device {Kind::Device, 50, 30, platform::new_uuid_v7()};
    const BudgetProject alpha_running {kAlpha, "alpha", std::nullopt, false};
    const BudgetProject beta_running {kBeta, "beta", std::nullopt, false};
    struct Case {
        const char* name;
        std::vector<BudgetBreach> breaches;
        std::vector<BudgetProject> projects;
        BudgetActions expected;
    };
    const Case cases[] = {
        {"no breach, nothing held", {}, {alpha_running}, {}},
        {"own breach first, the global one for the rest",
         {project_breach(kAlpha, 12, 10), global},
         {alpha_running, beta_running},
         {.pauses = {{"alpha", kAlpha, 12, 10, Kind::Project, std::nullopt}, {"beta", kBeta, 50, 40, Kind::Global, std::nullopt}}}},
        {"global before device", {device, global}, {alpha_running}, {.pauses = {{"alpha", kAlpha, 50, 40, Kind::Global, std::nullopt}}}},
        {"held for global, now over its own cap: re-paused for project",
         {project_breach(kAlpha, 12, 10), global},
         {{kAlpha, "alpha", Kind::Global, false}},
         {.pauses = {{"alpha", kAlpha, 12, 10, Kind::Project, Kind::Global}}, .clear_global = true}},
        {"held for the same kind: left as it is", {global}, {{kAlpha, "alpha", Kind::Global, false}}, {}},
        {"no cap applies any more: released, global and device cleared",
         {},
         {{kAlpha, "alpha", Kind::Global, false}, {kBeta, "beta", Kind::Device, false}},
         {.releases = {{kAlpha, Kind::Global}, {kBeta, Kind::Device}}, .clear_global = true, .clear_device = true}},
        {"paused by the operator: never touched", {project_breach(kAlpha, 12, 10)}, {{kAlpha, "alpha", std::nullopt, true}}, {}},
        {"a breach of an unlisted project is ignored", {project_breach(kBeta, 12, 10)}, {alpha_running}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide_budget_actions(c.breaches, c.projects), c.expected);
    }
}

TEST(PlanBudgetPauses, ReleasesAndCandidatesFollowTheApplicableCap)
{
    const PlannedProject alpha_by_project {kAlpha, "alpha", true, CapScope::Project};
    const PlannedProject beta_running {kBeta, "beta", false, CapScope::None};
    struct Case {
        const char* name;
        std::vector<CapRecord> caps;
        std::vector<PlannedProject> projects;
        BudgetPlan expected;
    };
    const Case cases[] = {
        {"project cap deleted, no fallback: released", {}, {alpha_by_project}, {.releases = {{kAlpha, CapScope::Project}}}},
        {"global falls back before device",
         {{CapScope::Device, 7, std::nullopt}, {CapScope::Global, 9, std::nullopt}},
         {beta_running},
         {.candidates = {{"beta", kBeta, 9, CapScope::Global, CapScope::None}}}},
        {"paused globally, governed by its own cap now",
         {{CapScope::Project, 5, kAlpha}},
         {{kAlpha, "alpha", true, CapScope::Global}},
         {.candidates = {{"alpha", kAlpha, 5, CapScope::Project, CapScope::Global}}, .project_caps = {{kAlpha, 5}}, .lift_global = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plan_budget_pauses(c.caps, c.projects), c.expected);
    }
}

TEST(BudgetNotice, AmountsAreDollarsWithTwoDecimals)
{
    EXPECT_EQ(dollars(3'456'789), "$3.46");
    EXPECT_EQ(dollars(0), "$0.00");
    live_stream::LiveStream stream;
    notification::NotificationCenter center(stream, {});
    EXPECT_TRUE(raise_budget_pause_notice(center, "alpha", kAlpha, 12'500'000, 10'000'000));
    ASSERT_EQ(center.list().size(), 1u);
    EXPECT_EQ(center.list().front().body, "Paused at $12.50 of its $10.00 cap \u2014 raise the cap to resume it.");
    EXPECT_EQ(center.list().front().project, "alpha");
}

struct WatchFixture {
    state::bootstrap::recovery::test::DataDir dir;
    test_support::BootedHost host {dir.path()};
    ProjectId project = [&] {
        std::filesystem::create_directories(dir.path() / "src" / "alpha");
        const auto opened = host.state().projects->open_project(dir.path() / "src" / "alpha", "alpha");
        EXPECT_TRUE(std::holds_alternative<state::ProjectOpened>(opened));
        return std::get<state::ProjectOpened>(opened).id;
    }();
    BudgetWatch watch {BudgetWatchInputs {
        .host = delta_loops::loop_host_of(host.state()),
        .spend = host.state().spend_cache,
        .process_task = host.state().current_task.task,
        .process_log = host.state().current_task.log.writer,
    }};

    void spend(std::string call, std::uint64_t usd_micros)
    {
        schema::LlmCallStarted started;
        started.call_id = call;
        started.project_id = project;
        schema::LlmCallCompleted completed;
        completed.call_id = call;
        completed.cost_usd_micros = usd_micros;
        ASSERT_TRUE(host.state().current_task.log.writer.append(started, "router"));
        ASSERT_TRUE(host.state().current_task.log.writer.append(completed, "router"));
    }
    void cap(std::uint64_t usd_micros)
    {
        state::BudgetConfig config;
        config.per_project_cap_usd_micros = {{project, usd_micros}};
        ASSERT_TRUE(state::save_budget_config(dir.path(), config));
    }
    std::optional<zerudur_runtime::registry::BudgetCap> hold()
    {
        return project_hold_states(*host.state().runtime.factory.registry, {{project, "alpha"}}).front().budget_hold;
    }
    std::vector<std::string> notification_titles()
    {
        std::vector<std::string> titles;
        for (const auto& listed : host.state().notifications->list())
            titles.push_back(listed.title);
        return titles;
    }
};

TEST(BudgetWatch, PausesAtTheCapHoldsThroughAnUnreadableConfigAndReleasesWhenTheCapRises)
{
    WatchFixture f;
    ASSERT_TRUE(f.host.ok());
    f.spend("c1", 12'500'000);
    f.cap(12'500'001);
    f.watch.tick();
    EXPECT_FALSE(f.hold()) << "one micro-dollar below the cap runs";

    f.cap(12'500'000);
    f.watch.tick();
    EXPECT_EQ(f.hold(), zerudur_runtime::registry::BudgetCap::Project) << "spend equal to the cap pauses";
    EXPECT_EQ(f.notification_titles(), std::vector<std::string> {"Budget cap reached"});
    EXPECT_EQ(test_support::process_log_notices(f.host.state(), zerudur_notice::kBudgetWatcherActor),
              std::vector<std::string> {"Project \"alpha\" paused: its spend $12.50 reached its budget cap $12.50. Raise its cap to resume it."});

    // Three unreadable reads of budget.json: degraded once, and the pause holds.
    std::ofstream(f.dir.path() / "budget.json") << "{ not json";
    f.watch.tick();
    f.watch.tick();
    EXPECT_FALSE(f.watch.degraded());
    f.watch.tick();
    f.watch.tick();
    EXPECT_TRUE(f.watch.degraded());
    EXPECT_EQ(f.hold(), zerudur_runtime::registry::BudgetCap::Project);
    EXPECT_EQ(f.notification_titles(), (std::vector<std::string> {"Budget cap reached", "Budget enforcement degraded"}));

    // More spend is folded from the log before the raised cap is judged.
    f.spend("c2", 1'000'000);
    f.cap(13'500'001);
    f.watch.tick();
    EXPECT_FALSE(f.watch.degraded());
    EXPECT_FALSE(f.hold());
    EXPECT_TRUE(f.notification_titles().empty());
    const auto notices = test_support::process_log_notices(f.host.state(), zerudur_notice::kBudgetWatcherActor);
    ASSERT_EQ(notices.size(), 3u) << "paused, degraded once, recovered once";
    EXPECT_TRUE(notices[1].starts_with("Budget enforcement is degraded"));
    EXPECT_EQ(notices[2], "Budget enforcement has recovered: your spend caps are being enforced again.");

    // Spend reaching the cap between replays is seen from the log alone.
    f.spend("c3", 1);
    f.watch.tick();
    EXPECT_EQ(f.hold(), zerudur_runtime::registry::BudgetCap::Project);

    // No caps at all: every budget hold goes.
    std::filesystem::remove(f.dir.path() / "budget.json");
    f.watch.tick();
    EXPECT_FALSE(f.hold());
}

} // namespace
} // namespace vudivir_iduz::budget_watch
