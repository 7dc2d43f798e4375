// The Orchestrator's restart after a resume, end to end through the production assembly: a parked
// Orchestrator's owed wake is saved, the host stops, the next boot's assembly restores the debt, the
// scope's resume restarts the Orchestrator from its log and the re-drive pays the debt once; a later
// resume finds it running and hands it to the workflow rebind launcher (late-bound slot 6, a fake
// until the host's Orchestrator runs bring the real one).
#include "zerudur_runtime/factory/production_assembly.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include "production_boot.h"

#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

#include <mutex>

namespace zerudur_runtime::e2e {
namespace {

namespace reg = zerudur_runtime::registry;
namespace factory = zerudur_runtime::factory;
using namespace std::chrono_literals;

class RecordingRebindLauncher final : public reg::WorkflowRebindLauncher {
public:
    void launch_workflow_rebind(reg::WorkflowRebindRequest request) override
    {
        std::lock_guard lock(m_mutex);
        m_requests.emplace_back(request.project, request.orchestrator);
    }
    std::vector<std::pair<zerudur_events::ProjectId, reg::SessionHandle>> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<zerudur_events::ProjectId, reg::SessionHandle>> m_requests;
};

bool await_dormant(reg::StandardCoordinatorRegistry& registry, const std::string& handle)
{
    auto changes = registry.subscribe_changes();
    const auto deadline = platform::Deadline::after(30s);
    while (!registry.with_roster([&](const reg::Roster& roster) { return roster.dormant.contains(handle); })) {
        auto change = changes.recv_until(deadline, {});
        if (!change && change.error().kind != platform::WaitErrorKind::Lagged)
            return false;
    }
    return true;
}

TEST(OrchestratorRestart, TheOwedWakeOutlivesARestartAndTheResumeRestartsAndRebinds)
{
    platform_test::TempDir dir;
    const zerudur_events::ProjectId project {zerudur_events::new_v7_uuid()};
    const auto root = dir.path() / "demo";
    std::filesystem::create_directories(root);
    zerudur_router::test::FakeOpenRouter fake;
    answer_generation_lookups(fake);
    auto journal = open_router_journal(dir.path());
    ASSERT_TRUE(journal.has_value());
    auto settings = accept_all_settings({});
    auto router = router_against(fake, settings, journal->writer);
    auto boot = [&](std::vector<reg::FoundOrchestrator> found) {
        auto inputs = boot_inputs(dir.path(), settings, router, {reg::ProjectEntry {.id = project, .name = "demo", .root = root}});
        inputs.orchestrators = std::move(found);
        return factory::assemble_production(std::move(inputs));
    };

    std::string orchestrator;
    {
        auto first = boot({});
        auto& registry = *first.factory.registry;
        auto stood = registry.stand_up_orchestrator(project);
        ASSERT_TRUE(stood.has_value()) << stood.error().to_string();
        orchestrator = *stood;
        // What a pause does: fence the scope, park its sessions, owe each a wake, save the debts. The
        // fence matters: a session owed a wake that ends with no fence over it is woken at its exit.
        registry.with_roster([&](reg::Roster& roster) {
            roster.operator_decisions.insert_or_assign(reg::PauseScope::of_project(project), reg::OperatorDecision::Paused);
        });
        ASSERT_EQ(registry.park_scoped_sessions(reg::PauseScope::of_project(project)), std::vector<std::string> {orchestrator});
        registry.with_roster([&](reg::Roster& roster) { reg::record_owed_wake(roster, orchestrator, reg::OwedBy::OperatorPause); });
        registry.snapshot_owed_wakes();
        ASSERT_TRUE(await_dormant(registry, orchestrator));
    }

    const auto task = *factory::session_uuid_from_handle(orchestrator);
    auto second = boot({reg::FoundOrchestrator {project, task, false}});
    auto& registry = *second.factory.registry;
    auto launcher = std::make_shared<RecordingRebindLauncher>();
    registry.set_workflow_rebind_launcher(launcher);
    EXPECT_EQ(registry.with_roster([](const reg::Roster& roster) { return roster.owed_wakes; }),
              (std::map<reg::SessionHandle, std::uint8_t> {{orchestrator, 1}}));

    // The resume: the dormant Orchestrator restarts from its log (no rebind in the same call), then
    // the re-drive finds it running and pays its debt.
    registry.restart_scope_orchestrators(reg::PauseScope::of_project(project));
    EXPECT_TRUE(registry.with_roster([&](const reg::Roster& roster) { return roster.live.contains(orchestrator); }));
    EXPECT_TRUE(launcher->requests().empty());
    registry.redrive_owed_wakes();
    EXPECT_TRUE(registry.with_roster([](const reg::Roster& roster) { return roster.owed_wakes.empty(); }));

    // A later resume of one of its workflows finds it running: its workflows are handed to the launcher.
    registry.restart_scope_orchestrators(reg::PauseScope::of_workflow("wf-1", project));
    EXPECT_EQ(launcher->requests(), (std::vector<std::pair<zerudur_events::ProjectId, reg::SessionHandle>> {{project, orchestrator}}));
}

} // namespace
} // namespace zerudur_runtime::e2e
