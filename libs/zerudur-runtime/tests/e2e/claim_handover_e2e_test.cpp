// Two working sessions of one project edit one file, through the production assembly with the real
// router against the fake OpenRouter over TLS: the Orchestrator edits notes.txt and spawns an
// explorer; the explorer's Edit of the same file is deferred with the Orchestrator named, and the
// Orchestrator's log is told that a peer waits. The Orchestrator then hands its claims back with
// `ReleaseClaim`: the report names the explorer as the new holder, the explorer's log is told the
// file is its own, and the explorer's retry goes through.
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/production_assembly.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include "conversation_checks.h"
#include "production_boot.h"
#include "streamed_replies.h"

#include "platform_test/files.h"
#include "platform_test/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace zerudur_runtime::e2e {
namespace {

namespace schema = zerudur_events::schema;
namespace reg = zerudur_runtime::registry;
using redozuv_ivadidad::ModelRole;
using namespace std::chrono_literals;

constexpr std::string_view kOrchestratorModel = "vendor/orchestrator";
constexpr std::string_view kExplorerModel = "vendor/explorer";

std::vector<zerudur_events::reader::StoredEvent> events_of(const std::filesystem::path& path)
{
    auto reader = zerudur_events::reader::EventReader::open(path);
    if (!reader)
        return {};
    return reader->all_events().value_or(std::vector<zerudur_events::reader::StoredEvent> {});
}

struct Result {
    std::string text;
    bool ok = false;
};
std::optional<Result> result_of(const std::filesystem::path& log, std::string_view call_id)
{
    std::optional<zerudur_events::EventSeq> use;
    for (const auto& event : events_of(log)) {
        if (const auto* appended = std::get_if<schema::ToolUseAppended>(&event.payload.value); appended && appended->call_id == call_id)
            use = event.seq;
        if (const auto* result = std::get_if<schema::ToolResultAppended>(&event.payload.value); result && use && result->caused_by == *use)
            return Result {result->result_inline, std::holds_alternative<schema::ToolStatus::Ok>(result->status.value)};
    }
    return std::nullopt;
}

template <typename Payload, typename Match>
bool log_has(const std::filesystem::path& log, Match match)
{
    return std::ranges::any_of(events_of(log), [&](const auto& event) {
        const auto* payload = std::get_if<Payload>(&event.payload.value);
        return payload && match(*payload);
    });
}

struct Pair {
    platform_test::TempDir dir;
    zerudur_events::ProjectId project {zerudur_events::new_v7_uuid()};
    std::filesystem::path root = dir.path() / "demo";
    zerudur_router::test::FakeOpenRouter fake;
    Milestones milestones;
    std::optional<zerudur_events::writer::EventLog> journal;
    std::shared_ptr<const redozuv_ivadidad::Settings> settings;
    std::shared_ptr<zerudur_router::router::Router> router;

    Pair()
    {
        std::filesystem::create_directories(root);
        git(root, {"init", "-q"});
        std::ofstream(root / "notes.txt", std::ios::binary) << "alpha\nbeta\n";
        fake.server.handle("POST", "/api/v1/chat/completions", [this](const platform_test::RecordedRequest& request) {
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            const auto messages = body.is_object() ? body.value("messages", nlohmann::json::array()) : nlohmann::json::array();
            const bool explorer = body.is_object() && body.value("model", "") == kExplorerModel;
            const auto reply = explorer ? explorer_turn(messages) : orchestrator_turn(messages);
            if (!reply)
                return platform_test::Reply {.status = 500, .headers = {}, .body = "never released", .content_type = "text/plain"};
            return platform_test::Reply {.status = 200, .headers = {}, .body = *reply, .content_type = "text/event-stream"};
        });
        answer_generation_lookups(fake);
        journal = open_router_journal(dir.path());
        settings = accept_all_settings({{ModelRole::Orchestrator, zerudur_router::test::openrouter_binding(std::string(kOrchestratorModel))},
                                        {ModelRole::Explorer, zerudur_router::test::openrouter_binding(std::string(kExplorerModel))}});
        router = router_against(fake, settings, journal->writer);
    }

    std::optional<std::string> orchestrator_turn(const nlohmann::json& messages)
    {
        const auto path = (root / "notes.txt").string();
        if (!has_tool_call(messages, "call_read"))
            return tool_call_reply("call_read", "Read", {{"file_path", path}});
        if (!has_tool_call(messages, "call_edit"))
            return tool_call_reply("call_edit", "Edit", {{"file_path", path}, {"old_string", "alpha"}, {"new_string", "ALPHA"}});
        if (!has_tool_call(messages, "call_agent"))
            return tool_call_reply("call_agent", "Agent", {{"agent_type", "explorer"}, {"prompt", "CHILD-MISSION: tidy notes.txt"}});
        if (mentions(messages, "OP-2") && !has_tool_call(messages, "call_release"))
            return tool_call_reply("call_release", "ReleaseClaim", nlohmann::json::object());
        return text_reply(has_tool_call(messages, "call_release") ? "RELEASED" : "WAITING");
    }

    std::optional<std::string> explorer_turn(const nlohmann::json& messages)
    {
        const auto path = (root / "notes.txt").string();
        if (!has_tool_call(messages, "call_b_read"))
            return tool_call_reply("call_b_read", "Read", {{"file_path", path}});
        if (!has_tool_call(messages, "call_b_edit"))
            return tool_call_reply("call_b_edit", "Edit", {{"file_path", path}, {"old_string", "beta"}, {"new_string", "BETA"}});
        if (!has_tool_call(messages, "call_b_retry")) {
            milestones.reach("explorer deferred");
            if (!milestones.wait_for("released", 60s))
                return std::nullopt;
            return tool_call_reply("call_b_retry", "Edit", {{"file_path", path}, {"old_string", "beta"}, {"new_string", "BETA"}});
        }
        milestones.reach("explorer retried");
        return text_reply("CHILD-DONE");
    }

    [[nodiscard]] std::filesystem::path log_of(const std::string& handle) const
    {
        return zerudur_events::store::task_events_db_path(dir.path(), *factory::session_uuid_from_handle(handle));
    }
};

TEST(ClaimHandover, ReleaseClaimHandsTheFileToTheDeferredPeer)
{
    Pair pair;
    ASSERT_TRUE(pair.router);
    auto assembly = factory::assemble_production(
        boot_inputs(pair.dir.path(), pair.settings, pair.router, {reg::ProjectEntry {.id = pair.project, .name = "demo", .root = pair.root}}));
    auto& registry = assembly.factory.registry;
    auto orchestrator = registry->stand_up_orchestrator(pair.project);
    ASSERT_TRUE(orchestrator.has_value()) << orchestrator.error().to_string();

    ASSERT_EQ(ask(*registry, *orchestrator, "OP-1: tidy the notes with a helper"), "WAITING");
    ASSERT_TRUE(pair.milestones.wait_for("explorer deferred"));
    const auto explorer = registry->with_roster([&](const reg::Roster& roster) {
        std::optional<std::string> found;
        // The Orchestrator's other child is its group's observer.
        for (const auto& [handle, entry] : roster.live)
            if (entry.summary.parent == *orchestrator && entry.summary.role != schema::AgentRole::Observer)
                found = handle;
        return found;
    });
    ASSERT_TRUE(explorer.has_value());

    // Deferred with the holder named; the holder hears that a peer waits.
    const auto deferred = result_of(pair.log_of(*explorer), "call_b_edit");
    ASSERT_TRUE(deferred.has_value());
    EXPECT_FALSE(deferred->ok);
    EXPECT_NE(deferred->text.find("Deferred: `" + *orchestrator + "` is currently editing `notes.txt`"), std::string::npos) << deferred->text;
    EXPECT_TRUE(eventually([&] {
        return log_has<schema::ClaimContended>(pair.log_of(*orchestrator), [&](const auto& contended) { return contended.path == "notes.txt" && contended.waiter == *explorer; });
    }));

    // The holder releases everything it holds: the file goes to the waiter, who is told.
    ASSERT_EQ(ask(*registry, *orchestrator, "OP-2: you are done with the notes, hand them back"), "RELEASED");
    const auto released = result_of(pair.log_of(*orchestrator), "call_release");
    ASSERT_TRUE(released.has_value());
    EXPECT_TRUE(released->ok);
    EXPECT_EQ(released->text, "Released 1 claim(s):\nnotes.txt — handed to " + *explorer + " (they were waiting)");
    EXPECT_TRUE(eventually([&] { return log_has<schema::FileFreed>(pair.log_of(*explorer), [](const auto& freed) { return freed.path == "notes.txt"; }); }));

    // The waiter's retry goes through.
    pair.milestones.reach("released");
    ASSERT_TRUE(pair.milestones.wait_for("explorer retried"));
    const auto retried = result_of(pair.log_of(*explorer), "call_b_retry");
    ASSERT_TRUE(retried.has_value());
    EXPECT_TRUE(retried->ok) << retried->text;
    EXPECT_EQ(platform_test::read_file(pair.root / "notes.txt"), "ALPHA\nBETA\n");
}

} // namespace
} // namespace zerudur_runtime::e2e
