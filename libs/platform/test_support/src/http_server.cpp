#include "platform_test/http_server.h"

#include "platform_test/temp_dir.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/ascii.h"

namespace platform_test {

namespace {

std::string route_key(std::string_view method, std::string_view path)
{
    std::string key(method);
    key += ' ';
    key += path;
    return key;
}

constexpr auto kStartDeadline = std::chrono::seconds(10);

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

[[noreturn]] void fail_certificate(const char* step)
{
    throw std::runtime_error(std::string("test server: could not make its certificate (") + step + ")");
}

void add_extension(X509* cert, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(cert, extension.get(), -1) != 1)
        fail_certificate("extension");
}

// A P-256 key and a self-signed certificate for the address 127.0.0.1, valid for a day. It is its
// own authority, so a client that trusts exactly this certificate can verify the server.
std::pair<KeyPtr, CertPtr> make_throwaway_certificate()
{
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
        fail_certificate("key");
    CertPtr cert(X509_new());
    if (!cert)
        fail_certificate("allocation");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 60 * 60);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), NID_subject_key_identifier, "hash");
    add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        fail_certificate("signature");
    return {std::move(key), std::move(cert)};
}

void write_certificate_pem(X509* cert, const std::filesystem::path& path)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file || PEM_write_X509(file.get(), cert) != 1)
        fail_certificate("pem file");
}

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    const std::string wanted = platform::ascii_lowered(name);
    for (const auto& [key, value] : headers)
        if (key == wanted)
            return value;
    return std::nullopt;
}

struct HttpTestServer::State {
    Transport transport = Transport::Plain;
    std::optional<TempDir> certificate_folder;
    std::string ca_bundle_path;
    std::unique_ptr<httplib::Server> server_holder;
    httplib::Server& server;
    int port = -1;

    explicit State(Transport transport_to_use)
        : transport(transport_to_use)
        , server_holder(make_server())
        , server(*server_holder)
    {
    }

    std::unique_ptr<httplib::Server> make_server()
    {
        if (transport == Transport::Plain)
            return std::make_unique<httplib::Server>();
        auto [key, cert] = make_throwaway_certificate();
        certificate_folder.emplace();
        const auto pem = certificate_folder->path() / "test-server-ca.pem";
        write_certificate_pem(cert.get(), pem);
        ca_bundle_path = pem.string();
        // The server's context takes its own references to the key and certificate.
        auto tls_server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
        if (!tls_server->is_valid())
            throw std::runtime_error("test server: TLS context refused the certificate");
        return tls_server;
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    // A route answers by filling in the response itself, which is what streaming needs.
    using Route = std::function<void(const RecordedRequest&, httplib::Response&)>;
    std::map<std::string, Route, std::less<>> routes;
    std::vector<RecordedRequest> requests;

    std::thread listener; // last: it uses everything above

    // Waits `delay`, or less if the server is going away; true when the full delay passed.
    bool pause(std::chrono::milliseconds delay)
    {
        std::unique_lock lock(mutex);
        return !changed.wait_for(lock, delay, [this] { return stopping; });
    }

    void wait_until_stopping()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return stopping; });
    }

    void serve(const httplib::Request& request, httplib::Response& response)
    {
        RecordedRequest recorded{.method = request.method, .path = request.path, .headers = {}, .body = request.body};
        for (const auto& [name, value] : request.headers)
            recorded.headers.emplace_back(platform::ascii_lowered(name), value);

        Route route_to_run;
        {
            std::lock_guard lock(mutex);
            requests.push_back(recorded);
            auto route = routes.find(route_key(request.method, request.path));
            // HEAD is answered by the GET route, as a real server would.
            if (route == routes.end() && request.method == "HEAD")
                route = routes.find(route_key("GET", request.path));
            if (route != routes.end())
                route_to_run = route->second;
        }
        changed.notify_all();

        if (!route_to_run) {
            response.status = 404;
            response.set_content("no route", "text/plain");
            return;
        }
        route_to_run(recorded, response);
    }

    void add_route(std::string_view method, std::string_view path, Route route)
    {
        std::lock_guard lock(mutex);
        routes.insert_or_assign(route_key(method, path), std::move(route));
    }
};

HttpTestServer::HttpTestServer(Transport transport)
    : m_state(std::make_unique<State>(transport))
{
    State& state = *m_state;
    // Clients under test close their connection after each exchange; a short keep-alive keeps a
    // stray idle connection from delaying shutdown.
    state.server.set_keep_alive_timeout(1);
    const auto dispatch = [&state](const httplib::Request& request, httplib::Response& response) {
        state.serve(request, response);
    };
    state.server.Get(".*", dispatch);
    state.server.Post(".*", dispatch);
    state.server.Put(".*", dispatch);
    state.server.Patch(".*", dispatch);
    state.server.Delete(".*", dispatch);
    state.server.Options(".*", dispatch);

    state.port = state.server.bind_to_any_port("127.0.0.1");
    if (state.port <= 0)
        throw std::runtime_error("test server: no port on 127.0.0.1");
    state.listener = std::thread([&state] { state.server.listen_after_bind(); });
    // This cpp-httplib has no wait-until-ready: poll, with a deadline rather than forever.
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    while (!state.server.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            state.server.stop();
            state.listener.join();
            throw std::runtime_error("test server: did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

HttpTestServer::~HttpTestServer()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    // Held and delayed handlers return first, so the server's worker threads can be joined.
    m_state->changed.notify_all();
    m_state->server.stop();
    m_state->listener.join();
}

int HttpTestServer::port() const
{
    return m_state->port;
}

std::string HttpTestServer::url(std::string_view path) const
{
    const std::string_view scheme = m_state->transport == Transport::Tls ? "https" : "http";
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_state->port) + std::string(path);
}

std::string HttpTestServer::ca_bundle_path() const
{
    return m_state->ca_bundle_path;
}

void HttpTestServer::handle(std::string_view method, std::string_view path, Handler handler)
{
    m_state->add_route(method, path, [handler = std::move(handler)](const RecordedRequest& request, httplib::Response& response) {
        const Reply reply = handler(request);
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers)
            response.set_header(name, value);
        response.set_content(reply.body, reply.content_type);
    });
}

void HttpTestServer::answer(std::string_view method, std::string_view path, Reply reply)
{
    handle(method, path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void HttpTestServer::hold(std::string_view method, std::string_view path)
{
    State& state = *m_state;
    handle(method, path, [&state](const RecordedRequest&) {
        state.wait_until_stopping();
        return Reply{.status = 503, .headers = {}, .body = "server stopped", .content_type = "text/plain"};
    });
}

void HttpTestServer::stream(std::string_view method, std::string_view path, StreamPlan plan)
{
    State& state = *m_state;
    auto shared_plan = std::make_shared<const StreamPlan>(std::move(plan));
    state.add_route(method, path, [&state, shared_plan](const RecordedRequest&, httplib::Response& response) {
        response.status = shared_plan->status;
        // The provider runs after this returns, on the same worker thread, which the server joins
        // before `state` goes away.
        response.set_chunked_content_provider(shared_plan->content_type,
            [&state, shared_plan](std::size_t, httplib::DataSink& sink) {
                const StreamPlan& plan = *shared_plan;
                for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
                    if (i > 0 && !state.pause(plan.delay))
                        return false;
                    if (!sink.write(plan.chunks[i].data(), plan.chunks[i].size()))
                        return false;
                }
                switch (plan.end) {
                case StreamEnd::Finish:
                    sink.done();
                    return true;
                case StreamEnd::Drop:
                    // Refusing to go on makes the server close the connection without the closing
                    // chunk: what a crashed upstream looks like to the client.
                    return false;
                case StreamEnd::Hold:
                    state.wait_until_stopping();
                    return false;
                }
                return false;
            });
    });
}

std::vector<RecordedRequest> HttpTestServer::requests() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const
{
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, deadline, [&] { return m_state->requests.size() >= count; });
}

} // namespace platform_test
