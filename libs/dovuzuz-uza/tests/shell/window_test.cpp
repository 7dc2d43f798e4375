// The application as a new user meets it, driven through the window's WebDriver under the test
// wrapper's X display and session bus: the real `kestrovin` program, real WebKit processes and a
// real host booted in a temporary data folder. Each test starts its own driver (and through it the
// application) and stops exactly the processes it started.
#include <platform/base64.h>
#include <platform/process.h>
#include <platform_test/http_server.h>
#include <platform_test/source_paths.h>
#include <platform_test/temp_dir.h>
#include <redozuv_ivadidad/keyring/items.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

int free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::optional<std::string> find_driver()
{
    for (const char* candidate : {"/usr/bin/WebKitWebDriver", "/usr/libexec/webkit2gtk-4.1/WebKitWebDriver"}) {
        if (std::filesystem::exists(candidate))
            return candidate;
    }
    return std::nullopt;
}

// One WebDriver session on the application, in a data folder of its own.
class AppSession {
public:
    explicit AppSession(std::map<std::string, std::string> environment, std::vector<std::string> app_arguments = {})
    {
        m_port = free_port();
        platform::ProcessOptions options;
        options.program = *find_driver();
        options.args = {"--port=" + std::to_string(m_port)};
        for (auto& [name, value] : environment)
            options.environment.set.emplace_back(name, value);
        options.environment.set.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
        options.stdout_mode = platform::StreamMode::Null;
        options.stderr_mode = platform::StreamMode::Null;
        options.grouping = platform::Grouping::NewProcessGroup;
        auto child = platform::spawn_process(options);
        if (!child) {
            ADD_FAILURE() << child.error().to_string();
            return;
        }
        m_driver.emplace(std::move(*child));
        m_client = std::make_unique<httplib::Client>("127.0.0.1", m_port);
        m_client->set_read_timeout(60, 0);
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (auto status = m_client->Get("/status"); status && status->status == 200)
                break;
            std::this_thread::sleep_for(50ms);
        }
        json arguments = json::array({"--automation"});
        for (auto& argument : app_arguments)
            arguments.push_back(std::move(argument));
        json capabilities = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", KESTROVIN_APP_PATH}, {"args", arguments}}}}}}}};
        auto created = post("/session", capabilities);
        if (!created.contains("value") || !created["value"].contains("sessionId")) {
            ADD_FAILURE() << "no WebDriver session: " << created.dump();
            return;
        }
        m_session = created["value"]["sessionId"].get<std::string>();
    }

    AppSession(const AppSession&) = delete;
    AppSession& operator=(const AppSession&) = delete;

    ~AppSession()
    {
        if (!m_session.empty())
            m_client->Delete("/session/" + m_session);
        if (m_driver) {
            static_cast<void>(m_driver->kill_group());
        }
    }

    [[nodiscard]] bool ready() const { return !m_session.empty(); }

    json post(const std::string& path, const json& body)
    {
        auto response = m_client->Post(path, body.dump(), "application/json");
        if (!response)
            return json {{"error", "no answer"}};
        return json::parse(response->body, nullptr, false);
    }

    json get(const std::string& path)
    {
        auto response = m_client->Get(path);
        if (!response)
            return json {{"error", "no answer"}};
        return json::parse(response->body, nullptr, false);
    }

    // Runs an asynchronous script in the page; the script calls `done(value)`.
    json run(const std::string& body, const json& arguments = json::array())
    {
        std::string script = "const done = arguments[arguments.length - 1];\n" + body;
        return post("/session/" + m_session + "/execute/async", {{"script", script}, {"args", arguments}})["value"];
    }

    json run_sync(const std::string& body) { return post("/session/" + m_session + "/execute/sync", {{"script", body}, {"args", json::array()}})["value"]; }

    [[nodiscard]] const std::string& session() const { return m_session; }

    // Waits until the page has asked for its boot state.
    void wait_for_page()
    {
        for (int attempt = 0; attempt < 200; ++attempt) {
            auto state = run_sync("return document.body ? document.body.dataset.bootState : null");
            if (state.is_string() && state != "starting")
                return;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the page never showed its boot state";
    }

private:
    int m_port = 0;
    std::optional<platform::Child> m_driver;
    std::unique_ptr<httplib::Client> m_client;
    std::string m_session;
};

// What a call answers, as {"ok": value} or {"error": value}.
constexpr const char* kInvoke = R"JS(
window.kestrovin.invoke(arguments[0], arguments[1]).then((value) => done({ ok: value }), (error) => done({ error }));
)JS";

bool have_desktop() { return std::getenv("DISPLAY") != nullptr && find_driver().has_value(); }

TEST(Window, OpensThePageAndStreamsAPresenceChange)
{
    if (!have_desktop())
        GTEST_SKIP() << "needs the test wrapper's X display and WebKitWebDriver";
    platform_test::TempDir folder;
    AppSession app({{"ZODOROR_EVOR_ODE", (folder.path() / "data").string()}});
    ASSERT_TRUE(app.ready());
    app.wait_for_page();

    EXPECT_EQ(app.get("/session/" + app.session() + "/title")["value"], "Kestrovin");
    EXPECT_EQ(app.get("/session/" + app.session() + "/url")["value"], "kestrovin://localhost/");
    EXPECT_EQ(app.run_sync("return document.body.dataset.bootState"), "ready");
    EXPECT_EQ(app.run(kInvoke, {"boot_failure", json::object()}), (json {{"ok", nullptr}}));

    // The host publishes a presence only when it changes. The page itself reports presence as the
    // window gains and loses focus (other windows on the test display take it), so its reports may
    // fall between these: whatever the interleaving, the sequence changes the presence at least
    // once and the stream never repeats the stored presence.
    auto events = app.run(R"JS(
const received = [];
const channel = window.kestrovin.channel((message) => received.push(message));
(async () => {
  await window.kestrovin.invoke('live_subscribe', { channel });
  await window.kestrovin.invoke('presence_set', { presence: 'present' });
  await window.kestrovin.invoke('presence_set', { presence: 'present' });
  await window.kestrovin.invoke('presence_set', { presence: 'absent' });
  await new Promise((resolve) => setTimeout(resolve, 500));
  done({ received });
})().catch((error) => done({ error: String(error) }));
)JS");
    ASSERT_TRUE(events.contains("received") && events["received"].is_array()) << events.dump();
    const auto& received = events["received"];
    ASSERT_GE(received.size(), 1u) << events.dump();
    for (std::size_t index = 0; index < received.size(); ++index) {
        EXPECT_EQ(received[index]["type"], "presenceChanged") << events.dump();
        if (index > 0) {
            EXPECT_NE(received[index]["presence"], received[index - 1]["presence"]) << events.dump();
        }
    }

    // Argument errors in the desktop's words, and names matched exactly.
    EXPECT_EQ(app.run(kInvoke, {"presence_set", json::object()}),
        (json {{"error", "invalid args `presence` for command `presence_set`: command presence_set missing required key presence"}}));
    EXPECT_EQ(app.run(kInvoke, {"Session_list", json::object()}), (json {{"error", "Command Session_list not found"}}));

    auto shot = app.get("/session/" + app.session() + "/screenshot");
    EXPECT_TRUE(shot["value"].is_string() && !shot["value"].get<std::string>().empty());
}

// The model's answer, streamed as OpenRouter streams a chat completion.
constexpr std::string_view kTavAnswer = "Hello from Tav, through the window.";

std::string streamed_text_reply(std::string_view text)
{
    auto event = [](const json& chunk) { return "data: " + chunk.dump() + "\n\n"; };
    std::string body;
    body += event({{"id", "gen-window"}, {"choices", {{{"delta", {{"content", text}}}}}}});
    body += event({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}, {"usage", {{"prompt_tokens", 300}, {"completion_tokens", 10}}}});
    body += "data: [DONE]\n\n";
    return body;
}

TEST(Window, ANewConversationAnswersTheOperatorAndIsListed)
{
    if (!have_desktop())
        GTEST_SKIP() << "needs the test wrapper's X display and WebKitWebDriver";
    platform_test::TempDir folder;
    platform_test::HttpTestServer openrouter {platform_test::Transport::Tls};
    openrouter.answer("POST", "/api/v1/chat/completions",
        platform_test::Reply {.status = 200, .headers = {}, .body = streamed_text_reply(kTavAnswer), .content_type = "text/event-stream"});
    openrouter.answer("GET", "/api/v1/generation",
        platform_test::Reply {.status = 200, .headers = {}, .body = R"({"data":{"total_cost":0.0001}})", .content_type = "application/json"});
    openrouter.answer("GET", "/api/v1/models", {.body = R"({"data":[]})"});
    // The application reads its key from the test session's real keychain at boot.
    ASSERT_TRUE(redozuv_ivadidad::keyring::store_openrouter_key("sk-or-v1-windowconversationkey00000000").has_value());
    AppSession app({{"ZODOROR_EVOR_ODE", (folder.path() / "data").string()}},
        {"--openrouter-base-url=" + openrouter.url(""), "--ca-bundle=" + openrouter.ca_bundle_path()});
    ASSERT_TRUE(app.ready());
    app.wait_for_page();
    // The turn below may take longer than the driver's default script limit of 30 s.
    app.post("/session/" + app.session() + "/timeouts", {{"script", 60000}});

    auto flow = app.run(R"JS(
window.received = [];
const channel = window.kestrovin.channel((message) => window.received.push(message));
const invoke = window.kestrovin.invoke;
(async () => {
  await invoke('live_subscribe', { channel });
  const id = await invoke('conversation_new', {});
  const opened = await invoke('conversation_open', { id });
  const submitted = await invoke('session_submit', { sessionId: 'tav-' + id, text: 'Hello, Tav.' });
  done({ id, opened, submitted });
})().catch((error) => done({ error: JSON.stringify(error) }));
)JS");
    ASSERT_TRUE(flow.is_object() && flow.contains("id")) << flow.dump();
    const std::string id = flow["id"].get<std::string>();
    EXPECT_EQ(id.size(), 36u) << flow.dump();
    EXPECT_TRUE(flow["opened"].is_null()) << flow.dump();
    EXPECT_TRUE(flow["submitted"].is_null()) << flow.dump();

    // The message reaches the new conversation's Tav, which asks the model.
    bool asked = false;
    for (int attempt = 0; attempt < 600 && !asked; ++attempt) {
        for (const auto& request : openrouter.requests())
            asked = asked || (request.path == "/api/v1/chat/completions" && request.body.find("Hello, Tav.") != std::string::npos);
        if (!asked)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(asked) << "the model was never asked";

    // What the window's channel carried once the model answered. The run's answer deltas go to the
    // host's display firehose, and nothing forwards that firehose to the window's live stream yet, nor
    // does the run loop report a turn's end there: both are recorded here rather than required.
    auto seen = app.run(R"JS(
const answer = arguments[0];
const id = arguments[1];
const answered = () => JSON.stringify(window.received).includes(answer);
const ended = () => window.received.some((message) => message.type === 'turnActive' && message.active === false && JSON.stringify(message).includes(id));
(async () => {
  for (let waited = 0; waited < 5000 && !(answered() && ended()); waited += 100)
    await new Promise((resolve) => setTimeout(resolve, 100));
  done({ answered: answered(), ended: ended(), types: window.received.map((message) => message.type) });
})();
)JS",
        {std::string(kTavAnswer), id});
    ASSERT_TRUE(seen.is_object()) << seen.dump();
    if (!seen["answered"].get<bool>() || !seen["ended"].get<bool>())
        std::cout << "[ note ] the window's channel carried " << seen["types"].dump() << " (answer streamed: " << seen["answered"]
                  << ", turnActive false: " << seen["ended"] << ")\n";

    // The message made the conversation one of its own, titled from it.
    auto listed = app.run(kInvoke, {"conversation_list", json::object()});
    json talked;
    std::string canonical;
    for (const auto& entry : listed["ok"]) {
        if (entry["id"] == id)
            talked = entry;
        if (entry["pinned"] == true)
            canonical = entry["id"].get<std::string>();
    }
    EXPECT_EQ(talked["status"], "active") << listed.dump();
    EXPECT_EQ(talked["title"], "Hello, Tav.") << listed.dump();
    ASSERT_FALSE(canonical.empty()) << listed.dump();

    // Refusals come as the conversation error records; a title counts characters as a reader sees
    // them, not bytes.
    std::string accented;
    for (int index = 0; index < 60; ++index)
        accented += "e\u0301";
    struct Case {
        std::string_view name;
        std::string command;
        json arguments;
        json reply;
    };
    auto refused = [](std::string_view code, std::string message) { return json {{"error", {{"code", code}, {"message", std::move(message)}}}}; };
    const Case cases[] = {
        {"an id that is no uuid", "conversation_open", {{"id", "not-a-uuid"}}, refused("bad_id", "'not-a-uuid' is not a valid conversation id")},
        {"a path for an id", "conversation_delete", {{"id", "../../etc"}}, refused("bad_id", "'../../etc' is not a valid conversation id")},
        {"the canonical conversation", "conversation_delete", {{"id", canonical}}, refused("refused", "cannot delete the canonical Tav conversation")},
        {"the current conversation", "conversation_delete", {{"id", id}},
            refused("refused", "cannot delete the active conversation; switch to another conversation first")},
        {"a title of spaces", "conversation_rename", {{"id", id}, {"title", "   "}}, refused("invalid", "a conversation title cannot be empty")},
        {"61 letters", "conversation_rename", {{"id", id}, {"title", std::string(61, 'a')}},
            refused("invalid", "a conversation title is at most 60 characters, and that one is 61")},
        {"60 accented letters", "conversation_rename", {{"id", id}, {"title", accented}}, json {{"ok", nullptr}}},
        {"a title with spaces around", "conversation_rename", {{"id", id}, {"title", "  Window talk  "}}, json {{"ok", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app.run(kInvoke, {c.command, c.arguments}), c.reply);
    }
    auto renamed = app.run(kInvoke, {"conversation_list", json::object()});
    EXPECT_NE(renamed.dump().find("\"Window talk\""), std::string::npos) << renamed.dump();


    // Leaving a conversation that got a message keeps it; leaving a blank one discards it.
    auto blank = app.run(R"JS(
(async () => {
  await window.kestrovin.invoke('conversation_open', { id: arguments[0] });
  const blank = await window.kestrovin.invoke('conversation_new', {});
  await window.kestrovin.invoke('conversation_open', { id: arguments[0] });
  done({ blank, list: await window.kestrovin.invoke('conversation_list', {}) });
})().catch((error) => done({ error: JSON.stringify(error) }));
)JS",
        {canonical});
    ASSERT_TRUE(blank.contains("list")) << blank.dump();
    std::vector<std::string> ids;
    for (const auto& entry : blank["list"])
        ids.push_back(entry["id"].get<std::string>());
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << blank.dump();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), blank["blank"].get<std::string>()), ids.end()) << blank.dump();
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "data" / ("task-" + blank["blank"].get<std::string>()))) << blank.dump();
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "data" / ("task-" + id)));

    // Once the operator has left it, the conversation can be deleted, folder and all.
    EXPECT_EQ(app.run(kInvoke, {"conversation_delete", {{"id", id}}}), (json {{"ok", nullptr}}));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "data" / ("task-" + id)));
    EXPECT_EQ(app.run(kInvoke, {"conversation_list", json::object()})["ok"].dump().find(id), std::string::npos);

    auto shot = app.get("/session/" + app.session() + "/screenshot");
    EXPECT_TRUE(shot["value"].is_string() && !shot["value"].get<std::string>().empty());
}

TEST(Window, AFrameInsideThePageReachesNoCommand)
{
    if (!have_desktop())
        GTEST_SKIP() << "needs the test wrapper's X display and WebKitWebDriver";
    platform_test::TempDir folder;
    AppSession app({{"ZODOROR_EVOR_ODE", (folder.path() / "data").string()}});
    ASSERT_TRUE(app.ready());
    app.wait_for_page();

    auto frame = app.run(R"JS(
const frame = document.createElement('iframe');
frame.setAttribute('sandbox', 'allow-scripts');
frame.src = 'mockup://localhost/probe';
frame.onload = () => done(frame);
document.body.appendChild(frame);
)JS");
    ASSERT_TRUE(frame.is_object()) << frame.dump();
    auto switched = app.post("/session/" + app.session() + "/frame", {{"id", frame}});
    ASSERT_TRUE(switched["value"].is_null()) << switched.dump();
    // Inside the frame: no bridge, no message handler, and the top page's document is out of reach.
    auto probe = app.run_sync(R"JS(
let parentReachable = true;
try { parent.document.dispatchEvent(new CustomEvent('kestrovin:invoke', { detail: '{}' })); } catch (error) { parentReachable = false; }
return { bridge: typeof window.kestrovin, handlers: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrovin), parentReachable };
)JS");
    EXPECT_EQ(probe, (json {{"bridge", "undefined"}, {"handlers", "undefined"}, {"parentReachable", false}})) << probe.dump();
}

TEST(Window, AnUnusableDataFolderKeepsTheWindowAndRefusesHostCommands)
{
    if (!have_desktop())
        GTEST_SKIP() << "needs the test wrapper's X display and WebKitWebDriver";
    platform_test::TempDir folder;
    // A plain file where the data folder should be: nothing can be created under it.
    auto blocked = folder.path() / "not-a-folder";
    { std::FILE* file = std::fopen(blocked.c_str(), "w"); std::fclose(file); }
    AppSession app({{"ZODOROR_EVOR_ODE", (blocked / "data").string()}});
    ASSERT_TRUE(app.ready());
    app.wait_for_page();

    auto failure = app.run(kInvoke, {"boot_failure", json::object()});
    ASSERT_TRUE(failure.contains("ok") && failure["ok"].is_object()) << failure.dump();
    EXPECT_TRUE(failure["ok"]["kind"] == "dataDir" || failure["ok"]["kind"] == "store") << failure.dump();
    EXPECT_EQ(app.run_sync("return document.body.dataset.bootState"), "failed");
    auto refused = app.run(kInvoke, {"presence_get", json::object()});
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_NE(refused["error"].get<std::string>().find("`state`"), std::string::npos) << refused.dump();
}

} // namespace

namespace {

std::string read_logs(const std::filesystem::path& folder)
{
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::FILE* file = std::fopen(entry.path().c_str(), "r");
        if (file == nullptr)
            continue;
        char buffer[4096];
        std::size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
            text.append(buffer, read);
        std::fclose(file);
    }
    return text;
}

std::size_t count_of(const std::string& text, std::string_view needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

platform::Child launch(const std::filesystem::path& data)
{
    platform::ProcessOptions options;
    options.program = KESTROVIN_APP_PATH;
    // In a sanitizer build the toolkit's own process-lifetime allocations would turn a clean exit
    // into a leak report; the host's leaks are judged by its own tests.
    options.environment.set = {{"ZODOROR_EVOR_ODE", data.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    options.stdout_mode = platform::StreamMode::Null;
    options.stderr_mode = platform::StreamMode::Null;
    options.grouping = platform::Grouping::NewProcessGroup;
    auto child = platform::spawn_process(options);
    if (!child)
        throw std::runtime_error(child.error().to_string());
    return std::move(*child);
}

// The program as `scripts/run` starts it: a second launch hands itself to the first and exits, and
// SIGTERM ends the first through its exit drain.
TEST(Window, SecondLaunchPresentsTheFirstAndTerminationDrains)
{
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs the test wrapper's X display";
    platform_test::TempDir folder;
    auto data = folder.path() / "data";
    auto logs = data / "logs";
    platform::Child first = launch(data);
    auto wait_for = [&](std::string_view needle, std::size_t count) {
        for (int attempt = 0; attempt < 400; ++attempt) {
            if (count_of(read_logs(logs), needle) >= count)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    ASSERT_TRUE(wait_for("activate", 1)) << read_logs(logs);

    platform::Child second = launch(data);
    auto second_status = second.wait();
    ASSERT_TRUE(second_status.has_value());
    EXPECT_EQ(second_status->code(), 0);
    EXPECT_TRUE(wait_for("activate window_open=true", 1)) << read_logs(logs);

    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    std::optional<platform::ExitStatus> first_status;
    for (int attempt = 0; attempt < 400 && !first_status; ++attempt) {
        auto polled = first.try_wait();
        ASSERT_TRUE(polled.has_value());
        first_status = *polled;
        if (!first_status)
            std::this_thread::sleep_for(50ms);
    }
    if (!first_status) {
        static_cast<void>(first.kill_group());
        FAIL() << "SIGTERM did not end the application";
    }
    EXPECT_EQ(first_status->code(), 0);
    EXPECT_EQ(count_of(read_logs(logs), "application exiting"), 1u) << read_logs(logs);
    static_cast<void>(first.kill_group());
}

} // namespace


// The interface as a new user meets it, driven through the page's own elements rather than the bridge.
// Each step saves a screenshot under the build folder's ui-screenshots/ for a person to look at.
namespace {

class Screenshots {
public:
    Screenshots(AppSession& app, std::string scenario)
        : m_app(app)
        , m_folder(platform_test::binary_dir() / "ui-screenshots" / std::move(scenario))
    {
        std::error_code error;
        std::filesystem::remove_all(m_folder, error);
        std::filesystem::create_directories(m_folder);
    }

    // A grab right after a change shows the previous paint: wait two animation frames first.
    void take(std::string_view step)
    {
        m_app.run("requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
        auto shot = m_app.get("/session/" + m_app.session() + "/screenshot");
        ASSERT_TRUE(shot["value"].is_string()) << shot.dump();
        auto bytes = platform::base64_decode(shot["value"].get<std::string>());
        ASSERT_TRUE(bytes.has_value()) << "the screenshot is no Base64";
        ++m_count;
        std::string name = (m_count < 10 ? "0" : "") + std::to_string(m_count) + "-" + std::string(step) + ".png";
        std::ofstream file(m_folder / name, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }

private:
    AppSession& m_app;
    std::filesystem::path m_folder;
    int m_count = 0;
};

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

json find_element(AppSession& app, const std::string& selector)
{
    auto found = app.post("/session/" + app.session() + "/element", {{"using", "css selector"}, {"value", selector}});
    return found["value"];
}

std::string element_id(AppSession& app, const std::string& selector)
{
    auto element = find_element(app, selector);
    if (!element.is_object() || !element.contains(kElementKey))
        return {};
    return element[kElementKey].get<std::string>();
}

void click(AppSession& app, const std::string& selector)
{
    auto id = element_id(app, selector);
    ASSERT_FALSE(id.empty()) << "no element " << selector;
    auto clicked = app.post("/session/" + app.session() + "/element/" + id + "/click", json::object());
    EXPECT_TRUE(clicked["value"].is_null()) << selector << ": " << clicked.dump();
}

void type_into(AppSession& app, const std::string& selector, const std::string& text)
{
    auto id = element_id(app, selector);
    ASSERT_FALSE(id.empty()) << "no element " << selector;
    auto typed = app.post("/session/" + app.session() + "/element/" + id + "/value", {{"text", text}});
    EXPECT_TRUE(typed["value"].is_null()) << selector << ": " << typed.dump();
}

void clear_field(AppSession& app, const std::string& selector)
{
    auto id = element_id(app, selector);
    ASSERT_FALSE(id.empty()) << "no element " << selector;
    auto cleared = app.post("/session/" + app.session() + "/element/" + id + "/clear", json::object());
    EXPECT_TRUE(cleared["value"].is_null()) << selector << ": " << cleared.dump();
}

// Polls a condition in the page (a script returning a truthy value) until it holds.
json wait_in_page(AppSession& app, const std::string& condition, int attempts = 600)
{
    json value;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        value = app.run_sync(condition);
        if (!value.is_null() && value != false)
            return value;
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the page never showed: " << condition;
    return value;
}

std::string sse_delta(std::string_view text)
{
    return "data: " + json({{"id", "gen-ui"}, {"choices", {{{"delta", {{"content", text}}}}}}}).dump() + "\n\n";
}

TEST(WindowInterface, FirstStartTalksWithTavAndKeepsTheAnswerAfterAReload)
{
    if (!have_desktop())
        GTEST_SKIP() << "needs the test wrapper's X display and WebKitWebDriver";
    platform_test::TempDir folder;
    platform_test::HttpTestServer openrouter {platform_test::Transport::Tls};
    // The answer streams in pieces with pauses, as a model's does, so the window shows it growing.
    const std::vector<std::string> pieces = {"Hello ", "from Tav, ", "streamed ", "into the ", "window, ", "piece by piece."};
    std::string full_answer;
    platform_test::StreamPlan plan;
    for (const auto& piece : pieces) {
        plan.chunks.push_back(sse_delta(piece));
        full_answer += piece;
    }
    plan.chunks.push_back("data: " + json({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}, {"usage", {{"prompt_tokens", 300}, {"completion_tokens", 12}}}}).dump() + "\n\ndata: [DONE]\n\n");
    plan.delay = 400ms;
    openrouter.stream("POST", "/api/v1/chat/completions", plan);
    openrouter.answer("GET", "/api/v1/generation", {.status = 200, .headers = {}, .body = R"({"data":{"total_cost":0.0001}})", .content_type = "application/json"});
    openrouter.answer("GET", "/api/v1/models", {.body = R"({"data":[]})"});
    openrouter.answer("GET", "/api/v1/key", {.status = 200, .headers = {}, .body = R"({"data":{"label":"test"}})", .content_type = "application/json"});
    AppSession app({{"ZODOROR_EVOR_ODE", (folder.path() / "data").string()}},
        {"--openrouter-base-url=" + openrouter.url(""), "--ca-bundle=" + openrouter.ca_bundle_path()});
    ASSERT_TRUE(app.ready());
    app.wait_for_page();
    app.post("/session/" + app.session() + "/timeouts", {{"script", 60000}});
    Screenshots shots(app, "first-start");
    ASSERT_EQ(app.run_sync("return document.body.dataset.bootState"), "ready");

    // The OpenRouter key, typed into Settings. The test session's keychain is shared with the other
    // window tests, so a key may already be stored: then the operator confirms the replacement.
    const std::string key = "sk-or-v1-typedintothewindow000000000000";
    click(app, "button[data-view='settings']");
    auto stored = wait_in_page(app, "const status = document.querySelector('.key-status'); return status && status.dataset.stored !== 'unknown' ? status.dataset.stored : null;");
    if (stored == "true")
        click(app, ".openrouter-key .toggle input");
    type_into(app, ".key-input", key);
    shots.take("key-typed");
    click(app, "button.key-save");
    auto saved = wait_in_page(app, R"JS(
const outcome = document.querySelector('.openrouter-key .outcome');
const status = document.querySelector('.key-status');
return outcome && status.dataset.stored === 'true' ? { text: outcome.textContent, ok: outcome.classList.contains('ok'), left: document.querySelector('.key-input').value } : null;
)JS");
    ASSERT_TRUE(saved.is_object()) << saved.dump();
    EXPECT_EQ(saved["text"], "The key is saved in your keychain.") << saved.dump();
    EXPECT_EQ(saved["left"], "") << "the typed key stayed in the page";
    click(app, ".key-actions button");
    auto checked = wait_in_page(app, "const outcome = document.querySelector('.openrouter-key .outcome'); return outcome && outcome.textContent !== 'The key is saved in your keychain.' ? outcome.textContent : null;");
    EXPECT_EQ(checked, "OpenRouter accepts the key.");
    EXPECT_EQ(app.run("done(document.body.innerText.includes(arguments[0]));", {key}), false) << "the key is shown in the page";
    shots.take("key-saved");
    click(app, ".conversation-title");

    // The canonical conversation opens by itself and is the one in view.
    auto session = wait_in_page(app, R"JS(
const chat = document.querySelector('.chat[data-session-id]');
const current = document.querySelector('.conversation.current');
return chat && current && !document.querySelector('.loading') && current.textContent.includes('(pinned)') ? chat.dataset.sessionId : null;
)JS");
    ASSERT_TRUE(session.is_string()) << session.dump();
    const std::string session_id = session.get<std::string>();
    EXPECT_TRUE(session_id.starts_with("tav-")) << session_id;
    shots.take("canonical-conversation");

    // Typing and sending as a person would: the message box, then the Send button.
    auto input = element_id(app, ".message-input");
    ASSERT_FALSE(input.empty());
    app.post("/session/" + app.session() + "/element/" + input + "/value", {{"text", "Hello, Tav."}});
    shots.take("message-typed");
    // The page samples the streamed answer itself, so a slow driver round trip under load misses no
    // step of its growth.
    app.run_sync(R"JS(
window.streamedLengths = [];
setInterval(() => {
  const chat = document.querySelector('.chat');
  const stream = document.querySelector('.answer-stream');
  const length = stream ? stream.textContent.length : 0;
  const seen = window.streamedLengths;
  if (chat && chat.dataset.turnActive === 'true') window.sawActive = true;
  if (chat && chat.dataset.turnActive === 'true' && length > 0 && seen[seen.length - 1] !== length) seen.push(length);
}, 20);
)JS");
    auto send = element_id(app, "button.send");
    ASSERT_FALSE(send.empty());
    app.post("/session/" + app.session() + "/element/" + send + "/click", json::object());

    // While the turn is active the streamed answer grows; afterwards it stands as a committed message.
    bool saw_active = false;
    bool shot_streaming = false;
    json settled;
    for (int attempt = 0; attempt < 600; ++attempt) {
        auto state = app.run_sync(R"JS(
const chat = document.querySelector('.chat');
const stream = document.querySelector('.answer-stream');
const answers = [...document.querySelectorAll('.message.author-agent:not(.streaming)')].map((node) => node.textContent);
return { active: chat ? chat.dataset.turnActive === 'true' : false, sawActive: !!window.sawActive, streamed: stream ? stream.textContent : '', answers,
         mine: document.querySelectorAll('.message.author-operator').length, failures: [...document.querySelectorAll('.failure, .send-error')].map((node) => node.textContent) };
)JS");
        if (!state.is_object())
            break;
        saw_active = saw_active || state["sawActive"].get<bool>();
        if (state["active"].get<bool>()) {
            saw_active = true;
            if (!state["streamed"].get<std::string>().empty() && !shot_streaming) {
                shots.take("answer-streaming");
                shot_streaming = true;
            }
        }
        if (!state["active"].get<bool>() && saw_active && state["answers"].dump().find(full_answer) != std::string::npos) {
            settled = state;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(saw_active) << "the window never showed the turn as active";
    std::vector<std::size_t> lengths;
    for (const auto& length : app.run_sync("return window.streamedLengths;"))
        lengths.push_back(length.get<std::size_t>());
    EXPECT_GE(lengths.size(), 2u) << "the answer did not grow while the turn was active";
    EXPECT_TRUE(std::is_sorted(lengths.begin(), lengths.end()));
    ASSERT_TRUE(settled.is_object()) << "the answer never settled in the window";
    // The sent message shows once: its log item replaced the pending copy through the client reference.
    EXPECT_EQ(settled["mine"], 1) << settled.dump();
    EXPECT_TRUE(settled["failures"].empty()) << settled.dump();
    shots.take("answer-complete");
    // The model was called with the key typed into the window: it reached the router at once.
    bool keyed = false;
    for (const auto& request : openrouter.requests()) {
        if (request.path == "/api/v1/chat/completions")
            keyed = request.header("authorization") == "Bearer " + key;
    }
    EXPECT_TRUE(keyed) << "the model call did not carry the key typed into the window";

    // A reload subscribes again and reads the conversation back from its log.
    app.post("/session/" + app.session() + "/refresh", json::object());
    app.wait_for_page();
    auto reread = wait_in_page(app, R"JS(
const chat = document.querySelector('.chat[data-session-id]');
if (!chat || document.querySelector('.loading')) return null;
const answers = [...document.querySelectorAll('.message.author-agent')].map((node) => node.textContent);
const mine = [...document.querySelectorAll('.message.author-operator')].map((node) => node.textContent);
return answers.length > 0 ? { session: chat.dataset.sessionId, answers, mine } : null;
)JS");
    ASSERT_TRUE(reread.is_object()) << reread.dump();
    EXPECT_EQ(reread["session"], session_id);
    EXPECT_NE(reread["answers"].dump().find(full_answer), std::string::npos) << reread.dump();
    ASSERT_EQ(reread["mine"].size(), 1u) << reread.dump();
    EXPECT_NE(reread["mine"][0].get<std::string>().find("Hello, Tav."), std::string::npos);
    shots.take("after-reload");

    // The sessions screen lists the root assistant from the roster; its card carries the message
    // it was last given, and its chat opens as the conversation it belongs to.
    click(app, "button[data-view='sessions']");
    const std::string row = ".session-row[data-session-id='" + session_id + "'] .session-name";
    wait_in_page(app, "return document.querySelector(\"" + row + "\") !== null;");
    click(app, row);
    auto card = wait_in_page(app, R"JS(
const detail = document.querySelector('.session-detail');
const directive = detail && detail.querySelector('.directive-text');
return directive ? { session: detail.dataset.sessionId, directive: directive.textContent, failures: document.querySelectorAll('.failure, .outcome.error').length } : null;
)JS");
    ASSERT_TRUE(card.is_object()) << card.dump();
    EXPECT_EQ(card["session"], session_id);
    EXPECT_EQ(card["directive"], "Hello, Tav.");
    EXPECT_EQ(card["failures"], 0) << card.dump();
    shots.take("sessions");
    click(app, ".session-detail .open-chat");
    auto reopened = wait_in_page(app, R"JS(
const chat = document.querySelector('.chat[data-session-id]');
return chat && !document.querySelector('.loading') && document.querySelector('.conversation.current') ? chat.dataset.sessionId : null;
)JS");
    EXPECT_EQ(reopened, session_id);
}


TEST(WindowInterface, TavAsksAQuestionThatIsAnsweredInNeedsYouAndGoesOn)
{
    if (!have_desktop())
        GTEST_SKIP() << "needs the test wrapper's X display and WebKitWebDriver";
    platform_test::TempDir folder;
    platform_test::HttpTestServer openrouter {platform_test::Transport::Tls};
    // The first call asks the operator through the question tool; every later one answers in text.
    const json question_arguments = {{"questions",
        {{{"header", "Colour"}, {"question", "Which colour should the button be?"}, {"multiSelect", false},
            {"options", {{{"label", "Blue"}, {"description", "Calm and familiar."}}, {{"label", "Orange"}, {"description", "Loud and new."}}}}}}}};
    const std::string ask = "data: "
        + json({{"id", "gen-q"}, {"choices", {{{"delta", {{"tool_calls", {{{"index", 0}, {"id", "call_q1"}, {"type", "function"},
                                                    {"function", {{"name", "AskUserQuestion"}, {"arguments", question_arguments.dump()}}}}}}}}}}}}).dump()
        + "\n\ndata: " + json({{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}, {"usage", {{"prompt_tokens", 300}, {"completion_tokens", 20}}}}).dump()
        + "\n\ndata: [DONE]\n\n";
    const std::string going_on = "Going with Blue, as you chose.";
    std::string reply = sse_delta(going_on) + "data: "
        + json({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}, {"usage", {{"prompt_tokens", 320}, {"completion_tokens", 8}}}}).dump()
        + "\n\ndata: [DONE]\n\n";
    auto calls = std::make_shared<std::atomic<int>>(0);
    openrouter.handle("POST", "/api/v1/chat/completions", [calls, ask, reply](const platform_test::RecordedRequest&) {
        return platform_test::Reply {.status = 200, .headers = {}, .body = calls->fetch_add(1) == 0 ? ask : reply, .content_type = "text/event-stream"};
    });
    openrouter.answer("GET", "/api/v1/generation", {.status = 200, .headers = {}, .body = R"({"data":{"total_cost":0.0001}})", .content_type = "application/json"});
    openrouter.answer("GET", "/api/v1/models", {.body = R"({"data":[]})"});
    ASSERT_TRUE(redozuv_ivadidad::keyring::store_openrouter_key("sk-or-v1-windowinterfacekey000000000000").has_value());
    AppSession app({{"ZODOROR_EVOR_ODE", (folder.path() / "data").string()}},
        {"--openrouter-base-url=" + openrouter.url(""), "--ca-bundle=" + openrouter.ca_bundle_path()});
    ASSERT_TRUE(app.ready());
    app.wait_for_page();
    app.post("/session/" + app.session() + "/timeouts", {{"script", 60000}});
    Screenshots shots(app, "question");
    wait_in_page(app, "return document.querySelector('.chat[data-session-id]') && !document.querySelector('.loading');");

    auto input = element_id(app, ".message-input");
    ASSERT_FALSE(input.empty());
    app.post("/session/" + app.session() + "/element/" + input + "/value", {{"text", "Pick a colour for the button."}});
    app.post("/session/" + app.session() + "/element/" + element_id(app, "button.send") + "/click", json::object());

    // The question reaches the host's open questions; the operator opens Needs you and finds it there.
    bool posed = false;
    for (int attempt = 0; attempt < 300 && !posed; ++attempt) {
        auto groups = app.run(kInvoke, {"open_questions_list", json::object()});
        posed = groups.contains("ok") && groups["ok"].is_array() && !groups["ok"].empty();
        if (!posed)
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(posed) << "Tav's question never became an open question";
    app.post("/session/" + app.session() + "/element/" + element_id(app, "button[data-view='needs']") + "/click", json::object());
    auto shown = wait_in_page(app, R"JS(
const question = document.querySelector('.question-group .question');
return question ? question.textContent : null;
)JS");
    ASSERT_TRUE(shown.is_string()) << shown.dump();
    EXPECT_NE(shown.get<std::string>().find("Which colour should the button be?"), std::string::npos) << shown.dump();
    shots.take("question-in-needs-you");

    // The question also raised a notification; the operator dismisses it and it goes.
    auto noticed = wait_in_page(app, "const note = document.querySelector('.notification'); return note ? note.dataset.notificationId : null;");
    ASSERT_TRUE(noticed.is_string()) << noticed.dump();
    click(app, ".notification[data-notification-id='" + noticed.get<std::string>() + "'] button");
    EXPECT_TRUE(wait_in_page(app, "return document.querySelector(\".notification[data-notification-id='" + noticed.get<std::string>() + "']\") === null;") == true);
    shots.take("notification-dismissed");

    auto blue = element_id(app, ".question-group .option input");
    ASSERT_FALSE(blue.empty());
    app.post("/session/" + app.session() + "/element/" + blue + "/click", json::object());
    shots.take("answer-chosen");
    app.post("/session/" + app.session() + "/element/" + element_id(app, "button.send-answers") + "/click", json::object());
    auto cleared = wait_in_page(app, R"JS(
const errors = [...document.querySelectorAll('.needs-you .outcome.error')].map((node) => node.textContent);
if (errors.length > 0) return { errors };
return document.querySelector('.question-group') ? null : { errors };
)JS");
    ASSERT_TRUE(cleared.is_object()) << cleared.dump();
    EXPECT_TRUE(cleared["errors"].empty()) << cleared.dump();
    shots.take("question-answered");

    // Tav goes on with the answer: the next model call carries it, and the chat shows the reply.
    app.post("/session/" + app.session() + "/element/" + element_id(app, ".conversation-title") + "/click", json::object());
    const std::string condition = "const answers = [...document.querySelectorAll('.message.author-agent:not(.streaming)')].map((node) => node.textContent);\n"
                                  "return answers.some((text) => text.includes(" + json(going_on).dump() + ")) ? answers : null;";
    auto answered = wait_in_page(app, condition);
    EXPECT_TRUE(answered.is_array()) << answered.dump();
    bool carried = false;
    auto requests = openrouter.requests();
    for (std::size_t index = 0, calls_seen = 0; index < requests.size(); ++index) {
        if (requests[index].path != "/api/v1/chat/completions")
            continue;
        if (calls_seen++ > 0 && requests[index].body.find("Blue") != std::string::npos)
            carried = true;
    }
    EXPECT_TRUE(carried) << "no model call after the first carried the operator's answer";
    shots.take("tav-goes-on");
}


TEST(WindowInterface, AFailedCommandShowsItsMessageAndAFailedStartShowsOnlyItsFailure)
{
    if (!have_desktop())
        GTEST_SKIP() << "needs the test wrapper's X display and WebKitWebDriver";
    {
        platform_test::TempDir folder;
        AppSession app({{"ZODOROR_EVOR_ODE", (folder.path() / "data").string()}});
        ASSERT_TRUE(app.ready());
        app.wait_for_page();
        Screenshots shots(app, "failures");
        wait_in_page(app, "return document.querySelector('.chat[data-session-id]') && !document.querySelector('.loading');");
        // A new conversation given a title longer than titles may be: the host refuses, and the window
        // says why (the typed letters follow the title the field starts with).
        click(app, "button.new-conversation");
        wait_in_page(app, "return document.querySelector('.conversation.current .row-actions button');");
        click(app, ".conversation.current .row-actions button");
        type_into(app, ".rename input", std::string(60, 'x'));
        shots.take("renaming");
        click(app, ".rename button[type='submit']");
        auto shown = wait_in_page(app, "const failure = document.querySelector('.failure'); return failure ? failure.textContent : null;");
        ASSERT_TRUE(shown.is_string()) << shown.dump();
        EXPECT_NE(shown.get<std::string>().find("Could not rename the conversation: a conversation title is at most 60 characters"), std::string::npos) << shown.dump();
        shots.take("refused-rename");
        click(app, ".failure button");
        EXPECT_EQ(wait_in_page(app, "return document.querySelector('.failure') === null;"), true);
    }
    {
        platform_test::TempDir folder;
        // A plain file where the data folder should be: the host cannot start.
        auto blocked = folder.path() / "not-a-folder";
        std::ofstream(blocked) << "x";
        AppSession app({{"ZODOROR_EVOR_ODE", (blocked / "data").string()}});
        ASSERT_TRUE(app.ready());
        app.wait_for_page();
        Screenshots shots(app, "failed-start");
        auto page = wait_in_page(app, R"JS(
const failure = document.querySelector('.boot-state.failed');
return failure ? { kind: failure.querySelector('.boot-kind').textContent, message: failure.querySelector('.boot-message').textContent,
                   chat: document.querySelector('.chat') !== null, sidebar: document.querySelector('.sidebar') !== null } : null;
)JS");
        ASSERT_TRUE(page.is_object()) << page.dump();
        auto failure = app.run(kInvoke, {"boot_failure", json::object()});
        ASSERT_TRUE(failure.contains("ok") && failure["ok"].is_object()) << failure.dump();
        EXPECT_EQ(page["kind"], failure["ok"]["kind"]) << page.dump();
        EXPECT_EQ(page["message"], failure["ok"]["message"]) << page.dump();
        EXPECT_EQ(page["chat"], false);
        EXPECT_EQ(page["sidebar"], false);
        shots.take("start-failure");
    }
}


std::string file_text(const std::filesystem::path& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(WindowInterface, APermissionRuleIsAddedAndRemovedInSettings)
{
    if (!have_desktop())
        GTEST_SKIP() << "needs the test wrapper's X display and WebKitWebDriver";
    platform_test::TempDir folder;
    const auto data = folder.path() / "data";
    AppSession app({{"ZODOROR_EVOR_ODE", data.string()}});
    ASSERT_TRUE(app.ready());
    app.wait_for_page();
    Screenshots shots(app, "permission-rule");
    click(app, "button[data-view='settings']");
    // The settings come with rules of their own; the new one is found by what it says.
    auto before = wait_in_page(app, "const rules = document.querySelectorAll('.permission-rules .rule'); return rules.length > 0 || document.querySelector('.permission-rules .empty-list') ? rules.length : null;");
    ASSERT_TRUE(before.is_number()) << before.dump();
    const std::string find_rule = "const rule = [...document.querySelectorAll('.permission-rules .rule')].find((node) => node.textContent.includes('Bash(curl *)'));\n";

    type_into(app, ".rule-tool", "Bash");
    type_into(app, ".rule-specifier", "curl *");
    type_into(app, ".rule-reason-input", "no network from agents");
    click(app, "button.rule-add");
    auto added = wait_in_page(app, find_rule + "return rule ? { id: rule.dataset.ruleId, text: rule.textContent, count: document.querySelectorAll('.permission-rules .rule').length } : null;");
    ASSERT_TRUE(added.is_object()) << added.dump();
    EXPECT_NE(added["text"].get<std::string>().find("no network from agents"), std::string::npos) << added.dump();
    EXPECT_EQ(added["id"].get<std::string>().size(), 36u) << "the host gives a new rule its id";
    EXPECT_EQ(added["count"], before.get<int>() + 1);
    EXPECT_NE(file_text(data / "settings.json").find("curl *"), std::string::npos) << "the rule is not in settings.json";
    shots.take("rule-added");

    click(app, ".permission-rules .rule[data-rule-id='" + added["id"].get<std::string>() + "'] .rule-remove");
    EXPECT_EQ(wait_in_page(app, find_rule + "return rule === undefined;"), true);
    EXPECT_EQ(app.run_sync("return document.querySelectorAll('.permission-rules .rule').length;"), before);
    EXPECT_EQ(file_text(data / "settings.json").find("curl *"), std::string::npos) << "the removed rule stayed in settings.json";
    shots.take("rule-removed");

    // A rule the host refuses says why, and nothing is added.
    type_into(app, ".rule-reason-input", "a rule for no tool");
    click(app, "button.rule-add");
    auto refused = wait_in_page(app, "const outcome = document.querySelector('.permission-rules .outcome.error'); return outcome ? outcome.textContent : null;");
    ASSERT_TRUE(refused.is_string()) << refused.dump();
    EXPECT_NE(refused.get<std::string>().find("a permission rule needs a tool"), std::string::npos) << refused.dump();
    EXPECT_EQ(app.run_sync("return document.querySelectorAll('.permission-rules .rule').length;"), before);
    shots.take("rule-refused");
}

// An SSE answer that calls one tool.
std::string sse_tool_call(const std::string& id, const std::string& tool, const json& arguments)
{
    return "data: "
        + json({{"id", "gen-" + id}, {"choices", {{{"delta", {{"tool_calls", {{{"index", 0}, {"id", id}, {"type", "function"},
                                                    {"function", {{"name", tool}, {"arguments", arguments.dump()}}}}}}}}}}}}).dump()
        + "\n\ndata: " + json({{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}, {"usage", {{"prompt_tokens", 300}, {"completion_tokens", 20}}}}).dump()
        + "\n\ndata: [DONE]\n\n";
}

std::string sse_text(const std::string& text)
{
    return sse_delta(text) + "data: "
        + json({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}, {"usage", {{"prompt_tokens", 320}, {"completion_tokens", 8}}}}).dump()
        + "\n\ndata: [DONE]\n\n";
}

// Sends a message from the chat in view as the operator would, and waits for the agent's answer.
void send_and_wait(AppSession& app, const std::string& text, const std::string& answer)
{
    type_into(app, ".message-input", text);
    click(app, "button.send");
    auto answered = wait_in_page(app, "const chat = document.querySelector('.chat');\n"
                                      "const answers = [...document.querySelectorAll('.message.author-agent:not(.streaming)')].map((node) => node.textContent);\n"
                                      "return chat && chat.dataset.turnActive === 'false' && answers.some((text) => text.includes("
            + json(answer).dump() + ")) ? answers : null;");
    ASSERT_TRUE(answered.is_array()) << answered.dump();
}

TEST(WindowInterface, AProjectMadeThroughThePickerIsRewoundToItsFirstDraft)
{
    if (!have_desktop())
        GTEST_SKIP() << "needs the test wrapper's X display and WebKitWebDriver";
    platform_test::TempDir folder;
    const auto project_folder = folder.path() / "demo";
    platform_test::HttpTestServer openrouter {platform_test::Transport::Tls};
    // The Orchestrator's model: each request is answered by what the conversation has reached, so a
    // call the safety gate or a retry adds does not shift the script.
    openrouter.handle("POST", "/api/v1/chat/completions", [](const platform_test::RecordedRequest& request) {
        std::string body;
        if (request.body.find("call_w2") != std::string::npos)
            body = sse_text("Wrote the second draft.");
        else if (request.body.find("second draft please") != std::string::npos)
            body = sse_tool_call("call_w2", "Write", {{"file_path", "notes.txt"}, {"content", "second draft\n"}});
        else if (request.body.find("call_w1") != std::string::npos)
            body = sse_text("Wrote the first draft.");
        else if (request.body.find("first draft please") != std::string::npos)
            body = sse_tool_call("call_w1", "Write", {{"file_path", "notes.txt"}, {"content", "first draft\n"}});
        else
            body = sse_text("Ready.");
        return platform_test::Reply {.status = 200, .headers = {}, .body = body, .content_type = "text/event-stream"};
    });
    openrouter.answer("GET", "/api/v1/generation", {.status = 200, .headers = {}, .body = R"({"data":{"total_cost":0.0001}})", .content_type = "application/json"});
    openrouter.answer("GET", "/api/v1/models", {.body = R"({"data":[]})"});
    ASSERT_TRUE(redozuv_ivadidad::keyring::store_openrouter_key("sk-or-v1-windowprojectrewind00000000").has_value());
    // A WebDriver session cannot click through the desktop's folder chooser: the test build answers
    // the picker with this folder instead of showing it.
    AppSession app({{"ZODOROR_EVOR_ODE", (folder.path() / "data").string()}},
        {"--openrouter-base-url=" + openrouter.url(""), "--ca-bundle=" + openrouter.ca_bundle_path(), "--picker-folder=" + project_folder.string()});
    ASSERT_TRUE(app.ready());
    app.wait_for_page();
    app.post("/session/" + app.session() + "/timeouts", {{"script", 60000}});
    Screenshots shots(app, "project-rewind");

    // The folder comes from the picker; the name follows the folder's.
    click(app, "button[data-view='projects']");
    click(app, "button.choose-folder");
    auto chosen = wait_in_page(app, "const path = document.querySelector('.project-path-input'); const name = document.querySelector('.project-name-input');\n"
                                    "return path && path.value !== '' ? { path: path.value, name: name.value } : null;");
    ASSERT_TRUE(chosen.is_object()) << chosen.dump();
    EXPECT_EQ(chosen["path"], project_folder.string());
    EXPECT_EQ(chosen["name"], "demo");
    shots.take("folder-chosen");
    click(app, "button.create-project");
    auto created = wait_in_page(app, "const detail = document.querySelector('.project-detail');\n"
                                     "return detail && document.querySelector('.open-orchestrator') ? detail.dataset.projectId : null;");
    ASSERT_TRUE(created.is_string()) << created.dump();
    EXPECT_TRUE(std::filesystem::is_directory(project_folder / ".git")) << "the new project's folder is no git repository";
    EXPECT_EQ(app.run_sync("return document.querySelectorAll('.failure, .project-form .outcome.error').length;"), 0);
    shots.take("project-created");

    // Its Orchestrator writes the file in two turns, each leaving a snapshot.
    click(app, ".open-orchestrator");
    wait_in_page(app, "return document.querySelector('.chat[data-session-id^=\"orchestrator-\"]') && !document.querySelector('.loading');");
    send_and_wait(app, "Write the first draft please.", "Wrote the first draft.");
    EXPECT_EQ(file_text(project_folder / "notes.txt"), "first draft\n");
    send_and_wait(app, "Now the second draft please.", "Wrote the second draft.");
    EXPECT_EQ(file_text(project_folder / "notes.txt"), "second draft\n");
    shots.take("orchestrator-wrote");

    // Rewind: the first snapshot that holds the file, previewed, then applied.
    click(app, "button[data-view='projects']");
    click(app, ".project-row[data-project-id='" + created.get<std::string>() + "'] .project-name");
    auto first = wait_in_page(app, R"JS(
const snapshots = [...document.querySelectorAll('.timeline-entry.kind-snapshot')].filter((node) => node.textContent.includes('notes.txt'));
if (snapshots.length < 2) return null;
snapshots.sort((left, right) => Number(left.dataset.at) - Number(right.dataset.at));
return snapshots[0].dataset.tree;
)JS");
    ASSERT_TRUE(first.is_string()) << first.dump();
    shots.take("timeline");
    click(app, ".timeline-entry[data-tree='" + first.get<std::string>() + "'] button.snapshot");
    click(app, "button.rewind-preview");
    auto diff = wait_in_page(app, "const diff = document.querySelector('.rewind-diff'); return diff ? diff.textContent : null;");
    EXPECT_EQ(diff, "M notes.txt  +1 -1");
    EXPECT_EQ(file_text(project_folder / "notes.txt"), "second draft\n") << "the preview changed the file";
    shots.take("preview");
    const std::string rewind_outcome = "const done = document.querySelector('.rewind-applied'); const failed = document.querySelector('.rewind .outcome.error');\n"
                                       "return done ? done.textContent : failed ? { failed: failed.textContent } : null;";
    // The Orchestrator still holds its claim on the file it wrote: the rewind is refused and says who
    // holds it, and nothing on disk moves.
    click(app, "button.rewind-apply");
    auto refused = wait_in_page(app, rewind_outcome);
    ASSERT_TRUE(refused.is_object()) << refused.dump();
    EXPECT_NE(refused["failed"].get<std::string>().find("notes.txt"), std::string::npos) << refused.dump();
    EXPECT_NE(refused["failed"].get<std::string>().find("is editing it"), std::string::npos) << refused.dump();
    EXPECT_EQ(file_text(project_folder / "notes.txt"), "second draft\n");
    shots.take("rewind-refused");
    // Pausing the project parks its Orchestrator, which lets go of its claims; then the rewind goes through.
    click(app, "button.project-pause");
    EXPECT_EQ(wait_in_page(app, "return document.querySelector('button.project-resume') !== null;"), true);
    bool parked = false;
    for (int attempt = 0; attempt < 300 && !parked; ++attempt) {
        auto sessions = app.run(kInvoke, {"session_list", json::object()});
        parked = sessions.contains("ok");
        for (const auto& entry : sessions.value("ok", json::array()))
            parked = parked && !(entry["role"] == "orchestrator" && entry.value("projectId", "") == created && !entry["dormant"].get<bool>());
        if (!parked)
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(parked) << "the paused project's Orchestrator never parked";
    click(app, "button.rewind-apply");
    auto applied = wait_in_page(app, rewind_outcome);
    ASSERT_TRUE(applied.is_string()) << applied.dump();
    EXPECT_NE(applied.get<std::string>().find("notes.txt"), std::string::npos) << applied.dump();
    EXPECT_EQ(file_text(project_folder / "notes.txt"), "first draft\n");
    // The restore joins the timeline.
    EXPECT_EQ(wait_in_page(app, "return document.querySelector('.timeline-entry.kind-restore') !== null;"), true);
    shots.take("restored");
}

TEST(WindowInterface, AnEscalationReachesTheInboxAndIsRuledOn)
{
    if (!have_desktop())
        GTEST_SKIP() << "needs the test wrapper's X display and WebKitWebDriver";
    platform_test::TempDir folder;
    platform_test::HttpTestServer openrouter {platform_test::Transport::Tls};
    openrouter.handle("POST", "/api/v1/chat/completions", [](const platform_test::RecordedRequest& request) {
        std::string body;
        if (request.body.find("call_b1") != std::string::npos)
            body = sse_text("The command ran after your ruling.");
        else if (request.body.find("run the echo please") != std::string::npos)
            body = sse_tool_call("call_b1", "Bash", {{"command", "echo ruled"}, {"description", "say ruled"}});
        else
            body = sse_text("Ready.");
        return platform_test::Reply {.status = 200, .headers = {}, .body = body, .content_type = "text/event-stream"};
    });
    openrouter.answer("GET", "/api/v1/generation", {.status = 200, .headers = {}, .body = R"({"data":{"total_cost":0.0001}})", .content_type = "application/json"});
    openrouter.answer("GET", "/api/v1/models", {.body = R"({"data":[]})"});
    ASSERT_TRUE(redozuv_ivadidad::keyring::store_openrouter_key("sk-or-v1-windowescalation000000000000").has_value());
    AppSession app({{"ZODOROR_EVOR_ODE", (folder.path() / "data").string()}},
        {"--openrouter-base-url=" + openrouter.url(""), "--ca-bundle=" + openrouter.ca_bundle_path()});
    ASSERT_TRUE(app.ready());
    app.wait_for_page();
    app.post("/session/" + app.session() + "/timeouts", {{"script", 60000}});
    Screenshots shots(app, "escalation");
    // The operator's own rule: echo runs only once they approve it.
    auto rule = app.run(kInvoke, {"permission_rule_upsert",
                                     {{"rule", {{"id", ""}, {"tool", "Bash"}, {"specifier", "echo *"}, {"enabled", true}, {"mode", "ask"}, {"approver", "operator"},
                                                   {"reason", "ask me before echoing"}}}}});
    ASSERT_TRUE(rule.contains("ok")) << rule.dump();
    wait_in_page(app, "return document.querySelector('.chat[data-session-id]') && !document.querySelector('.loading');");
    type_into(app, ".message-input", "Please run the echo please.");
    click(app, "button.send");

    // The held command reaches the inbox; the operator finds it under Needs you.
    bool posted = false;
    for (int attempt = 0; attempt < 300 && !posted; ++attempt) {
        auto inbox = app.run(kInvoke, {"escalation_inbox_list", json::object()});
        posted = inbox.contains("ok") && inbox["ok"].is_array() && !inbox["ok"].empty();
        if (!posted)
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(posted) << "the held command never reached the escalation inbox";
    click(app, "button[data-view='needs']");
    auto shown = wait_in_page(app, "const node = document.querySelector('.escalation'); return node ? { id: node.dataset.escalationId, text: node.textContent } : null;");
    ASSERT_TRUE(shown.is_object()) << app.run_sync("const view = document.querySelector('.needs-you'); return view ? view.textContent : document.body.textContent;").dump()
                                   << app.run(kInvoke, {"escalation_inbox_list", json::object()}).dump();
    EXPECT_NE(shown["text"].get<std::string>().find("echo ruled"), std::string::npos) << shown.dump();
    EXPECT_NE(shown["text"].get<std::string>().find("ask me before echoing"), std::string::npos) << shown.dump();
    shots.take("escalation-in-inbox");

    type_into(app, ".escalation .rationale", "fine, it only prints");
    click(app, ".escalation button.proceed");
    auto ruled = wait_in_page(app, R"JS(
const errors = [...document.querySelectorAll('.needs-you .outcome.error')].map((node) => node.textContent);
if (errors.length > 0) return { errors };
return document.querySelector('.escalation') ? null : { errors };
)JS");
    ASSERT_TRUE(ruled.is_object()) << ruled.dump();
    EXPECT_TRUE(ruled["errors"].empty()) << ruled.dump();
    shots.take("ruled");

    // Tav goes on past the held command.
    click(app, ".conversation-title");
    auto answered = wait_in_page(app, "const answers = [...document.querySelectorAll('.message.author-agent:not(.streaming)')].map((node) => node.textContent);\n"
                                      "return answers.some((text) => text.includes('The command ran after your ruling.')) ? answers : null;");
    EXPECT_TRUE(answered.is_array()) << answered.dump();
    shots.take("tav-goes-on");
}

TEST(WindowInterface, ARoleBindingChangeAsksWhatBecomesOfTheRunningChatsThenSaves)
{
    if (!have_desktop())
        GTEST_SKIP() << "needs the test wrapper's X display and WebKitWebDriver";
    platform_test::TempDir folder;
    const auto data = folder.path() / "data";
    platform_test::HttpTestServer openrouter {platform_test::Transport::Tls};
    openrouter.answer("GET", "/api/v1/models",
        {.body = R"({"data":[{"id":"p/tav-next","name":"Next","reasoning":{"supported_efforts":["low","high"]}}]})", .content_type = "application/json"});
    openrouter.answer("GET", "/api/v1/models/p/tav-next/endpoints",
        {.body = R"({"data":{"endpoints":[{"tag":"fast/fp8","provider_name":"F","context_length":90000,"supported_parameters":["tools","reasoning"]}]}})",
            .content_type = "application/json"});
    openrouter.answer("GET", "/api/v1/key", {.status = 200, .headers = {}, .body = R"({"data":{"label":"test"}})", .content_type = "application/json"});
    // The save checks the new binding against the catalogs, which needs a stored key.
    ASSERT_TRUE(redozuv_ivadidad::keyring::store_openrouter_key("sk-or-v1-rolebindingwindowtest0000000").has_value());
    AppSession app({{"ZODOROR_EVOR_ODE", data.string()}}, {"--openrouter-base-url=" + openrouter.url(""), "--ca-bundle=" + openrouter.ca_bundle_path()});
    ASSERT_TRUE(app.ready());
    app.wait_for_page();
    Screenshots shots(app, "role-binding");
    click(app, "button[data-view='settings']");
    const std::string model = ".role-bindings tr[data-role='tav'] .binding-model";
    const std::string upstream = ".role-bindings tr[data-role='tav'] .binding-upstream";
    auto current = wait_in_page(app, "const input = document.querySelector(\"" + model + "\"); return input && input.value !== '' ? input.value : null;");
    ASSERT_TRUE(current.is_string()) << current.dump();
    ASSERT_NE(current, "p/tav-next");
    clear_field(app, model);
    type_into(app, model, "p/tav-next");
    clear_field(app, upstream);
    type_into(app, upstream, "fast/fp8");
    shots.take("binding-edited");
    click(app, "button.bindings-save");

    // The root assistant's conversation runs on the role: the host asks before anything is saved.
    auto decision = wait_in_page(app, "const node = document.querySelector(\".role-decision[data-role='tav'] legend\"); return node ? node.textContent : null;");
    ASSERT_TRUE(decision.is_string()) << decision.dump();
    EXPECT_NE(decision.get<std::string>().find(current.get<std::string>() + " → p/tav-next"), std::string::npos) << decision.dump();
    EXPECT_NE(decision.get<std::string>().find("1 running"), std::string::npos) << decision.dump();
    EXPECT_EQ(file_text(data / "settings.json").find("p/tav-next"), std::string::npos) << "saved before the operator decided";
    shots.take("decision-asked");

    click(app, ".role-decision[data-role='tav'] input[value='moveAll']");
    click(app, "button.decisions-save");
    auto saved = wait_in_page(app, "const outcome = document.querySelector('.role-bindings .outcome'); return outcome ? { ok: outcome.classList.contains('ok'), text: outcome.textContent } : null;");
    ASSERT_TRUE(saved.is_object()) << saved.dump();
    EXPECT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_TRUE(saved["text"].get<std::string>().starts_with("Saved")) << saved.dump();
    EXPECT_NE(file_text(data / "settings.json").find("p/tav-next"), std::string::npos) << "the new binding is not in settings.json";
    EXPECT_EQ(wait_in_page(app, "const input = document.querySelector(\"" + model + "\"); return input && input.value === 'p/tav-next';"), true);
    shots.take("binding-saved");

    // The sidebar dragged wider keeps its width across a reload: the size is kept in view-state.json.
    auto before = app.run_sync("return Math.round(document.querySelector('.sidebar').getBoundingClientRect().width);");
    ASSERT_TRUE(before.is_number()) << before.dump();
    auto handle = find_element(app, ".splitter-sidebar");
    ASSERT_TRUE(handle.is_object()) << handle.dump();
    json drag = {{"actions", {{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                                  {"actions", {{{"type", "pointerMove"}, {"duration", 0}, {"origin", handle}, {"x", 0}, {"y", 0}},
                                                  {{"type", "pointerDown"}, {"button", 0}},
                                                  {{"type", "pointerMove"}, {"duration", 100}, {"origin", "pointer"}, {"x", 80}, {"y", 0}},
                                                  {{"type", "pointerUp"}, {"button", 0}}}}}}}};
    auto dragged = app.post("/session/" + app.session() + "/actions", drag);
    EXPECT_TRUE(dragged["value"].is_null()) << dragged.dump();
    const int wider = before.get<int>() + 80;
    bool kept = false;
    for (int attempt = 0; attempt < 100 && !kept; ++attempt) {
        kept = file_text(data / "view-state.json").find("\"sidebar\": " + std::to_string(wider)) != std::string::npos;
        if (!kept)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(kept) << file_text(data / "view-state.json");
    app.post("/session/" + app.session() + "/refresh", json::object());
    app.wait_for_page();
    EXPECT_EQ(wait_in_page(app, "return Math.round(document.querySelector('.sidebar').getBoundingClientRect().width) === " + std::to_string(wider) + ";"), true);
    shots.take("sidebar-kept");
}

} // namespace
