// Server-sent events: the incremental reader for `text/event-stream` bodies (model output streams,
// MCP's streamable HTTP).
//
// SseParser is fed the body's bytes in whatever pieces the network delivered and hands back each event
// as soon as its closing blank line is in. It does no I/O and holds only the unfinished line and event,
// so it is cheap to make one per stream; one thread feeds it. It accepts CRLF, LF and lone CR line
// ends, split across pieces or not, and a byte order mark at the very start. A stream that ends without
// the closing blank line still has its last event delivered by `finish()`: servers that close right
// after their final `data:` line would otherwise lose it.
#pragma once

#include <chrono>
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

class SseParser {
public:
    // The events completed by these bytes, in order.
    [[nodiscard]] std::vector<SseEvent> feed(std::string_view bytes);

    // The stream ended: the event still open, if it has data. The parser is then ready for a new
    // stream, keeping the last event id and retry.
    [[nodiscard]] std::optional<SseEvent> finish();

    // The reconnection time the stream asked for in its latest valid `retry:` line (digits only).
    [[nodiscard]] std::optional<std::chrono::milliseconds> retry() const { return m_retry; }
    [[nodiscard]] const std::string& last_event_id() const { return m_last_event_id; }

private:
    void take(std::string_view bytes, std::vector<SseEvent>& events);
    void process_line(std::string_view line, std::vector<SseEvent>& events);
    std::optional<SseEvent> dispatch();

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
