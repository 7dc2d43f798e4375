// The two message transports of the MCP client.
//
// Framed standard I/O: one JSON-RPC message per line each way. Outbound lines are written by a
// writer thread, so a server that stops reading never blocks a caller; inbound lines are read by a
// reader thread and are at most 64 MiB. The first inbound line that does not decode (not JSON, not
// a JSON-RPC message, too long, or a read error) is logged once and ends the inbound stream: nothing
// more is read, and the client sees the transport as closed.
//
// Streamable HTTP: each message is a POST to the server's URL; the answer comes back as one JSON
// body or as a server-sent event stream, whose messages are delivered before `send` returns. The
// session id the server assigns is sent with every later request.
#pragma once

#include "vaziror_ururu/mcp/client.h"
#include "vaziror_ururu/mcp/http_client.h"

#include "platform/process.h"

#include <cstddef>
#include <memory>
#include <string>

namespace vaziror_ururu::mcp {

inline constexpr std::size_t kMaxInboundLineBytes = 67'108'864;

// `reader` is the server's standard output, `writer` its standard input.
[[nodiscard]] std::unique_ptr<McpTransport> serve_framed(platform::UniqueFd reader, platform::UniqueFd writer);

[[nodiscard]] std::unique_ptr<McpTransport> make_streamable_http_transport(std::string url, McpHttpClient client);

} // namespace vaziror_ururu::mcp
