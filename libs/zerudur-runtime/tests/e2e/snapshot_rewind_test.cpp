// Snapshots and rewind through the production assembly. The registry stands a project's Orchestrator
// up with the standard builders over a real git project folder, a real snapshot engine in the
// registry's slot, real claim tables and real logs; the model (a fake OpenRouter over TLS) edits a
// file with Bash. The turn leaves a snapshot row naming the session; the project's rewinder brings
// the file back byte for byte under its claim barrier, records the restore in the timeline and the
// project's lifecycle log, and after a restart over the same data folder still lists the history. A
// capture that fails leaves the turn answered.
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/claims/claim_table.h"
#include "zerudur_runtime/factory/agent_factory.h"
#include "zerudur_runtime/factory/genesis.h"
#include "zerudur_runtime/factory/production_assembly.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"
#include "zerudur_snapshot/engine.h"
#include "zerudur_snapshot/rewinder.h"

#include "conversation_checks.h"
#include "production_boot.h"
#include "streamed_replies.h"

#include "platform/process.h"
#include "platform_test/files.h"
#include "platform_test/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

namespace zerudur_runtime::e2e {
namespace {

namespace core = zerudur_core;
namespace schema = zerudur_events::schema;
namespace reg = zerudur_runtime::registry;
namespace factory = zerudur_runtime::factory;
namespace snapshot = zerudur_snapshot;
using redozuv_ivadidad::ModelRole;
using namespace std::chrono_literals;

// Bytes a text-mode round trip would spoil: a carriage return, a NUL, no final newline.
const std::string kOriginal = std::string("first line\r\nsecond\0line", 23);

// The Orchestrator's tool provider sees the session's factory: it notes the rewinder the session's
// tools are given.
class RewinderSeen final : public factory::OrchestratorToolProvider {
public:
    factory::OrchestratorExtras build(const std::filesystem::path&, const zerudur_events::writer::EventWriterHandle&,
                                      const std::shared_ptr<factory::SubagentHost>& host) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_rewinder = host && host->factory() ? host->factory()->services().rewinder : nullptr;
        }
        return factory::OrchestratorExtras {
            .tools = {},
            .readiness = [](const platform::CancellationToken&) { return std::expected<void, factory::StandupError> {}; },
        };
    }
    [[nodiscard]] std::shared_ptr<snapshot::Rewinder> rewinder()
    {
        std::lock_guard lock(m_mutex);
        return m_rewinder;
    }

private:
    std::mutex m_mutex;
    std::shared_ptr<snapshot::Rewinder> m_rewinder;
};

struct Project {
    platform_test::TempDir dir;
    zerudur_events::ProjectId project {zerudur_events::new_v7_uuid()};
    std::filesystem::path root = dir.path() / "demo";
    zerudur_router::test::FakeOpenRouter fake;
    std::optional<zerudur_events::writer::EventLog> journal;
    std::shared_ptr<const redozuv_ivadidad::Settings> settings;
    std::shared_ptr<zerudur_router::router::Router> router;
    std::shared_ptr<RewinderSeen> tools = std::make_shared<RewinderSeen>();

    Project()
    {
        std::filesystem::create_directories(root);
        git(root, {"init", "-q"});
        std::ofstream(root / "notes.txt", std::ios::binary) << kOriginal;
        std::ofstream(root / "readme.md", std::ios::binary) << "# demo\n";

        // The Orchestrator rewrites notes.txt with Bash, then answers.
        fake.server.handle("POST", "/api/v1/chat/completions", [](const platform_test::RecordedRequest& request) {
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            const auto messages = body.is_object() ? body.value("messages", nlohmann::json::array()) : nlohmann::json::array();
            const auto reply = has_tool_result(messages, "call_edit")
                ? text_reply("EDITED")
                : tool_call_reply("call_edit", "Bash", {{"command", "printf 'changed\\n' > notes.txt"}, {"description", "edit the notes"}});
            return platform_test::Reply {.status = 200, .headers = {}, .body = reply, .content_type = "text/event-stream"};
        });
        answer_generation_lookups(fake);

        journal = open_router_journal(dir.path());
        settings = accept_all_settings({{ModelRole::Orchestrator, zerudur_router::test::openrouter_binding("vendor/orchestrator")}});
        router = router_against(fake, settings, journal->writer);
    }

    // The host's boot through the production assembly, with the process's snapshot engine.
    [[nodiscard]] factory::ProductionAssembly boot()
    {
        auto inputs = boot_inputs(dir.path(), settings, router, {reg::ProjectEntry {.id = project, .name = "demo", .root = root}});
        inputs.snapshot_engine = std::make_shared<snapshot::SnapshotEngine>(dir.path());
        inputs.orchestrator_tools = tools;
        return factory::assemble_production(std::move(inputs));
    }

    [[nodiscard]] std::vector<snapshot::TimelineEntry> history(reg::StandardCoordinatorRegistry& registry)
    {
        auto rewinder = registry.project_rewinder(project);
        if (!rewinder)
            return {};
        return rewinder->history(root, {}).value_or(std::vector<snapshot::TimelineEntry> {});
    }
};

std::vector<std::pair<schema::ProjectFileRestored, std::string>> restores_in_project_log(const std::filesystem::path& data,
                                                                                         const zerudur_events::ProjectId& project)
{
    std::vector<std::pair<schema::ProjectFileRestored, std::string>> found;
    auto reader = zerudur_events::reader::EventReader::open(
        zerudur_events::store::events_db_path(data, zerudur_events::store::LogScope::project(project)));
    if (!reader)
        return found;
    auto events = reader->all_events();
    if (!events)
        return found;
    for (const auto& event : *events) {
        if (const auto* restored = std::get_if<schema::ProjectFileRestored>(&event.payload.value))
            found.emplace_back(*restored, event.actor_id);
    }
    return found;
}

TEST(SnapshotRewind, ATurnIsSnapshottedAndTheProjectRewinderRestoresItUnderItsBarrierAcrossARestart)
{
    Project p;
    ASSERT_TRUE(p.router);
    std::optional<factory::ProductionAssembly> assembly = p.boot();
    auto& registry = assembly->factory.registry;
    auto orchestrator = registry->stand_up_orchestrator(p.project);
    ASSERT_TRUE(orchestrator.has_value()) << orchestrator.error().to_string();

    // Stand-up primes the store without waiting for it: the whole worktree, before any turn.
    ASSERT_TRUE(eventually([&] { return !p.history(*registry).empty(); }));
    const auto primed = std::get<snapshot::SnapshotMeta>(p.history(*registry).front());
    EXPECT_EQ(primed.actor, *orchestrator);
    EXPECT_EQ(primed.paths, (std::vector<std::string> {"notes.txt", "readme.md"}));

    // The turn edits notes.txt; its capture names the session and only what the turn changed.
    ASSERT_EQ(ask(*registry, *orchestrator, "Rewrite the notes."), "EDITED");
    EXPECT_EQ(platform_test::read_file(p.root / "notes.txt"), "changed\n");
    auto rows = p.history(*registry);
    ASSERT_EQ(rows.size(), 2u);
    const auto& turn = std::get<snapshot::SnapshotMeta>(rows[1]);
    EXPECT_NE(turn.actor.find(*orchestrator), std::string::npos) << turn.actor;
    EXPECT_EQ(turn.paths, std::vector<std::string> {"notes.txt"});

    // The rewind claims in the project's claim tables. A live session's fresh write claim in scope
    // would refuse it (rewind_claims_test), so the Orchestrator's claims from its write are let go
    // first, as its claim-release tool would.
    auto rewinder = registry->project_rewinder(p.project);
    ASSERT_TRUE(rewinder);
    // The project's sessions were given the same rewinder for their tools.
    EXPECT_EQ(p.tools->rewinder(), rewinder);
    auto table = claims::ClaimTable::for_workspace(*registry->project_claim_tables(p.project), p.root);
    (void)table->release(table->keys_of(*orchestrator), *orchestrator);

    // The restore waits for the worktree lock the test holds, with its barrier already raised: a
    // live session's claim in the worktree is refused and names the rewind.
    auto engine = registry->snapshot_engine();
    std::optional<std::expected<snapshot::RestoreOutcome, snapshot::SnapshotError>> restored;
    {
        // Declared before the guard, so a failed assertion releases the lock before the join.
        std::jthread restore;
        auto held = engine->lock_worktree(p.root);
        restore = std::jthread([&] { restored = rewinder->restore(p.root, primed.tree, std::nullopt, "operator", {}); });
        // A session that is not live probes for the barrier: its own claims never block a rewind.
        ASSERT_TRUE(eventually([&] { return restored.has_value() || !table->claim({"probe.txt"}, "probe-session", {}).is_granted(); }));
        ASSERT_FALSE(restored.has_value()) << (restored->has_value() ? "restored too early" : restored->error().to_string());
        const auto refused = table->claim({"notes.txt"}, *orchestrator, claims::LiveSet {*orchestrator});
        ASSERT_FALSE(refused.is_granted());
        EXPECT_EQ(refused.blocked->blocker, "rewind:operator");
        held.release();
        restore.join();
    }
    ASSERT_TRUE(restored.has_value());
    ASSERT_TRUE(restored->has_value()) << restored->error().to_string();
    EXPECT_FALSE((*restored)->timeline_error.has_value());
    EXPECT_EQ(platform_test::read_file(p.root / "notes.txt"), kOriginal);
    // The barrier is down: the waiting session was handed the file, and told so in its own log.
    EXPECT_EQ(table->holder_of("notes.txt"), *orchestrator);
    const auto orchestrator_task = factory::session_uuid_from_handle(*orchestrator);
    ASSERT_TRUE(orchestrator_task.has_value());
    EXPECT_TRUE(eventually([&] {
        auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(p.dir.path(), *orchestrator_task));
        if (!reader)
            return false;
        auto events = reader->all_events();
        return events && std::ranges::any_of(*events, [](const auto& event) {
            const auto* freed = std::get_if<schema::FileFreed>(&event.payload.value);
            return freed && freed->path == "notes.txt";
        });
    }));

    rows = p.history(*registry);
    ASSERT_FALSE(rows.empty());
    const auto* row = std::get_if<snapshot::RestoreMeta>(&rows.back());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->from, primed.tree);
    EXPECT_EQ(row->actor, "operator");
    ASSERT_TRUE(eventually([&] { return !restores_in_project_log(p.dir.path(), p.project).empty(); }));
    const auto audit = restores_in_project_log(p.dir.path(), p.project);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].first, (schema::ProjectFileRestored {.tree = primed.tree, .paths = {}, .whole = true}));
    EXPECT_EQ(audit[0].second, "operator");

    // A restart over the same data folder: the new registry's rewinder lists the same history.
    const auto before_restart = p.history(*registry);
    assembly.reset();
    assembly.emplace(p.boot());
    EXPECT_EQ(p.history(*assembly->factory.registry), before_restart);
}

TEST(SnapshotRewind, AFailedCaptureLeavesTheTurnAnswered)
{
    Project p;
    ASSERT_TRUE(p.router);
    auto assembly = p.boot();
    auto& registry = assembly.factory.registry;
    // A folder where the timeline file belongs: every capture's row append fails.
    std::filesystem::create_directories(snapshot::timeline_path(*registry->snapshot_engine(), p.root));

    auto orchestrator = registry->stand_up_orchestrator(p.project);
    ASSERT_TRUE(orchestrator.has_value()) << orchestrator.error().to_string();
    EXPECT_EQ(ask(*registry, *orchestrator, "Rewrite the notes."), "EDITED");
    EXPECT_EQ(platform_test::read_file(p.root / "notes.txt"), "changed\n");
    EXPECT_TRUE(registry->with_roster([&](const reg::Roster& roster) { return roster.live.contains(*orchestrator); }));
}

} // namespace
} // namespace zerudur_runtime::e2e
