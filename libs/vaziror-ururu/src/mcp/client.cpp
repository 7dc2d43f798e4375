#include "vaziror_ururu/mcp/client.h"

#include "platform/channel.h"
#include "platform/guarded.h"
#include "platform/log.h"
#include "platform/oneshot.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace vaziror_ururu::mcp {

using nlohmann::json;

namespace {

using Reply = std::expected<json, McpRequestError>;

// How long telling the server of a cancelled request may take; the caller is already done waiting.
constexpr std::chrono::seconds kCancelNoticeTimeout {5};

// A text the server chose, as an error message shows it: quoted, escaped, and cut short, since a
// server may send anything up to the message limit.
std::string quoted_excerpt(std::string_view text)
{
    constexpr std::size_t kShown = 64;
    auto shown = json(std::string(text.substr(0, kShown))).dump(-1, ' ', false, json::error_handler_t::replace);
    return text.size() > kShown ? shown + "…" : shown;
}

struct CoreState {
    std::int64_t next_id = 1;
    std::map<std::int64_t, platform::OneshotSender<Reply>> pending {};
    std::optional<std::string> closed_reason {};
};

} // namespace

struct McpClient::Core {
    Core()
        : Core(platform::make_unbounded_channel<json>())
    {
    }
    explicit Core(std::pair<platform::Sender<json>, platform::Receiver<json>> channel)
        : notices(std::move(channel.first))
        , notice_queue(std::move(channel.second))
    {
    }

    platform::Guarded<CoreState> state {};
    // Borrowed: the client closes the transport (which stops all sink calls) before the transport dies.
    McpTransport* transport = nullptr;
    // The notifier task's queue. Never used directly: each caller sends on a copy of its own.
    const platform::Sender<json> notices;
    // The receiving end until the client's notifier task takes it.
    std::optional<platform::Receiver<json>> notice_queue;

    void deliver(const json& message);
    void closed(const std::string& reason);
};

std::string McpRequestError::to_string() const
{
    switch (kind) {
    case McpRequestErrorKind::TransportClosed:
        return fmt::format("transport closed: {}", detail);
    case McpRequestErrorKind::Transport:
        return fmt::format("transport error: {}", detail);
    case McpRequestErrorKind::Server:
        return fmt::format("server error {}: {}", code, detail);
    case McpRequestErrorKind::InvalidResponse:
        return fmt::format("invalid response: {}", detail);
    case McpRequestErrorKind::TimedOut:
        return "timed out waiting for the server";
    case McpRequestErrorKind::Cancelled:
        return "cancelled";
    }
    return detail;
}

void McpClient::Core::deliver(const json& message)
{
    if (!message.is_object())
        return;
    bool has_method = message.contains("method") && message["method"].is_string();
    if (has_method) {
        if (!message.contains("id"))
            return; // notifications need no answer; a changed tool list waits for the next reconnect
        json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
        if (message["method"] == "ping")
            answer["result"] = json::object();
        else
            answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
        (void)transport->send(answer, {}, platform::Deadline::after(std::chrono::seconds(10)));
        return;
    }
    if (!message.contains("id") || !message["id"].is_number_integer())
        return; // not an answer to anything this client asked
    auto id = message["id"].get<std::int64_t>();
    auto sender = state.with_lock([&](CoreState& s) -> std::optional<platform::OneshotSender<Reply>> {
        auto found = s.pending.find(id);
        if (found == s.pending.end())
            return std::nullopt;
        auto taken = std::move(found->second);
        s.pending.erase(found);
        return taken;
    });
    if (!sender)
        return;
    Reply reply;
    if (message.contains("error")) {
        const auto& error = message["error"];
        McpRequestError failure {.kind = McpRequestErrorKind::Server};
        if (error.is_object()) {
            if (error.contains("code") && error["code"].is_number_integer())
                failure.code = error["code"].get<std::int64_t>();
            if (error.contains("message") && error["message"].is_string())
                failure.detail = error["message"].get<std::string>();
        }
        reply = std::unexpected(std::move(failure));
    } else if (message.contains("result")) {
        reply = message["result"];
    } else {
        reply = std::unexpected(McpRequestError {.kind = McpRequestErrorKind::InvalidResponse, .detail = "answer without result or error"});
    }
    (void)std::move(*sender).send(std::move(reply));
}

void McpClient::Core::closed(const std::string& reason)
{
    auto senders = state.with_lock([&](CoreState& s) {
        if (!s.closed_reason)
            s.closed_reason = reason;
        return std::exchange(s.pending, {});
    });
    for (auto& [id, sender] : senders)
        (void)std::move(sender).send(std::unexpected(McpRequestError {.kind = McpRequestErrorKind::TransportClosed, .detail = reason}));
}

namespace {

// The notifier's body: sends each queued notice within its own time allowance, until stopped.
void send_notices(McpTransport& transport, platform::Receiver<json> notices, std::stop_token stop)
{
    while (auto notice = notices.recv(stop)) {
        if (auto sent = transport.send(*notice, stop, platform::Deadline::after(kCancelNoticeTimeout)); !sent && !stop.stop_requested()) {
            platform::log::debug("vaziror_ururu::mcp::client", "could not tell the MCP server of a cancelled request",
                {{"error", sent.error()}});
        }
    }
}

} // namespace

McpClient::McpClient(std::unique_ptr<McpTransport> transport)
    : m_transport(std::move(transport))
    , m_core(std::make_shared<Core>())
    , m_notifier(platform::Task::spawn("mcp-notifier",
          [transport = m_transport.get(), queue = *std::exchange(m_core->notice_queue, std::nullopt)](std::stop_token stop) mutable {
              send_notices(*transport, std::move(queue), std::move(stop));
          }))
{
    m_core->transport = m_transport.get();
}

McpClient::~McpClient()
{
    // A notice still on its way is abandoned: the client is going, and with it the session.
    m_notifier.request_stop();
    if (m_transport)
        m_transport->close();
    if (auto joined = m_notifier.join(); !joined)
        platform::log::error("vaziror_ururu::mcp::client", "the MCP notifier task panicked", {{"panic", joined.error().to_string()}});
    m_core->closed("client shut down");
}

std::expected<std::unique_ptr<McpClient>, McpRequestError> McpClient::initialize(
    std::unique_ptr<McpTransport> transport, std::stop_token stop, platform::Deadline deadline)
{
    std::unique_ptr<McpClient> client(new McpClient(std::move(transport)));
    auto core = client->m_core;
    client->m_transport->start(McpInboundSink {
        .on_message = [core](const json& message) { core->deliver(message); },
        .on_closed = [core](const std::string& reason) { core->closed(reason); },
    });
    json params = {
        {"protocolVersion", kMcpProtocolVersion},
        {"capabilities", json::object()},
        {"clientInfo", {{"name", "kestrovin"}, {"version", "0.1.0"}}},
    };
    auto result = client->request("initialize", params, stop, deadline);
    if (!result)
        return std::unexpected(std::move(result).error());
    if (!result->is_object() || !result->contains("protocolVersion") || !(*result)["protocolVersion"].is_string())
        return std::unexpected(McpRequestError {.kind = McpRequestErrorKind::InvalidResponse, .detail = "initialize result without protocolVersion"});
    auto version = (*result)["protocolVersion"].get<std::string>();
    if (std::find(std::begin(kSupportedMcpProtocolVersions), std::end(kSupportedMcpProtocolVersions), version)
        == std::end(kSupportedMcpProtocolVersions))
        return std::unexpected(McpRequestError {.kind = McpRequestErrorKind::InvalidResponse,
            .detail = fmt::format("the server chose protocol version {}, which this client does not speak (it speaks {})",
                quoted_excerpt(version), fmt::join(kSupportedMcpProtocolVersions, ", "))});
    client->m_protocol_version = version;
    client->m_transport->set_protocol_version(std::move(version));
    auto sent = client->notify("notifications/initialized", json::object(), stop, deadline);
    if (!sent)
        return std::unexpected(std::move(sent).error());
    client->m_transport->handshake_complete();
    return client;
}

std::expected<json, McpRequestError> McpClient::request(
    std::string_view method, const json& params, std::stop_token stop, platform::Deadline deadline) const
{
    auto [sender, receiver] = platform::make_oneshot<Reply>();
    auto registered = m_core->state.with_lock([&](CoreState& s) -> std::expected<std::int64_t, std::string> {
        if (s.closed_reason)
            return std::unexpected(*s.closed_reason);
        auto id = s.next_id++;
        s.pending.emplace(id, std::move(sender));
        return id;
    });
    if (!registered)
        return std::unexpected(McpRequestError {.kind = McpRequestErrorKind::TransportClosed, .detail = registered.error()});
    auto id = *registered;
    auto forget = [&] { m_core->state.with_lock([&](CoreState& s) { s.pending.erase(id); }); };

    // The server may already be working on a request we stop waiting for: it is told, so it can
    // stop too. The handshake's own request is never cancelled (the protocol forbids it); a failed
    // handshake closes the transport instead.
    auto give_up = [&](McpRequestErrorKind kind) {
        forget();
        if (method != "initialize") {
            const auto* reason = kind == McpRequestErrorKind::TimedOut ? "the client stopped waiting: timed out" : "the client cancelled the request";
            platform::Sender<json> notices = m_core->notices;
            (void)notices.try_send(json {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                {"params", {{"requestId", id}, {"reason", reason}}}});
        }
        return std::unexpected(McpRequestError {.kind = kind});
    };

    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    if (auto sent = m_transport->send(message, stop, deadline); !sent) {
        // Over HTTP the answer comes on the request itself, so a stop or the deadline ends the send.
        if (stop.stop_requested())
            return give_up(McpRequestErrorKind::Cancelled);
        if (deadline.has_passed())
            return give_up(McpRequestErrorKind::TimedOut);
        forget();
        return std::unexpected(McpRequestError {.kind = McpRequestErrorKind::Transport, .detail = sent.error()});
    }
    auto reply = receiver.recv_until(deadline, stop);
    if (!reply) {
        switch (reply.error().kind) {
        case platform::WaitErrorKind::TimedOut:
            return give_up(McpRequestErrorKind::TimedOut);
        case platform::WaitErrorKind::Stopped:
            return give_up(McpRequestErrorKind::Cancelled);
        default:
            forget();
            return std::unexpected(McpRequestError {.kind = McpRequestErrorKind::TransportClosed, .detail = "client shut down"});
        }
    }
    return std::move(reply).value();
}

std::expected<void, McpRequestError> McpClient::notify(
    std::string_view method, const json& params, std::stop_token stop, platform::Deadline deadline) const
{
    json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    if (auto sent = m_transport->send(message, stop, deadline); !sent)
        return std::unexpected(McpRequestError {.kind = McpRequestErrorKind::Transport, .detail = sent.error()});
    return {};
}

std::expected<json, McpRequestError> McpClient::list_all_tools(std::stop_token stop, platform::Deadline deadline) const
{
    json tools = json::array();
    std::optional<std::string> cursor;
    // A server that hands out a cursor it gave before (or one that never ends) would keep us paging
    // until the deadline; every cursor is remembered, and the pages are counted. Cursors are kept as
    // hashes: each may be as long as a message, and a collision only ends a listing early.
    std::set<std::size_t> seen_cursors;
    int pages = 0;
    do {
        if (++pages > kMaxToolListPages)
            return std::unexpected(McpRequestError {.kind = McpRequestErrorKind::InvalidResponse,
                .detail = fmt::format("tools/list ran past {} pages", kMaxToolListPages)});
        json params = json::object();
        if (cursor)
            params["cursor"] = *cursor;
        auto page = request("tools/list", params, stop, deadline);
        if (!page)
            return std::unexpected(std::move(page).error());
        if (!page->is_object() || !page->contains("tools") || !(*page)["tools"].is_array())
            return std::unexpected(McpRequestError {.kind = McpRequestErrorKind::InvalidResponse, .detail = "tools/list result without a tools array"});
        for (auto& tool : (*page)["tools"])
            tools.push_back(std::move(tool));
        cursor.reset();
        if (page->contains("nextCursor") && (*page)["nextCursor"].is_string()) {
            cursor = (*page)["nextCursor"].get<std::string>();
            if (!seen_cursors.insert(std::hash<std::string> {}(*cursor)).second)
                return std::unexpected(McpRequestError {.kind = McpRequestErrorKind::InvalidResponse,
                    .detail = fmt::format("tools/list repeated the cursor {}", quoted_excerpt(*cursor))});
        }
    } while (cursor);
    return tools;
}

} // namespace vaziror_ururu::mcp
