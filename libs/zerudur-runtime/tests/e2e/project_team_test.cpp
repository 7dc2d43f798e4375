// One project, two live sessions, through the production assembly: the project's Orchestrator and a
// background explorer it spawns share a real git worktree, the project's claim tables (on a clock the
// test moves), its snapshot engine and its rewinder, and call their models through the real router
// against a fake OpenRouter over TLS.
//
// The Orchestrator edits notes.txt: its turn leaves a snapshot row naming it. The explorer's Edit of
// the same file is deferred with the Orchestrator named as holder, and the Orchestrator's log is told
// a peer waits (its model reads it at its next turn); once the lease lapses the sweep hands the file
// over and the explorer's retry succeeds. Then
// the operator restores the first snapshot through the project's rewinder while the explorer works:
// the explorer's Write during the restore is deferred behind the rewind's barrier and handed over when
// the barrier falls; the file comes back byte for byte, the timeline gains its restore row and the
// project's log `project.file.restored`. Every request body carries the bindings' reasoning effort.
// After a restart over the same data folder the rewinder lists the same history.
//
// The explorer's model calls are held at fixed points (the fake answers only when the test lets it),
// so the explorer is mid-turn, and live, at each step the test checks.
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/claims/claim_table.h"
#include "zerudur_runtime/factory/production_assembly.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/claim_notices.h"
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
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

namespace zerudur_runtime::e2e {
namespace {

namespace core = zerudur_core;
namespace schema = zerudur_events::schema;
namespace reg = zerudur_runtime::registry;
namespace snapshot = zerudur_snapshot;
using redozuv_ivadidad::ModelRole;
using namespace std::chrono_literals;

constexpr std::string_view kOrchestratorModel = "vendor/orchestrator";
constexpr std::string_view kExplorerModel = "vendor/explorer";
// Bytes a text-mode round trip would spoil: a carriage return and no final newline.
const std::string kOriginal = "alpha\r\nbeta\r\ngamma";

std::vector<zerudur_events::reader::StoredEvent> events_of(const std::filesystem::path& path)
{
    auto reader = zerudur_events::reader::EventReader::open(path);
    if (!reader)
        return {};
    return reader->all_events().value_or(std::vector<zerudur_events::reader::StoredEvent> {});
}

// The result text and status word of the tool call with this id, once it is in the session's log.
struct Result {
    std::string text;
    bool ok = false;
};
std::optional<Result> result_of(const std::filesystem::path& log, std::string_view call_id)
{
    const auto events = events_of(log);
    std::optional<zerudur_events::EventSeq> use;
    for (const auto& event : events) {
        if (const auto* appended = std::get_if<schema::ToolUseAppended>(&event.payload.value); appended && appended->call_id == call_id)
            use = event.seq;
        if (const auto* result = std::get_if<schema::ToolResultAppended>(&event.payload.value); result && use && result->caused_by == *use)
            return Result {result->result_inline, std::holds_alternative<schema::ToolStatus::Ok>(result->status.value)};
    }
    return std::nullopt;
}

struct Team {
    platform_test::TempDir dir;
    zerudur_events::ProjectId project {zerudur_events::new_v7_uuid()};
    std::filesystem::path root = dir.path() / "demo";
    zerudur_router::test::FakeOpenRouter fake;
    Milestones milestones;
    std::mutex bodies_mutex;
    std::vector<nlohmann::json> bodies;
    std::optional<zerudur_events::writer::EventLog> journal;
    std::shared_ptr<const redozuv_ivadidad::Settings> settings;
    std::shared_ptr<zerudur_router::router::Router> router;
    // The claim tables' clock: the steady clock moved on by what the test adds.
    std::shared_ptr<std::atomic<std::int64_t>> skew_seconds = std::make_shared<std::atomic<std::int64_t>>(0);

    Team()
    {
        std::filesystem::create_directories(root);
        git(root, {"init", "-q"});
        std::ofstream(root / "notes.txt", std::ios::binary) << kOriginal;

        fake.server.handle("POST", "/api/v1/chat/completions", [this](const platform_test::RecordedRequest& request) {
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            const auto messages = body.is_object() ? body.value("messages", nlohmann::json::array()) : nlohmann::json::array();
            {
                std::lock_guard lock(bodies_mutex);
                bodies.push_back(body);
            }
            const bool explorer = body.is_object() && body.value("model", "") == kExplorerModel;
            const auto reply = explorer ? explorer_turn(messages) : orchestrator_turn(messages);
            if (!reply)
                return platform_test::Reply {.status = 500, .headers = {}, .body = "never released", .content_type = "text/plain"};
            return platform_test::Reply {.status = 200, .headers = {}, .body = *reply, .content_type = "text/event-stream"};
        });
        answer_generation_lookups(fake);

        journal = open_router_journal(dir.path());
        // Both roles' bindings carry an effort, as every preset binding does.
        auto orchestrator_binding = zerudur_router::test::openrouter_binding(std::string(kOrchestratorModel));
        orchestrator_binding.effort = "high";
        auto explorer_binding = zerudur_router::test::openrouter_binding(std::string(kExplorerModel));
        explorer_binding.effort = "medium";
        settings = accept_all_settings({{ModelRole::Orchestrator, orchestrator_binding}, {ModelRole::Explorer, explorer_binding}});
        router = router_against(fake, settings, journal->writer);
    }

    // The Orchestrator reads and edits notes.txt, spawns the explorer and waits; later inputs (the
    // notices it is sent) get a short acknowledgement.
    std::optional<std::string> orchestrator_turn(const nlohmann::json& messages)
    {
        const auto path = (root / "notes.txt").string();
        if (!has_tool_call(messages, "call_read"))
            return tool_call_reply("call_read", "Read", {{"file_path", path}});
        if (!has_tool_call(messages, "call_edit"))
            return tool_call_reply("call_edit", "Edit", {{"file_path", path}, {"old_string", "alpha"}, {"new_string", "ALPHA"}});
        if (!has_tool_call(messages, "call_agent"))
            return tool_call_reply("call_agent", "Agent", {{"agent_type", "explorer"}, {"prompt", "CHILD-MISSION: tidy notes.txt"}});
        if (mentions(messages, "is blocked waiting to edit"))
            milestones.reach("orchestrator heard of the waiter");
        return text_reply("WAITING");
    }

    // The explorer edits the file the Orchestrator holds, waits for the lease to lapse and retries,
    // then writes a new file while the rewind holds its barrier; each wait holds its model call.
    std::optional<std::string> explorer_turn(const nlohmann::json& messages)
    {
        const auto path = (root / "notes.txt").string();
        if (!has_tool_call(messages, "call_b_read"))
            return tool_call_reply("call_b_read", "Read", {{"file_path", path}});
        if (!has_tool_call(messages, "call_b_edit"))
            return tool_call_reply("call_b_edit", "Edit", {{"file_path", path}, {"old_string", "beta"}, {"new_string", "BETA"}});
        if (!has_tool_call(messages, "call_b_retry")) {
            milestones.reach("explorer deferred");
            if (!milestones.wait_for("lease lapsed", 60s))
                return std::nullopt;
            return tool_call_reply("call_b_retry", "Edit", {{"file_path", path}, {"old_string", "beta"}, {"new_string", "BETA"}});
        }
        if (!has_tool_call(messages, "call_b_write")) {
            milestones.reach("explorer retried");
            if (!milestones.wait_for("barrier raised", 60s))
                return std::nullopt;
            return tool_call_reply("call_b_write", "Write", {{"file_path", (root / "other.txt").string()}, {"content", "written by the explorer\n"}});
        }
        milestones.reach("explorer wrote");
        if (!milestones.wait_for("restored", 60s))
            return std::nullopt;
        return text_reply("CHILD-DONE");
    }

    [[nodiscard]] factory::ProductionAssembly boot()
    {
        auto inputs = boot_inputs(dir.path(), settings, router, {reg::ProjectEntry {.id = project, .name = "demo", .root = root}});
        inputs.snapshot_engine = std::make_shared<snapshot::SnapshotEngine>(dir.path());
        inputs.config.claim_clock = [skew = skew_seconds] { return std::chrono::steady_clock::now() + std::chrono::seconds(skew->load()); };
        return factory::assemble_production(std::move(inputs));
    }

    [[nodiscard]] std::vector<snapshot::TimelineEntry> history(reg::StandardCoordinatorRegistry& registry)
    {
        auto rewinder = registry.project_rewinder(project);
        if (!rewinder)
            return {};
        return rewinder->history(root, {}).value_or(std::vector<snapshot::TimelineEntry> {});
    }

    [[nodiscard]] std::filesystem::path log_of(const std::string& handle) const
    {
        return zerudur_events::store::task_events_db_path(dir.path(), *factory::session_uuid_from_handle(handle));
    }

    [[nodiscard]] std::vector<nlohmann::json> sent() 
    {
        std::lock_guard lock(bodies_mutex);
        return bodies;
    }
};

template <typename Payload, typename Match>
bool log_has(const std::filesystem::path& log, Match match)
{
    return std::ranges::any_of(events_of(log), [&](const auto& event) {
        const auto* payload = std::get_if<Payload>(&event.payload.value);
        return payload && match(*payload);
    });
}

TEST(ProjectTeam, ClaimsSnapshotsAndARewindAcrossTwoLiveSessionsAndARestart)
{
    Team team;
    ASSERT_TRUE(team.router);
    std::optional<factory::ProductionAssembly> assembly = team.boot();
    auto& registry = assembly->factory.registry;

    auto orchestrator = registry->stand_up_orchestrator(team.project);
    ASSERT_TRUE(orchestrator.has_value()) << orchestrator.error().to_string();
    ASSERT_TRUE(eventually([&] { return !team.history(*registry).empty(); })) << "stand-up primes the worktree's store";
    const auto primed = std::get<snapshot::SnapshotMeta>(team.history(*registry).front());

    // The Orchestrator's turn edits notes.txt and spawns the explorer; the turn's snapshot row names it.
    ASSERT_EQ(ask(*registry, *orchestrator, "OP-1: tidy the notes with a helper"), "WAITING");
    ASSERT_TRUE(eventually([&] { return team.history(*registry).size() >= 2; }));
    const auto turn = std::get<snapshot::SnapshotMeta>(team.history(*registry)[1]);
    EXPECT_NE(turn.actor.find(*orchestrator), std::string::npos) << turn.actor;
    EXPECT_EQ(turn.paths, std::vector<std::string> {"notes.txt"});

    // The explorer's Edit of the file the Orchestrator holds is deferred, naming the holder; the
    // holder is told a peer waits.
    ASSERT_TRUE(team.milestones.wait_for("explorer deferred"));
    const auto explorer = registry->with_roster([&](const reg::Roster& roster) {
        std::optional<std::string> found;
        for (const auto& [handle, entry] : roster.live)
            if (entry.summary.parent == *orchestrator)
                found = handle;
        return found;
    });
    ASSERT_TRUE(explorer.has_value());
    const auto deferred = result_of(team.log_of(*explorer), "call_b_edit");
    ASSERT_TRUE(deferred.has_value());
    EXPECT_FALSE(deferred->ok);
    EXPECT_TRUE(deferred->text.find("Deferred: `" + *orchestrator + "` is currently editing `notes.txt`") != std::string::npos) << deferred->text;
    EXPECT_TRUE(eventually([&] {
        return log_has<schema::ClaimContended>(team.log_of(*orchestrator),
                                               [&](const auto& contended) { return contended.path == "notes.txt" && contended.waiter == *explorer; });
    }));

    // The lease lapses on the claim clock; the sweep hands the file to the explorer, whose retry then
    // goes through.
    team.skew_seconds->store(claims::kClaimLeaseSecs + 1);
    const auto sweep = registry->sweep_claim_leases();
    reg::deliver_lease_sweep(*registry, sweep);
    EXPECT_TRUE(log_has<schema::FileFreed>(team.log_of(*explorer), [](const auto& freed) { return freed.path == "notes.txt"; }));
    team.milestones.reach("lease lapsed");
    ASSERT_TRUE(team.milestones.wait_for("explorer retried"));
    const auto retried = result_of(team.log_of(*explorer), "call_b_retry");
    ASSERT_TRUE(retried.has_value());
    EXPECT_TRUE(retried->ok) << retried->text;
    EXPECT_EQ(platform_test::read_file(team.root / "notes.txt"), "ALPHA\r\nBETA\r\ngamma");

    // The operator restores the primed snapshot. The explorer's fresh claim would refuse a rewind, so
    // it lets the file go first, as its claim-release tool would. The restore raises its barrier and
    // then waits for the worktree lock the test holds: the explorer's Write meanwhile is deferred with
    // the rewind named, and handed over once the barrier falls.
    auto rewinder = registry->project_rewinder(team.project);
    ASSERT_TRUE(rewinder);
    auto table = claims::ClaimTable::for_workspace(*registry->project_claim_tables(team.project), team.root);
    (void)table->release(table->keys_of(*explorer), *explorer);
    auto engine = registry->snapshot_engine();
    std::optional<std::expected<snapshot::RestoreOutcome, snapshot::SnapshotError>> restored;
    {
        std::jthread restore;
        auto held = engine->lock_worktree(team.root);
        restore = std::jthread([&] { restored = rewinder->restore(team.root, primed.tree, std::nullopt, "operator", {}); });
        ASSERT_TRUE(eventually([&] { return restored.has_value() || !table->claim({"probe.txt"}, "probe-session", {}).is_granted(); }));
        ASSERT_FALSE(restored.has_value()) << "the restore ended before the test let it";
        team.milestones.reach("barrier raised");
        ASSERT_TRUE(team.milestones.wait_for("explorer wrote"));
        const auto write = result_of(team.log_of(*explorer), "call_b_write");
        ASSERT_TRUE(write.has_value());
        EXPECT_FALSE(write->ok);
        EXPECT_TRUE(write->text.find("Deferred: `rewind:operator`") != std::string::npos) << write->text;
        EXPECT_FALSE(std::filesystem::exists(team.root / "other.txt"));
        held.release();
        restore.join();
    }
    ASSERT_TRUE(restored.has_value());
    ASSERT_TRUE(restored->has_value()) << restored->error().to_string();
    EXPECT_EQ(platform_test::read_file(team.root / "notes.txt"), kOriginal);
    EXPECT_TRUE(eventually([&] {
        return log_has<schema::FileFreed>(team.log_of(*explorer), [](const auto& freed) { return freed.path == "other.txt"; });
    })) << "the waiter was never handed the file";
    team.milestones.reach("restored");

    const auto rows = team.history(*registry);
    ASSERT_FALSE(rows.empty());
    const auto* row = std::get_if<snapshot::RestoreMeta>(&rows.back());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->from, primed.tree);
    const auto project_log = zerudur_events::store::events_db_path(team.dir.path(), zerudur_events::store::LogScope::project(team.project));
    EXPECT_TRUE(eventually([&] {
        return log_has<schema::ProjectFileRestored>(project_log, [&](const auto& restore) { return restore.tree == primed.tree && restore.whole; });
    }));

    // The explorer finishes, and the Orchestrator's turn on its report sees, among what happened
    // meanwhile, that a peer had waited on its file. Every model call went out with its binding's
    // effort.
    EXPECT_TRUE(eventually([&] { return !registry->with_roster([&](const reg::Roster& roster) { return roster.live.contains(*explorer); }); }));
    EXPECT_TRUE(team.milestones.wait_for("orchestrator heard of the waiter")) << "the holder's model never saw that a peer waits";
    const auto bodies = team.sent();
    ASSERT_FALSE(bodies.empty());
    for (const auto& body : bodies) {
        const std::string effort = body.value("model", "") == kExplorerModel ? "medium" : "high";
        EXPECT_EQ(body.value("reasoning", nlohmann::json()), (nlohmann::json {{"enabled", true}, {"exclude", false}, {"effort", effort}}))
            << body.value("model", "");
    }

    // A restart over the same data folder: the new registry's rewinder lists the same history.
    const auto before_restart = team.history(*registry);
    assembly.reset();
    assembly.emplace(team.boot());
    EXPECT_EQ(team.history(*assembly->factory.registry), before_restart);
}

} // namespace
} // namespace zerudur_runtime::e2e
