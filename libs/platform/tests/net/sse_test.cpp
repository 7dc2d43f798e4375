#include "platform/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::SseEvent;
using platform::SseParser;
using namespace std::chrono_literals;
using namespace std::string_literals;

struct Outcome {
    std::vector<SseEvent> events;
    std::optional<std::chrono::milliseconds> retry;
};

Outcome parse_in_pieces(std::string_view input, const std::vector<std::size_t>& cuts)
{
    SseParser parser;
    Outcome outcome;
    std::size_t from = 0;
    auto take = [&](std::string_view piece) {
        for (auto& event : parser.feed(piece))
            outcome.events.push_back(std::move(event));
    };
    for (const std::size_t cut : cuts) {
        take(input.substr(from, cut - from));
        from = cut;
    }
    take(input.substr(from));
    if (auto last = parser.finish())
        outcome.events.push_back(std::move(*last));
    outcome.retry = parser.retry();
    return outcome;
}

SseEvent message(std::string data, std::string id = "")
{
    return SseEvent{.event = "message", .data = std::move(data), .id = std::move(id)};
}

TEST(SseParser, ParsesEventsWhereverTheChunksEnd)
{
    struct Case {
        std::string_view name;
        std::string input;
        std::vector<SseEvent> expected;
        std::optional<std::chrono::milliseconds> retry = std::nullopt;
    };
    const Case cases[] = {
        {"one event", "data: hello\n\n", {message("hello")}},
        {"multi-line data joined with LF", "data: a\ndata: b\ndata: c\n\n", {message("a\nb\nc")}},
        {"CRLF line ends", "event: delta\r\ndata: a\r\ndata: b\r\n\r\n", {{.event = "delta", .data = "a\nb", .id = ""}}},
        {"lone CR line ends", "data: a\rdata: b\r\rdata: c\r\r", {message("a\nb"), message("c")}},
        {"mixed line ends", "data: a\r\ndata: b\rdata: c\n\r\n", {message("a\nb\nc")}},
        {"comments ignored", ": keep-alive\n\n:x\ndata: x\n: inside\n\n", {message("x")}},
        {"byte order mark at start", "\xEF\xBB\xBF" "data: x\n\n", {message("x")}},
        {"byte order mark later is text", "data: x\n\n\xEF\xBB\xBF" "data: y\n\n", {message("x")}},
        {"last event flushed at end", "data: a\n\ndata: b", {message("a"), message("b")}},
        {"last event without blank line", "event: done\ndata: b\n", {{.event = "done", .data = "b", .id = ""}}},
        {"unknown fields ignored", "foo: bar\ndata: x\nDATA: y\n\n", {message("x")}},
        {"no space after colon", "data:x\n\n", {message("x")}},
        {"only one leading space removed", "data:  x\n\n", {message(" x")}},
        {"colon inside the value", "data: {\"a\": 1}\n\n", {message("{\"a\": 1}")}},
        {"field without colon is empty data", "data\n\n", {message("")}},
        {"empty data lines kept", "data:\ndata:\n\n", {message("\n")}},
        {"block without data is no event", "event: ping\n\ndata: x\n\n", {message("x")}},
        {"id carries over", "id: 7\ndata: a\n\ndata: b\n\nid:\ndata: c\n\n", {message("a", "7"), message("b", "7"), message("c", "")}},
        {"id with NUL ignored", "id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n"s, {message("a", "1"), message("b", "1")}},
        {"retry digits", "retry: 1500\ndata: x\n\n", {message("x")}, 1500ms},
        {"retry not digits ignored", "retry: 1500\nretry: 15x\nretry: -1\nretry: \nretry: 1.5\n", {}, 1500ms},
        {"retry too large ignored", "retry: 99999999999999999999999\n", {}},
        {"empty stream", "", {}},
        {"partial mark at end is text", "\xEF\xBB", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::size_t>> splits = {{}};
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut)
            splits.push_back({cut});
        std::vector<std::size_t> every_byte;
        for (std::size_t cut = 1; cut < c.input.size(); ++cut)
            every_byte.push_back(cut);
        splits.push_back(every_byte);
        for (const auto& cuts : splits) {
            SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0]) : std::to_string(cuts.size()) + " cuts");
            const Outcome outcome = parse_in_pieces(c.input, cuts);
            EXPECT_EQ(outcome.events, c.expected);
            EXPECT_EQ(outcome.retry, c.retry);
        }
    }
}

TEST(SseParser, EventsArriveAsSoonAsTheirBlankLineDoes)
{
    SseParser parser;
    EXPECT_TRUE(parser.feed("data: a\n").empty());
    EXPECT_EQ(parser.feed("\ndata: b\n"), std::vector<SseEvent>{message("a")});
    EXPECT_EQ(parser.feed("\r"), std::vector<SseEvent>{message("b")});
    // The LF completing that CRLF must not count as a second blank line.
    EXPECT_TRUE(parser.feed("\n").empty());
    EXPECT_EQ(parser.finish(), std::nullopt);
}

TEST(SseParser, FinishStartsANewStreamKeepingTheLastId)
{
    SseParser parser;
    EXPECT_TRUE(parser.feed("id: 4\ndata: a").empty());
    EXPECT_EQ(parser.finish(), message("a", "4"));
    // A reconnected stream may open with its own byte order mark.
    EXPECT_EQ(parser.feed("\xEF\xBB\xBF" "data: b\n\n"), std::vector<SseEvent>{message("b", "4")});
    EXPECT_EQ(parser.last_event_id(), "4");
}

} // namespace
