#include "vaziror_ururu/mcp/transport.h"

#include "platform/channel.h"
#include "platform_test/http_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace vaziror_ururu::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kLimit = 1024;

// What a transport handed its sink, in order: each message compact, then "closed: <reason>".
struct Collected {
    std::vector<std::string> messages;
    std::optional<std::string> closed;
};

class SinkRecorder {
public:
    SinkRecorder()
        : SinkRecorder(platform::make_unbounded_channel<std::string>())
    {
    }

    McpInboundSink sink()
    {
        return McpInboundSink {
            .on_message = [tx = m_tx](const json& message) mutable { (void)tx.try_send(message.dump()); },
            .on_closed = [tx = m_tx](const std::string& reason) mutable { (void)tx.try_send("closed: " + reason); },
        };
    }

    // Everything until the transport reports itself closed, or until the deadline.
    Collected until_closed(std::chrono::milliseconds wait = 20s)
    {
        Collected collected;
        auto deadline = platform::Deadline::after(wait);
        while (auto item = m_rx.recv_until(deadline, {})) {
            if (item->starts_with("closed: ")) {
                collected.closed = item->substr(8);
                break;
            }
            collected.messages.push_back(std::move(*item));
        }
        return collected;
    }

    std::vector<std::string> drain()
    {
        std::vector<std::string> items;
        while (auto item = m_rx.try_recv())
            items.push_back(std::move(*item));
        return items;
    }

private:
    explicit SinkRecorder(std::pair<platform::Sender<std::string>, platform::Receiver<std::string>> channel)
        : m_tx(std::move(channel.first))
        , m_rx(std::move(channel.second))
    {
    }

    platform::Sender<std::string> m_tx;
    platform::Receiver<std::string> m_rx;
};

// A JSON-RPC answer whose compact text is exactly `size` bytes.
std::string answer_of_size(int id, std::size_t size)
{
    auto base = json {{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"pad", ""}}}}.dump();
    return json {{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"pad", std::string(size - base.size(), 'p')}}}}.dump();
}

// The test thread writes the server's output into a pipe in pieces of the row's size (a write each)
// while the transport's reader thread reads it, so lines and line ends arrive split anywhere.
TEST(FramedStdioTransport, HoldsEveryLineToTheLimitHoweverItArrives)
{
    struct Case {
        std::string_view name;
        std::string output;
        std::size_t piece;
        std::size_t delivered;
        std::optional<std::string_view> error; // absent: the stream ends cleanly
    };
    const auto exact = answer_of_size(1, kLimit);
    const auto over = answer_of_size(1, kLimit + 1);
    const auto small = answer_of_size(2, 100);
    const Case cases[] = {
        {"a line of exactly the limit", exact + "\n", 4096, 1, std::nullopt},
        {"the same line a byte at a time", exact + "\n", 1, 1, std::nullopt},
        {"the same line without its line end", exact, 7, 1, std::nullopt},
        {"a line one byte over the limit", over + "\n", 4096, 0, "exceeds the limit of 1024 bytes"},
        {"an unfinished line over the limit", std::string(3 * kLimit, ' ') + "x", 5, 0, "exceeds the limit of 1024 bytes"},
        {"many short lines in one piece", small + "\n" + small + "\r\n\n" + small + "\n", 4096, 3, std::nullopt},
        {"short lines split across pieces", small + "\n" + small + "\n" + small + "\n", 33, 3, std::nullopt},
        {"a good line, then one over the limit", small + "\n" + over + "\n" + small + "\n", 50, 1, "exceeds the limit of 1024 bytes"},
        {"white space only never grows past the limit unnoticed", std::string(kLimit + 1, ' '), 64, 0, "exceeds the limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int output[2];
        int input[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        ASSERT_LT(c.output.size(), 60'000U) << "fits the pipe, so the writes never wait for the reader";
        platform::UniqueFd server_input_reader(input[0]);
        SinkRecorder recorder;
        auto transport = serve_framed(platform::UniqueFd(output[0]), platform::UniqueFd(input[1]), {.max_message_bytes = kLimit});
        transport->start(recorder.sink());
        for (std::size_t at = 0; at < c.output.size(); at += c.piece) {
            auto piece = std::string_view(c.output).substr(at, c.piece);
            ASSERT_EQ(::write(output[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        }
        ::close(output[1]);
        auto collected = recorder.until_closed();
        transport->close();
        ASSERT_TRUE(collected.closed.has_value());
        EXPECT_EQ(collected.messages.size(), c.delivered);
        if (c.error) {
            EXPECT_NE(collected.closed->find(*c.error), std::string::npos) << *collected.closed;
        } else {
            EXPECT_EQ(*collected.closed, "the server closed its output");
        }
    }
}

std::string frame_events(std::string_view line_end, const std::vector<std::string>& datas)
{
    std::string stream;
    for (const auto& data : datas)
        stream += fmt::format("event: message{0}data: {1}{0}{0}", line_end, data);
    return stream;
}

std::unique_ptr<McpTransport> http_transport(const std::string& url)
{
    auto client = build_mcp_http_client(egress::EgressPolicy::desktop().allow_url_host(url), std::nullopt);
    EXPECT_TRUE(client.has_value());
    return make_streamable_http_transport(url, std::move(*client), {.max_message_bytes = kLimit});
}

std::unique_ptr<McpTransport> http_transport(const platform_test::HttpTestServer& server, std::string_view path)
{
    return http_transport(server.url(path));
}

// Every answer a POST can carry is held to the limit while buffered: a JSON body, one event-stream
// line, one event made of many lines. A long stream of events that are each small is fine.
TEST(StreamableHttpTransport, HoldsBodiesLinesAndEventsToTheLimit)
{
    const auto small = answer_of_size(7, 200);
    std::vector<std::string> many_small(20, small);
    std::string long_event = "event: message\n";
    for (int line = 0; line < 12; ++line)
        long_event += "data: " + std::string(100, ' ') + "\n";
    struct Case {
        std::string_view name;
        std::vector<std::string> chunks;
        std::string content_type;
        std::optional<std::size_t> delivered; // absent: depends on where the network cuts the stream
        std::optional<std::string_view> error;
    };
    const auto stream = std::string("text/event-stream");
    const auto plain = std::string("application/json");
    const auto whole = frame_events("\n", many_small);
    const Case cases[] = {
        {"a JSON body of exactly the limit", {answer_of_size(7, kLimit)}, plain, 1, std::nullopt},
        {"a JSON body one byte over", {answer_of_size(7, kLimit + 1)}, plain, 0, "response exceeds the limit of 1024 bytes"},
        {"many small events with LF", {whole.substr(0, 1000), whole.substr(1000)}, stream, 20, std::nullopt},
        {"many small events with CRLF split inside the line ends", {frame_events("\r\n", many_small)}, stream, 20, std::nullopt},
        {"many small events with CR", {frame_events("\r", many_small)}, stream, 20, std::nullopt},
        {"one line over the limit, never ended", {"data: " + std::string(kLimit, 'x')}, stream, 0,
            "an event-stream line is too long (over 1024 bytes)"},
        {"an event of short lines past the limit", {long_event}, stream, 0, "an event-stream event is too large (over 1024 bytes)"},
        {"a good event, then one past the limit", {frame_events("\n", {small}), long_event}, stream, std::nullopt,
            "an event-stream event is too large (over 1024 bytes)"},
    };
    platform_test::HttpTestServer server;
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = fmt::format("/row{}", row++);
        auto chunks = c.chunks;
        // A CRLF split between two writes must still end one line, not two.
        if (c.name.find("CRLF") != std::string_view::npos) {
            auto text = chunks[0];
            chunks.clear();
            for (std::size_t at = 0; at < text.size();) {
                auto split = text.find("\r\n", at);
                auto end = split == std::string::npos ? text.size() : split + 1;
                chunks.push_back(text.substr(at, end - at));
                at = end;
            }
        }
        server.stream("POST", path, platform_test::StreamPlan {.chunks = chunks, .content_type = c.content_type});
        SinkRecorder recorder;
        auto transport = http_transport(server, path);
        transport->start(recorder.sink());
        // An id the answers never carry, so the whole stream is read.
        auto sent = transport->send(json {{"jsonrpc", "2.0"}, {"id", 99}, {"method", "tools/list"}}, {}, platform::Deadline::after(20s));
        transport->close();
        auto delivered = recorder.drain().size();
        if (c.delivered) {
            EXPECT_EQ(delivered, *c.delivered);
        }
        if (c.error) {
            ASSERT_FALSE(sent.has_value());
            EXPECT_NE(sent.error().find(*c.error), std::string::npos) << sent.error();
        } else {
            EXPECT_TRUE(sent.has_value()) << sent.error();
        }
    }
}

// A server that answers POSTs as an MCP server would, choosing `version` in its initialize reply.
// With `held_calls`, a `tools/call` is answered only once that future is ready (or after 20 s).
void serve_mcp(platform_test::HttpTestServer& server, json version, std::shared_future<void> held_calls = {})
{
    server.handle("POST", "/mcp", [version, held_calls](const platform_test::RecordedRequest& request) {
        auto message = json::parse(request.body);
        if (!message.contains("id") || !message.contains("method"))
            return platform_test::Reply {.status = 202};
        if (message["method"] == "tools/call" && held_calls.valid()) {
            (void)held_calls.wait_for(20s);
            return platform_test::Reply {.status = 500};
        }
        json result = {{"tools", json::array()}};
        if (message["method"] == "initialize")
            result = {{"protocolVersion", version}, {"capabilities", json::object()}, {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
        return platform_test::Reply {.status = 200,
            .headers = {{"Mcp-Session-Id", "session-1"}},
            .body = json {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump(),
            .content_type = "application/json"};
    });
}

TEST(StreamableHttpTransport, SpeaksTheVersionTheServerChose)
{
    struct Case {
        std::string_view name;
        json version;
        bool accepted;
    };
    const Case cases[] = {
        {"the newest", "2025-06-18", true},
        {"an older one we speak", "2025-03-26", true},
        {"the oldest we speak", "2024-11-05", true},
        {"a version we do not speak", "2099-01-01", false},
        {"an empty version", "", false},
        {"a number", 20250618, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::HttpTestServer server;
        serve_mcp(server, c.version);
        server.answer("GET", "/mcp", platform_test::Reply {.status = 405});
        auto client = McpClient::initialize(http_transport(server, "/mcp"), {}, platform::Deadline::after(20s));
        if (!c.accepted) {
            ASSERT_FALSE(client.has_value());
            EXPECT_EQ(client.error().kind, McpRequestErrorKind::InvalidResponse);
            EXPECT_NE(client.error().detail.find("protocol"), std::string::npos) << client.error().to_string();
            continue;
        }
        ASSERT_TRUE(client.has_value()) << client.error().to_string();
        EXPECT_EQ((*client)->protocol_version(), c.version.get<std::string>());
        ASSERT_TRUE((*client)->list_all_tools({}, platform::Deadline::after(20s)).has_value());
        // The standalone stream's 405 is not an error: requests go on.
        ASSERT_TRUE(server.wait_for_requests(4, 20s));
        ASSERT_TRUE((*client)->list_all_tools({}, platform::Deadline::after(20s)).has_value());

        auto requests = server.requests();
        ASSERT_GE(requests.size(), 5U);
        EXPECT_EQ(requests[0].header("mcp-protocol-version"), std::nullopt) << "the initialize request proposes in its body";
        for (std::size_t index = 1; index < requests.size(); ++index) {
            SCOPED_TRACE(fmt::format("{} {}", requests[index].method, requests[index].body));
            EXPECT_EQ(requests[index].header("mcp-protocol-version"), c.version.get<std::string>());
            EXPECT_EQ(requests[index].header("mcp-session-id"), "session-1");
        }
    }
}

// The standalone stream carries what the server starts: a request is answered on a POST of its own,
// a notification is taken quietly, and closing the client ends the held stream at once.
TEST(StreamableHttpTransport, StandaloneStreamDeliversServerMessages)
{
    platform_test::HttpTestServer server;
    serve_mcp(server, "2025-06-18");
    server.stream("GET", "/mcp",
        platform_test::StreamPlan {
            .chunks = {"event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n",
                "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"srv-1\",\"method\":\"ping\"}\n\n"},
            .end = platform_test::StreamEnd::Hold});
    auto client = McpClient::initialize(http_transport(server, "/mcp"), {}, platform::Deadline::after(20s));
    ASSERT_TRUE(client.has_value()) << client.error().to_string();

    // initialize, initialized, the GET, and the answer to the ping.
    ASSERT_TRUE(server.wait_for_requests(4, 20s));
    auto requests = server.requests();
    auto get = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "GET"; });
    ASSERT_NE(get, requests.end());
    EXPECT_EQ(get->header("accept"), "text/event-stream");
    EXPECT_EQ(get->header("mcp-session-id"), "session-1");
    EXPECT_EQ(get->header("mcp-protocol-version"), "2025-06-18");
    auto pong = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.body.find("srv-1") != std::string::npos; });
    ASSERT_NE(pong, requests.end());
    EXPECT_EQ(json::parse(pong->body), (json {{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"result", json::object()}}));

    client->reset(); // returns although the server still holds the stream open
}

// Servers and proxies end idle streams: the client opens the standalone stream again, resuming after
// the last event id, and takes the server's messages from each.
TEST(StreamableHttpTransport, StandaloneStreamIsOpenedAgainWhereItEnded)
{
    platform_test::HttpTestServer server;
    serve_mcp(server, "2025-06-18");
    server.stream("GET", "/mcp",
        platform_test::StreamPlan {
            .chunks = {"retry: 50\nid: e7\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"srv-1\",\"method\":\"ping\"}\n\n"},
            .end = platform_test::StreamEnd::Finish});
    auto client = McpClient::initialize(http_transport(server, "/mcp"), {}, platform::Deadline::after(20s));
    ASSERT_TRUE(client.has_value()) << client.error().to_string();

    auto gets = [&] {
        std::vector<platform_test::RecordedRequest> found;
        for (const auto& request : server.requests())
            if (request.method == "GET")
                found.push_back(request);
        return found;
    };
    auto deadline = platform::Deadline::after(20s);
    while (gets().size() < 3 && !deadline.has_passed())
        (void)server.wait_for_requests(server.requests().size() + 1, 1s);
    auto opened = gets();
    ASSERT_GE(opened.size(), 3U);
    EXPECT_EQ(opened[0].header("last-event-id"), std::nullopt);
    EXPECT_EQ(opened[1].header("last-event-id"), "e7");
    EXPECT_EQ(opened[2].header("mcp-session-id"), "session-1");
    auto requests = server.requests();
    auto pongs = std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.body.find("srv-1") != std::string::npos; });
    EXPECT_GE(pongs, 2) << "each stream's ping is answered";
    client->reset();
}

// Test thread: the call, which the server holds; a second thread stops it once it is in, or its
// deadline passes. Either ends the POST on the way, and the server is told on a POST of its own.
TEST(StreamableHttpTransport, StoppedCallIsCancelledOnTheServer)
{
    struct Case {
        std::string_view name;
        bool stop;
        std::chrono::milliseconds wait;
        McpRequestErrorKind kind;
        std::string_view reason;
    };
    const Case cases[] = {
        {"stopped by the caller", true, 20s, McpRequestErrorKind::Cancelled, "the client cancelled the request"},
        {"its deadline passed", false, 500ms, McpRequestErrorKind::TimedOut, "the client stopped waiting: timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> release;
        platform_test::HttpTestServer server;
        serve_mcp(server, "2025-06-18", release.get_future().share());
        server.answer("GET", "/mcp", platform_test::Reply {.status = 405});
        auto client = McpClient::initialize(http_transport(server, "/mcp"), {}, platform::Deadline::after(20s));
        ASSERT_TRUE(client.has_value()) << client.error().to_string();
        ASSERT_TRUE(server.wait_for_requests(3, 20s)); // initialize, initialized, the GET

        std::stop_source stop;
        std::jthread stopper([&] {
            if (c.stop && server.wait_for_requests(4, 20s))
                stop.request_stop();
        });
        auto call = (*client)->request("tools/call", {{"name", "slow"}}, stop.get_token(), platform::Deadline::after(c.wait));
        ASSERT_FALSE(call.has_value());
        EXPECT_EQ(call.error().kind, c.kind);
        release.set_value();

        ASSERT_TRUE(server.wait_for_requests(5, 20s));
        std::optional<json> called;
        std::optional<json> cancelled;
        for (const auto& request : server.requests()) {
            if (request.method != "POST")
                continue;
            auto message = json::parse(request.body);
            if (message["method"] == "tools/call")
                called = message;
            if (message["method"] == "notifications/cancelled")
                cancelled = message;
        }
        ASSERT_TRUE(called && cancelled);
        EXPECT_EQ((*cancelled)["params"]["requestId"], (*called)["id"]);
        EXPECT_EQ((*cancelled)["params"]["reason"], c.reason);
    }
}

// Test thread: the call, stopped by a second thread once the server holds it; the server then
// holds the `notifications/cancelled` POST too. The stopped call returns while the notice is still
// held (a caller sending it itself would wait out the notice's five-second allowance), and the
// notice goes out on the client's own task: it arrives once released, or is abandoned when the
// client closes.
TEST(StreamableHttpTransport, StoppedCallReturnsWhileTheNoticeIsHeld)
{
    for (const bool release_notice : {true, false}) {
        SCOPED_TRACE(release_notice ? "notice released" : "client closed with the notice held");
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        platform_test::HttpTestServer server;
        server.handle("POST", "/mcp", [released](const platform_test::RecordedRequest& request) {
            auto message = json::parse(request.body);
            if (message["method"] == "tools/call" || message["method"] == "notifications/cancelled") {
                (void)released.wait_for(20s);
                return platform_test::Reply {.status = message.contains("id") ? 500 : 202};
            }
            if (!message.contains("id"))
                return platform_test::Reply {.status = 202};
            const json result = {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
            return platform_test::Reply {.status = 200, .headers = {{"Mcp-Session-Id", "session-1"}},
                .body = json {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump(),
                .content_type = "application/json"};
        });
        server.answer("GET", "/mcp", platform_test::Reply {.status = 405});
        auto client = McpClient::initialize(http_transport(server, "/mcp"), {}, platform::Deadline::after(20s));
        ASSERT_TRUE(client.has_value()) << client.error().to_string();
        ASSERT_TRUE(server.wait_for_requests(3, 20s)); // initialize, initialized, the GET

        std::stop_source stop;
        std::promise<std::expected<json, McpRequestError>> outcome;
        auto returned = outcome.get_future();
        std::jthread caller([&] {
            outcome.set_value((*client)->request("tools/call", {{"name", "slow"}}, stop.get_token(), platform::Deadline::after(60s)));
        });
        ASSERT_TRUE(server.wait_for_requests(4, 20s));
        stop.request_stop();
        const bool in_time = returned.wait_for(3s) == std::future_status::ready;
        if (!in_time)
            release.set_value(); // lets a caller blocked on the notice go, so the test ends
        ASSERT_TRUE(in_time) << "the stopped call waited for its notice";
        auto call = returned.get();
        ASSERT_FALSE(call.has_value());
        EXPECT_EQ(call.error().kind, McpRequestErrorKind::Cancelled);

        ASSERT_TRUE(server.wait_for_requests(5, 20s)); // the notice, sent after the call returned
        auto requests = server.requests();
        auto notice = json::parse(requests.back().body);
        EXPECT_EQ(notice["method"], "notifications/cancelled");
        EXPECT_EQ(notice["params"]["reason"], "the client cancelled the request");
        if (release_notice) {
            release.set_value();
            client->reset();
        } else {
            client->reset(); // abandons the held notice rather than waiting it out
            release.set_value();
        }
        caller.join();
    }
}

// An MCP server on a raw socket of 127.0.0.1, for what the HTTP test server cannot do: reset a
// connection before sending a single byte. Each connection carries one request and is closed after
// its answer. POSTs are answered as an MCP server would; the n-th GET (counted from 1) gets the event
// stream `get_reply(n)` returns, or, for nothing, a reset. Serves on its own thread until destroyed.
class RawMcpServer {
public:
    using GetReply = std::function<std::optional<std::string>(int get_number)>;

    explicit RawMcpServer(GetReply get_reply)
        : m_get_reply(std::move(get_reply))
        , m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_listener.get(), 16) != 0
            || ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("raw test server cannot listen");
        m_port = ntohs(address.sin_port);
        m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
    }

    [[nodiscard]] std::string url() const { return fmt::format("http://127.0.0.1:{}/mcp", m_port); }

    // Waits until `count` GETs and `pongs` answers to the server's pings have arrived.
    [[nodiscard]] bool wait_for(int gets, int pongs, std::chrono::milliseconds wait) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, wait, [&] { return m_gets >= gets && m_pongs >= pongs; });
    }
    [[nodiscard]] int gets() const
    {
        std::lock_guard lock(m_mutex);
        return m_gets;
    }

private:
    struct Request {
        std::string method;
        std::string body;
    };

    static std::optional<Request> read_request(int fd)
    {
        std::string text;
        char chunk[4096];
        std::size_t head_end = std::string::npos;
        std::size_t body_length = 0;
        while (true) {
            if (head_end == std::string::npos && (head_end = text.find("\r\n\r\n")) != std::string::npos) {
                auto head = text.substr(0, head_end);
                std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
                if (auto at = head.find("content-length:"); at != std::string::npos)
                    body_length = std::stoul(head.substr(at + 15));
                head_end += 4;
            }
            if (head_end != std::string::npos && text.size() >= head_end + body_length)
                return Request {.method = text.substr(0, text.find(' ')), .body = text.substr(head_end, body_length)};
            auto got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return std::nullopt;
            text.append(chunk, static_cast<std::size_t>(got));
        }
    }

    static void write_all(int fd, std::string_view text)
    {
        while (!text.empty()) {
            auto written = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (written <= 0)
                return;
            text.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    void answer(int fd, const Request& request)
    {
        if (request.method == "GET") {
            const int number = [&] {
                std::lock_guard lock(m_mutex);
                return ++m_gets;
            }();
            m_changed.notify_all();
            auto stream = m_get_reply(number);
            if (!stream) {
                const linger reset {.l_onoff = 1, .l_linger = 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                return;
            }
            write_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n" + *stream);
            return;
        }
        auto message = json::parse(request.body);
        if (!message.contains("method")) {
            {
                std::lock_guard lock(m_mutex);
                ++m_pongs;
            }
            m_changed.notify_all();
        }
        if (!message.contains("id") || !message.contains("method")) {
            write_all(fd, "HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
            return;
        }
        json result = {{"tools", json::array()}};
        if (message["method"] == "initialize")
            result = {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}, {"serverInfo", {{"name", "raw"}, {"version", "1"}}}};
        const auto body = json {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump();
        write_all(fd, fmt::format("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nmcp-session-id: raw-1\r\n"
                                  "content-length: {}\r\nconnection: close\r\n\r\n{}",
                          body.size(), body));
    }

    void serve(std::stop_token stop)
    {
        while (!stop.stop_requested()) {
            pollfd ready {.fd = m_listener.get(), .events = POLLIN, .revents = 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            platform::UniqueFd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection.get() < 0)
                continue;
            const timeval patience {.tv_sec = 5, .tv_usec = 0};
            ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            if (auto request = read_request(connection.get()))
                answer(connection.get(), *request);
        }
    }

    GetReply m_get_reply;
    platform::UniqueFd m_listener;
    int m_port = 0;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    int m_gets = 0;
    int m_pongs = 0;
    std::jthread m_thread; // last: joined before the state it uses goes
};

// A standalone stream that never connects (reset before a single byte) is another try like a
// stream that ended without a message: opened again after the delay the server last asked for,
// given up on after five tries in a row that brought nothing, and taken up again as soon as one
// connects.
TEST(StreamableHttpTransport, StandaloneStreamThatNeverConnectsIsTriedAgain)
{
    const std::string ping = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"srv-1\",\"method\":\"ping\"}\n\n";
    struct Case {
        std::string_view name;
        // Which GETs connect; the first always does, asking for a 50 ms delay.
        std::function<bool(int get_number)> connects;
        bool first_brings_a_message;
        int gets;  // the GETs the client makes in all
        int pongs; // the server's pings answered
    };
    const Case cases[] = {
        {"every later one resets", [](int) { return false; }, false, 5, 0},
        {"resets after a message", [](int) { return false; }, true, 6, 1},
        {"one connects after three resets", [](int n) { return n == 5; }, false, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawMcpServer server([&](int number) -> std::optional<std::string> {
            if (number == 1)
                return "retry: 50\n\n" + (c.first_brings_a_message ? ping : std::string());
            if (!c.connects(number))
                return std::nullopt;
            return ping;
        });
        auto client = McpClient::initialize(http_transport(server.url()), {}, platform::Deadline::after(20s));
        ASSERT_TRUE(client.has_value()) << client.error().to_string();
        ASSERT_TRUE(server.wait_for(c.gets, c.pongs, 20s)) << server.gets() << " GETs";
        // The tries are 50 ms apart: one more would come well within half a second.
        EXPECT_FALSE(server.wait_for(c.gets + 1, c.pongs, 500ms)) << server.gets() << " GETs";
        client->reset();
    }
}

} // namespace
} // namespace vaziror_ururu::mcp
