#include "platform_test/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace platform_test {

namespace {

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), ascii_lower);
    return result;
}

std::string route_key(std::string_view method, std::string_view path)
{
    std::string key(method);
    key += ' ';
    key += path;
    return key;
}

constexpr auto kStartDeadline = std::chrono::seconds(10);

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (key == wanted)
            return value;
    return std::nullopt;
}

struct HttpTestServer::State {
    httplib::Server server;
    int port = -1;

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
            recorded.headers.emplace_back(lower(name), value);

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

HttpTestServer::HttpTestServer()
    : m_state(std::make_unique<State>())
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
    return "http://127.0.0.1:" + std::to_string(m_state->port) + std::string(path);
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
