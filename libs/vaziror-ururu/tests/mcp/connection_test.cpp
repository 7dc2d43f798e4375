#include "vaziror_ururu/mcp/manager.h"
#include "vaziror_ururu/mcp/mcp_tool.h"
#include "vaziror_ururu/mcp/transport.h"

#include "mcp/everything_server.h"
#include "platform_test/http_server.h"
#include "platform_test/source_paths.h"
#include "platform_test/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vaziror_ururu::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::filesystem::path fixtures_dir()
{
    return platform_test::source_dir() / "libs/vaziror-ururu/tests/mcp/fixtures";
}

McpServerSpec fake_server(std::string mode, std::map<std::string, std::string> env = {})
{
    return McpServerSpec {.name = "fs",
        .transport = McpStdioSpec {.command = "node", .args = {(fixtures_dir() / "fake_server.js").string(), std::move(mode)}, .env = std::move(env)}};
}

McpServerSpec everything_stdio()
{
    return McpServerSpec {.name = "everything", .transport = McpStdioSpec {.command = mcp_everything_path(), .args = {"stdio"}}};
}

std::expected<void, McpError> connect(const McpServerSpec& spec, McpManagerState& state, McpConnectContext context = {},
    std::chrono::milliseconds timeout = 60s)
{
    return connect_mcp_server(spec, context, state, {}, platform::Deadline::after(timeout));
}

std::vector<std::string> tool_names(const McpManagerState& state)
{
    std::vector<std::string> names;
    for (const auto& [name, entry] : state.tools)
        names.push_back(name);
    return names;
}

TEST(ConnectMcpServer, RealServerOverStdioListsAndCallsTools)
{
    McpManagerState state;
    auto connected = connect(everything_stdio(), state);
    ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
    ASSERT_TRUE(state.servers.contains("everything"));
    ASSERT_TRUE(state.tools.contains("mcp__everything__echo"));
    const auto& echo = state.tools.at("mcp__everything__echo");
    EXPECT_EQ(echo.server, "everything");
    EXPECT_EQ(echo.tool, "echo");
    EXPECT_TRUE(echo.description.has_value());
    EXPECT_TRUE(json::parse(echo.input_schema).is_object());

    const auto& client = *state.servers.at("everything").client;
    auto answer = client.request("tools/call", {{"name", "echo"}, {"arguments", {{"message", "hello there"}}}}, {}, platform::Deadline::after(60s));
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_NE((*answer)["content"][0]["text"].get<std::string>().find("hello there"), std::string::npos) << answer->dump();

    auto unknown = client.request("tools/call", {{"name", "no-such-tool"}, {"arguments", json::object()}}, {}, platform::Deadline::after(60s));
    bool failed = !unknown.has_value() || unknown->value("isError", false);
    EXPECT_TRUE(failed) << (unknown ? unknown->dump() : unknown.error().to_string());
    if (!unknown) {
        EXPECT_EQ(unknown.error().kind, McpRequestErrorKind::Server);
    }

    auto again = client.request("tools/call", {{"name", "echo"}, {"arguments", {{"message", "still here"}}}}, {}, platform::Deadline::after(60s));
    EXPECT_TRUE(again.has_value()) << "an error answer leaves the connection usable";
}

TEST(ConnectMcpServer, FiltersNamesFollowsPagesAndLaterDuplicatesWin)
{
    McpManagerState state;
    auto connected = connect(fake_server("tools"), state);
    ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
    std::vector<std::string> expected = {"mcp__fs__a.b-c", "mcp__fs__dup", "mcp__fs__late", "mcp__fs__nodesc", "mcp__fs__read_file",
        "mcp__fs__" + std::string(128, 'y')};
    EXPECT_EQ(tool_names(state), expected);
    EXPECT_EQ(state.tools.at("mcp__fs__dup").description, "second");
    EXPECT_EQ(state.tools.at("mcp__fs__nodesc").description, std::nullopt);
    EXPECT_EQ(state.tools.at("mcp__fs__nodesc").input_schema, "{}");
    EXPECT_TRUE(state.servers.contains("fs"));

    McpManagerState failed_state;
    auto failed = connect(fake_server("fail-page3"), failed_state);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, McpErrorKind::ToolList);
    EXPECT_EQ(failed.error().to_string(), "MCP server `fs` could not list its tools: server error -32603: page three broke");
    EXPECT_TRUE(failed_state.tools.empty());
    EXPECT_TRUE(failed_state.servers.empty());
}

TEST(ConnectMcpServer, StopsListingToolsWhenTheCursorNeverEnds)
{
    struct Case {
        std::string_view mode;
        std::string error;
    };
    const Case cases[] = {
        {"cursor-same", "MCP server `fs` could not list its tools: invalid response: tools/list repeated the cursor \"again\""},
        {"cursor-cycle", "MCP server `fs` could not list its tools: invalid response: tools/list repeated the cursor \"a\""},
        {"cursor-fresh", "MCP server `fs` could not list its tools: invalid response: tools/list ran past 1000 pages"},
        {"cursor-long", "MCP server `fs` could not list its tools: invalid response: tools/list repeated the cursor \"" + std::string(64, 'L') + "\"…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        McpManagerState state;
        auto failed = connect(fake_server(std::string(c.mode)), state);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind, McpErrorKind::ToolList);
        EXPECT_EQ(failed.error().to_string(), c.error);
        EXPECT_TRUE(state.tools.empty());
        EXPECT_TRUE(state.servers.empty());
    }
}

TEST(McpClientRequest, TellsTheServerWhenItStopsWaiting)
{
    platform_test::TempDir temp;
    struct Case {
        std::string_view name;
        bool stop;
        std::chrono::milliseconds wait;
        McpRequestErrorKind kind;
        std::string_view reason;
    };
    const Case cases[] = {
        {"stopped by the caller", true, 60s, McpRequestErrorKind::Cancelled, "the client cancelled the request"},
        {"its deadline passed", false, 300ms, McpRequestErrorKind::TimedOut, "the client stopped waiting: timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = temp.path() / (std::string(c.name) + ".jsonl");
        auto spec = std::get<McpStdioSpec>(fake_server("hang-call", {{"KV_RECORD_FILE", record.string()}}).transport);
        auto connection = connect_stdio_server(spec, {}, {}, platform::Deadline::after(60s));
        ASSERT_TRUE(connection.has_value()) << connection.error().to_string();
        std::stop_source stop;
        if (c.stop)
            stop.request_stop();
        auto call = connection->client->request(
            "tools/call", {{"name", "read_file"}, {"arguments", json::object()}}, stop.get_token(), platform::Deadline::after(c.wait));
        ASSERT_FALSE(call.has_value());
        EXPECT_EQ(call.error().kind, c.kind);

        // The notice went out before the request returned; the server writes it down when it reads it.
        std::vector<json> entries;
        auto deadline = platform::Deadline::after(20s);
        while (entries.size() < 2 && !deadline.has_passed()) {
            entries.clear();
            std::ifstream in(record);
            for (std::string line; std::getline(in, line);)
                entries.push_back(json::parse(line));
            if (entries.size() < 2)
                std::this_thread::sleep_for(10ms); // polling a file the child writes; bounded by the deadline
        }
        ASSERT_EQ(entries.size(), 2U) << "the call and the cancellation";
        ASSERT_TRUE(entries[1].contains("cancelled"));
        EXPECT_EQ(entries[1]["cancelled"]["requestId"], entries[0]["call"]);
        EXPECT_EQ(entries[1]["cancelled"]["reason"], c.reason);
    }
}

TEST(ConnectMcpServer, EnvironmentLayersServerOverLoginShellOverInherited)
{
    ASSERT_EQ(setenv("KV_INHERITED", "inherited", 1), 0);
    ASSERT_EQ(setenv("KV_PROBE", "inherited", 1), 0);
    McpManagerState state;
    McpConnectContext context {.login_shell_environment = {{"KV_PROBE", "login"}}};
    auto connected = connect(fake_server("env", {{"KV_PROBE", "server"}}), state, context);
    ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
    std::vector<std::string> expected = {"mcp__fs__inherited", "mcp__fs__server"};
    EXPECT_EQ(tool_names(state), expected);
}

TEST(ConnectMcpServer, FailuresLeaveNothingBehind)
{
    // The line bound is crossed with a small bound (the product's is 64 MiB; the transport's own
    // tests cover the bound itself), and the handshake deadline is short: the test waits on nothing.
    constexpr std::size_t kLineCap = 4096;
    const McpConnectContext small_lines {.transport_limits = {.max_message_bytes = kLineCap}};
    const std::map<std::string, std::string> cap_env {{"KV_LINE_CAP", std::to_string(kLineCap)}};
    platform_test::TempDir temp;
    struct Case {
        std::string_view name;
        McpServerSpec spec;
        std::string_view error_prefix;
        std::chrono::milliseconds timeout;
    };
    const Case cases[] = {
        {"missing command", McpServerSpec {.name = "fs", .transport = McpStdioSpec {.command = "kv-no-such-mcp-server"}},
            "failed to spawn MCP server `kv-no-such-mcp-server`: ", 60s},
        {"not JSON during the handshake", fake_server("notjson"), "MCP client failed to initialize: transport closed: undecodable", 60s},
        {"a line one byte over the cap", fake_server("over", cap_env), "MCP client failed to initialize: transport closed: undecodable", 60s},
        {"a handshake past the deadline", fake_server("silent"), "MCP client failed to initialize: timed out", 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pid_file = temp.path() / (std::string(c.name) + ".pid");
        auto spec = c.spec;
        if (auto* stdio = std::get_if<McpStdioSpec>(&spec.transport))
            stdio->env["KV_PID_FILE"] = pid_file.string();
        McpManagerState state;
        auto failed = connect(spec, state, small_lines, c.timeout);
        ASSERT_FALSE(failed.has_value());
        EXPECT_TRUE(failed.error().to_string().starts_with(c.error_prefix)) << failed.error().to_string();
        EXPECT_TRUE(state.servers.empty());
        std::ifstream pid_in(pid_file);
        pid_t pid = 0;
        if (pid_in >> pid) {
            EXPECT_NE(::kill(pid, 0), 0) << "the child was killed and reaped";
        }
    }

    McpManagerState state;
    auto exact = connect(fake_server("exact", cap_env), state, small_lines);
    EXPECT_TRUE(exact.has_value()) << "a line of exactly the bound is accepted: " << exact.error().to_string();
}

TEST(ConnectMcpServer, ServerExitMidCallFailsTheCallAndLaterOnes)
{
    McpManagerState state;
    ASSERT_TRUE(connect(fake_server("die-on-call"), state).has_value());
    const auto& client = *state.servers.at("fs").client;
    auto call = client.request("tools/call", {{"name", "read_file"}, {"arguments", json::object()}}, {}, platform::Deadline::after(60s));
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error().kind, McpRequestErrorKind::TransportClosed);
    auto later = client.request("tools/list", json::object(), {}, platform::Deadline::after(60s));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().kind, McpRequestErrorKind::TransportClosed);
}

// The real server in its streamable-HTTP mode, on a free port of 127.0.0.1.
class EverythingOverHttp {
public:
    EverythingOverHttp()
    {
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
        socklen_t length = sizeof address;
        if (::bind(probe, reinterpret_cast<sockaddr*>(&address), length) == 0)
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(probe);
        port = ntohs(address.sin_port);
        platform::ProcessOptions options {.program = mcp_everything_path(), .args = {"streamableHttp"},
            .environment = {.set = {{"PORT", std::to_string(port)},
                                {"NODE_OPTIONS", "--require " + (fixtures_dir() / "listen_loopback.cjs").string()}}},
            .stdout_mode = platform::StreamMode::Null,
            .stderr_mode = platform::StreamMode::Pipe};
        auto spawned = platform::spawn_process(options);
        if (!spawned)
            return;
        child.emplace(std::move(*spawned));
        auto err = child->take_stderr();
        std::string seen;
        auto deadline = platform::Deadline::after(60s);
        while (seen.find("listening on port") == std::string::npos && !deadline.has_passed()) {
            pollfd fd {.fd = err.get(), .events = POLLIN, .revents = 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining()).count();
            if (::poll(&fd, 1, static_cast<int>(left)) <= 0)
                break;
            char buffer[4096];
            auto got = ::read(err.get(), buffer, sizeof buffer);
            if (got <= 0)
                break;
            seen.append(buffer, static_cast<std::size_t>(got));
        }
        ready = seen.find("listening on port") != std::string::npos;
        stderr_fd = std::move(err);
    }

    std::uint16_t port = 0;
    bool ready = false;
    std::optional<platform::Child> child;
    platform::UniqueFd stderr_fd;
};

TEST(ConnectMcpServer, RealServerOverStreamableHttp)
{
    EverythingOverHttp server;
    ASSERT_TRUE(server.ready);
    auto url = fmt::format("http://127.0.0.1:{}/mcp", server.port);

    McpManagerState state;
    McpServerSpec spec {.name = "web", .transport = McpHttpSpec {.url = url, .headers = std::map<std::string, std::string> {{"X-Trace", "kv"}}}};
    auto connected = connect(spec, state, McpConnectContext {.egress = egress::EgressPolicy::strict()});
    ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
    ASSERT_TRUE(state.tools.contains("mcp__web__echo"));

    const auto& client = *state.servers.at("web").client;
    auto answer = client.request("tools/call", {{"name", "echo"}, {"arguments", {{"message", "over http"}}}}, {}, platform::Deadline::after(60s));
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_NE(answer->dump().find("over http"), std::string::npos);

    // Without the server's own host admitted, the strict policy refuses the loopback literal.
    auto refused = connect_http_server(url, std::nullopt, egress::EgressPolicy::strict(), {}, platform::Deadline::after(60s));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find("is blocked"), std::string::npos);
}

// A server's reply, and a tool's input schema inside its tool list, may nest only as deep as any
// outside JSON: one level more is refused with the reason, and the connection is not half made.
// The fake server nests the schema, or a member of a call's result, `depth` objects deep; either
// sits under four levels of the reply.
TEST(ConnectMcpServer, RepliesAndSchemasNestedTooDeepAreRefused)
{
    constexpr int kRoom = 127 - 4;
    const auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += R"({"k":)";
        return text + "1" + std::string(static_cast<std::size_t>(depth), '}');
    };
    const std::string too_deep = "JSON nests deeper than allowed (127 arrays and objects open at once";
    enum class Where { ToolSchema, CallResult };
    struct Case {
        std::string_view name;
        Where where;
        int depth;
    };
    const Case cases[] = {
        {"schema at the limit", Where::ToolSchema, kRoom},
        {"schema one level deeper", Where::ToolSchema, kRoom + 1},
        {"schema far deeper", Where::ToolSchema, 70000},
        {"result at the limit", Where::CallResult, kRoom},
        {"result one level deeper", Where::CallResult, kRoom + 1},
        {"result far deeper", Where::CallResult, 70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string deep = nested(c.depth);
        platform_test::HttpTestServer server;
        server.handle("POST", "/mcp", [&](const platform_test::RecordedRequest& request) {
            const auto message = json::parse(request.body);
            if (!message.contains("id"))
                return platform_test::Reply {.status = 202};
            const std::string id = message["id"].dump();
            std::string result = R"({"content":[{"type":"text","text":"plain"}]})";
            if (message["method"] == "initialize")
                result = R"({"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"deep","version":"1"}})";
            else if (message["method"] == "tools/list")
                result = R"({"tools":[{"name":"probe","inputSchema":)" + (c.where == Where::ToolSchema ? deep : "{}") + "}]}";
            else if (c.where == Where::CallResult)
                result = R"({"content":[{"type":"text","text":"deep","extra":)" + deep + "}]}";
            return platform_test::Reply {.status = 200,
                .headers = {{"Mcp-Session-Id", "session-1"}},
                .body = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}",
                .content_type = "application/json"};
        });
        server.answer("GET", "/mcp", platform_test::Reply {.status = 405});

        McpManagerState state;
        const McpServerSpec spec {.name = "deep", .transport = McpHttpSpec {.url = server.url("/mcp")}};
        auto connected = connect(spec, state, McpConnectContext {.egress = egress::EgressPolicy::strict()});
        const bool within = c.depth <= kRoom;
        if (c.where == Where::ToolSchema && !within) {
            ASSERT_FALSE(connected.has_value());
            EXPECT_EQ(connected.error().kind, McpErrorKind::ToolList);
            const std::string text = connected.error().to_string();
            EXPECT_TRUE(text.starts_with("MCP server `deep` could not list its tools: transport error: undecodable message from server: "))
                << text;
            EXPECT_NE(text.find(too_deep), std::string::npos) << text;
            EXPECT_TRUE(state.tools.empty());
            EXPECT_TRUE(state.servers.empty());
            continue;
        }
        ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
        ASSERT_TRUE(state.tools.contains("mcp__deep__probe"));
        // What the tool offers agents is the schema as the server sent it.
        const McpTool tool(nullptr, state.tools.at("mcp__deep__probe"));
        EXPECT_EQ(tool.input_schema(), json::parse(c.where == Where::ToolSchema ? deep : "{}"));

        const auto& client = *state.servers.at("deep").client;
        auto answer = client.request("tools/call", {{"name", "probe"}, {"arguments", json::object()}}, {}, platform::Deadline::after(60s));
        if (c.where == Where::CallResult && !within) {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().kind, McpRequestErrorKind::Transport);
            EXPECT_NE(answer.error().to_string().find(too_deep), std::string::npos) << answer.error().to_string();
        } else {
            ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
        }
        // A refused reply leaves the connection usable.
        auto listed = client.list_all_tools({}, platform::Deadline::after(60s));
        EXPECT_TRUE(listed.has_value()) << listed.error().to_string();
    }
}

} // namespace
} // namespace vaziror_ururu::mcp
