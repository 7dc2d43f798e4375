// An HTTP server on 127.0.0.1 for tests: it stands in for model providers, MCP servers and the other
// outside services, so clients are tested against a real socket and real HTTP framing.
//
// The server listens on a free port from construction and answers on its own threads until it is
// destroyed. Routes are registered by method and exact path (no patterns), at any time, from the test's
// thread; a request to an unknown route gets 404. Every request is recorded before it is answered, so a
// test can assert on what the client sent, or wait until a request has arrived.
// Handlers that delay or hold their answer wait on the server's own stop signal, so destroying the
// server ends them at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform_test {

struct RecordedRequest {
    std::string method {};
    std::string path {};
    // Names lower-cased.
    std::vector<std::pair<std::string, std::string>> headers {};
    std::string body {};

    // The first value of the header, the name matched ignoring case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers {};
    std::string body {};
    std::string content_type = "text/plain";
};

// How a streamed answer ends after its last chunk.
enum class StreamEnd {
    Finish, // the closing chunk: a clean end of the body
    Drop,   // the connection closes without the closing chunk
    Hold,   // nothing more is sent until the server is destroyed
};

struct StreamPlan {
    // Sent as they are, one write each: a chunk may end anywhere, even inside an event or a line end.
    std::vector<std::string> chunks {};
    // Pause before each chunk after the first.
    std::chrono::milliseconds delay{0};
    StreamEnd end = StreamEnd::Finish;
    int status = 200;
    std::string content_type = "text/event-stream";
};

// Plain HTTP, or HTTPS with a throwaway self-signed certificate for 127.0.0.1 made when the server
// starts. Only a client given `ca_bundle_path()` as its trust store accepts that certificate.
enum class Transport { Plain, Tls };

class HttpTestServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    // Throws std::runtime_error when no port can be bound, the certificate cannot be made or the
    // server does not come up.
    explicit HttpTestServer(Transport transport = Transport::Plain);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    [[nodiscard]] int port() const;
    // "http://127.0.0.1:<port><path>", or "https://..." in TLS mode.
    [[nodiscard]] std::string url(std::string_view path) const;
    // TLS mode: a PEM file holding the server's certificate, removed with the server. Empty in plain
    // mode.
    [[nodiscard]] std::string ca_bundle_path() const;

    void handle(std::string_view method, std::string_view path, Handler handler);
    void answer(std::string_view method, std::string_view path, Reply reply);
    void stream(std::string_view method, std::string_view path, StreamPlan plan);
    // Takes the request and never answers it (until the server is destroyed).
    void hold(std::string_view method, std::string_view path);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    // Waits until `count` requests have arrived; false if the deadline passed first.
    [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const;

private:
    struct State;
    std::unique_ptr<State> m_state {};
};

} // namespace platform_test
