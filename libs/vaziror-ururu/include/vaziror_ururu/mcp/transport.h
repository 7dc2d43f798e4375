// The two message transports of the MCP client.
//
// Framed standard I/O: one JSON-RPC message per line each way. Outbound lines are written by a
// writer thread, so a server that stops reading never blocks a caller; inbound lines are read by a
// reader thread, which looks at each byte once however the line arrives, and are at most
// `max_message_bytes`. The first inbound line that does not decode (not JSON, not a JSON-RPC
// message, too long, or a read error) is logged once and ends the inbound stream: nothing more is
// read, and the client sees the transport as closed.
//
// Streamable HTTP: each message is a POST to the server's URL; the answer comes back as one JSON
// body or as a server-sent event stream, whose messages are delivered before `send` returns. The
// session id the server assigns, and once the handshake is done the negotiated protocol version,
// go with every later request. After the handshake a standalone GET event stream is opened, read on
// the transport's own thread, so that messages the server starts reach the client, and opened again
// when it ends or fails to connect (after five tries in a row without a message, no more); a server
// that answers it with 405 offers none. A JSON body, an event-stream line and an event are each held to
// `max_message_bytes` while they are buffered; more ends that exchange (or the standalone stream)
// with an error.
#pragma once

#include "vaziror_ururu/mcp/client.h"
#include "vaziror_ururu/mcp/http_client.h"

#include "platform/process.h"

#include <cstddef>
#include <memory>
#include <string>

namespace vaziror_ururu::mcp {

inline constexpr std::size_t kMaxInboundLineBytes = 67'108'864;

struct McpTransportLimits {
    // The most a single inbound message may take while it is buffered: a standard-I/O line, an HTTP
    // body, an event-stream line, an event's data.
    std::size_t max_message_bytes = kMaxInboundLineBytes;
};

// `reader` is the server's standard output, `writer` its standard input.
[[nodiscard]] std::unique_ptr<McpTransport> serve_framed(
    platform::UniqueFd reader, platform::UniqueFd writer, McpTransportLimits limits = {});

[[nodiscard]] std::unique_ptr<McpTransport> make_streamable_http_transport(
    std::string url, McpHttpClient client, McpTransportLimits limits = {});

} // namespace vaziror_ururu::mcp
