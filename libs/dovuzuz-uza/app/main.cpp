// `kestrovin`: the desktop application. The process start-up, in order: logging, TLS, the built-in
// context on a thread with a deep stack, then the window's event loop, from which the setup step
// boots the host before the window opens and the exit drain releases it when the application ends.
#include "dovuzuz_uza/shell/app_config.h"
#include "dovuzuz_uza/shell/desktop_attention.h"
#include "dovuzuz_uza/shell/exit_drain.h"
#include "dovuzuz_uza/shell/invoke_dispatch.h"
#include "dovuzuz_uza/shell/log_retention.h"
#include "dovuzuz_uza/shell/page_call.h"
#include "dovuzuz_uza/view_state/view_state.h"

#include <platform/log.h>
#include <platform/sleep.h>
#include <platform/window/web_shell.h>
#include <redozuv_ivadidad/settings.h>
#include <vudivir_iduz/desktop_notifier.h>
#include <vudivir_iduz/live_stream.h>
#include <vudivir_iduz/state/app_state.h>
#include <vudivir_iduz/state/bootstrap/supervisor_start.h>

#include <curl/curl.h>
#include <gio/gio.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dovuzuz_uza::shell;
namespace window = platform::window;

constexpr std::string_view kLogTarget = "dovuzuz_uza";

// What the command line may change. Only test builds read any of it.
struct LaunchOptions {
    bool automation = false;
    std::optional<std::string> openrouter_base_url;
    std::optional<std::string> ca_bundle;
    // The folder the picker answers without showing a dialog (a WebDriver session cannot click one).
    std::optional<std::string> picker_folder;
};

LaunchOptions read_launch_options(int argc, char** argv)
{
    LaunchOptions options;
#ifdef KESTROVIN_TEST_HOOKS
    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        if (argument == "--automation")
            options.automation = true;
        else if (argument.starts_with("--openrouter-base-url="))
            options.openrouter_base_url = std::string(argument.substr(22));
        else if (argument.starts_with("--ca-bundle="))
            options.ca_bundle = std::string(argument.substr(12));
        else if (argument.starts_with("--picker-folder="))
            options.picker_folder = std::string(argument.substr(16));
    }
#else
    static_cast<void>(argc);
    static_cast<void>(argv);
#endif
    return options;
}

// The channel of a page subscription: the hub's `send` only enqueues; the window's thread delivers.
class WindowChannelSink final : public vudivir_iduz::live_stream::LiveSink {
public:
    explicit WindowChannelSink(window::ChannelOutlet outlet) : m_outlet(std::move(outlet)) { }
    [[nodiscard]] std::uint32_t channel_id() const override { return m_outlet.channel_id(); }
    bool send(const vudivir_iduz::live_stream::EncodedLiveEvent& event) override { return m_outlet.send(*event); }

private:
    window::ChannelOutlet m_outlet;
};

window::ShellOptions build_shell_options(const LaunchOptions& launch)
{
    window::ShellOptions options;
    options.application_id = std::string(kApplicationId);
    options.title = std::string(kProductName);
    options.width = kWindowWidth;
    options.height = kWindowHeight;
    options.min_width = kWindowMinWidth;
    options.min_height = kWindowMinHeight;
    options.resource_prefix = std::string(kPageResourcePrefix);
    options.content_security_policy = content_security_policy();
    options.mockup_unavailable_html = mockup_unavailable_page();
#ifndef NDEBUG
    options.developer_extras = true;
#endif
    options.automation = launch.automation;
    return options;
}

// Builds the context on a thread with an 8 MiB stack, as the construction of the built-in tables
// needs; a failure there ends the process with status 101.
window::ShellOptions build_context(const LaunchOptions& launch)
{
    struct Job {
        const LaunchOptions* launch;
        std::optional<window::ShellOptions> result;
    } job {&launch, std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8u * 1024u * 1024u);
    pthread_t thread;
    auto body = [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
            job->result = build_shell_options(*job->launch);
        } catch (...) {
            job->result.reset();
        }
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, body, &job) != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fputs("the generated application context failed during creation\n", stderr);
        std::exit(101);
    }
    return std::move(*job.result);
}

// The setup step: boots the host on this (the window's) thread and registers what the commands read.
void app_setup(ManagedState& managed, const LaunchOptions& launch)
{
    vudivir_iduz::state::HostBootOptions options;
    if (launch.openrouter_base_url)
        options.openrouter_base_url = *launch.openrouter_base_url;
    if (launch.ca_bundle)
        options.http_client_options.ca_bundle_path = *launch.ca_bundle;
    auto booted = vudivir_iduz::state::start_host(std::move(options));
    if (!booted) {
        const auto& error = booted.error();
        platform::log::error(kLogTarget, "bootstrap failed",
            {{"kind", vudivir_iduz::state::display_text(error.kind)}, {"error", error.error}});
        managed.register_boot_failure(BootFailure {
            .kind = error.kind == vudivir_iduz::state::BootErrorKind::DataDir ? BootFailureKind::DataDir : BootFailureKind::Store,
            .message = error.error,
        });
        return;
    }
    managed.register_boot_failure(std::nullopt);
    auto state = std::make_shared<vudivir_iduz::state::AppState>(std::move(*booted));
    state->live_stream->set_desktop_notifier(desktop_attention_notifier(
        vudivir_iduz::live_stream::main_loop_desktop_notifier(std::string(kProductName)),
        WindowAttention {
            .post_to_window_thread = [](std::move_only_function<void()> work) { window::post_to_main_thread(std::move(work)); },
            .window_focused = [] { return window::main_window_focused(); },
        }));
    // The panel sizes, before the loops start: a damaged file only costs the layout.
    managed.register_view_state(std::make_shared<dovuzuz_uza::view_state::ViewStateStore>(
        state->data_dir, dovuzuz_uza::view_state::load_view_state(state->data_dir)));
    // The host's background loops (deltas, liveness, budget, credit and safety watches, the live
    // flusher) start once the state has its final address; they stop with it.
    vudivir_iduz::state::bootstrap::supervisor_start(*state);
    managed.register_host_state(std::move(state));
}

int app_main(int argc, char** argv)
{
    LaunchOptions launch = read_launch_options(argc, argv);

    // Logging: standard error always, the data folder's `logs` when a data folder resolves.
    auto log_options = platform::log::logging_options_from_environment();
    std::optional<std::filesystem::path> log_folder;
    if (auto data_dir = redozuv_ivadidad::resolve_data_dir_from_environment()) {
        log_folder = *data_dir / "logs";
        if (platform::log::install_file_logging(*log_folder, log_options))
            platform::log::info(kLogTarget, "kestrovin starting", {{"version", kVersion}});
        else
            log_folder.reset();
    }
    std::jthread log_pruning;
    if (log_folder) {
        prune_old_logs(*log_folder, kLogRetentionDays);
        log_pruning = std::jthread([folder = *log_folder](std::stop_token stop) {
            while (platform::sleep_for(std::chrono::hours(24), stop))
                prune_old_logs(folder, kLogRetentionDays);
        });
    }

    // One TLS and HTTP initialisation for the process, before any thread can make a request.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    window::ShellOptions shell_options = build_context(launch);

    auto managed = std::make_shared<ManagedState>();
    Dispatcher dispatcher(managed, [](std::uint32_t channel_id) -> std::shared_ptr<vudivir_iduz::live_stream::LiveSink> {
        return std::make_shared<WindowChannelSink>(window::open_channel(channel_id));
    });
    ShellServices services {
        .open_url = [](const std::string& url) { g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr); },
        .choose_folder =
            [picker_folder = launch.picker_folder](std::string title, std::move_only_function<void(std::optional<std::string>)> done) {
                if (picker_folder) {
                    done(*picker_folder);
                    return;
                }
                window::choose_folder(std::move(title), std::move(done));
            },
    };

    // Set when the exit drain gave up on a session stuck past its bound: the host state and the
    // drain (whose tasks are still running) are kept here until the process ends, since releasing
    // either would wait for those tasks.
    struct ForcedTeardown {
        std::shared_ptr<vudivir_iduz::state::AppState> state;
        zerudur_runtime::registry::SessionDrain drain;
    };
    std::optional<ForcedTeardown> forced_teardown;

    window::ShellHooks hooks;
    hooks.setup = [&] { app_setup(*managed, launch); };
    hooks.invoke = [&](std::string command, std::string arguments_json, window::CallOrigin origin, window::Reply reply) {
        CallSource source {.window_label = origin.window_label, .local = origin.local};
        auto shared_reply = std::make_shared<window::Reply>(std::move(reply));
        handle_page_call(dispatcher, services, std::move(command), std::move(arguments_json), source, [shared_reply](CallOutcome outcome) {
            if (outcome.ok)
                std::move(*shared_reply).resolve(std::move(outcome.json));
            else
                std::move(*shared_reply).reject(std::move(outcome.json));
        });
    };
    hooks.shutdown = [&] {
        platform::log::info(kLogTarget, "application exiting");
        dispatcher.shutdown();
        auto state = managed->take_host_state();
        if (!state)
            return;
        // The live sessions get at most 10 s to wind down; one that does not (a tool call that never
        // returns) is not waited for any longer.
        if (auto& registry = state->runtime.factory.registry) {
            auto drained = session_drain_timeout(*registry);
            if (drained.timed_out) {
                forced_teardown.emplace(ForcedTeardown {std::move(state), std::move(drained.drain)});
                return;
            }
        }
        // The host state is released here, on the thread that booted it: the coordinator registry
        // joins what is left of its sessions before the services they were given go.
        static_cast<void>(run_exit_drain([&state] { state.reset(); }));
    };

    // The window's toolkit sees only the program name: our own options are not its to parse.
    char* toolkit_argv[] = {argv[0], nullptr};
    int status = window::run_web_shell(std::move(shell_options), std::move(hooks), 1, toolkit_argv);
    log_pruning = {};
    platform::log::shutdown_logging();
    if (forced_teardown) {
        // The forced teardown: the stuck sessions' threads still use the host state, so nothing is
        // unwound; the logs are flushed above and every append the event logs acknowledged is stored.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

} // namespace

int main(int argc, char** argv) { return app_main(argc, argv); }
