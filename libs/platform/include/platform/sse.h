// Server-sent events: the incremental reader for `text/event-stream` bodies (model output streams,
// MCP's streamable HTTP).
//
// SseParser is fed the body's bytes in whatever pieces the network delivered and hands back each event
// as soon as its closing blank line is in. It does no I/O and holds only the unfinished line and event,
// so it is cheap to make one per stream; one thread feeds it. It accepts CRLF, LF and lone CR line
// ends, split across pieces or not, and a byte order mark at the very start. A stream that ends without
// the closing blank line still has its last event delivered by `finish()`: servers that close right
// after their final `data:` line would otherwise lose it.
//
// What it holds is bounded: a line longer than `SseLimits::max_line_bytes` (whatever its field, a
// comment too) and an event whose data grows past `max_event_bytes` are refused, and the stream with
// them. The verdict depends only on the bytes, never on where the network cut them: a line is
// measured the same whether it arrives whole or a byte at a time.
#pragma once

#include "platform/cause.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SseEvent {
    // "message" when the event named no type.
    std::string event = "message";
    // The event's data lines joined with "\n".
    std::string data {};
    // The last event id the stream set, at or before this event (ids carry over between events).
    std::string id {};

    bool operator==(const SseEvent&) const = default;
};

struct SseLimits {
    // One line without its line end.
    std::size_t max_line_bytes = std::size_t {1} << 20;
    // One event's data lines joined.
    std::size_t max_event_bytes = std::size_t {16} << 20;
};

enum class SseErrorKind : std::uint8_t { LineTooLong, EventTooLarge };
[[nodiscard]] std::string_view display_text(SseErrorKind kind);

struct SseError {
    SseErrorKind kind;
    std::size_t limit = 0; // the bound that was passed, in bytes
    Cause cause {};

    [[nodiscard]] std::string to_string() const;
};

class SseParser {
public:
    SseParser() = default;
    explicit SseParser(SseLimits limits) : m_limits(limits) { }

    // The events completed by these bytes, in order; or the limit the stream passed. After an error
    // the stream is over: every later feed gives the same error until `finish()`.
    [[nodiscard]] std::expected<std::vector<SseEvent>, SseError> feed(std::string_view bytes);

    // The stream ended: the event still open, if it has data (none after an error). The parser is
    // then ready for a new stream, keeping the last event id and retry.
    [[nodiscard]] std::optional<SseEvent> finish();

    // The reconnection time the stream asked for in its latest valid `retry:` line (digits only).
    [[nodiscard]] std::optional<std::chrono::milliseconds> retry() const { return m_retry; }
    [[nodiscard]] const std::string& last_event_id() const { return m_last_event_id; }

private:
    [[nodiscard]] std::expected<void, SseError> take(std::string_view bytes, std::vector<SseEvent>& events);
    [[nodiscard]] std::expected<void, SseError> process_line(std::string_view line, std::vector<SseEvent>& events);
    std::optional<SseEvent> dispatch();
    void reset_stream();

    SseLimits m_limits {};
    std::optional<SseError> m_failure {};
    bool m_at_start = true;     // still deciding whether the stream opens with a byte order mark
    bool m_after_cr = false;    // the last byte was a CR, so an LF right after it ends no new line
    bool m_has_data = false;    // a data line came since the last dispatch (it may have been empty)
    std::string m_line {};
    std::string m_event {};
    std::string m_data {};
    std::string m_last_event_id {};
    std::optional<std::chrono::milliseconds> m_retry {};
};

} // namespace platform
