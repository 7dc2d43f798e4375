#include "vaziror_ururu/mcp/transport.h"
#include "platform/json.h"

#include "platform/ascii.h"
#include "platform/channel.h"
#include "platform/log.h"
#include "platform/sse.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace vaziror_ururu::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "vaziror_ururu::mcp::transport";

// The standalone stream is reopened after this long unless the server asked for another delay, and
// no longer after this many streams in a row that brought nothing.
constexpr std::chrono::seconds kDefaultReconnectDelay {1};
constexpr std::chrono::milliseconds kMinReconnectDelay {50};
constexpr int kMaxFruitlessStreams = 5;

// A decoded inbound item: a JSON-RPC message object (or a batch of them).
std::expected<json, std::string> decode_message(std::string_view line)
{
    auto parsed = platform::parse_json(line);
    if (!parsed)
        return std::unexpected(parsed.error().to_string());
    json value = std::move(*parsed);
    auto is_message = [](const json& item) {
        return item.is_object() && item.contains("jsonrpc") && item["jsonrpc"] == "2.0"
            && (item.contains("method") || (item.contains("id") && (item.contains("result") || item.contains("error"))));
    };
    if (value.is_array() && !value.empty() && std::all_of(value.begin(), value.end(), is_message))
        return value;
    if (!is_message(value))
        return std::unexpected(std::string("not a JSON-RPC message"));
    return value;
}

void deliver_decoded(const McpInboundSink& sink, const json& value)
{
    if (value.is_array()) {
        for (const auto& item : value)
            sink.on_message(item);
    } else {
        sink.on_message(value);
    }
}

class FramedStdioTransport final : public McpTransport {
public:
    FramedStdioTransport(platform::UniqueFd reader, platform::UniqueFd writer, McpTransportLimits limits)
        : FramedStdioTransport(std::move(reader), std::move(writer), limits, platform::make_unbounded_channel<std::string>())
    {
    }

    FramedStdioTransport(platform::UniqueFd reader, platform::UniqueFd writer, McpTransportLimits limits,
        std::pair<platform::Sender<std::string>, platform::Receiver<std::string>> channel)
        : m_limits(limits)
        , m_reader(std::move(reader))
        , m_writer(std::move(writer))
        , m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
        , m_outbound(std::move(channel.first))
        , m_outbound_rx(std::move(channel.second))
    {
    }

    ~FramedStdioTransport() override { close(); }

    void start(McpInboundSink sink) override
    {
        m_write_thread = std::jthread([this](std::stop_token stop) { write_loop(stop); });
        m_read_thread = std::jthread([this, sink = std::move(sink)](std::stop_token stop) { read_loop(stop, sink); });
    }

    std::expected<void, std::string> send(const json& message, std::stop_token, platform::Deadline) override
    {
        auto line = message.dump(-1, ' ', false, json::error_handler_t::replace);
        line += '\n';
        if (!m_outbound.try_send(std::move(line)))
            return std::unexpected(std::string("transport closed"));
        return {};
    }

    void close() override
    {
        if (m_closed.exchange(true))
            return;
        m_read_thread.request_stop();
        m_write_thread.request_stop();
        std::uint64_t one = 1;
        (void)!::write(m_wake.get(), &one, sizeof one);
        if (m_read_thread.joinable())
            m_read_thread.join();
        if (m_write_thread.joinable())
            m_write_thread.join();
    }

private:
    // Waits until `fd` is ready for `events` or the transport is closing; false when closing.
    bool wait_ready(int fd, short events)
    {
        while (true) {
            pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0}, {.fd = m_wake.get(), .events = POLLIN, .revents = 0}};
            int rc = ::poll(fds, 2, -1);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0 || (fds[1].revents & POLLIN) != 0)
                return false;
            return true;
        }
    }

    void write_loop(std::stop_token stop)
    {
        // A server that has gone away makes writes fail with EPIPE; the signal that comes with it
        // would end the whole application, so this thread keeps it blocked and takes it off again.
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
        int flags = ::fcntl(m_writer.get(), F_GETFL);
        if (flags >= 0)
            ::fcntl(m_writer.get(), F_SETFL, flags | O_NONBLOCK);

        while (true) {
            auto line = m_outbound_rx.recv(stop);
            if (!line)
                return;
            std::string_view rest = *line;
            while (!rest.empty()) {
                auto written = ::write(m_writer.get(), rest.data(), rest.size());
                if (written > 0) {
                    rest.remove_prefix(static_cast<std::size_t>(written));
                    continue;
                }
                if (written < 0 && errno == EINTR)
                    continue;
                if (written < 0 && errno == EAGAIN) {
                    if (!wait_ready(m_writer.get(), POLLOUT))
                        return;
                    continue;
                }
                if (errno == EPIPE) {
                    const timespec zero {};
                    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
                    }
                }
                // The server's input is gone; its end of output tells the client the rest.
                m_writer.reset();
                return;
            }
        }
    }

    void read_loop(std::stop_token stop, const McpInboundSink& sink)
    {
        const std::size_t limit = m_limits.max_message_bytes;
        // The unfinished line. `scanned` bytes of it are known to hold no line end, so each byte is
        // searched once however many reads a long line takes.
        std::string buffer;
        std::size_t scanned = 0;
        std::string chunk(64 * 1024, '\0');
        auto fail = [&](const std::string& error) {
            platform::log::error(kLogTarget, "MCP server sent an undecodable message; closing transport", {{"error", error}});
            sink.on_closed(fmt::format("undecodable message from server: {}", error));
        };
        // Hands over every complete line in the buffer; false once one failed to decode.
        auto take_lines = [&](bool at_end) {
            std::size_t start = 0;
            while (true) {
                auto newline = buffer.find('\n', std::max(start, scanned));
                if (newline == std::string::npos) {
                    if (at_end && start < buffer.size())
                        newline = buffer.size();
                    else
                        break;
                }
                std::string_view line(buffer.data() + start, newline - start);
                if (line.size() > limit) {
                    fail(fmt::format("line of {} bytes exceeds the limit of {} bytes", line.size(), limit));
                    return false;
                }
                start = std::min(newline + 1, buffer.size());
                if (line.find_first_not_of(" \t\r") == std::string_view::npos)
                    continue;
                auto decoded = decode_message(line);
                if (!decoded) {
                    fail(decoded.error());
                    return false;
                }
                deliver_decoded(sink, *decoded);
            }
            if (start > 0)
                buffer.erase(0, start);
            scanned = buffer.size();
            if (buffer.size() > limit) {
                fail(fmt::format("line exceeds the limit of {} bytes", limit));
                return false;
            }
            return true;
        };

        while (!stop.stop_requested()) {
            if (!wait_ready(m_reader.get(), POLLIN))
                return;
            auto got = ::read(m_reader.get(), chunk.data(), chunk.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got < 0) {
                fail(fmt::format("read error: {}", std::strerror(errno)));
                return;
            }
            if (got == 0) {
                if (take_lines(true))
                    sink.on_closed("the server closed its output");
                return;
            }
            buffer.append(chunk.data(), static_cast<std::size_t>(got));
            if (!take_lines(false))
                return;
        }
    }

    McpTransportLimits m_limits;
    platform::UniqueFd m_reader;
    platform::UniqueFd m_writer;
    platform::UniqueFd m_wake;
    platform::Sender<std::string> m_outbound;
    platform::Receiver<std::string> m_outbound_rx;
    std::atomic<bool> m_closed {false};
    // Last: stopped and joined before the descriptors they use are closed.
    std::jthread m_write_thread;
    std::jthread m_read_thread;
};

class StreamableHttpTransport final : public McpTransport {
public:
    StreamableHttpTransport(std::string url, McpHttpClient client, McpTransportLimits limits)
        : m_url(std::move(url))
        , m_client(std::move(client))
        , m_limits(limits)
    {
    }

    ~StreamableHttpTransport() override { close(); }

    void start(McpInboundSink sink) override { m_sink = std::move(sink); }

    std::expected<void, std::string> send(const json& message, std::stop_token stop, platform::Deadline deadline) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                return std::unexpected(std::string("transport closed"));
            ++m_in_flight;
        }
        auto result = exchange(message, stop, deadline);
        {
            std::lock_guard lock(m_mutex);
            --m_in_flight;
        }
        m_idle.notify_all();
        return result;
    }

    void set_protocol_version(std::string version) override
    {
        std::lock_guard lock(m_mutex);
        m_protocol_version = std::move(version);
    }

    void handshake_complete() override
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_listener.joinable())
            return;
        m_listener = std::jthread([this](std::stop_token stop) { listen(stop); });
    }

    void close() override
    {
        {
            std::unique_lock lock(m_mutex);
            if (m_closed && m_in_flight == 0 && !m_listener.joinable())
                return;
            m_closed = true;
            m_close.request_stop();
            // Deliveries happen inside send; once none is running, none can start.
            m_idle.wait(lock, [&] { return m_in_flight == 0; });
        }
        // The listener's deliveries stop with it; its answers to the server are refused from now on.
        if (m_listener.joinable())
            m_listener.join();
    }

private:
    // The session id and the negotiated version, for every request after the handshake's first.
    void add_session_headers(std::vector<platform::HttpHeader>& headers)
    {
        auto [session, version] = [&] {
            std::lock_guard lock(m_mutex);
            return std::pair(m_session_id, m_protocol_version);
        }();
        if (session)
            headers.push_back({"mcp-session-id", *session});
        if (version)
            headers.push_back({"mcp-protocol-version", *version});
    }

    // A message is one event, usually on one data line: both are held to the message limit.
    platform::SseParser make_event_parser() const
    {
        return platform::SseParser(
            platform::SseLimits {.max_line_bytes = m_limits.max_message_bytes, .max_event_bytes = m_limits.max_message_bytes});
    }

    // Reads an event stream to its end, delivering each message (and counting them in `delivered`);
    // stops early once the answer to `awaited_id` is in.
    std::expected<void, std::string> read_event_stream(platform::HttpStream& stream, platform::SseParser& parser,
        std::stop_token stop, const std::optional<json>& awaited_id, std::size_t& delivered)
    {
        auto handle = [&](const platform::SseEvent& event) -> std::expected<bool, std::string> {
            if (event.event != "message" || event.data.empty())
                return false;
            auto decoded = decode_message(event.data);
            if (!decoded)
                return std::unexpected(fmt::format("undecodable message from server: {}", decoded.error()));
            deliver_decoded(m_sink, *decoded);
            ++delivered;
            return awaited_id && answers(*decoded, *awaited_id);
        };
        while (true) {
            auto chunk = stream.next_chunk(stop);
            if (!chunk)
                return std::unexpected(chunk.error().to_string());
            if (!*chunk) {
                if (auto last = parser.finish()) {
                    if (auto done = handle(*last); !done)
                        return std::unexpected(done.error());
                }
                return {};
            }
            auto events = parser.feed(**chunk);
            if (!events)
                return std::unexpected(events.error().to_string());
            for (const auto& event : *events) {
                auto done = handle(event);
                if (!done)
                    return std::unexpected(done.error());
                if (*done)
                    return {}; // the answer is in; the rest of the stream is not needed
            }
        }
    }

    std::expected<void, std::string> exchange(const json& message, std::stop_token caller_stop, platform::Deadline deadline)
    {
        std::stop_source stop_source;
        std::stop_callback on_caller(caller_stop, [&] { stop_source.request_stop(); });
        std::stop_callback on_close(m_close.get_token(), [&] { stop_source.request_stop(); });

        platform::HttpRequest request {.method = platform::HttpMethod::Post, .url = m_url};
        request.headers = {{"content-type", "application/json"}, {"accept", "application/json, text/event-stream"}};
        add_session_headers(request.headers);
        request.body = message.dump(-1, ' ', false, json::error_handler_t::replace);
        if (!deadline.is_never()) {
            // Rounded up, so that when the transfer times out the caller's deadline has passed too and
            // the caller sees a time-out rather than a transport failure.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.remaining()) + std::chrono::milliseconds(1);
            request.timeout = std::max(left, std::chrono::milliseconds(1));
        }

        auto stream = m_client.open(std::move(request), stop_source.get_token());
        if (!stream)
            return std::unexpected(std::move(stream).error());
        if (auto assigned = stream->headers().find("mcp-session-id"))
            set_session_id(std::string(*assigned));
        int status = stream->status();
        if (status == 202 || status == 204)
            return {};
        if (status < 200 || status >= 300)
            return std::unexpected(fmt::format("HTTP status {}", status));

        std::optional<json> awaited_id;
        if (message.contains("id") && message.contains("method"))
            awaited_id = message["id"];
        const auto content_type = platform::ascii_lowered(stream->headers().find("content-type").value_or(""));
        if (content_type.starts_with("text/event-stream")) {
            auto parser = make_event_parser();
            std::size_t delivered = 0;
            return read_event_stream(*stream, parser, stop_source.get_token(), awaited_id, delivered);
        }

        const std::size_t limit = m_limits.max_message_bytes;
        std::string body;
        while (true) {
            auto chunk = stream->next_chunk(stop_source.get_token());
            if (!chunk)
                return std::unexpected(chunk.error().to_string());
            if (!*chunk)
                break;
            body += **chunk;
            if (body.size() > limit)
                return std::unexpected(fmt::format("response exceeds the limit of {} bytes", limit));
        }
        if (body.find_first_not_of(" \t\r\n") == std::string::npos)
            return {};
        auto decoded = decode_message(body);
        if (!decoded)
            return std::unexpected(fmt::format("undecodable message from server: {}", decoded.error()));
        deliver_decoded(m_sink, *decoded);
        return {};
    }

    // The standalone stream: a GET whose events are the messages the server starts itself. Servers
    // and proxies end idle streams, so an established stream that ends is opened again after the
    // delay the server asked for (`retry:`, else a second), resuming after the last event id; a
    // server whose streams keep ending without a single message is given up on after a few tries.
    // A stream that never connects (refused, or reset before any byte) is one more such try: a
    // server restarting behind its URL is waited for as a stream that ended. A refusal by status
    // (405: the server offers none) ends listening for good.
    void listen(std::stop_token thread_stop)
    {
        std::stop_source stop_source;
        std::stop_callback on_thread(thread_stop, [&] { stop_source.request_stop(); });
        std::stop_callback on_close(m_close.get_token(), [&] { stop_source.request_stop(); });
        const auto stop = stop_source.get_token();

        auto parser = make_event_parser();
        int fruitless = 0;
        while (!stop.stop_requested()) {
            platform::HttpRequest request {.method = platform::HttpMethod::Get, .url = m_url};
            request.headers = {{"accept", "text/event-stream"}};
            add_session_headers(request.headers);
            if (!parser.last_event_id().empty())
                request.headers.push_back({"last-event-id", parser.last_event_id()});
            auto stream = m_client.open(std::move(request), stop);
            if (stop.stop_requested())
                return;
            std::size_t delivered = 0;
            if (!stream) {
                platform::log::warn(kLogTarget, "could not open the MCP server's standalone stream", {{"error", stream.error()}});
            } else {
                const int status = stream->status();
                if (status == 405) {
                    platform::log::debug(kLogTarget, "the MCP server offers no standalone stream", {});
                    return;
                }
                const auto content_type = platform::ascii_lowered(stream->headers().find("content-type").value_or(""));
                if (status < 200 || status >= 300 || !content_type.starts_with("text/event-stream")) {
                    platform::log::warn(kLogTarget, "the MCP server refused its standalone stream",
                        {{"status", std::to_string(status)}, {"content_type", content_type}});
                    return;
                }
                auto read = read_event_stream(*stream, parser, stop, std::nullopt, delivered);
                if (stop.stop_requested())
                    return;
                if (!read)
                    platform::log::warn(kLogTarget, "the MCP server's standalone stream failed", {{"error", read.error()}});
                (void)parser.finish(); // the next stream starts afresh, keeping the last event id and retry
            }
            fruitless = delivered > 0 ? 0 : fruitless + 1;
            if (fruitless >= kMaxFruitlessStreams) {
                platform::log::warn(kLogTarget, "the MCP server's standalone stream keeps ending without messages; not reopened", {});
                return;
            }
            const auto delay = std::max<std::chrono::milliseconds>(parser.retry().value_or(kDefaultReconnectDelay), kMinReconnectDelay);
            if (!platform::sleep_for(delay, stop))
                return;
        }
    }

    static bool answers(const json& decoded, const json& id)
    {
        auto is_answer = [&](const json& item) { return !item.contains("method") && item.contains("id") && item["id"] == id; };
        if (decoded.is_array())
            return std::any_of(decoded.begin(), decoded.end(), is_answer);
        return is_answer(decoded);
    }

    void set_session_id(std::string id)
    {
        std::lock_guard lock(m_mutex);
        m_session_id = std::move(id);
    }

    std::string m_url;
    McpHttpClient m_client;
    McpTransportLimits m_limits;
    McpInboundSink m_sink;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::optional<std::string> m_session_id;
    std::optional<std::string> m_protocol_version;
    int m_in_flight = 0;
    bool m_closed = false;
    std::stop_source m_close;
    // Last: stopped and joined before the state it reads goes away.
    std::jthread m_listener;
};

} // namespace

std::unique_ptr<McpTransport> serve_framed(platform::UniqueFd reader, platform::UniqueFd writer, McpTransportLimits limits)
{
    return std::make_unique<FramedStdioTransport>(std::move(reader), std::move(writer), limits);
}

std::unique_ptr<McpTransport> make_streamable_http_transport(std::string url, McpHttpClient client, McpTransportLimits limits)
{
    return std::make_unique<StreamableHttpTransport>(std::move(url), std::move(client), limits);
}

} // namespace vaziror_ururu::mcp
