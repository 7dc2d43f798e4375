// The command path without a window: the command table, the window's permission tables, the page
// call glue and the dispatcher over a host state built in the test. Calls answered on the spot are
// settled before `invoke_dispatch` returns; tasks settle on the dispatcher's pool, so those cases
// wait on a future with a deadline.
#include "dovuzuz_uza/shell/app_config.h"
#include "dovuzuz_uza/shell/command_table.h"
#include "dovuzuz_uza/shell/desktop_attention.h"
#include "dovuzuz_uza/shell/exit_drain.h"
#include "dovuzuz_uza/shell/invoke_dispatch.h"
#include "dovuzuz_uza/shell/log_retention.h"
#include "dovuzuz_uza/shell/page_call.h"
#include "dovuzuz_uza/shell/permissions.h"

#include <platform/log.h>
#include <platform_test/log_capture.h>
#include <platform_test/temp_dir.h>
#include <vudivir_iduz/human_edge/human_edge.h>
#include <vudivir_iduz/live_stream.h>
#include <vudivir_iduz/state/app_state.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <condition_variable>
#include <set>

namespace dovuzuz_uza::shell {
namespace {

using namespace std::chrono_literals;

TEST(CommandTable, HoldsTheInterfaceCommandsOnceEach)
{
    auto table = command_table();
    ASSERT_EQ(table.size(), 183u);
    std::set<std::string_view> names;
    std::size_t answered_on_the_spot = 0;
    for (const auto& entry : table) {
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        EXPECT_GE(entry.name.size(), kShortestCommandName) << entry.name;
        EXPECT_LE(entry.name.size(), kLongestCommandName) << entry.name;
        answered_on_the_spot += entry.kind == CommandKind::Sync ? 1 : 0;
    }
    EXPECT_EQ(answered_on_the_spot, 37u);
    ASSERT_NE(find_command("session_submit"), nullptr);
    EXPECT_EQ(find_command("session_submit")->keys[0], "sessionId");
    EXPECT_EQ(find_command("session_submit")->keys[2], "clientRef");
    EXPECT_EQ(find_command("cloud_disconnect_permanently_delete_dispatch")->kind, CommandKind::Task);
}

TEST(CommandTable, MatchesNamesExactly)
{
    struct Case {
        std::string_view name;
        bool found;
    };
    const Case cases[] = {
        {"session_list", true}, {"focus_set", true}, {"Session_list", false}, {"session_list ", false},
        {"", false}, {"session-submit", false}, {"session_lis", false}, {"session_lists", false},
        {std::string_view("session_list\0", 13), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_command(c.name) != nullptr, c.found);
    }
}

TEST(Permissions, NameEveryCommandOnceToAllowAndOnceToDeny)
{
    EXPECT_EQ(permission_name("session_submit"), "session-submit");
    EXPECT_EQ(permission_name("memory_create_cmd"), "memory-create-cmd");
    EXPECT_EQ("allow-" + permission_name("cloud_disconnect_permanently_delete_dispatch"), "allow-cloud-disconnect-permanently-delete-dispatch");
    auto identifiers = application_permission_identifiers();
    ASSERT_EQ(identifiers.size(), 366u);
    EXPECT_EQ(identifiers.front(), "allow-account-delete");
    EXPECT_EQ(identifiers.back(), "deny-workflow-route-availability-list");
    EXPECT_EQ(identifiers[182], "allow-workflow-route-availability-list");
    EXPECT_EQ(identifiers[183], "deny-account-delete");
}

TEST(Permissions, GrantOnlyTheMainWindowsOwnPage)
{
    struct Case {
        std::string_view name, command, label;
        bool local;
        PermissionVerdict expected;
    };
    const Case cases[] = {
        {"main, local", "session_submit", "main", true, PermissionVerdict::Granted},
        {"another label", "session_submit", "main2", true, PermissionVerdict::Refused},
        {"label prefix", "session_submit", "mai", true, PermissionVerdict::Refused},
        {"remote content in main", "session_submit", "main", false, PermissionVerdict::Refused},
        {"unknown name", "session_submitt", "main", true, PermissionVerdict::UnknownCommand},
        {"hyphenated name", "session-submit", "main", true, PermissionVerdict::UnknownCommand},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_application_command(c.command, CallSource {.window_label = c.label, .local = c.local}), c.expected);
    }
    CallSource main {.window_label = "main", .local = true};
    EXPECT_EQ(granted_shell_commands().size(), 100u);
    EXPECT_EQ(check_shell_command("plugin:window|title", main), PermissionVerdict::Granted);
    EXPECT_EQ(check_shell_command("plugin:opener|open_url", main), PermissionVerdict::Granted);
    for (std::string_view refused : {"plugin:window|close", "plugin:window|set_size", "plugin:opener|open_path", "plugin:process|exit",
             "plugin:notification|notify", "plugin:webview|clear_all_browsing_data", "plugin:dialog|save"})
        EXPECT_EQ(check_shell_command(refused, main), PermissionVerdict::Refused) << refused;
    EXPECT_EQ(check_shell_command("plugin:window|title", CallSource {.window_label = "main", .local = false}), PermissionVerdict::Refused);
}

TEST(Permissions, OpenerScopeIsWebLinksAndTheSupportAddress)
{
    struct Case {
        std::string_view url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.org/docs", true}, {"http://example.org", true}, {"mailto:support@brelmoor.com", true},
        {"mailto:someone@example.org", false}, {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
        {"tel:123", false}, {"", false}, {"HTTPS://example.org", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(opener_url_in_scope(c.url), c.allowed);
    }
}

TEST(AppConfig, PolicyHasNoLoopbackOriginsAndFramesOnlyMockups)
{
    EXPECT_EQ(content_security_policy(),
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src 'self' ipc:; "
        "object-src 'none'; base-uri 'self'; frame-src mockup:; form-action 'none'");
}

// Collects one settled outcome.
struct Answer {
    std::promise<CallOutcome> promise;
    std::future<CallOutcome> future = promise.get_future();
    Settle settle() { return [this](CallOutcome outcome) { promise.set_value(std::move(outcome)); }; }
    CallOutcome wait()
    {
        if (future.wait_for(10s) != std::future_status::ready)
            ADD_FAILURE() << "the call was not settled";
        return future.get();
    }
};

struct Fixture {
    std::shared_ptr<ManagedState> managed = std::make_shared<ManagedState>();
    std::vector<std::pair<std::uint32_t, platform::Receiver<vudivir_iduz::live_stream::EncodedLiveEvent>>> channels;
    std::mutex channels_mutex;
    Dispatcher dispatcher {managed, [this](std::uint32_t id) -> std::shared_ptr<vudivir_iduz::live_stream::LiveSink> {
                               auto [sink, receiver] = vudivir_iduz::live_stream::QueueLiveSink::open(id);
                               std::lock_guard lock(channels_mutex);
                               channels.emplace_back(id, std::move(receiver));
                               return sink;
                           }};
    ShellServices services {};

    CallOutcome call(std::string command, std::string arguments = "", CallSource source = {.window_label = "main", .local = true})
    {
        Answer answer;
        handle_page_call(dispatcher, services, std::move(command), std::move(arguments), source, answer.settle());
        return answer.wait();
    }

    // A real boot in a temporary data folder, found through the boot's environment lookup.
    platform_test::TempDir home;
    void boot_with_host()
    {
        vudivir_iduz::state::HostBootOptions options;
        options.environment = [root = home.path()](std::string_view name) -> std::optional<std::string> {
            if (name == "ZODOROR_EVOR_ODE")
                return (root / "data").string();
            if (name == "HOME")
                return (root / "home").string();
            return std::nullopt;
        };
        auto booted = vudivir_iduz::state::start_host(std::move(options));
        ASSERT_TRUE(booted.has_value()) << booted.error().error;
        managed->register_boot_failure(std::nullopt);
        managed->register_host_state(std::make_shared<vudivir_iduz::state::AppState>(std::move(*booted)));
    }
};

CallOutcome rejected(std::string_view text) { return CallOutcome {.ok = false, .json = "\"" + std::string(text) + "\""}; }

TEST(Dispatch, AnswersTheBootStateWithoutAHost)
{
    Fixture fixture;
    fixture.managed->register_boot_failure(BootFailure {.kind = BootFailureKind::DataDir, .message = "no home folder"});
    EXPECT_EQ(fixture.call("boot_failure"), (CallOutcome {.ok = true, .json = R"({"kind":"dataDir","message":"no home folder"})"}));
    EXPECT_EQ(fixture.call("presence_get"), rejected(unregistered_state_text("state", "presence_get")));
    EXPECT_EQ(fixture.call("view_state_get").ok, false);
    EXPECT_NE(fixture.call("presence_set", R"({"presence":"absent"})").json.find("`state`"), std::string::npos);
}

TEST(Dispatch, RefusesUnknownNamesAndForeignCallers)
{
    Fixture fixture;
    fixture.boot_with_host();
    struct Case {
        std::string_view name;
        std::string command;
        CallSource source;
        CallOutcome expected;
    };
    const Case cases[] = {
        {"capitalised", "Session_list", {"main", true}, rejected("Command Session_list not found")},
        {"trailing blank", "session_list ", {"main", true}, rejected("Command session_list  not found")},
        {"empty", "", {"main", true}, rejected("Command  not found")},
        {"another window", "boot_failure", {"main2", true}, rejected("boot_failure not allowed on window \\\"main2\\\"")},
        {"a frame or remote page", "boot_failure", {"main", false},
            rejected("boot_failure not allowed: the calling page is not the application's own page")},
        {"unsupported shell command", "plugin:window|title", {"main", true}, rejected("plugin:window|title is not supported by this application")},
        {"refused shell command", "plugin:window|close", {"main", true}, rejected("plugin:window|close not allowed on window \\\"main\\\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fixture.call(c.command, "", c.source), c.expected);
    }
}

TEST(Dispatch, WordsArgumentErrorsForTheDesktop)
{
    Fixture fixture;
    fixture.boot_with_host();
    struct Case {
        std::string_view name;
        std::string command, arguments;
        std::string expected_prefix;
    };
    const Case cases[] = {
        {"missing key", "presence_set", "{}", "invalid args `presence` for command `presence_set`: command presence_set missing required key presence"},
        {"null value", "presence_set", R"({"presence":null})", "invalid args `presence` for command `presence_set`: "},
        {"unknown variant", "presence_set", R"({"presence":"away"})", "invalid args `presence` for command `presence_set`: "},
        {"fraction", "live_unsubscribe", R"({"channelId":1.5})", "invalid args `channelId` for command `live_unsubscribe`: "},
        {"negative", "live_unsubscribe", R"({"channelId":-1})", "invalid args `channelId` for command `live_unsubscribe`: "},
        {"too large", "live_unsubscribe", R"({"channelId":9223372036854775808})", "invalid args `channelId` for command `live_unsubscribe`: "},
        {"no channel reference", "live_subscribe", R"({"channel":7})", "invalid args `channel` for command `live_subscribe`: "},
        {"not JSON", "presence_set", "{", "the arguments of command presence_set are not valid JSON"},
        {"submit without a session", "session_submit", R"({"text":"hi"})",
            "invalid args `sessionId` for command `session_submit`: command session_submit missing required key sessionId"},
        {"first bad key is named", "session_submit", R"({"sessionId":7,"text":null})", "invalid args `sessionId` for command `session_submit`: "},
        {"client reference as a number", "session_submit", R"({"sessionId":"tav-x","text":"hi","clientRef":5})",
            "invalid args `clientRef` for command `session_submit`: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = fixture.call(c.command, c.arguments);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.json.substr(0, c.expected_prefix.size() + 1), "\"" + c.expected_prefix) << outcome.json;
    }
}

TEST(Dispatch, PresenceChangeReachesASubscribedChannelOnce)
{
    Fixture fixture;
    fixture.boot_with_host();
    EXPECT_EQ(fixture.call("live_subscribe", R"({"channel":{"$channel":3}})"), (CallOutcome {.ok = true, .json = "null"}));
    EXPECT_EQ(fixture.call("presence_set", R"({"presence":"present"})"), (CallOutcome {.ok = true, .json = "null"}));
    EXPECT_EQ(fixture.call("presence_set", R"({"presence":"absent","desktop":true})"), (CallOutcome {.ok = true, .json = "null"}));
    EXPECT_EQ(fixture.call("presence_get"), (CallOutcome {.ok = true, .json = "\"absent\""}));
    ASSERT_EQ(fixture.channels.size(), 1u);
    auto& receiver = fixture.channels.front().second;
    auto first = receiver.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_NE((*first)->find("presenceChanged"), std::string::npos) << **first;
    EXPECT_NE((*first)->find("absent"), std::string::npos) << **first;
    EXPECT_FALSE(receiver.try_recv().has_value());
    EXPECT_EQ(fixture.call("live_unsubscribe", R"({"channelId":3})"), (CallOutcome {.ok = true, .json = "null"}));
    EXPECT_EQ(fixture.call("live_unsubscribe", R"({"channelId":99})"), (CallOutcome {.ok = true, .json = "null"}));
}

TEST(Dispatch, ReadsTheHostsListsOnTheSpot)
{
    Fixture fixture;
    fixture.boot_with_host();
    // The canonical root-assistant conversation is listed on every boot.
    auto conversations = fixture.call("conversation_list");
    ASSERT_TRUE(conversations.ok) << conversations.json;
    EXPECT_EQ(conversations.json.front(), '[');
    EXPECT_NE(conversations.json.find("\"pinned\":true"), std::string::npos) << conversations.json;
    EXPECT_EQ(fixture.call("notification_list"), (CallOutcome {.ok = true, .json = "[]"}));
    EXPECT_EQ(fixture.call("notification_dismiss", R"({"id":41})"), (CallOutcome {.ok = true, .json = "null"}));
    EXPECT_EQ(fixture.call("boot_notices"), (CallOutcome {.ok = true, .json = "[]"}));
}

// The window's thread is played by a list of posted work run by the test itself.
TEST(DesktopAttention, ShowsRaisedNotificationsOnlyWhileTheWindowIsNotFocusedAndQuestionsOnce)
{
    Fixture fixture;
    fixture.boot_with_host();
    auto state = fixture.managed->host_state();
    std::vector<std::move_only_function<void()>> posted;
    bool focused = false;
    std::vector<std::string> shown;
    state->live_stream->set_desktop_notifier(desktop_attention_notifier(
        [&](std::string title, std::string) { shown.push_back(std::move(title)); },
        WindowAttention {.post_to_window_thread = [&](std::move_only_function<void()> work) { posted.push_back(std::move(work)); },
            .window_focused = [&] { return focused; }}));
    auto run_posted = [&] {
        auto work = std::move(posted);
        posted.clear();
        for (auto& item : work)
            item();
    };

    state->notifications->push(vudivir_iduz::live_event::NotificationKind::Workflow, "Workflow finished", "all phases done", std::nullopt,
        vudivir_iduz::live_event::NotificationRoute {vudivir_iduz::live_event::NotificationRoute::Session {.session_id = "tav-1", .design_changes = false}});
    run_posted();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "Workflow finished");

    focused = true;
    state->notifications->push(vudivir_iduz::live_event::NotificationKind::Workflow, "Second", "body", std::nullopt,
        vudivir_iduz::live_event::NotificationRoute {vudivir_iduz::live_event::NotificationRoute::Session {.session_id = "tav-1", .design_changes = false}});
    run_posted();
    EXPECT_EQ(shown.size(), 1u);

    // A question is the human edge's to show; the hub's notifier stays silent for its `ask`.
    focused = false;
    state->human_edge->notify_question_posed("tav-1", std::nullopt, "Which branch?");
    run_posted();
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(state->notifications->list().size(), 3u);
}

TEST(Dispatch, SubmitToAnUnknownSessionRejectsWithTheChannelError)
{
    Fixture fixture;
    fixture.boot_with_host();
    auto outcome = fixture.call("session_submit", R"({"sessionId":"implementer-none","text":"hello","clientRef":null,"desktop":false})");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.json.substr(0, 26), R"({"code":"no_such_session",)") << outcome.json;
}

TEST(Dispatch, CommandsWithoutABodyYetSaySo)
{
    Fixture fixture;
    fixture.boot_with_host();
    EXPECT_EQ(fixture.call("cloud_state_get"), rejected(not_available_text("cloud_state_get")));
    EXPECT_EQ(fixture.call("design_get", R"({"sessionId":"s"})"), rejected(not_available_text("design_get")));
    InvokeCall unknown {.command = "no_such_command", .arguments_json = "", .settle = [](CallOutcome) { ADD_FAILURE() << "answered"; }};
    EXPECT_FALSE(fixture.dispatcher.invoke_dispatch(unknown));
}

// The watchdog runs on its own thread; the test's timer says when the limit passes.
TEST(ExitDrain, WarnsOnceWhenTheReleaseOutlastsTheLimit)
{
    struct Case {
        std::string_view name;
        bool limit_passes_first;
    };
    const Case cases[] = {{"quick release", false}, {"stuck session", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::LogCapture capture;
        std::promise<void> limit_reached;
        auto limit_future = limit_reached.get_future().share();
        bool ended_in_time = run_exit_drain(
            [&] {
                // A stuck release ends only after the watchdog has seen the limit pass.
                if (c.limit_passes_first)
                    limit_future.wait_for(10s);
            },
            kExitDrainLimit,
            [&](std::chrono::seconds limit, std::stop_token stop) {
                EXPECT_EQ(limit, 10s);
                if (!c.limit_passes_first) {
                    std::mutex mutex;
                    std::condition_variable_any wake;
                    std::unique_lock lock(mutex);
                    wake.wait(lock, stop, [] { return false; });
                    return false;
                }
                limit_reached.set_value();
                return true;
            });
        EXPECT_EQ(ended_in_time, !c.limit_passes_first);
        std::size_t warnings = 0;
        for (const auto& line : capture.lines()) {
            if (line.find("graceful session drain timed out") != std::string::npos) {
                ++warnings;
                EXPECT_NE(line.find("timeout_secs=10"), std::string::npos) << line;
            }
        }
        EXPECT_EQ(warnings, c.limit_passes_first ? 1u : 0u);
    }
}

// The exit branch over a booted host: the registry's drain winds the sessions down in time and
// nothing is logged; a session stuck in a tool call that ignores its stop switch holds its task past
// the 10 s bound, which warns once and hands the drain back for the teardown to keep.
TEST(ExitDrain, DrainsTheBootedHostsSessionsAndGivesUpOnAStuckOneAfterTheLimit)
{
    for (const bool stuck : {false, true}) {
        SCOPED_TRACE(stuck ? "a stuck session" : "sessions that wind down");
        Fixture fixture;
        fixture.boot_with_host();
        auto state = fixture.managed->take_host_state();
        ASSERT_TRUE(state);
        auto& registry = state->runtime.factory.registry;
        ASSERT_TRUE(registry);
        std::promise<void> tool_returns;
        if (stuck) {
            registry->with_roster([&](zerudur_runtime::registry::Roster& roster) {
                auto [sender, ingress] = zerudur_core::ingress::SessionIngress::create();
                zerudur_runtime::registry::LiveEntry entry {.inbound = sender};
                entry.summary.handle = "implementer-stuck";
                entry.run_task = platform::Task::spawn("stuck", [returns = tool_returns.get_future()](std::stop_token) { returns.wait(); });
                roster.live.insert_or_assign("implementer-stuck", std::move(entry));
            });
        }
        platform_test::LogCapture capture;

        auto drained = session_drain_timeout(*registry);

        EXPECT_EQ(drained.timed_out, stuck);
        std::vector<std::string> warnings;
        for (const auto& line : capture.lines())
            if (line.find("graceful session drain timed out; forcing teardown") != std::string::npos)
                warnings.push_back(line);
        ASSERT_EQ(warnings.size(), stuck ? 1u : 0u);
        if (stuck) {
            EXPECT_NE(warnings[0].find("timeout_secs=10"), std::string::npos) << warnings[0];
        }
        EXPECT_TRUE(registry->is_shutting_down());
        EXPECT_TRUE(registry->with_roster([](const zerudur_runtime::registry::Roster& roster) { return roster.live.empty(); }));
        // The test's own teardown lets the tool return so every thread is joined.
        tool_returns.set_value();
        EXPECT_TRUE(drained.drain.wait_until(std::chrono::steady_clock::now() + 30s));
    }
}

TEST(LogRetention, DeletesOnlyOldFilesOfTheSet)
{
    platform_test::TempDir folder;
    auto now = std::filesystem::file_time_type::clock::now();
    struct Case {
        std::string name;
        std::chrono::seconds age;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"kestrovin.log", 8 * 86400s, false},
        {"kestrovin.log.2026-12-01", 8 * 86400s, false},
        {"kestrovin.log.2026-12-16", 86400s, true},
        {"kestrovin.log.edge", 7 * 86400s, true},
        {"kestrovin.lo", 30 * 86400s, true},
        {"other.log.2026-01-01", 30 * 86400s, true},
    };
    for (const auto& c : cases) {
        std::ofstream(folder.path() / c.name) << "x";
        std::filesystem::last_write_time(folder.path() / c.name, now - c.age);
    }
    prune_old_logs(folder.path(), kLogRetentionDays, now);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::filesystem::exists(folder.path() / c.name), c.kept);
    }
    prune_old_logs(folder.path() / "missing", kLogRetentionDays, now);
}

// The file the application's logging really writes is one the sweep keeps while fresh and deletes
// once it is older than the retention.
TEST(LogRetention, PrunesTheFilesTheLoggerWrites)
{
    platform_test::TempDir folder;
    auto installed = platform::log::install_file_logging(folder.path(), {.filter = "info", .color = platform::log::ColorMode::Never});
    ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
    platform::log::info("dovuzuz_uza::shell", "a record for the day's file");
    platform::log::shutdown_logging();
    std::vector<std::filesystem::path> written;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        written.push_back(entry.path());
    ASSERT_EQ(written.size(), 1u);

    const auto now = std::filesystem::file_time_type::clock::now();
    prune_old_logs(folder.path(), kLogRetentionDays, now);
    EXPECT_TRUE(std::filesystem::exists(written.front())) << "a fresh file stays";
    std::filesystem::last_write_time(written.front(), now - std::chrono::hours(24 * (kLogRetentionDays + 1)));
    prune_old_logs(folder.path(), kLogRetentionDays, now);
    EXPECT_FALSE(std::filesystem::exists(written.front())) << written.front();
}

// The folder picker of the dialog plug-in: one folder only, the chosen path or null, and never from
// a caller outside the window's own page.
TEST(PageCall, TheDialogPluginChoosesOneFolder)
{
    Fixture fixture;
    std::optional<std::string> answer;
    std::vector<std::string> titles;
    fixture.services.choose_folder = [&](std::string title, std::move_only_function<void(std::optional<std::string>)> done) {
        titles.push_back(title);
        done(answer);
    };
    const std::string refusal = R"("the open dialog chooses one folder only: pass {\"options\":{\"directory\":true}}")";
    struct Case {
        std::string_view name;
        std::string arguments;
        std::optional<std::string> chosen;
        CallOutcome expected;
    };
    const std::vector<Case> cases {
        {"a chosen folder", R"({"options":{"directory":true,"title":"Open a project"}})", "/home/op/work \"x\"", {.ok = true, .json = R"("/home/op/work \"x\"")"}},
        {"cancelled", R"({"options":{"directory":true}})", std::nullopt, {.ok = true, .json = "null"}},
        {"files are not offered", R"({"options":{"directory":false}})", "/x", {.ok = false, .json = refusal}},
        {"no options", "{}", "/x", {.ok = false, .json = refusal}},
        {"many folders", R"({"options":{"directory":true,"multiple":true}})", "/x", {.ok = false, .json = refusal}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.chosen;
        EXPECT_EQ(fixture.call("plugin:dialog|open", c.arguments), c.expected);
    }
    EXPECT_EQ(titles, (std::vector<std::string> {"Open a project", "Choose a project folder"}));
    // A call from anywhere but the window's own page never opens the chooser.
    EXPECT_FALSE(fixture.call("plugin:dialog|open", R"({"options":{"directory":true}})", {.window_label = "main", .local = false}).ok);
    EXPECT_EQ(titles.size(), 2u);
}

} // namespace
} // namespace dovuzuz_uza::shell
