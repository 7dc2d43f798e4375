#include "platform/http_client.h"

#include "platform/ascii.h"
#include "platform/try.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

namespace platform {

namespace {

// How long one wait inside the transfer may last when curl has no timer of its own due sooner. Stop
// requests wake the wait at once, so this bounds nothing the caller can see.
constexpr int kPollMillis = 1000;

constexpr std::array<std::string_view, 9> kDisplayTexts = {
    "invalid URL",
    "invalid request",
    "could not connect",
    "timed out",
    "TLS failure",
    "response body too large",
    "cancelled",
    "connection failed during the exchange",
    "HTTP request failed",
};

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

HttpError make_error(HttpErrorKind kind, std::string detail)
{
    return HttpError{.kind = kind, .detail = std::move(detail), .cause = nullptr};
}

// curl_global_init is not safe to race with anything else curl does, so the first request of the
// process runs it exactly once; it is never undone, as other threads may be mid-transfer at exit.
std::expected<void, HttpError> ensure_curl_initialised()
{
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK)
        return std::unexpected(make_error(HttpErrorKind::Other, curl_easy_strerror(result)));
    return {};
}

HttpErrorKind kind_of(CURLcode code)
{
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return HttpErrorKind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return HttpErrorKind::Tls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_WEIRD_SERVER_REPLY:
        return HttpErrorKind::Io;
    default:
        return HttpErrorKind::Other;
    }
}

// A header line is built by joining name and value, so a CR or LF inside either would let the text
// start a header (or a body) of its own.
bool is_safe_header_text(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_header_name(std::string_view name)
{
    return !name.empty() && is_safe_header_text(name) && name.find_first_of(": \t") == std::string_view::npos;
}

bool method_sends_body(const HttpRequest& request)
{
    switch (request.method) {
    case HttpMethod::Head:
        return false;
    case HttpMethod::Post:
    case HttpMethod::Put:
    case HttpMethod::Patch:
        return true;
    case HttpMethod::Get:
    case HttpMethod::Delete:
        return !request.body.empty();
    }
    return false;
}

} // namespace

std::string_view display_text(HttpErrorKind kind)
{
    const auto index = static_cast<std::size_t>(kind);
    return index < kDisplayTexts.size() ? kDisplayTexts[index] : kDisplayTexts.back();
}

std::string HttpError::to_string() const
{
    std::string text(display_text(kind));
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    return text;
}

std::string_view method_name(HttpMethod method)
{
    switch (method) {
    case HttpMethod::Get:
        return "GET";
    case HttpMethod::Head:
        return "HEAD";
    case HttpMethod::Post:
        return "POST";
    case HttpMethod::Put:
        return "PUT";
    case HttpMethod::Patch:
        return "PATCH";
    case HttpMethod::Delete:
        return "DELETE";
    }
    return "GET";
}

std::optional<std::string_view> HttpHeaders::find(std::string_view name) const
{
    for (const auto& entry : entries)
        if (ascii_equals_ignoring_case(entry.name, name))
            return entry.value;
    return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::find_all(std::string_view name) const
{
    std::vector<std::string_view> values;
    for (const auto& entry : entries)
        if (ascii_equals_ignoring_case(entry.name, name))
            values.emplace_back(entry.value);
    return values;
}

HttpClientOptions general_client_options()
{
    return HttpClientOptions{};
}

HttpClientOptions sign_in_client_options()
{
    return HttpClientOptions{};
}

HttpClientOptions account_client_options()
{
    HttpClientOptions options;
    options.request_timeout = std::chrono::seconds(15);
    return options;
}

// One transfer: the curl handles, what the callbacks collected, and how it ended. It lives on the heap
// because curl holds pointers to it for as long as the transfer runs.
struct HttpStream::Transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    CURLU* url = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    bool attached = false;

    std::optional<std::size_t> max_body_bytes;
    std::size_t received = 0;
    bool over_cap = false;

    int status = 0;
    HttpHeaders headers;
    bool head_complete = false;
    std::string pending;

    bool finished = false;
    std::optional<HttpError> failure;
    char error_buffer[CURL_ERROR_SIZE] = {};

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer()
    {
        detach();
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        if (multi != nullptr)
            curl_multi_cleanup(multi);
        curl_slist_free_all(header_list);
        curl_slist_free_all(resolve_list);
        curl_url_cleanup(url);
    }

    // Taking the handle out of the multi closes its connection, so a failed or abandoned transfer
    // frees the server at once instead of when the stream object goes away.
    void detach()
    {
        if (attached) {
            curl_multi_remove_handle(multi, easy);
            attached = false;
        }
    }

    void fail(HttpError error)
    {
        finished = true;
        failure = std::move(error);
        detach();
    }

    void read_status()
    {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        status = static_cast<int>(code);
    }

    void complete(CURLcode code)
    {
        if (code == CURLE_OK) {
            finished = true;
            read_status();
            head_complete = true;
            return;
        }
        if (over_cap) {
            fail(make_error(HttpErrorKind::BodyTooLarge,
                "the body passed the cap of " + std::to_string(*max_body_bytes) + " bytes"));
            return;
        }
        fail(make_error(kind_of(code), error_buffer[0] != '\0' ? std::string(trim(error_buffer)) : curl_easy_strerror(code)));
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        if (transfer.max_body_bytes && length > *transfer.max_body_bytes - transfer.received) {
            transfer.over_cap = true;
            return 0; // any count other than `length` makes curl abort the transfer
        }
        transfer.received += length;
        transfer.pending.append(data, length);
        return length;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        // Trailers after a chunked body come through here too; the head is already settled by then.
        if (transfer.head_complete)
            return length;
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new status line: anything before it belonged to an interim (1xx) response.
            transfer.headers.entries.clear();
            return length;
        }
        if (line.empty()) {
            transfer.read_status();
            if (transfer.status >= 200)
                transfer.head_complete = true;
            return length;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !transfer.headers.entries.empty()) {
            auto& value = transfer.headers.entries.back().value;
            value += ' ';
            value += trim(line);
            return length;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return length;
        std::string name(trim(line.substr(0, colon)));
        std::ranges::transform(name, name.begin(), ascii_lower);
        transfer.headers.entries.push_back(HttpHeader{std::move(name), std::string(trim(line.substr(colon + 1)))});
        return length;
    }

    void collect_messages()
    {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                complete(message->data.result);
        }
    }

    // Runs the transfer until `ready()` holds or the transfer ends, with the outcome in `failure`.
    template <typename Ready>
    void drive(std::stop_token stop, Ready ready)
    {
        if (finished)
            return;
        // curl_multi_wakeup is the one multi call that may come from another thread: it interrupts
        // the poll below, so a stop takes effect now rather than at the next socket event.
        std::stop_callback wake(stop, [handle = multi] { curl_multi_wakeup(handle); });
        while (!finished && !ready()) {
            if (stop.stop_requested()) {
                fail(make_error(HttpErrorKind::Cancelled, ""));
                return;
            }
            int running = 0;
            CURLMcode code = curl_multi_perform(multi, &running);
            if (code != CURLM_OK) {
                fail(make_error(HttpErrorKind::Other, curl_multi_strerror(code)));
                return;
            }
            collect_messages();
            if (finished || ready())
                return;
            code = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
            if (code != CURLM_OK) {
                fail(make_error(HttpErrorKind::Other, curl_multi_strerror(code)));
                return;
            }
        }
    }
};

namespace {

std::expected<CURLU*, HttpError> parse_url(const std::string& text)
{
    CURLU* url = curl_url();
    if (url == nullptr)
        return std::unexpected(make_error(HttpErrorKind::Other, "out of memory"));
    // The URL itself stays out of the error: query strings sometimes carry keys.
    if (const CURLUcode code = curl_url_set(url, CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK) {
        curl_url_cleanup(url);
        return std::unexpected(make_error(HttpErrorKind::InvalidUrl, curl_url_strerror(code)));
    }
    char* scheme = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
        curl_url_cleanup(url);
        return std::unexpected(make_error(HttpErrorKind::InvalidUrl, "no scheme"));
    }
    const std::string scheme_text(scheme);
    curl_free(scheme);
    if (!ascii_equals_ignoring_case(scheme_text, "http") && !ascii_equals_ignoring_case(scheme_text, "https")) {
        curl_url_cleanup(url);
        return std::unexpected(make_error(HttpErrorKind::InvalidUrl, "scheme \"" + scheme_text + "\" is not http or https"));
    }
    return url;
}

std::expected<curl_slist*, HttpError> build_header_list(const std::vector<HttpHeader>& headers)
{
    curl_slist* list = nullptr;
    bool has_content_type = false;
    bool has_expect = false;
    for (const auto& header : headers) {
        if (!is_header_name(header.name) || !is_safe_header_text(header.value)) {
            curl_slist_free_all(list);
            // Only the name: the value may be a key.
            return std::unexpected(make_error(HttpErrorKind::InvalidRequest,
                is_header_name(header.name) ? "header \"" + header.name + "\" has a line break in its value"
                                            : std::string("a header name is empty or not a token")));
        }
        has_content_type = has_content_type || ascii_equals_ignoring_case(header.name, "content-type");
        has_expect = has_expect || ascii_equals_ignoring_case(header.name, "expect");
        // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
        const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        list = curl_slist_append(list, line.c_str());
    }
    // curl would label any body as a form; a body goes out with the type the caller gave or none.
    if (!has_content_type)
        list = curl_slist_append(list, "Content-Type:");
    // curl would hold larger bodies back waiting for "100 Continue", a round trip some servers never
    // answer.
    if (!has_expect)
        list = curl_slist_append(list, "Expect:");
    return list;
}

// A pin becomes one entry of curl's resolve list, "host:port:addr1,[v6addr]". The host and the
// addresses are checked first, as a comma, colon or leading "+"/"-" in them would change what the
// entry means (or remove an entry) rather than fail.
std::expected<std::string, HttpError> resolve_entry(const HttpPin& pin)
{
    const bool host_is_plain = !pin.host.empty() && pin.host.front() != '+' && pin.host.front() != '-'
        && std::none_of(pin.host.begin(), pin.host.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte <= 0x20 || byte == 0x7F || c == ':' || c == ',' || c == '[' || c == ']';
           });
    if (!host_is_plain)
        return std::unexpected(make_error(HttpErrorKind::InvalidRequest, "a pinned host is empty or not a plain name"));
    if (pin.port == 0 || pin.addresses.empty())
        return std::unexpected(make_error(HttpErrorKind::InvalidRequest,
            "the pin for \"" + pin.host + "\" has " + (pin.port == 0 ? "no port" : "no address")));
    std::string entry = pin.host + ":" + std::to_string(pin.port) + ":";
    for (std::size_t index = 0; index < pin.addresses.size(); ++index) {
        const std::string& address = pin.addresses[index];
        std::array<unsigned char, 16> bytes {};
        const bool is_v4 = inet_pton(AF_INET, address.c_str(), bytes.data()) == 1;
        if (!is_v4 && inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1)
            return std::unexpected(make_error(HttpErrorKind::InvalidRequest,
                "the pin for \"" + pin.host + "\" holds something that is not an IP address"));
        if (index > 0)
            entry += ',';
        entry += is_v4 ? address : "[" + address + "]";
    }
    return entry;
}

std::expected<curl_slist*, HttpError> build_resolve_list(const std::vector<HttpPin>& pins)
{
    curl_slist* list = nullptr;
    for (const auto& pin : pins) {
        auto entry = resolve_entry(pin);
        if (!entry) {
            curl_slist_free_all(list);
            return std::unexpected(std::move(entry).error());
        }
        // A pin that silently went missing would let curl look the name up after all.
        curl_slist* longer = curl_slist_append(list, entry->c_str());
        if (longer == nullptr) {
            curl_slist_free_all(list);
            return std::unexpected(make_error(HttpErrorKind::Other, "out of memory"));
        }
        list = longer;
    }
    return list;
}

std::expected<std::unique_ptr<HttpStream::Transfer>, HttpError> start_transfer(
    const HttpClientOptions& options, const HttpRequest& request, std::optional<std::size_t> max_body_bytes)
{
    // Everything about the request is checked before curl gets it: a refused request does no I/O.
    CURLU* url = KV_TRY(parse_url(request.url));
    auto transfer = std::make_unique<HttpStream::Transfer>();
    transfer->url = url;
    transfer->header_list = KV_TRY(build_header_list(request.headers));
    transfer->resolve_list = KV_TRY(build_resolve_list(request.pins));
    KV_TRY(ensure_curl_initialised());
    transfer->easy = curl_easy_init();
    transfer->multi = curl_multi_init();
    if (transfer->easy == nullptr || transfer->multi == nullptr)
        return std::unexpected(make_error(HttpErrorKind::Other, "out of memory"));
    transfer->max_body_bytes = max_body_bytes;

    CURL* easy = transfer->easy;
    const auto timeout = request.timeout.value_or(options.request_timeout);
    bool options_set = curl_easy_setopt(easy, CURLOPT_CURLU, url) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str()) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpStream::Transfer::on_body) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get()) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpStream::Transfer::on_header) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get()) == CURLE_OK;

    // Each transfer has its own handles, so the pinned entries live in a cache no other request sees.
    if (transfer->resolve_list != nullptr)
        options_set = options_set && curl_easy_setopt(easy, CURLOPT_RESOLVE, transfer->resolve_list) == CURLE_OK;

    if (options.ca_bundle_path) {
        // The bundle replaces the system store rather than adding to it: no CA directory is searched.
        options_set = options_set && curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_bundle_path->c_str()) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }

    const std::string method(method_name(request.method));
    if (request.method == HttpMethod::Head) {
        options_set = options_set && curl_easy_setopt(easy, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else if (method_sends_body(request)) {
        // The size goes first so that a body with NUL bytes is taken whole.
        options_set = options_set
            && curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.data()) == CURLE_OK;
        if (request.method != HttpMethod::Post)
            options_set = options_set && curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
    } else if (request.method != HttpMethod::Get) {
        options_set = options_set && curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
    }
    if (!options_set)
        return std::unexpected(make_error(HttpErrorKind::Other, "libcurl refused a transfer option"));

    if (const CURLMcode code = curl_multi_add_handle(transfer->multi, easy); code != CURLM_OK)
        return std::unexpected(make_error(HttpErrorKind::Other, curl_multi_strerror(code)));
    transfer->attached = true;
    return transfer;
}

} // namespace

HttpStream::HttpStream(std::unique_ptr<Transfer> transfer)
    : m_transfer(std::move(transfer))
{
}

HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

int HttpStream::status() const
{
    return m_transfer->status;
}

const HttpHeaders& HttpStream::headers() const
{
    return m_transfer->headers;
}

std::expected<std::optional<std::string>, HttpError> HttpStream::next_chunk(std::stop_token stop)
{
    Transfer& transfer = *m_transfer;
    // Bytes that arrived before a failure are still handed out first; the failure follows.
    if (transfer.pending.empty())
        transfer.drive(stop, [&transfer] { return !transfer.pending.empty(); });
    if (!transfer.pending.empty())
        return std::optional<std::string>(std::exchange(transfer.pending, {}));
    if (transfer.failure)
        return std::unexpected(*transfer.failure);
    return std::optional<std::string>();
}

HttpClient::HttpClient(HttpClientOptions options)
    : m_options(std::move(options))
{
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request, std::stop_token stop) const
{
    auto transfer = KV_TRY(start_transfer(m_options, request, request.max_body_bytes.value_or(m_options.max_body_bytes)));
    transfer->drive(stop, [] { return false; });
    if (transfer->failure)
        return std::unexpected(*transfer->failure);
    return HttpResponse{
        .status = transfer->status,
        .headers = std::move(transfer->headers),
        .body = std::move(transfer->pending),
    };
}

std::expected<HttpStream, HttpError> HttpClient::open_stream(const HttpRequest& request, std::stop_token stop) const
{
    auto transfer = KV_TRY(start_transfer(m_options, request, std::nullopt));
    HttpStream::Transfer& running = *transfer;
    running.drive(stop, [&running] { return running.head_complete; });
    // Once the head is in, a failure belongs to the body: the stream hands out what arrived before
    // it and then reports it, so a short body is never mistaken for a failed request (or lost).
    if (running.failure && !running.head_complete)
        return std::unexpected(*running.failure);
    return HttpStream(std::move(transfer));
}

} // namespace platform
