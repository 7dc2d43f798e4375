// Our MCP client: JSON-RPC 2.0 requests over one transport (a server's standard I/O, or streamable
// HTTP), the initialize handshake, and the answers the client owes a server.
//
// A transport delivers every inbound message to the client's sink, on its own reader thread
// (standard I/O) or on the thread that sent the request (HTTP). The client matches responses to
// requests by id and wakes the waiting caller through a one-shot reply. Requests may be made from
// any number of threads at once; each waits with the caller's stop token and deadline. When the
// transport closes (the server exited, or sent something undecodable), every waiting and later
// request fails with the reason.
//
// The handshake settles the protocol version: the server's answer must name one this client speaks
// (`kSupportedMcpProtocolVersions`), and the transport sends that one, not our own proposal, with
// every later request that carries a version.
//
// A request that is stopped (its stop token, or its deadline passed) is forgotten and the server is
// told with `notifications/cancelled`, so it can stop the work; a late answer is dropped. The notice
// is sent by the client's own notifier task, so the stopped caller returns at once even when the
// server is slow to take it (over HTTP it is a POST of its own).
//
// Server-initiated traffic gets the defaults: `ping` is answered with an empty result, every other
// request with "method not found", and notifications are ignored.
#pragma once

#include "platform/sleep.h"
#include "platform/task.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace vaziror_ururu::mcp {

enum class McpRequestErrorKind : std::uint8_t {
    TransportClosed, // detail: why the transport closed
    Transport,       // detail: the send failed (HTTP status or connection error)
    Server,          // the server answered with a JSON-RPC error: code and detail (its message)
    InvalidResponse, // detail: what was wrong with the answer
    TimedOut,
    Cancelled,
};

struct McpRequestError {
    McpRequestErrorKind kind = McpRequestErrorKind::Transport;
    std::string detail {};
    std::int64_t code = 0;

    [[nodiscard]] std::string to_string() const;
};

// Where a transport hands what arrives. Both are called on the transport's delivering thread,
// never after close() has returned.
struct McpInboundSink {
    std::function<void(const nlohmann::json& message)> on_message;
    std::function<void(const std::string& reason)> on_closed;
};

// The two implementations: the framed standard I/O of a child, and streamable HTTP.
class McpTransport {
public:
    McpTransport() = default;
    McpTransport(const McpTransport&) = delete;
    McpTransport& operator=(const McpTransport&) = delete;
    McpTransport(McpTransport&&) = delete;
    McpTransport& operator=(McpTransport&&) = delete;
    virtual ~McpTransport() = default;

    // Begins delivery; called once, before the first send.
    virtual void start(McpInboundSink sink) = 0;
    // Sends one message. The HTTP transport delivers the messages its answer carries before returning.
    [[nodiscard]] virtual std::expected<void, std::string> send(
        const nlohmann::json& message, std::stop_token stop, platform::Deadline deadline) = 0;
    // Ends delivery and releases the transport's threads; idempotent.
    virtual void close() = 0;

    // The handshake settled on `version`; called before the `initialized` notification is sent.
    virtual void set_protocol_version(std::string version) { (void)version; }
    // The handshake is complete: a transport that can hear from the server outside the answers to
    // its requests starts listening now.
    virtual void handshake_complete() {}
};

class McpClient {
public:
    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;
    McpClient(McpClient&&) = delete;
    McpClient& operator=(McpClient&&) = delete;
    ~McpClient(); // closes the transport

    // Starts the transport and runs the handshake: `initialize`, then `notifications/initialized`.
    [[nodiscard]] static std::expected<std::unique_ptr<McpClient>, McpRequestError> initialize(
        std::unique_ptr<McpTransport> transport, std::stop_token stop, platform::Deadline deadline);

    // The `result` member of the server's answer.
    [[nodiscard]] std::expected<nlohmann::json, McpRequestError> request(
        std::string_view method, const nlohmann::json& params, std::stop_token stop, platform::Deadline deadline) const;
    [[nodiscard]] std::expected<void, McpRequestError> notify(
        std::string_view method, const nlohmann::json& params, std::stop_token stop, platform::Deadline deadline) const;

    // Every tool of `tools/list`, following the page cursor; the tool objects as the server sent them.
    // A cursor the server already gave, or more than `kMaxToolListPages` pages, is an invalid response.
    [[nodiscard]] std::expected<nlohmann::json, McpRequestError> list_all_tools(
        std::stop_token stop, platform::Deadline deadline) const;

    // The protocol version the handshake settled on.
    [[nodiscard]] const std::string& protocol_version() const { return m_protocol_version; }

    struct Core;

private:
    explicit McpClient(std::unique_ptr<McpTransport> transport);

    std::unique_ptr<McpTransport> m_transport;
    std::shared_ptr<Core> m_core;
    std::string m_protocol_version {};
    // Sends the cancellation notices; last, so it stops and joins before the transport it uses goes.
    platform::Task m_notifier;
};

// The protocol version this client announces.
inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";
// Every version this client speaks, newest first; a server may answer with any of them.
inline constexpr std::string_view kSupportedMcpProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
// A server whose tool list runs longer than this is treated as looping.
inline constexpr int kMaxToolListPages = 1000;

} // namespace vaziror_ururu::mcp
