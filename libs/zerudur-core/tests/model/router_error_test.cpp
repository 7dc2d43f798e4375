#include "zerudur_core/model/router_error.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using redozuv_ivadidad::EndpointKind;
using zerudur_core::model::RouterError;

namespace {

// Every kind: display text, journal summary and the retryable flag, one row each.
TEST(RouterErrorTest, EveryKindRendersItsTexts)
{
    struct Case {
        std::string_view name;
        RouterError error;
        std::string display;
        std::string summary;
        bool retryable;
    };
    const Case cases[] = {
        {"network", RouterError::network("reset"), "network error: reset", "network: reset", true},
        {"no terminator", RouterError::stream_ended_without_terminator("[DONE]"),
         "stream ended without [DONE]: the response or tool call may have been truncated before completion, and any intended "
         "tool did not run. Do not repeat the same-sized generation; retry in substantially smaller bounded chunks",
         "stream ended without [DONE]: may have been truncated; any intended tool did not run", true},
        {"sse limit", RouterError::sse_safety_limit_exceeded("stream exceeds 16777216 bytes"),
         "SSE safety limit exceeded (stream exceeds 16777216 bytes): the response or tool call was truncated, and any intended "
         "tool did not run. Do not repeat the same-sized generation; retry in substantially smaller bounded chunks",
         "SSE safety limit exceeded (stream exceeds 16777216 bytes); any intended tool did not run", true},
        {"auth", RouterError::auth(EndpointKind::XaiPlan, "bad key"), "authentication failed: bad key", "auth [xai_plan]: bad key", false},
        {"unavailable", RouterError::upstream_unavailable("novita/fp8", "m/x"), "upstream unavailable: novita/fp8 for model m/x",
         "upstream unavailable: novita/fp8 for m/x", true},
        {"generation", RouterError::generation_failed("boom"), "upstream generation failed: boom", "upstream generation failed: boom", true},
        {"overloaded", RouterError::overloaded("busy"), "upstream overloaded: busy", "upstream overloaded: busy", true},
        {"rate limited with retry", RouterError::rate_limited(EndpointKind::OpenaiPlan, 30s, std::nullopt), "rate limited",
         "rate limited [openai_plan] (retry after 30s)", true},
        {"rate limited whole seconds", RouterError::rate_limited(EndpointKind::Openrouter, 1900ms, std::nullopt), "rate limited",
         "rate limited [openrouter] (retry after 1s)", true},
        {"rate limited epoch", RouterError::rate_limited(EndpointKind::Openrouter, std::nullopt, 0),
         "rate limited until Thu, 01 Jan 1970 00:00:00 GMT", "rate limited [openrouter] (window resets at unix 0)", true},
        {"rate limited negative", RouterError::rate_limited(EndpointKind::Openrouter, std::nullopt, -1), "rate limited",
         "rate limited [openrouter] (window resets at unix -1)", true},
        {"rate limited year 10000", RouterError::rate_limited(EndpointKind::Openrouter, std::nullopt, 253402300800), "rate limited",
         "rate limited [openrouter] (window resets at unix 253402300800)", true},
        {"rate limited leap day", RouterError::rate_limited(EndpointKind::Openrouter, std::nullopt, 951782400),
         "rate limited until Tue, 29 Feb 2000 00:00:00 GMT", "rate limited [openrouter] (window resets at unix 951782400)", true},
        {"rate limited last second", RouterError::rate_limited(EndpointKind::Openrouter, std::nullopt, 253402300799),
         "rate limited until Fri, 31 Dec 9999 23:59:59 GMT", "rate limited [openrouter] (window resets at unix 253402300799)", true},
        {"bad request", RouterError::bad_request("openrouter HTTP 400: bad request"), "bad request: openrouter HTTP 400: bad request",
         "openrouter HTTP 400: bad request", false},
        {"credits", RouterError::insufficient_credits("top up"), "insufficient credits: top up", "insufficient credits: top up", false},
        {"parse", RouterError::parse_error("x"), "parse error: x", "parse: x", false},
        {"tool args", RouterError::invalid_tool_call_args(2, "Read", "eof"), "tool call `Read` arguments were not valid JSON: eof",
         "invalid tool-call args [2] `Read`: eof", true},
        {"config", RouterError::config_error("c"), "configuration error: c", "config: c", false},
        {"queue", RouterError::queue_exhausted(120s), "router queue saturated; waited 120s for a concurrency permit",
         "queue saturated: waited 120000ms for permit", true},
        {"queue fraction", RouterError::queue_exhausted(1500ms), "router queue saturated; waited 1.5s for a concurrency permit",
         "queue saturated: waited 1500ms for permit", true},
        {"event log", RouterError::event_log("disk full"), "event log persist failed: disk full", "event log: disk full", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.journal_summary(), c.summary);
        EXPECT_EQ(c.error.is_retryable(), c.retryable);
        EXPECT_FALSE(c.error.debug_text().empty());
    }
}

TEST(RouterErrorTest, SummaryIsCutAt512BytesOnACharacterBoundary)
{
    EXPECT_EQ(RouterError::bad_request(std::string(512, 'a')).journal_summary(), std::string(512, 'a'));

    const std::string cut = RouterError::bad_request(std::string(600, 'a')).journal_summary();
    EXPECT_EQ(cut, std::string(509, 'a') + "…");
    EXPECT_EQ(cut.size(), 512u);

    // 508 ASCII bytes then two-byte characters: byte 509 falls inside one, so the cut moves back.
    std::string accented(508, 'a');
    for (int i = 0; i < 10; ++i)
        accented += "é";
    EXPECT_EQ(RouterError::bad_request(accented).journal_summary(), std::string(508, 'a') + "…");
}

TEST(RouterErrorTest, DurationsUseTheLargestWholeUnit)
{
    struct Case {
        std::chrono::nanoseconds duration;
        std::string_view text;
    };
    const Case cases[] = {{120s, "120s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {1us, "1µs"}, {1500ns, "1.5µs"}, {0ns, "0ns"}, {7ns, "7ns"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zerudur_core::model::compact_duration_text(c.duration), c.text);
    }
}

} // namespace
