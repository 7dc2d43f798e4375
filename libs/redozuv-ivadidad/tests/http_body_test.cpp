#include "redozuv_ivadidad/http_body.h"

#include <platform_test/http_server.h>

#include <gtest/gtest.h>

#include <thread>

namespace redozuv_ivadidad::http_body {
namespace {

std::expected<std::string, platform::HttpError> fetch_capped(platform_test::HttpTestServer& server, std::size_t max_bytes)
{
    auto stream = shared_http_client().open_stream({.url = server.url("/body")}, {});
    if (!stream)
        return std::unexpected(std::move(stream).error());
    return read_body_capped(std::move(*stream), max_bytes);
}

TEST(HttpBody, CappedReadsAcrossChunks)
{
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::size_t max_bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"ceiling of zero", {"abc"}, 0, ""},
        {"exactly the ceiling", {"ab", "cd"}, 4, "abcd"},
        {"one byte over", {"ab", "cde"}, 4, "abcd"},
        {"chunk crossing the ceiling", {"abc", "defgh", "ijk"}, 5, "abcde"},
        {"cut inside a character", {"a\u00E9"}, 2, "a\uFFFD"},
        {"invalid UTF-8 anywhere", {"a\xFF", "b"}, 100, "a\uFFFDb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::HttpTestServer server;
        server.stream("GET", "/body", {.chunks = c.chunks, .content_type = "text/plain"});
        auto body = fetch_capped(server, c.max_bytes);
        ASSERT_TRUE(body) << body.error().to_string();
        EXPECT_EQ(*body, c.expected);
    }
}

TEST(HttpBody, ReadErrorGivesNoPartialText)
{
    platform_test::HttpTestServer server;
    server.stream("GET", "/body", {.chunks = {"first", "second"}, .end = platform_test::StreamEnd::Drop, .content_type = "text/plain"});
    auto body = fetch_capped(server, 1000);
    EXPECT_FALSE(body);
}

TEST(HttpBody, RedirectsReachTheCallerAsStatuses)
{
    platform_test::HttpTestServer server;
    server.answer("GET", "/moved", {.status = 302, .headers = {{"Location", server.url("/elsewhere")}}});
    auto response = plan_http_client().send({.url = server.url("/moved")}, {});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 302);
}

TEST(HttpBody, ClientsAreSharedAndHeadersFixed)
{
    // Two threads asking at the same moment receive the one client.
    const platform::HttpClient* seen[2] = {};
    {
        std::jthread a([&] { seen[0] = &account_http_client(); });
        std::jthread b([&] { seen[1] = &account_http_client(); });
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(account_http_client().options().request_timeout, std::chrono::seconds(15));
    EXPECT_EQ(shared_http_client().options().connect_timeout, std::chrono::seconds(10));

    EXPECT_EQ(bearer_authorization_value("").view(), "Bearer ");
    EXPECT_EQ(bearer_authorization_value(" tok ").view(), "Bearer  tok ");
    auto headers = openrouter_attribution_headers();
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0].name, "http-referer");
    EXPECT_TRUE(headers[0].value.starts_with("https://") && headers[0].value.ends_with("/"));
    EXPECT_EQ(headers[1], (platform::HttpHeader{"x-openrouter-title", "Kestrovin"}));
    EXPECT_EQ(headers[2], (platform::HttpHeader{"x-openrouter-categories", "programming-app,native-app-builder"}));
}

} // namespace
} // namespace redozuv_ivadidad::http_body
