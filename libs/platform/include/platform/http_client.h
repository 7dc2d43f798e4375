// The one HTTP client of the system: every call to a model provider, MCP server, account backend,
// relay or cloud API goes through it.
//
// An HttpClient is plain configuration (time-outs, body cap, user agent) and holds no connection, so
// one client may be used from any number of threads at once. Each request runs on the calling thread
// and blocks it; a std::stop_token ends the transfer at once (the wait inside is woken, not polled),
// and the call then returns HttpErrorKind::Cancelled.
//
// What the client guarantees:
// - Only http and https URLs are used, for the request and for anything the transfer could switch to;
//   anything else is refused before any I/O.
// - Redirects are never followed: a 3xx comes back as a response for the caller to judge.
// - A buffered body never grows past its cap: the transfer is aborted at the first byte over it.
// - A body cut short (a dropped connection, a chunked body without its last chunk) is an error, never
//   a clean end.
// - No header value, URL path or query, or body reaches a log or an error text from this layer: they
//   often carry keys and tokens. Error texts name at most the host and port.
// It does not retry, and it keeps no cookies and no connection pool between requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cause.h"

namespace platform {

enum class HttpErrorKind : std::uint8_t {
    InvalidUrl,     // not an absolute http or https URL; nothing was sent
    InvalidRequest, // a header name or value that would break the request apart (CR, LF, NUL)
    Connect,        // name resolution or the connection itself failed
    Timeout,        // the connect or request time-out passed
    Tls,            // handshake or certificate failure
    BodyTooLarge,   // the response body passed its cap; the transfer was aborted
    Cancelled,      // the caller's stop token asked to stop
    Io,             // the connection failed or closed in the middle of the exchange
    Other,
};

[[nodiscard]] std::string_view display_text(HttpErrorKind kind);

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    // curl's own text for the failure, or ours where the failure is ours (cap, scheme).
    std::string detail {};
    Cause cause {};

    // "timed out: Operation timed out after 200 milliseconds with 0 bytes received"
    [[nodiscard]] std::string to_string() const;
};

enum class HttpMethod : std::uint8_t { Get, Head, Post, Put, Patch, Delete };

[[nodiscard]] std::string_view method_name(HttpMethod method); // "GET", "POST", ...

struct HttpHeader {
    std::string name {};
    std::string value {};

    bool operator==(const HttpHeader&) const = default;
};

// Response headers in arrival order, names lower-cased, repeated names kept as separate entries.
struct HttpHeaders {
    std::vector<HttpHeader> entries {};

    // First value of the header (the name is matched ignoring case), if it came at all.
    [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const;
    // Every value of the header in arrival order, e.g. each Set-Cookie line.
    [[nodiscard]] std::vector<std::string_view> find_all(std::string_view name) const;

    bool operator==(const HttpHeaders&) const = default;
};

// The addresses a transfer connects to for one host and port, in place of a name lookup. A caller
// that has vetted what a name resolves to pins those addresses, so a second lookup (which could
// answer differently) never happens. A pin for a host the transfer does not look up is unused; behind
// a proxy (curl honours the usual proxy environment variables) the proxy does the lookup instead.
struct HttpPin {
    // As the URL names it; matched ignoring case.
    std::string host {};
    std::uint16_t port = 0;
    // Address literals without brackets ("203.0.113.7", "2001:db8::1"), tried in this order. At
    // least one.
    std::vector<std::string> addresses {};

    bool operator==(const HttpPin&) const = default;
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url {};
    // Sent as given, in order. An empty value sends the header with an empty value.
    std::vector<HttpHeader> headers {};
    // Sent for Post, Put and Patch always (empty means Content-Length: 0), for other methods only when
    // not empty.
    std::string body {};
    // Replaces the client's body cap for this request (buffered requests only).
    std::optional<std::size_t> max_body_bytes {};
    // Replaces the client's request time-out for this request. Zero means no overall limit: for
    // streams that legitimately run for minutes; the connect time-out still applies.
    std::optional<std::chrono::milliseconds> timeout {};
    // Hosts connected to only at the given addresses, never looked up. Empty: the system resolver.
    // A malformed pin (no address, an address that is not a literal, a host that is empty or holds
    // a separator) is refused as InvalidRequest before any I/O.
    std::vector<HttpPin> pins {};
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers {};
    std::string body {};
};

struct HttpClientOptions {
    // Whole exchange, from connecting to the last body byte.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    // Cap on a buffered response body (HttpClient::send); a request may set its own.
    std::size_t max_body_bytes = std::size_t{32} * 1024 * 1024;
    std::string user_agent = "Kestrovin";
    // A PEM file holding the only certificates trusted for https; absent means the system's trust
    // store. For a deployment behind its own certificate authority.
    std::optional<std::string> ca_bundle_path {};
};

// The presets the system's clients are made from.
[[nodiscard]] HttpClientOptions general_client_options(); // 30 s request, 10 s connect
[[nodiscard]] HttpClientOptions sign_in_client_options(); // 30 s request, 10 s connect
[[nodiscard]] HttpClientOptions account_client_options(); // 15 s request, 10 s connect

// A response whose body is read piece by piece as it arrives (server-sent events, long downloads).
// Made by HttpClient::open_stream once the status and headers are in; owned and read by one thread.
// The body has no cap here: the reader sees every piece and stops when it has had enough, by
// destroying the stream. The request time-out keeps running while the reader is busy elsewhere.
class HttpStream {
public:
    // The curl handles and what the transfer collected; defined and used only inside the client.
    struct Transfer;

    explicit HttpStream(std::unique_ptr<Transfer> transfer);
    HttpStream(HttpStream&&) noexcept;
    HttpStream& operator=(HttpStream&&) noexcept;
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;
    ~HttpStream(); // closes the connection if the body was not read to its end

    [[nodiscard]] int status() const;
    [[nodiscard]] const HttpHeaders& headers() const;

    // The next piece of the body as the network delivered it (never empty), or std::nullopt once the
    // body ended cleanly. After an error every further call returns that same error.
    [[nodiscard]] std::expected<std::optional<std::string>, HttpError> next_chunk(std::stop_token stop);

private:
    std::unique_ptr<Transfer> m_transfer {};
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options);

    [[nodiscard]] const HttpClientOptions& options() const { return m_options; }

    // Sends the request and reads the whole response body, up to the cap. Any status is a response;
    // only a failure to complete the exchange is an error.
    [[nodiscard]] std::expected<HttpResponse, HttpError> send(const HttpRequest& request, std::stop_token stop) const;

    // Sends the request and returns as soon as the final status and headers are in; the body is then
    // read through the stream.
    [[nodiscard]] std::expected<HttpStream, HttpError> open_stream(const HttpRequest& request, std::stop_token stop) const;

private:
    HttpClientOptions m_options;
};

} // namespace platform
