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
        auto fed = parser.feed(piece);
        ASSERT_TRUE(fed.has_value()) << fed.error().to_string();
        for (auto& event : *fed)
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
    EXPECT_TRUE(parser.feed("data: a\n").value().empty());
    EXPECT_EQ(parser.feed("\ndata: b\n").value(), std::vector<SseEvent>{message("a")});
    EXPECT_EQ(parser.feed("\r").value(), std::vector<SseEvent>{message("b")});
    // The LF completing that CRLF must not count as a second blank line.
    EXPECT_TRUE(parser.feed("\n").value().empty());
    EXPECT_EQ(parser.finish(), std::nullopt);
}

TEST(SseParser, FinishStartsANewStreamKeepingTheLastId)
{
    SseParser parser;
    EXPECT_TRUE(parser.feed("id: 4\ndata: a").value().empty());
    EXPECT_EQ(parser.finish(), message("a", "4"));
    // A reconnected stream may open with its own byte order mark.
    EXPECT_EQ(parser.feed("\xEF\xBB\xBF" "data: b\n\n").value(), std::vector<SseEvent>{message("b", "4")});
    EXPECT_EQ(parser.last_event_id(), "4");
}

// Every way the network may cut a text: whole, one byte at a time, in pieces of a few sizes, and
// with a cut right before and right after each line end.
std::vector<std::vector<std::string>> splits_of(const std::string& text)
{
    std::vector<std::vector<std::string>> splits {{text}};
    for (const std::size_t size : {std::size_t {1}, std::size_t {2}, std::size_t {7}, std::size_t {64}, std::size_t {1000}}) {
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < text.size(); at += size)
            pieces.push_back(text.substr(at, size));
        splits.push_back(std::move(pieces));
    }
    std::vector<std::string> at_line_ends;
    std::size_t from = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\n' || text[at] == '\r') {
            at_line_ends.push_back(text.substr(from, at - from));
            at_line_ends.push_back(text.substr(at, 1));
            from = at + 1;
        }
    }
    at_line_ends.push_back(text.substr(from));
    splits.push_back(std::move(at_line_ends));
    return splits;
}

struct Verdict {
    std::vector<SseEvent> events;
    std::optional<platform::SseErrorKind> error;
    bool operator==(const Verdict&) const = default;
};

Verdict feed_all(const std::vector<std::string>& pieces, platform::SseLimits limits)
{
    SseParser parser(limits);
    Verdict verdict;
    for (const auto& piece : pieces) {
        auto events = parser.feed(piece);
        if (!events) {
            verdict.error = events.error().kind;
            // The stream stays refused.
            EXPECT_EQ(parser.feed("data: more\n\n").error().kind, events.error().kind);
            EXPECT_EQ(parser.finish(), std::nullopt);
            return verdict;
        }
        for (auto& event : *events)
            verdict.events.push_back(std::move(event));
    }
    if (auto last = parser.finish())
        verdict.events.push_back(std::move(*last));
    return verdict;
}

// The same bytes get the same verdict however they are cut: a line one byte over its limit is refused
// whatever its field (data, event, id, retry, an unknown field, a comment) and whether it arrives whole
// or split; a line at its limit passes. An event whose joined data passes its limit is refused too.
TEST(SseParser, LimitsGiveOneVerdictForAnyChunking)
{
    constexpr std::size_t kLine = 40;
    constexpr std::size_t kEvent = 100;
    const platform::SseLimits limits {.max_line_bytes = kLine, .max_event_bytes = kEvent};
    auto line_of = [](std::string_view field, std::size_t length) {
        std::string line(field);
        line += ':';
        line.append(length - line.size(), 'x');
        return line;
    };
    using platform::SseErrorKind;
    struct Case {
        std::string name;
        std::string text;
        std::optional<SseErrorKind> error;
    };
    std::vector<Case> cases;
    for (const std::string_view field : {"data", "event", "id", "retry", "other", ""}) {
        for (const std::string_view end : {"\n", "\r\n", "\r"}) {
            const std::string suffix = std::string(end) + "data: tail" + std::string(end) + std::string(end);
            cases.push_back({std::string(field) + " at the limit", line_of(field, kLine) + suffix, std::nullopt});
            cases.push_back({std::string(field) + " one over", line_of(field, kLine + 1) + suffix, SseErrorKind::LineTooLong});
            cases.push_back({std::string(field) + " far over", line_of(field, 100 * kLine) + suffix, SseErrorKind::LineTooLong});
        }
        // Without any line end the open line is still measured, and at the end of the stream too.
        cases.push_back({std::string(field) + " unterminated over", line_of(field, 10 * kLine), SseErrorKind::LineTooLong});
        cases.push_back({std::string(field) + " unterminated at the limit", line_of(field, kLine), std::nullopt});
    }
    // Data lines within the line limit whose joined data passes the event limit: 3 x 30 + 2 joins
    // is 92, 4 x 30 + 3 is 123.
    const std::string data_line = "data:" + std::string(30, 'd') + "\n";
    cases.push_back({"event at most its limit", data_line + data_line + data_line + "\n", std::nullopt});
    cases.push_back({"event over its limit", data_line + data_line + data_line + data_line + "\n", SseErrorKind::EventTooLarge});
    cases.push_back({"event over its limit unterminated", data_line + data_line + data_line + data_line, SseErrorKind::EventTooLarge});
    // Separate events each within the limit never add up.
    cases.push_back({"many small events", data_line + data_line + "\n" + data_line + data_line + "\n" + data_line + data_line + "\n", std::nullopt});
    // A byte order mark is not part of the first line.
    cases.push_back({"mark before a line at the limit", "\xEF\xBB\xBF" + line_of("data", kLine) + "\n\n", std::nullopt});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto splits = splits_of(c.text);
        const Verdict whole = feed_all(splits.front(), limits);
        EXPECT_EQ(whole.error, c.error);
        for (std::size_t index = 1; index < splits.size(); ++index) {
            SCOPED_TRACE("split " + std::to_string(index));
            EXPECT_EQ(feed_all(splits[index], limits), whole);
        }
    }
}

// An endless line holds no more than the limit, and the error says which limit it passed.
TEST(SseParser, AnEndlessLineIsRefusedWithoutBeingHeld)
{
    SseParser parser;
    const std::string piece(std::size_t {1} << 16, 'y');
    std::optional<platform::SseError> error;
    std::size_t fed = 0;
    while (!error && fed < (std::size_t {64} << 20)) {
        auto events = parser.feed(piece);
        fed += piece.size();
        if (!events)
            error = events.error();
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, platform::SseErrorKind::LineTooLong);
    EXPECT_LE(fed, platform::SseLimits {}.max_line_bytes + piece.size());
    EXPECT_NE(error->to_string().find("line is too long"), std::string::npos);
    // A new stream after finish() starts clean.
    (void)parser.finish();
    EXPECT_EQ(parser.feed("data: a\n\n").value(), std::vector<SseEvent> {message("a")});
}

} // namespace
