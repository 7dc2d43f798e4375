// The GTK and WebKit side of the application window. Everything here that touches a GTK, WebKit or
// JavaScriptCore object runs on the main thread; the only entry points other threads use are
// `post_to_main_thread`, `Reply` and `ChannelOutlet`, which hand work over through the main loop.
#include "platform/window/web_shell.h"

#include "platform/log.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <csignal>
#include <deque>
#include <mutex>
#include <utility>

namespace platform::window {

namespace {

constexpr const char* kScheme = "kestrovin";
constexpr std::string_view kPageOrigin = "kestrovin://localhost/";
constexpr const char* kMockupScheme = "mockup";
constexpr const char* kBridgeWorld = "kestrovin-bridge";
constexpr const char* kBridgeHandler = "kestrovin";
constexpr const char* kMainWindowLabel = "main";

// Runs in the page's own world, top frame only: gives the page `kestrovin.invoke` and channels, and
// talks to the isolated world through DOM events that carry only strings.
constexpr const char* kPageScript = R"JS((() => {
  if (window.top !== window) return;
  let nextCall = 1, nextChannel = 1;
  const pending = new Map(), channels = new Map();
  document.addEventListener('kestrovin:reply', (event) => {
    if (typeof event.detail !== 'string') return;
    let reply;
    try { reply = JSON.parse(event.detail); } catch { return; }
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    let envelope;
    try { envelope = JSON.parse(reply.envelope); } catch { call.reject('the reply could not be read'); return; }
    if (envelope.ok) call.resolve(envelope.value); else call.reject(envelope.value);
  });
  Object.defineProperty(window, '__kestrovinDeliver', { value: (id, text) => {
    const listener = channels.get(id);
    if (!listener) return;
    let message;
    try { message = JSON.parse(text); } catch { return; }
    listener(message);
  } });
  const api = Object.freeze({
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        const id = nextCall++;
        pending.set(id, { resolve, reject });
        const detail = JSON.stringify({ id, name: String(name), args: JSON.stringify(args === undefined ? {} : args) });
        document.dispatchEvent(new CustomEvent('kestrovin:invoke', { detail }));
      });
    },
    channel(onmessage) {
      const id = nextChannel++;
      channels.set(id, onmessage);
      return { '$channel': id, toJSON() { return { '$channel': id }; }, close() { channels.delete(id); } };
    },
  });
  Object.defineProperty(window, 'kestrovin', { value: api });
})();)JS";

// Runs in the isolated world of the top frame only; the message handler exists in that world alone,
// so no frame and no page script can post to it directly.
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.kestrovin;
  document.addEventListener('kestrovin:invoke', (event) => {
    if (typeof event.detail !== 'string') return;
    let request;
    try { request = JSON.parse(event.detail); } catch { return; }
    const answer = (envelope) => document.dispatchEvent(new CustomEvent('kestrovin:reply',
      { detail: JSON.stringify({ id: request.id, envelope: String(envelope) }) }));
    handler.postMessage({ name: String(request.name), args: String(request.args) }).then(answer,
      (error) => answer(JSON.stringify({ ok: false, value: String((error && error.message) || error) })));
  });
})();)JS";

// The one shell of the process. Main thread only, except the generation counter.
struct Shell {
    ShellOptions options;
    ShellHooks hooks;
    GtkApplication* application = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    bool notifications_ready = false;
};

Shell* g_shell = nullptr;
// Bumped whenever the page the channels were opened for is gone (a new page committed, the web
// process crashed, the window closed): an outlet of an older generation reports itself gone.
std::atomic<std::uint64_t> g_page_generation {1};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void run_posted(gpointer data)
{
    auto* work = static_cast<std::move_only_function<void()>*>(data);
    (*work)();
}

gboolean run_posted_once(gpointer data)
{
    run_posted(data);
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); }

const char* content_type(std::string_view path)
{
    auto ends = [&](std::string_view suffix) { return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix; };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

void finish_with_bytes(WebKitURISchemeRequest* request, GBytes* bytes, const char* type, const std::string& policy)
{
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    // The type goes into the headers too: with nosniff, WebKit reads it from there.
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer)
{
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path != nullptr && *raw_path != '\0' ? raw_path : "/";
    if (!starts_with(uri, kPageOrigin) || path.find("..") != std::string::npos) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not a page of this application");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    if (path == "/")
        path = "/index.html";
    std::string resource = g_shell->options.resource_prefix + path;
    GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    finish_with_bytes(request, bytes, content_type(path), g_shell->options.content_security_policy);
    g_bytes_unref(bytes);
}

void serve_mockup(WebKitURISchemeRequest* request, gpointer)
{
    const std::string& html = g_shell->options.mockup_unavailable_html;
    GBytes* bytes = g_bytes_new(html.data(), html.size());
    finish_with_bytes(request, bytes, "text/html", "default-src 'none'; style-src 'unsafe-inline'");
    g_bytes_unref(bytes);
}

// Web links leave the window for the desktop's handler; nothing else is opened.
void open_with_desktop(std::string_view uri)
{
    if (!starts_with(uri, "https://") && !starts_with(uri, "http://"))
        return;
    std::string owned(uri);
    g_app_info_launch_default_for_uri(owned.c_str(), nullptr, nullptr);
}

bool allowed_in_frame(std::string_view uri)
{
    return starts_with(uri, kPageOrigin) || starts_with(uri, "mockup:") || uri == "about:blank" || uri == "about:srcdoc";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && allowed_in_frame(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    if (webkit_navigation_action_is_user_gesture(action))
        open_with_desktop(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer)
{
    if (webkit_navigation_action_is_user_gesture(action))
        open_with_desktop(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer)
{
    if (event == WEBKIT_LOAD_COMMITTED)
        g_page_generation.fetch_add(1);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer)
{
    g_page_generation.fetch_add(1);
    webkit_web_view_reload(view);
}

} // namespace

struct Reply::State {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    std::atomic<bool> settled {false};

    ~State()
    {
        // Owned GLib objects are released on the main thread only.
        if (reply == nullptr)
            return;
        auto* owned_reply = reply;
        auto* owned_context = context;
        post_to_main_thread([owned_reply, owned_context] {
            webkit_script_message_reply_unref(owned_reply);
            if (owned_context != nullptr)
                g_object_unref(owned_context);
        });
    }

    void settle(std::string envelope)
    {
        if (settled.exchange(true))
            return;
        auto* owned_reply = reply;
        auto* owned_context = context;
        reply = nullptr;
        context = nullptr;
        post_to_main_thread([owned_reply, owned_context, envelope = std::move(envelope)] {
            JSCValue* value = jsc_value_new_string(owned_context, envelope.c_str());
            webkit_script_message_reply_return_value(owned_reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(owned_reply);
            g_object_unref(owned_context);
        });
    }
};

Reply::Reply(std::shared_ptr<State> state) : m_state(std::move(state)) { }
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&& other) noexcept
{
    if (this != &other) {
        if (m_state)
            m_state->settle(R"({"ok":false,"value":"the command ended without an answer"})");
        m_state = std::move(other.m_state);
    }
    return *this;
}
Reply::~Reply()
{
    if (m_state)
        m_state->settle(R"({"ok":false,"value":"the command ended without an answer"})");
}
void Reply::resolve(std::string json) &&
{
    auto state = std::move(m_state);
    state->settle("{\"ok\":true,\"value\":" + json + "}");
}
void Reply::reject(std::string json) &&
{
    auto state = std::move(m_state);
    state->settle("{\"ok\":false,\"value\":" + json + "}");
}

struct ChannelOutlet::State {
    std::uint32_t channel_id = 0;
    std::uint64_t generation = 0;
    std::mutex mutex;
    std::deque<std::string> queue;
    bool drain_posted = false;
    bool closed = false;
};

namespace {

void drain_channel(const std::shared_ptr<ChannelOutlet::State>& state)
{
    std::deque<std::string> texts;
    {
        std::lock_guard lock(state->mutex);
        texts.swap(state->queue);
        state->drain_posted = false;
    }
    if (g_shell == nullptr || g_shell->view == nullptr || state->generation != g_page_generation.load())
        return;
    for (auto& text : texts) {
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "id", "u", state->channel_id);
        g_variant_dict_insert(&arguments, "text", "s", text.c_str());
        webkit_web_view_call_async_javascript_function(g_shell->view, "window.__kestrovinDeliver(id, text);", -1,
            g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

} // namespace

ChannelOutlet::ChannelOutlet(std::shared_ptr<State> state) : m_state(std::move(state)) { }

std::uint32_t ChannelOutlet::channel_id() const { return m_state->channel_id; }

bool ChannelOutlet::send(std::string json_text)
{
    bool post = false;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->closed || m_state->generation != g_page_generation.load())
            return false;
        if (m_state->queue.size() >= kCapacity) {
            // A page that cannot keep up has lost events already: the channel is gone, and the
            // page subscribes again.
            m_state->closed = true;
            m_state->queue.clear();
            return false;
        }
        m_state->queue.push_back(std::move(json_text));
        if (!m_state->drain_posted) {
            m_state->drain_posted = true;
            post = true;
        }
    }
    if (post)
        post_to_main_thread([state = m_state] { drain_channel(state); });
    return true;
}

ChannelOutlet open_channel(std::uint32_t channel_id)
{
    auto state = std::make_shared<ChannelOutlet::State>();
    state->channel_id = channel_id;
    state->generation = g_page_generation.load();
    return ChannelOutlet(std::move(state));
}

void post_to_main_thread(std::move_only_function<void()> work)
{
    auto* owned = new std::move_only_function<void()>(std::move(work));
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_once, owned, delete_posted);
}

bool main_window_focused()
{
    return g_shell != nullptr && g_shell->window != nullptr && gtk_window_is_active(GTK_WINDOW(g_shell->window));
}

void show_desktop_notification(const std::string& title, const std::string& body)
{
    if (g_shell == nullptr)
        return;
    if (!g_shell->notifications_ready)
        g_shell->notifications_ready = notify_init(g_shell->options.title.c_str());
    if (!g_shell->notifications_ready)
        return;
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    notify_notification_show(notification, nullptr);
    g_object_unref(notification);
}

namespace {

struct FolderChoice {
    std::move_only_function<void(std::optional<std::string>)> done;
};

void on_folder_response(GtkDialog* dialog, gint response, gpointer data)
{
    std::unique_ptr<FolderChoice> choice(static_cast<FolderChoice*>(data));
    std::optional<std::string> folder;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            folder = std::string(name);
            g_free(name);
        }
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
    choice->done(std::move(folder));
}

} // namespace

void choose_folder(std::string title, std::move_only_function<void(std::optional<std::string>)> done)
{
    post_to_main_thread([title = std::move(title), done = std::move(done)]() mutable {
        if (g_shell == nullptr || g_shell->window == nullptr) {
            done(std::nullopt);
            return;
        }
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(g_shell->window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
            "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
        // The response fires once (a closed dialog answers GTK_RESPONSE_DELETE_EVENT), and the
        // handler owns the callback from then on.
        g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), new FolderChoice {std::move(done)});
        gtk_widget_show(dialog);
    });
}

void quit_web_shell()
{
    post_to_main_thread([] {
        if (g_shell != nullptr && g_shell->application != nullptr)
            g_application_quit(G_APPLICATION(g_shell->application));
    });
}

namespace {

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer)
{
    CallOrigin origin;
    origin.window_label = kMainWindowLabel;
    const char* uri = g_shell->view != nullptr ? webkit_web_view_get_uri(g_shell->view) : nullptr;
    origin.page_uri = uri != nullptr ? uri : "";
    origin.local = starts_with(origin.page_uri, kPageOrigin);

    std::string name;
    std::string arguments;
    if (jsc_value_is_object(value)) {
        JSCValue* name_value = jsc_value_object_get_property(value, "name");
        JSCValue* args_value = jsc_value_object_get_property(value, "args");
        if (jsc_value_is_string(name_value)) {
            char* text = jsc_value_to_string(name_value);
            name = text;
            g_free(text);
        }
        if (jsc_value_is_string(args_value)) {
            char* text = jsc_value_to_string(args_value);
            arguments = text;
            // The arguments may hold a key or a password: wipe the copy before it is freed.
            explicit_bzero(text, std::strlen(text));
            g_free(text);
        }
        g_object_unref(name_value);
        g_object_unref(args_value);
    }
    auto state = std::make_shared<Reply::State>();
    state->reply = webkit_script_message_reply_ref(reply);
    state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    g_shell->hooks.invoke(std::move(name), std::move(arguments), std::move(origin), Reply(std::move(state)));
    return TRUE;
}

void on_view_close(WebKitWebView*, gpointer)
{
    if (g_shell->window != nullptr)
        gtk_widget_destroy(g_shell->window);
}

void on_window_destroy(GtkWidget*, gpointer)
{
    g_page_generation.fetch_add(1);
    g_shell->window = nullptr;
    g_shell->view = nullptr;
}

WebKitWebView* create_view()
{
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* page_script = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, page_script);
    webkit_user_script_unref(page_script);
    WebKitUserScript* bridge_script = webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge_script);
    webkit_user_script_unref(bridge_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, kBridgeWorld);
    g_signal_connect(content, "script-message-with-reply-received::kestrovin", G_CALLBACK(on_bridge_message), nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_shell->context,
        "user-content-manager", content, "is-controlled-by-automation", g_shell->options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, g_shell->options.developer_extras ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
    return view;
}

void open_main_window()
{
    auto* window = gtk_application_window_new(g_shell->application);
    gtk_window_set_title(GTK_WINDOW(window), g_shell->options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), g_shell->options.width, g_shell->options.height);
    GdkGeometry hints {};
    hints.min_width = g_shell->options.min_width;
    hints.min_height = g_shell->options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    g_shell->window = window;
    g_shell->view = create_view();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_shell->view));
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);
    std::string start = std::string(kPageOrigin);
    webkit_web_view_load_uri(g_shell->view, start.c_str());
    gtk_widget_show_all(window);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer)
{
    if (g_shell->window == nullptr)
        open_main_window();
    return g_shell->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer)
{
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

void on_startup(GApplication*, gpointer)
{
    g_shell->context = webkit_web_context_new_ephemeral();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(g_shell->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kMockupScheme);
    webkit_web_context_register_uri_scheme(g_shell->context, kScheme, serve_page_file, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(g_shell->context, kMockupScheme, serve_mockup, nullptr, nullptr);
    if (g_shell->options.automation) {
        webkit_web_context_set_automation_allowed(g_shell->context, TRUE);
        g_signal_connect(g_shell->context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    if (g_shell->hooks.setup)
        g_shell->hooks.setup();
}

void on_activate(GApplication*, gpointer)
{
    platform::log::info("platform::window", "activate", {{"window_open", g_shell->window != nullptr}});
    if (g_shell->window != nullptr) {
        gtk_window_deiconify(GTK_WINDOW(g_shell->window));
        gtk_window_present(GTK_WINDOW(g_shell->window));
        return;
    }
    // A WebDriver session asks for the window itself, with a view it controls.
    if (g_shell->options.automation) {
        g_application_hold(G_APPLICATION(g_shell->application));
        return;
    }
    open_main_window();
}

void on_shutdown(GApplication*, gpointer)
{
    if (g_shell->hooks.shutdown)
        g_shell->hooks.shutdown();
}

gboolean on_terminate_signal(gpointer)
{
    g_application_quit(G_APPLICATION(g_shell->application));
    return G_SOURCE_CONTINUE;
}

} // namespace

int run_web_shell(ShellOptions options, ShellHooks hooks, int argc, char** argv)
{
    Shell shell;
    shell.options = std::move(options);
    shell.hooks = std::move(hooks);
    g_shell = &shell;
    // A copy driven by a WebDriver session stands alone: tests run several side by side on one bus,
    // and none of them may hand its launch to another as a second launch would.
    auto flags = shell.options.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    shell.application = gtk_application_new(shell.options.application_id.c_str(), flags);
    g_signal_connect(shell.application, "startup", G_CALLBACK(on_startup), nullptr);
    g_signal_connect(shell.application, "activate", G_CALLBACK(on_activate), nullptr);
    g_signal_connect(shell.application, "shutdown", G_CALLBACK(on_shutdown), nullptr);
    guint signal_source = g_unix_signal_add(SIGTERM, on_terminate_signal, nullptr);
    int status = g_application_run(G_APPLICATION(shell.application), argc, argv);
    g_source_remove(signal_source);
    g_object_unref(shell.application);
    if (shell.context != nullptr)
        g_object_unref(shell.context);
    if (shell.notifications_ready)
        notify_uninit();
    g_shell = nullptr;
    return status;
}

} // namespace platform::window
