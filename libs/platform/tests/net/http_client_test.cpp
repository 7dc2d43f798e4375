#include "platform/http_client.h"
#include "platform/sse.h"
#include "platform_test/http_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>
#include <stop_token>
#include <string>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using platform::HttpClient;
using platform::HttpErrorKind;
using platform::HttpMethod;
using platform::HttpRequest;
using platform_test::HttpTestServer;
using platform_test::Reply;
using platform_test::StreamEnd;
using platform_test::StreamPlan;

// Generous: these bound a hang, they do not measure speed.
constexpr auto kDeadline = 5s;

HttpClient test_client(std::chrono::milliseconds request_timeout = 20s)
{
    auto options = platform::general_client_options();
    options.request_timeout = request_timeout;
    return HttpClient(options);
}

// A port nothing listens on: bound, then released.
int closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(HttpError, EveryKindHasItsOwnText)
{
    std::set<std::string_view> texts;
    for (int kind = 0; kind <= static_cast<int>(HttpErrorKind::Other); ++kind) {
        const auto text = platform::display_text(static_cast<HttpErrorKind>(kind));
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(texts.insert(text).second) << text;
    }
    const platform::HttpError error{.kind = HttpErrorKind::Timeout, .detail = "after 200 ms", .cause = nullptr};
    EXPECT_EQ(error.to_string(), "timed out: after 200 ms");
}

TEST(HttpClientOptions, PresetsCarryTheirTimeouts)
{
    EXPECT_EQ(platform::general_client_options().request_timeout, 30s);
    EXPECT_EQ(platform::general_client_options().connect_timeout, 10s);
    EXPECT_EQ(platform::sign_in_client_options().request_timeout, 30s);
    EXPECT_EQ(platform::sign_in_client_options().connect_timeout, 10s);
    EXPECT_EQ(platform::account_client_options().request_timeout, 15s);
}

TEST(HttpClient, GetReturnsStatusHeadersAndBody)
{
    HttpTestServer server;
    server.answer("GET", "/v1/items",
        Reply{.status = 201, .headers = {{"X-Trace", "one"}, {"X-Trace", "two"}}, .body = "[1,2]", .content_type = "application/json"});

    const auto response = test_client().send(
        HttpRequest{.url = server.url("/v1/items"), .headers = {{"Authorization", "Bearer sk-test"}}}, {});

    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "[1,2]");
    EXPECT_EQ(response->headers.find("Content-Type"), "application/json");
    EXPECT_EQ(response->headers.find_all("x-trace"), (std::vector<std::string_view>{"one", "two"}));
    for (const auto& header : response->headers.entries)
        EXPECT_EQ(header.name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << header.name;

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
    EXPECT_EQ(requests[0].header("user-agent"), "Kestrovin");
}

TEST(HttpClient, SendsEachMethodWithItsBody)
{
    struct Case {
        std::string_view name;
        HttpMethod method;
        std::string body;
        std::string expected_method;
        std::string expected_body;
    };
    const Case cases[] = {
        {"get", HttpMethod::Get, "", "GET", ""},
        {"post with binary body", HttpMethod::Post, "a\0b{}"s, "POST", "a\0b{}"s},
        {"post empty", HttpMethod::Post, "", "POST", ""},
        {"put", HttpMethod::Put, "{\"x\":1}", "PUT", "{\"x\":1}"},
        {"patch", HttpMethod::Patch, "{}", "PATCH", "{}"},
        {"delete", HttpMethod::Delete, "", "DELETE", ""},
        {"delete with body", HttpMethod::Delete, "ids", "DELETE", "ids"},
        // Bodies past curl's 100-continue threshold must go out without waiting for an answer.
        {"large post", HttpMethod::Post, std::string(2 * 1024 * 1024, 'z'), "POST", std::string(2 * 1024 * 1024, 'z')},
    };
    HttpTestServer server;
    for (const auto* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
        server.handle(method, "/echo", [](const platform_test::RecordedRequest& request) {
            return Reply{.status = 200, .headers = {}, .body = request.method + " " + request.body, .content_type = "text/plain"};
        });
    const HttpClient client = test_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = client.send(HttpRequest{.method = c.method, .url = server.url("/echo"), .body = c.body}, {});
        ASSERT_TRUE(response.has_value()) << response.error().to_string();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, c.expected_method + " " + c.expected_body);
        const auto recorded = server.requests().back();
        EXPECT_EQ(recorded.method, c.expected_method);
        // A body goes out with the type the caller gave, never one made up.
        EXPECT_EQ(recorded.header("content-type"), std::nullopt);
    }

    const auto head = client.send(HttpRequest{.method = HttpMethod::Head, .url = server.url("/echo")}, {});
    ASSERT_TRUE(head.has_value()) << head.error().to_string();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
}

TEST(HttpClient, BodyCapIsEnforced)
{
    HttpTestServer server;
    server.answer("GET", "/big", Reply{.status = 200, .headers = {}, .body = std::string(10000, 'b'), .content_type = "text/plain"});
    // The first chunk is already over the cap and the server then never finishes: only a client that
    // stops at the cap returns; one reading to the end would wait for the time-out.
    server.stream("GET", "/endless", StreamPlan{.chunks = {std::string(4096, 'e')}, .end = StreamEnd::Hold});

    struct Case {
        std::string_view name;
        std::string path;
        std::size_t cap;
        std::optional<HttpErrorKind> error;
    };
    const Case cases[] = {
        {"under the cap", "/big", 10001, std::nullopt},
        {"exactly the cap", "/big", 10000, std::nullopt},
        {"one byte over", "/big", 9999, HttpErrorKind::BodyTooLarge},
        {"never-ending body", "/endless", 1024, HttpErrorKind::BodyTooLarge},
    };
    const HttpClient client = test_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = client.send(HttpRequest{.url = server.url(c.path), .max_body_bytes = c.cap}, {});
        if (c.error) {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().kind, *c.error) << response.error().to_string();
        } else {
            ASSERT_TRUE(response.has_value()) << response.error().to_string();
            EXPECT_EQ(response->body.size(), 10000u);
        }
    }

    auto options = platform::general_client_options();
    options.max_body_bytes = 100;
    const auto over_default = HttpClient(options).send(HttpRequest{.url = server.url("/big")}, {});
    ASSERT_FALSE(over_default.has_value());
    EXPECT_EQ(over_default.error().kind, HttpErrorKind::BodyTooLarge);
}

TEST(HttpClient, RedirectIsReturnedNotFollowed)
{
    HttpTestServer server;
    server.answer("GET", "/old", Reply{.status = 302, .headers = {{"Location", "/new"}}, .body = "", .content_type = "text/plain"});
    server.answer("GET", "/new", Reply{});

    const auto response = test_client().send(HttpRequest{.url = server.url("/old")}, {});

    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->headers.find("location"), "/new");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, RefusesBadRequestsBeforeAnyIo)
{
    HttpTestServer server;
    server.answer("GET", "/x", Reply{});
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string_view name;
        std::string url;
        std::vector<platform::HttpHeader> headers;
        HttpErrorKind kind;
    };
    const Case cases[] = {
        {"ftp", "ftp://" + authority + "/x", {}, HttpErrorKind::InvalidUrl},
        {"file", "file:///etc/passwd", {}, HttpErrorKind::InvalidUrl},
        {"unknown scheme", "gopher2://" + authority + "/x", {}, HttpErrorKind::InvalidUrl},
        {"no scheme", authority + "/x", {}, HttpErrorKind::InvalidUrl},
        {"empty", "", {}, HttpErrorKind::InvalidUrl},
        {"no host", "http://", {}, HttpErrorKind::InvalidUrl},
        {"line break in a value", "http://" + authority + "/x", {{"X-Key", "sk-secret\r\nX-Injected: 1"}}, HttpErrorKind::InvalidRequest},
        {"LF in a value", "http://" + authority + "/x", {{"X-Key", "sk-secret\nb"}}, HttpErrorKind::InvalidRequest},
        {"colon in a name", "http://" + authority + "/x", {{"X:Key", "sk-secret"}}, HttpErrorKind::InvalidRequest},
        {"empty name", "http://" + authority + "/x", {{"", "sk-secret"}}, HttpErrorKind::InvalidRequest},
    };
    const HttpClient client = test_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpRequest request{.url = c.url, .headers = c.headers};
        const auto response = client.send(request, {});
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, c.kind) << response.error().to_string();
        // Header values may be keys: they stay out of error texts.
        for (const auto& header : c.headers)
            EXPECT_EQ(response.error().to_string().find(header.value), std::string::npos);
        const auto stream = client.open_stream(request, {});
        ASSERT_FALSE(stream.has_value());
        EXPECT_EQ(stream.error().kind, c.kind);
    }
    EXPECT_TRUE(server.requests().empty());

    // The scheme is matched ignoring case.
    const auto upper = client.send(HttpRequest{.url = "HTTP://" + authority + "/x"}, {});
    ASSERT_TRUE(upper.has_value()) << upper.error().to_string();
    EXPECT_EQ(upper->status, 200);
}

// The names below are under .invalid, which no resolver answers: reaching the server proves curl
// took the pinned addresses and did not look the name up.
TEST(HttpClient, PinnedHostIsReachedWithoutALookup)
{
    HttpTestServer server;
    server.answer("GET", "/pinned", Reply{.body = "here"});
    const auto port = static_cast<std::uint16_t>(server.port());
    const std::string authority = ":" + std::to_string(port) + "/pinned";
    struct Case {
        std::string_view name;
        std::string url;
        platform::HttpPin pin;
    };
    const Case cases[] = {
        {"plain name", "http://pin-check.invalid" + authority, {"pin-check.invalid", port, {"127.0.0.1"}}},
        {"host matched ignoring case", "http://PIN-Check.invalid" + authority, {"pin-check.invalid", port, {"127.0.0.1"}}},
        {"trailing dot", "http://pin-check.invalid." + authority, {"pin-check.invalid.", port, {"127.0.0.1"}}},
        // The v6 address goes in brackets; a malformed entry would be dropped and the lookup fail.
        {"v6 and v4 addresses", "http://pin-check.invalid" + authority, {"pin-check.invalid", port, {"::1", "127.0.0.1"}}},
    };
    const HttpClient client = test_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = client.send(HttpRequest{.url = c.url, .pins = {c.pin}}, {});
        ASSERT_TRUE(response.has_value()) << response.error().to_string();
        EXPECT_EQ(response->body, "here");
        EXPECT_EQ(server.requests().back().header("host"), c.url.substr(7, c.url.find('/', 7) - 7));
    }

    // Without the pin the same name does not resolve at all.
    const auto unpinned = client.send(HttpRequest{.url = "http://pin-check.invalid" + authority}, {});
    ASSERT_FALSE(unpinned.has_value());
    EXPECT_EQ(unpinned.error().kind, HttpErrorKind::Connect) << unpinned.error().to_string();
}

TEST(HttpClient, RefusesMalformedPinsBeforeAnyIo)
{
    HttpTestServer server;
    server.answer("GET", "/x", Reply{});
    const auto port = static_cast<std::uint16_t>(server.port());
    const std::string url = "http://pin-check.invalid:" + std::to_string(port) + "/x";
    struct Case {
        std::string_view name;
        platform::HttpPin pin;
    };
    const Case cases[] = {
        {"no address", {"pin-check.invalid", port, {}}},
        {"a name for an address", {"pin-check.invalid", port, {"localhost"}}},
        {"two addresses in one", {"pin-check.invalid", port, {"127.0.0.1,10.0.0.1"}}},
        {"bracketed v6", {"pin-check.invalid", port, {"[::1]"}}},
        {"no port", {"pin-check.invalid", 0, {"127.0.0.1"}}},
        {"empty host", {"", port, {"127.0.0.1"}}},
        {"colon in the host", {"pin-check.invalid:1", port, {"127.0.0.1"}}},
        {"removal prefix", {"-pin-check.invalid", port, {"127.0.0.1"}}},
    };
    const HttpClient client = test_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpRequest request{.url = url, .pins = {c.pin}};
        const auto response = client.send(request, {});
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpErrorKind::InvalidRequest) << response.error().to_string();
        const auto stream = client.open_stream(request, {});
        ASSERT_FALSE(stream.has_value());
        EXPECT_EQ(stream.error().kind, HttpErrorKind::InvalidRequest);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ReportsConnectFailureAndTimeout)
{
    HttpTestServer server;
    server.hold("GET", "/slow");

    const auto refused = test_client().send(HttpRequest{.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/"}, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect) << refused.error().to_string();
    EXPECT_FALSE(refused.error().detail.empty());

    const auto slow = test_client(300ms).send(HttpRequest{.url = server.url("/slow")}, {});
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().kind, HttpErrorKind::Timeout) << slow.error().to_string();

    // A request's own time-out replaces the client's.
    const auto own = test_client().send(HttpRequest{.url = server.url("/slow"), .timeout = 300ms}, {});
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(own.error().kind, HttpErrorKind::Timeout) << own.error().to_string();
}

TEST(HttpStream, DeliversServerSentEventsAsTheyArrive)
{
    HttpTestServer server;
    // Chunk edges fall inside a field name, inside a CRLF and between events.
    server.stream("POST", "/v1/chat",
        StreamPlan{.chunks = {"event: delta\r\nda", "ta: {\"text\":\"Hel\"}\r", "\n\r\n: ping\n\ndata: lo\n", "\ndata: [DONE]\n\n"},
            .delay = 20ms});

    auto stream = test_client().open_stream(
        HttpRequest{.method = HttpMethod::Post, .url = server.url("/v1/chat"), .headers = {{"Accept", "text/event-stream"}}, .body = "{}"}, {});
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->headers().find("content-type"), "text/event-stream");

    platform::SseParser parser;
    std::vector<platform::SseEvent> events;
    while (true) {
        auto chunk = stream->next_chunk({});
        ASSERT_TRUE(chunk.has_value()) << chunk.error().to_string();
        if (!*chunk)
            break;
        EXPECT_FALSE((*chunk)->empty());
        auto fed = parser.feed(**chunk);
        ASSERT_TRUE(fed.has_value()) << fed.error().to_string();
        for (auto& event : *fed)
            events.push_back(std::move(event));
    }
    if (auto last = parser.finish())
        events.push_back(std::move(*last));

    const std::vector<platform::SseEvent> expected = {
        {.event = "delta", .data = "{\"text\":\"Hel\"}", .id = ""},
        {.event = "message", .data = "lo", .id = ""},
        {.event = "message", .data = "[DONE]", .id = ""},
    };
    EXPECT_EQ(events, expected);
    // A finished stream stays finished.
    const auto after = stream->next_chunk({});
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, std::nullopt);
}

TEST(HttpStream, ErrorStatusIsAResponseWithItsBody)
{
    HttpTestServer server;
    server.answer("POST", "/v1/chat", Reply{.status = 429, .headers = {{"Retry-After", "3"}}, .body = "{\"error\":\"slow down\"}", .content_type = "application/json"});

    auto stream = test_client().open_stream(HttpRequest{.method = HttpMethod::Post, .url = server.url("/v1/chat")}, {});
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    EXPECT_EQ(stream->status(), 429);
    EXPECT_EQ(stream->headers().find("retry-after"), "3");
    std::string body;
    while (true) {
        auto chunk = stream->next_chunk({});
        ASSERT_TRUE(chunk.has_value()) << chunk.error().to_string();
        if (!*chunk)
            break;
        body += **chunk;
    }
    EXPECT_EQ(body, "{\"error\":\"slow down\"}");
}

TEST(HttpStream, DroppedConnectionIsAnErrorNotAnEnd)
{
    HttpTestServer server;
    server.stream("GET", "/events", StreamPlan{.chunks = {"data: one\n\n", "data: tw"}, .delay = 10ms, .end = StreamEnd::Drop});

    auto stream = test_client().open_stream(HttpRequest{.url = server.url("/events")}, {});
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    std::string received;
    std::optional<platform::HttpError> failure;
    while (!failure) {
        auto chunk = stream->next_chunk({});
        if (!chunk.has_value()) {
            failure = chunk.error();
            break;
        }
        ASSERT_TRUE(chunk->has_value()) << "the dropped body ended as if complete";
        received += **chunk;
    }
    // What arrived before the drop is still handed out, then the failure.
    EXPECT_EQ(received, "data: one\n\ndata: tw");
    EXPECT_EQ(failure->kind, HttpErrorKind::Io) << failure->to_string();
    const auto again = stream->next_chunk({});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, HttpErrorKind::Io);

    const auto buffered = test_client().send(HttpRequest{.url = server.url("/events")}, {});
    ASSERT_FALSE(buffered.has_value());
    EXPECT_EQ(buffered.error().kind, HttpErrorKind::Io) << buffered.error().to_string();
}

TEST(HttpClient, StopCancelsAtOnce)
{
    HttpTestServer server;
    server.hold("GET", "/never");
    server.stream("GET", "/stalls", StreamPlan{.chunks = {"data: first\n\n"}, .end = StreamEnd::Hold});
    const HttpClient client = test_client();

    struct Case {
        std::string_view name;
        // Calls `blocking()` just before the call that is expected to block.
        std::function<std::optional<platform::HttpError>(std::stop_token, const std::function<void()>& blocking)> call;
    };
    const Case cases[] = {
        {"send waiting for an answer",
            [&](std::stop_token stop, const std::function<void()>& blocking) -> std::optional<platform::HttpError> {
                blocking();
                auto response = client.send(HttpRequest{.url = server.url("/never")}, stop);
                return response.has_value() ? std::nullopt : std::optional(response.error());
            }},
        {"open_stream waiting for the head",
            [&](std::stop_token stop, const std::function<void()>& blocking) -> std::optional<platform::HttpError> {
                blocking();
                auto stream = client.open_stream(HttpRequest{.url = server.url("/never")}, stop);
                return stream.has_value() ? std::nullopt : std::optional(stream.error());
            }},
        {"next_chunk waiting for more body",
            [&](std::stop_token stop, const std::function<void()>& blocking) -> std::optional<platform::HttpError> {
                auto stream = client.open_stream(HttpRequest{.url = server.url("/stalls")}, stop);
                if (!stream.has_value())
                    return stream.error();
                std::string body;
                while (body.size() < std::string_view("data: first\n\n").size()) {
                    auto chunk = stream->next_chunk(stop);
                    if (!chunk.has_value() || !*chunk)
                        return platform::HttpError{.kind = HttpErrorKind::Other, .detail = "first chunk missing", .cause = nullptr};
                    body += **chunk;
                }
                blocking();
                auto chunk = stream->next_chunk(stop);
                return chunk.has_value() ? std::nullopt : std::optional(chunk.error());
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.requests().size();
        std::stop_source stop;
        std::promise<void> blocking;
        auto about_to_block = blocking.get_future();
        auto outcome = std::async(std::launch::async, [&] { return c.call(stop.get_token(), [&] { blocking.set_value(); }); });
        ASSERT_EQ(about_to_block.wait_for(kDeadline), std::future_status::ready);
        ASSERT_TRUE(server.wait_for_requests(before + 1, kDeadline));
        stop.request_stop();
        // The client's own time-out is 20 s, so finishing within this deadline means the stop did it.
        ASSERT_EQ(outcome.wait_for(kDeadline), std::future_status::ready);
        const auto error = outcome.get();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind, HttpErrorKind::Cancelled) << error->to_string();
    }

    std::stop_source stopped;
    stopped.request_stop();
    const auto early = client.send(HttpRequest{.url = server.url("/never")}, stopped.get_token());
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().kind, HttpErrorKind::Cancelled);
}

} // namespace
