// The application window: our own small layer over GTK 3 and WebKitGTK, linked by the application
// only (no library below it sees a GTK or WebKit type).
//
// `run_web_shell` owns the main thread for the life of the process: it builds a GtkApplication, runs
// the caller's setup in `startup` (blocking, before any window exists), opens the one window in
// `activate` (a second launch of the program presents that window instead), runs the caller's drain
// in `shutdown`, and quits on SIGTERM. The page comes from our own secure scheme
// `kestrovin://localhost/` out of a GResource, served with the configured content-security policy;
// navigation off that scheme and new windows are refused, and links to the web go to the desktop's
// opener instead.
//
// The bridge: the page calls `window.kestrovin.invoke(name, args)`. The call crosses into an isolated
// script world that only a top-frame user script can reach, so a frame inside the page (a mockup, a
// sandboxed iframe) can never issue a command, and is handed to `ShellHooks::invoke` on the main
// thread together with where it came from. `Reply` settles the page's promise from any thread.
// Channels (`{"$channel": id}` in the arguments) are delivered through `ChannelOutlet`, a bounded
// queue drained by the main thread, which passes each text to the page as a function argument: no
// text that came from elsewhere ever becomes script source.
//
// Threads: GTK, WebKit and JavaScriptCore are touched on the main thread only. `Reply`, `ChannelOutlet`
// and `post_to_main_thread` may be used from any thread and never wait for the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::window {

struct ShellOptions {
    std::string application_id;
    std::string title;
    int width = 1280;
    int height = 800;
    int min_width = 960;
    int min_height = 600;
    // GResource path prefix under which the page's files live ("/com/brelmoor/kestrovin/ui").
    std::string resource_prefix;
    // Sent as the Content-Security-Policy header of every page file.
    std::string content_security_policy;
    // The body of the "mockup" scheme's answer.
    std::string mockup_unavailable_html;
    bool developer_extras = false;
    // Test builds only: lets a WebDriver session drive the window.
    bool automation = false;
};

// Where a bridge call came from, as the shell saw it.
struct CallOrigin {
    std::string window_label; // "main" for the one window
    std::string page_uri;     // the view's URI when the call arrived
    bool local = false;       // the page was served from our own scheme
};

// Settles one page promise. Move-only; dropping an unsettled reply rejects it with a string.
class Reply {
public:
    struct State;
    explicit Reply(std::shared_ptr<State> state);
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    // `json` is the JSON text of the result (resolve) or of the rejection value (reject).
    void resolve(std::string json) &&;
    void reject(std::string json) &&;

private:
    std::shared_ptr<State> m_state;
};

// One channel to the page. `send` only enqueues; false once the channel is gone (the queue is
// full, the page was reloaded or its web process crashed, or the window closed).
class ChannelOutlet {
public:
    struct State;
    static constexpr std::size_t kCapacity = 1024;
    explicit ChannelOutlet(std::shared_ptr<State> state);
    [[nodiscard]] std::uint32_t channel_id() const;
    [[nodiscard]] bool send(std::string json_text);

private:
    std::shared_ptr<State> m_state;
};

// A channel the page named in a call, found by the id it gave.
[[nodiscard]] ChannelOutlet open_channel(std::uint32_t channel_id);

struct ShellHooks {
    // Runs once on the main thread before the window opens.
    std::move_only_function<void()> setup;
    // One page call, on the main thread. The handler owns `reply` from here on.
    std::move_only_function<void(std::string command, std::string arguments_json, CallOrigin origin, Reply reply)> invoke;
    // Runs once on the main thread when the application ends.
    std::move_only_function<void()> shutdown;
};

// Runs `work` on the main thread soon. Safe from any thread, never waits.
void post_to_main_thread(std::move_only_function<void()> work);

// Whether the main window exists and has the input focus. Main thread only.
[[nodiscard]] bool main_window_focused();

// Shows the desktop's folder chooser over the main window and hands `done` the chosen folder's
// absolute path, or none when the operator cancels or no window is open. Safe from any thread: the
// dialog opens on the main thread and `done` runs there; nothing waits for the operator.
void choose_folder(std::string title, std::move_only_function<void(std::optional<std::string>)> done);

// Shows a desktop notification. Main thread only.
void show_desktop_notification(const std::string& title, const std::string& body);

// Quits the event loop (any thread).
void quit_web_shell();

// Runs the application until it quits; returns the process status.
[[nodiscard]] int run_web_shell(ShellOptions options, ShellHooks hooks, int argc, char** argv);

} // namespace platform::window
