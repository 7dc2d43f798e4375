// The permission posture commands' host steps after a boot from a temporary data folder: the
// settings file, the global decision log read back, the live events a recording sink receives, the
// posture table the gates read, a restart that restores what was recorded, and the refusals when
// the settings file or the decision log cannot be written.
#include "vudivir_iduz/posture_commands/posture_commands.h"
#include "vudivir_iduz/safety_degrade/health.h"
#include "vudivir_iduz/tav_policy/policy_queries.h"
#include "vudivir_iduz/views/view_codec.h"

#include "../notification/recording_sink.h"
#include "state/boot_fixture.h"
#include "state/bootstrap/recovery/recovery_fixture.h"

#include "platform_test/log_capture.h"
#include "redozuv_ivadidad/settings.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace vudivir_iduz::posture_commands {
namespace {

namespace fs = std::filesystem;
namespace schema = zerudur_events::schema;
using redozuv_ivadidad::PermissionMode;
using SchemaMode = schema::PermissionMode;

class PostureCommands : public ::testing::Test {
protected:
    void SetUp() override { boot(); }

    void boot()
    {
        state.reset();
        auto booted = state::start_host(folder.options());
        ASSERT_TRUE(booted.has_value()) << booted.error().error;
        state.emplace(std::move(*booted));
        sink = std::make_shared<notification_test::RecordingSink>();
        state->live_stream->subscribe(sink);
    }

    // The decision log's posture rows, in order: "standing:<mode>:<origin>" and
    // "chat:<session>:<mode or none>:<subtree>:<origin>".
    std::vector<std::string> decision_rows() const
    {
        std::vector<std::string> rows;
        const auto path = zerudur_events::store::global_log_path(folder.data);
        if (!fs::exists(path))
            return rows;
        const auto events = zerudur_events::reader::EventReader::open(path).value().all_events().value();
        for (const auto& event : events) {
            EXPECT_EQ(event.actor_id, "operator");
            if (const auto* standing = std::get_if<schema::PermissionPostureChanged>(&event.payload.value))
                rows.push_back("standing:" + mode_name(standing->mode) + ":" + standing->origin);
            else if (const auto* chat = std::get_if<schema::SessionPermissionModeSet>(&event.payload.value))
                rows.push_back("chat:" + chat->session + ":" + (chat->mode ? mode_name(*chat->mode) : "none") + ":" +
                               (chat->subtree ? "subtree" : "own") + ":" + chat->origin);
        }
        return rows;
    }

    static std::string mode_name(SchemaMode mode) { return std::string(redozuv_ivadidad::permission_mode_name(tav_policy::settings_mode(mode))); }

    std::string settings_mode_on_disk() const
    {
        std::ifstream file(folder.data / "settings.json");
        return nlohmann::json::parse(file).at("permission_mode").get<std::string>();
    }

    std::string view_json(const views::SessionPermissionModeView& view) const { return views::encode_view(view).value(); }

    state::test::BootFolder folder;
    std::optional<state::AppState> state;
    std::shared_ptr<notification_test::RecordingSink> sink;
    const std::string orchestrator = "orchestrator-0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f";
};

TEST_F(PostureCommands, TheStandingPostureIsSavedRecordedRefreshedAndPublished)
{
    ASSERT_TRUE(set_session_permission_mode(*state, orchestrator, PermissionMode::AcceptAll, true, "desktop"));
    sink->clear();

    ASSERT_TRUE(set_standing_permission_mode(*state, PermissionMode::RulesOnly, false, "desktop"));
    EXPECT_EQ(settings_mode_on_disk(), "rules_only");
    EXPECT_EQ(state->settings->read_settings().permission_mode, PermissionMode::RulesOnly);
    EXPECT_EQ(state->tav_policy->plain()->mode, PermissionMode::RulesOnly);
    EXPECT_EQ(state->tav_policy->tav()->mode, PermissionMode::RulesOnly);
    EXPECT_EQ(sink->types(), (std::vector<std::string> {"permissionPostureChanged"}));
    EXPECT_EQ(sink->events()[0].at("mode"), "rules_only");
    // Chats keep their own postures without the reset.
    EXPECT_EQ(state->session_postures->count(), 1u);

    // The same posture again still saves, records and publishes; with the reset every chat's posture
    // is cleared (and the clearing recorded) after the standing change is published.
    sink->clear();
    ASSERT_TRUE(set_standing_permission_mode(*state, PermissionMode::RulesOnly, true, "phone"));
    EXPECT_EQ(sink->types(), (std::vector<std::string> {"permissionPostureChanged", "sessionPermissionModesChanged"}));
    EXPECT_EQ(state->session_postures->count(), 0u);
    EXPECT_EQ(view_json(read_session_permission_mode(*state, orchestrator)),
              R"({"effective":"rules_only","own":null,"standing":"rules_only","inherited":false})");
    EXPECT_EQ(decision_rows(), (std::vector<std::string> {
                                   "chat:" + orchestrator + ":accept_all:subtree:desktop",
                                   "standing:rules_only:desktop",
                                   "standing:rules_only:phone",
                                   "chat:" + orchestrator + ":none:own:phone",
                               }));

    // A restart reads the standing posture from the file and no chat posture.
    boot();
    EXPECT_EQ(state->tav_policy->plain()->mode, PermissionMode::RulesOnly);
    EXPECT_EQ(state->session_postures->count(), 0u);
}

TEST_F(PostureCommands, BackToAutoClearsTheSafetyNotice)
{
    const safety_degrade::SafetyScreenFault fault {.message = "upstream refused", .model = "some/model", .upstream = "openrouter"};
    ASSERT_TRUE(set_standing_permission_mode(*state, PermissionMode::RulesOnly, false, "safety-degrade"));
    ASSERT_TRUE(safety_degrade::raise_safety_notice(*state->notifications, fault, true));
    // Moving to another unscreened posture leaves the notice; moving back to `auto` clears it.
    ASSERT_TRUE(set_standing_permission_mode(*state, PermissionMode::AcceptAll, false, "desktop"));
    EXPECT_EQ(state->notifications->list().size(), 1u);
    sink->clear();
    ASSERT_TRUE(set_standing_permission_mode(*state, PermissionMode::Auto, false, "desktop"));
    EXPECT_TRUE(state->notifications->list().empty());
    EXPECT_EQ(sink->types(), (std::vector<std::string> {"notificationCleared", "permissionPostureChanged"}));
}

TEST_F(PostureCommands, ChatPosturesSetClearedAndRestoredAtBoot)
{
    const std::string unknown = "implementer-0191c1a2-7b3c-7d4e-8f50-000000000000";
    struct Step {
        const char* name;
        std::string session;
        std::optional<PermissionMode> mode;
        bool subtree;
        const char* view;
    };
    const Step steps[] = {
        {"accept_all for the subtree", orchestrator, PermissionMode::AcceptAll, true,
         R"({"effective":"accept_all","own":{"mode":"accept_all","subtree":true},"standing":"auto","inherited":false})"},
        {"an own posture without the subtree flag", orchestrator, PermissionMode::RulesOnly, false,
         R"({"effective":"rules_only","own":{"mode":"rules_only","subtree":false},"standing":"auto","inherited":false})"},
        {"a session id that names no session is kept as given", unknown, PermissionMode::RulesOnly, true,
         R"({"effective":"rules_only","own":{"mode":"rules_only","subtree":true},"standing":"auto","inherited":false})"},
        {"no mode clears the chat's own posture", orchestrator, std::nullopt, false,
         R"({"effective":"auto","own":null,"standing":"auto","inherited":false})"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        sink->clear();
        auto view = set_session_permission_mode(*state, step.session, step.mode, step.subtree, "desktop");
        ASSERT_TRUE(view) << view.error().message;
        EXPECT_EQ(view_json(*view), step.view);
        EXPECT_EQ(view_json(read_session_permission_mode(*state, step.session)), step.view);
        EXPECT_EQ(sink->types(), (std::vector<std::string> {"sessionPermissionModesChanged"}));
    }
    EXPECT_EQ(decision_rows().back(), "chat:" + orchestrator + ":none:own:desktop");

    // What was recorded comes back at the next start, and the gates read it.
    boot();
    EXPECT_EQ(state->session_postures->count(), 1u);
    EXPECT_EQ(state->session_postures->mode_for(unknown), PermissionMode::RulesOnly);
    EXPECT_EQ(state->session_postures->mode_for(orchestrator), std::nullopt);
}

TEST_F(PostureCommands, AnUnwritableDecisionLogRefusesChatChangesButKeepsStandingOnes)
{
    // The next boot finds a file where the decision log's folder should be: every append fails.
    state.reset();
    fs::remove_all(folder.data / "global");
    std::ofstream(folder.data / "global") << "not a folder";
    boot();

    platform_test::LogCapture capture;
    sink->clear();
    auto refused = set_session_permission_mode(*state, orchestrator, PermissionMode::AcceptAll, true, "desktop");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (redozuv_ivadidad::SettingsIpcError {
                                   .code = redozuv_ivadidad::SettingsIpcCode::Persistence,
                                   .message = "This chat's safety setting could not be saved, so it was not changed. Check that the app can "
                                              "write to its data folder, then try again.",
                               }));
    EXPECT_TRUE(sink->types().empty());
    EXPECT_EQ(state->session_postures->own(orchestrator), std::nullopt);

    // The standing change stays applied; the reset clears the (unrecordable) chat postures for this run.
    state->session_postures->set(orchestrator, {SchemaMode::AcceptAll, false});
    ASSERT_TRUE(set_standing_permission_mode(*state, PermissionMode::AcceptAll, true, "desktop"));
    EXPECT_EQ(settings_mode_on_disk(), "accept_all");
    EXPECT_EQ(state->session_postures->count(), 0u);
    EXPECT_EQ(sink->types(), (std::vector<std::string> {"permissionPostureChanged", "sessionPermissionModesChanged"}));
    const auto lines = capture.lines();
    const auto count = [&](std::string_view text) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("could not record a per-chat permission posture; it was NOT applied"), 1);
    EXPECT_EQ(count("could not record the permission-posture change; it is applied but leaves no durable audit row"), 1);
    EXPECT_EQ(count("could not record a per-chat posture being cleared by a standing-posture change; it is cleared now but will come back "
                    "at the next restart"),
              1);
}

TEST_F(PostureCommands, AnUnsavableSettingsFileChangesNothing)
{
    // A folder where settings.json should be: the atomic replace cannot rename onto it.
    fs::remove(folder.data / "settings.json");
    fs::create_directories(folder.data / "settings.json" / "blocked");
    auto refused = set_standing_permission_mode(*state, PermissionMode::AcceptAll, true, "desktop");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, redozuv_ivadidad::SettingsIpcCode::Persistence);
    EXPECT_FALSE(refused.error().message.empty());
    EXPECT_EQ(state->settings->read_settings().permission_mode, PermissionMode::Auto);
    EXPECT_EQ(state->tav_policy->plain()->mode, PermissionMode::Auto);
    EXPECT_TRUE(sink->types().empty());
    EXPECT_TRUE(decision_rows().empty());
}

// A root assistant's background explorer, restored dormant under it at boot: the registry's roster
// links the two, so a subtree posture on the conversation governs the explorer.
TEST(PostureInheritance, AChatBelowASubtreePostureInheritsItThroughTheRegistrysRoster)
{
    namespace fixture = state::bootstrap::recovery::test;
    fixture::DataDir dir;
    const auto tav = dir.session(std::nullopt, std::nullopt);
    const auto explorer = dir.session(fixture::Role::Explorer, std::nullopt);
    dir.append(tav, {fixture::spawn(explorer.task, schema::ChildRole::SubAgent)});
    auto booted = state::start_host(state::test::BootFolder::options_with({{"ZODOROR_EVOR_ODE", dir.path().string()}, {"HOME", dir.path().string()}}));
    ASSERT_TRUE(booted.has_value()) << booted.error().error;
    const auto& state = *booted;
    const auto listed = state.runtime.factory.registry->session_by_handle(explorer.handle);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->parent, tav.handle);

    struct Case {
        const char* name;
        bool subtree;
        const char* explorer_view;
        std::optional<PermissionMode> gate_mode;
    };
    const Case cases[] = {
        {"a posture for the conversation's subtree reaches the explorer", true,
         R"({"effective":"rules_only","own":null,"standing":"auto","inherited":true})", PermissionMode::RulesOnly},
        {"without the subtree flag it stays the conversation's own", false,
         R"({"effective":"auto","own":null,"standing":"auto","inherited":false})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(set_session_permission_mode(state, tav.handle, PermissionMode::RulesOnly, c.subtree, "desktop"));
        EXPECT_EQ(views::encode_view(read_session_permission_mode(state, explorer.handle)).value(), c.explorer_view);
        EXPECT_EQ(state.session_postures->mode_for(explorer.handle), c.gate_mode);
        EXPECT_EQ(tav_policy::effective_session_posture(state, explorer.handle).has_value(), c.gate_mode.has_value());
        EXPECT_EQ(tav_policy::effective_session_posture(state, tav.handle), SchemaMode::RulesOnly);
    }
    // The explorer's own posture wins over the conversation's subtree posture.
    ASSERT_TRUE(set_session_permission_mode(state, tav.handle, PermissionMode::RulesOnly, true, "desktop"));
    ASSERT_TRUE(set_session_permission_mode(state, explorer.handle, PermissionMode::AcceptAll, false, "desktop"));
    EXPECT_EQ(views::encode_view(read_session_permission_mode(state, explorer.handle)).value(),
              R"({"effective":"accept_all","own":{"mode":"accept_all","subtree":false},"standing":"auto","inherited":false})");
    EXPECT_EQ(tav_policy::count_permission_overrides(state), 2u);
}

} // namespace
} // namespace vudivir_iduz::posture_commands
