// Pause, resume, delete and a crash during a pause, end to end through the production assembly: real
// task logs and the global decision log in a temporary data folder, the real router against the fake
// OpenRouter over TLS, real session threads. A second boot over the same folder stands in for the
// application's restart; the crash is a child process running this binary, killed with SIGKILL while
// its project is paused.
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/ingress_items.h"
#include "zerudur_runtime/factory/production_assembly.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include "conversation_checks.h"
#include "production_boot.h"
#include "streamed_replies.h"

#include "platform_test/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace zerudur_runtime::e2e {
namespace {

namespace schema = zerudur_events::schema;
namespace reg = zerudur_runtime::registry;
namespace factory = zerudur_runtime::factory;
using redozuv_ivadidad::ModelRole;
using namespace std::chrono_literals;

constexpr std::string_view kOrchestratorModel = "vendor/orchestrator";
constexpr const char* kChildDirVariable = "KESTROVIN_LIFECYCLE_CHILD_DIR";
constexpr const char* kChildProjectVariable = "KESTROVIN_LIFECYCLE_CHILD_PROJECT";

// One project whose Orchestrator answers every turn with "DONE", counting the turns per marker text.
struct World {
    platform_test::TempDir owned_dir;
    std::filesystem::path data;
    zerudur_events::ProjectId project {zerudur_events::new_v7_uuid()};
    std::filesystem::path root;
    zerudur_router::test::FakeOpenRouter fake;
    std::mutex mutex;
    std::vector<std::string> requests;
    std::optional<zerudur_events::writer::EventLog> journal;
    std::shared_ptr<const redozuv_ivadidad::Settings> settings;
    std::shared_ptr<zerudur_router::router::Router> router;

    explicit World(std::optional<std::filesystem::path> shared_data = std::nullopt,
                   std::optional<zerudur_events::ProjectId> shared_project = std::nullopt)
        : data(shared_data.value_or(owned_dir.path()))
        , root(data / "demo")
    {
        if (shared_project)
            project = *shared_project;
        std::filesystem::create_directories(root);
        fake.server.handle("POST", "/api/v1/chat/completions", [this](const platform_test::RecordedRequest& request) {
            {
                std::lock_guard lock(mutex);
                requests.push_back(request.body);
            }
            return platform_test::Reply {.status = 200, .headers = {}, .body = text_reply("DONE"), .content_type = "text/event-stream"};
        });
        answer_generation_lookups(fake);
        journal = open_router_journal(data);
        settings = accept_all_settings({{ModelRole::Orchestrator, zerudur_router::test::openrouter_binding(std::string(kOrchestratorModel))}});
        router = router_against(fake, settings, journal->writer);
    }

    [[nodiscard]] factory::ProductionAssembly boot(std::vector<reg::FoundOrchestrator> found = {})
    {
        auto inputs = boot_inputs(data, settings, router, {reg::ProjectEntry {.id = project, .name = "demo", .root = root}});
        inputs.orchestrators = std::move(found);
        return factory::assemble_production(std::move(inputs));
    }

    // How many model calls carried the text (the marker of one message).
    std::size_t calls_with(std::string_view text)
    {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const std::string& body) {
            return body.find(text) != std::string::npos;
        }));
    }
};

bool is_live(reg::StandardCoordinatorRegistry& registry, const std::string& handle)
{
    return registry.with_roster([&](const reg::Roster& roster) { return roster.live.contains(handle); });
}

bool is_dormant(reg::StandardCoordinatorRegistry& registry, const std::string& handle)
{
    return registry.with_roster([&](const reg::Roster& roster) { return roster.dormant.contains(handle); });
}

std::map<std::string, std::uint8_t> owed(reg::StandardCoordinatorRegistry& registry)
{
    return registry.with_roster([](const reg::Roster& roster) { return roster.owed_wakes; });
}

std::vector<std::string> prompts_on_log(const std::filesystem::path& data, const zerudur_events::TaskId& task)
{
    std::vector<std::string> bodies;
    auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(data, task));
    if (!reader)
        return bodies;
    const auto events = reader->all_events();
    for (const auto& event : events.value_or(std::vector<zerudur_events::reader::StoredEvent> {})) {
        if (const auto* prompt = std::get_if<schema::PromptReceived>(&event.payload.value))
            bodies.push_back(prompt->body);
    }
    return bodies;
}

zerudur_core::ingress::IngressItem agent_mail(std::string text)
{
    return factory::make_ingress_message(schema::PromptSource {schema::PromptSource::Agent {"tav-e2e", schema::SenderRole::Tav}}, text);
}

TEST(LifecycleEndToEnd, PauseParksWithAnOwedWakeResumePaysItOnceAndDeletePurges)
{
    World world;
    ASSERT_TRUE(world.router);
    auto assembly = world.boot();
    auto& registry = assembly.factory.registry;

    auto orchestrator = registry->stand_up_orchestrator(world.project);
    ASSERT_TRUE(orchestrator.has_value()) << orchestrator.error().to_string();
    const auto task = *factory::session_uuid_from_handle(*orchestrator);
    EXPECT_EQ(ask(*registry, *orchestrator, "OP-1: start"), "DONE");

    // The pause is written, the Orchestrator parks to its log and is owed a wake.
    ASSERT_TRUE(registry->pause_project_scope(world.project, reg::HoldKind::operator_pause()).has_value());
    ASSERT_TRUE(eventually([&] { return is_dormant(*registry, *orchestrator); }));
    EXPECT_EQ(owed(*registry), (std::map<std::string, std::uint8_t> {{*orchestrator, 1}}));

    // Mail to the paused session lands on its log and does not run it.
    auto refused = registry->deliver_to_session(*orchestrator, agent_mail("MAIL-WHILE-PAUSED"));
    EXPECT_FALSE(refused.has_value());
    const auto held = prompts_on_log(world.data, task);
    EXPECT_EQ(std::count(held.begin(), held.end(), "MAIL-WHILE-PAUSED"), 1);
    EXPECT_TRUE(is_dormant(*registry, *orchestrator));
    EXPECT_EQ(world.calls_with("MAIL-WHILE-PAUSED"), 0U);

    // Resume: the debt is paid once, and the session runs once with the mail it was holding.
    auto changes = registry->subscribe_changes();
    ASSERT_TRUE(registry->resume_project_scope(world.project).has_value());
    EXPECT_TRUE(owed(*registry).empty());
    ASSERT_TRUE(eventually([&] { return is_live(*registry, *orchestrator); }));
    std::size_t spawned = 0;
    while (auto change = changes.try_recv()) {
        if (const auto* up = std::get_if<reg::roster_change::Spawned>(&*change); up && up->summary.handle == *orchestrator)
            ++spawned;
    }
    EXPECT_EQ(spawned, 1U);
    EXPECT_EQ(ask(*registry, *orchestrator, "OP-2: after the resume"), "DONE");
    EXPECT_EQ(world.calls_with("OP-2: after the resume"), 1U);

    // Delete: sessions wound down, the task folder purged, a lifecycle row, a deletion message.
    auto projects = registry->subscribe_project_changes();
    auto deleted = registry->delete_project(world.project, std::string(reg::kOperatorActor)).get();
    ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
    EXPECT_EQ(*deleted, 0U);
    EXPECT_FALSE(std::filesystem::exists(zerudur_events::store::task_log_dir(world.data, task)));
    EXPECT_FALSE(registry->session_by_handle(*orchestrator).has_value());
    std::optional<reg::ProjectChange> last;
    while (auto change = projects.try_recv())
        last = *change;
    EXPECT_EQ(last, (reg::ProjectChange {world.project, reg::ProjectChangeKind::Deleted}));
    auto reader = zerudur_events::reader::EventReader::open(
        zerudur_events::store::events_db_path(world.data, zerudur_events::store::LogScope::project(world.project)));
    ASSERT_TRUE(reader.has_value());
    const auto rows = reader->all_events();
    ASSERT_TRUE(rows.has_value() && !rows->empty());
    const auto* lifecycle = std::get_if<schema::ProjectLifecycleChanged>(&rows->back().payload.value);
    ASSERT_NE(lifecycle, nullptr);
    EXPECT_TRUE(std::holds_alternative<schema::ProjectLifecycleTransition::Deleted>(lifecycle->transition.value));
}

TEST(LifecycleEndToEnd, PauseRacingDeliveryEndsInOneStateAndOwesOneWake)
{
    World world;
    auto assembly = world.boot();
    auto& registry = assembly.factory.registry;
    auto orchestrator = registry->stand_up_orchestrator(world.project);
    ASSERT_TRUE(orchestrator.has_value());
    const auto task = *factory::session_uuid_from_handle(*orchestrator);

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const auto mail = "RACE-MAIL-" + std::to_string(round);
        std::expected<void, reg::RegistryError> delivered;
        std::thread deliver([&] { delivered = registry->deliver_to_session(*orchestrator, agent_mail(mail)); });
        ASSERT_TRUE(registry->pause_project_scope(world.project, reg::HoldKind::operator_pause()).has_value());
        deliver.join();
        // Whoever won, the session parks: dormant, owed once.
        ASSERT_TRUE(eventually([&] { return is_dormant(*registry, *orchestrator); }));
        EXPECT_EQ(owed(*registry).count(*orchestrator), 1U);
        ASSERT_TRUE(registry->resume_project_scope(world.project).has_value());
        ASSERT_TRUE(eventually([&] { return is_live(*registry, *orchestrator); }));
        EXPECT_TRUE(owed(*registry).empty());
        // No mail is ever on the log twice. (Mail queued to a live session that parks before its
        // run takes it does not reach the log yet; the pause and the wake hold regardless.)
        const auto bodies = prompts_on_log(world.data, task);
        EXPECT_LE(std::count(bodies.begin(), bodies.end(), mail), 1) << (delivered ? "taken" : delivered.error().to_string());
    }
}

// The child half of the crash test: boots, stands the Orchestrator up, pauses the project and tells
// the parent, which kills it. Skipped unless the parent started it.
TEST(LifecycleCrashChild, PausesThenWaitsToBeKilled)
{
    const char* dir = std::getenv(kChildDirVariable);
    const char* project_text = std::getenv(kChildProjectVariable);
    if (dir == nullptr || project_text == nullptr)
        GTEST_SKIP() << "runs only as the child of the crash test";
    World world(std::filesystem::path(dir), zerudur_events::ProjectId {*platform::parse_uuid(project_text)});
    auto assembly = world.boot();
    auto& registry = assembly.factory.registry;
    auto orchestrator = registry->stand_up_orchestrator(world.project);
    ASSERT_TRUE(orchestrator.has_value());
    ASSERT_EQ(ask(*registry, *orchestrator, "OP-CHILD: before the pause"), "DONE");
    ASSERT_TRUE(registry->pause_project_scope(world.project, reg::HoldKind::operator_pause()).has_value());
    std::ofstream(std::filesystem::path(dir) / "paused") << *orchestrator;
    std::this_thread::sleep_for(120s);
}

TEST(LifecycleEndToEnd, AKillDuringAPauseLeavesTheFenceAndTheOwedWakeForTheNextBoot)
{
    platform_test::TempDir dir;
    const zerudur_events::ProjectId project {zerudur_events::new_v7_uuid()};
    const auto marker = dir.path() / "paused";

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::setenv(kChildDirVariable, dir.path().c_str(), 1);
        ::setenv(kChildProjectVariable, project.to_string().c_str(), 1);
        const char* argv[] = {"/proc/self/exe", "--gtest_filter=LifecycleCrashChild.*", nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    const bool paused = eventually([&] { return std::filesystem::exists(marker) && std::filesystem::file_size(marker) > 0; });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(paused) << "the child never paused its project";
    std::string orchestrator;
    std::ifstream(marker) >> orchestrator;
    const auto task = *factory::session_uuid_from_handle(orchestrator);

    World world(dir.path(), project);
    auto assembly = world.boot({reg::FoundOrchestrator {.project = project, .task = task}});
    auto& registry = assembly.factory.registry;
    EXPECT_EQ(registry->hold_for_scope(reg::PauseScope::of_project(project)), reg::HoldKind::operator_pause());
    EXPECT_EQ(owed(*registry), (std::map<std::string, std::uint8_t> {{orchestrator, 1}}));
    EXPECT_FALSE(registry->stand_up_orchestrator(project).has_value()) << "the fence holds after the crash";

    ASSERT_TRUE(registry->resume_project_scope(project).has_value());
    ASSERT_TRUE(eventually([&] { return is_live(*registry, orchestrator); }));
    EXPECT_TRUE(owed(*registry).empty());
    EXPECT_EQ(ask(*registry, orchestrator, "OP-AFTER-CRASH"), "DONE");
}

TEST(LifecycleEndToEnd, TimeToParkAndResumeTwoHundredLiveSessions)
{
    World world;
    auto assembly = world.boot();
    auto& registry = assembly.factory.registry;
    // Two hundred idle sessions in the roster: the registry's own work is what is timed.
    std::vector<std::string> handles;
    registry->with_roster([&](reg::Roster& roster) {
        for (int i = 0; i < 200; ++i) {
            auto [sender, ingress] = zerudur_core::ingress::SessionIngress::create();
            reg::LiveEntry entry {.inbound = sender};
            entry.summary.handle = "bench-" + std::to_string(i);
            entry.summary.project = world.project;
            entry.summary.role = schema::AgentRole::Implementer;
            entry.ingress_shared = std::make_shared<zerudur_core::ingress::IngressShared>();
            handles.push_back(entry.summary.handle);
            roster.live.emplace(entry.summary.handle, std::move(entry));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(registry->pause_project_scope(world.project, reg::HoldKind::operator_pause()).has_value());
    const auto parked = std::chrono::steady_clock::now();
    registry->with_roster([&](reg::Roster& roster) {
        for (const auto& handle : handles) {
            auto node = roster.live.extract(handle);
            roster.dormant.emplace(handle, reg::DormantEntry {node.mapped().summary, "", {}});
        }
    });
    const auto moved = std::chrono::steady_clock::now();
    ASSERT_TRUE(registry->resume_project_scope(world.project).has_value());
    const auto resumed = std::chrono::steady_clock::now();
    auto ms = [](auto from, auto to) { return std::chrono::duration<double, std::milli>(to - from).count(); };
    std::printf("park 200 live sessions: %.2f ms; resume and re-drive their wakes: %.2f ms\n", ms(start, parked), ms(moved, resumed));
}

} // namespace
} // namespace zerudur_runtime::e2e
