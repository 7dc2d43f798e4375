#include "platform/sse.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace platform {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The first carriage return or line feed, or npos. Streams end their lines with a line feed, so it
// is found with one `memchr`, and the bytes before it are searched once more for a carriage return.
std::size_t line_end(std::string_view bytes)
{
    const auto* feed = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    const std::size_t limit = feed != nullptr ? static_cast<std::size_t>(feed - bytes.data()) : bytes.size();
    if (const auto* ret = static_cast<const char*>(std::memchr(bytes.data(), '\r', limit)); ret != nullptr)
        return static_cast<std::size_t>(ret - bytes.data());
    return feed != nullptr ? limit : std::string_view::npos;
}

// Digits only, as the event-stream format asks; anything else (a sign, a space, a unit) or a value that
// does not fit leaves the previous reconnection time in place.
std::optional<std::chrono::milliseconds> parse_retry(std::string_view value)
{
    if (value.empty())
        return std::nullopt;
    std::int64_t millis = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        if (millis > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return std::nullopt;
        millis = millis * 10 + digit;
    }
    return std::chrono::milliseconds(millis);
}

} // namespace

std::string_view display_text(SseErrorKind kind)
{
    switch (kind) {
    case SseErrorKind::LineTooLong:
        return "an event-stream line is too long";
    case SseErrorKind::EventTooLarge:
        return "an event-stream event is too large";
    }
    return "the event stream passed a limit";
}

std::string SseError::to_string() const { return fmt::format("{} (over {} bytes)", display_text(kind), limit); }

std::expected<std::vector<SseEvent>, SseError> SseParser::feed(std::string_view bytes)
{
    if (m_failure)
        return std::unexpected(*m_failure);
    auto fail = [this](SseError error) {
        // Nothing of the refused stream is kept: its open line and event could be the very bytes
        // the limit is there to keep out of memory.
        m_failure = error;
        m_line = {};
        m_data = {};
        m_event = {};
        m_has_data = false;
        return std::unexpected(std::move(error));
    };
    std::vector<SseEvent> events;
    if (m_at_start) {
        // The mark may arrive split over pieces, so its bytes wait in m_line until it is whole or
        // something else turns out to start the stream.
        const std::size_t wanted = kByteOrderMark.size() - m_line.size();
        const std::string_view head = bytes.substr(0, wanted);
        m_line.append(head);
        bytes.remove_prefix(head.size());
        if (m_line.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(m_line))
            return events;
        m_at_start = false;
        std::string opening = std::exchange(m_line, {});
        if (opening != kByteOrderMark) {
            if (auto taken = take(opening, events); !taken)
                return fail(std::move(taken).error());
        }
    }
    if (auto taken = take(bytes, events); !taken)
        return fail(std::move(taken).error());
    return events;
}

std::optional<SseEvent> SseParser::finish()
{
    std::optional<SseEvent> last;
    if (!m_failure) {
        // A last line without its line end still counts (even a lone partial byte order mark, which
        // is then just text), and so does the event it belongs to. The line is within its limit, as
        // feed measured it; only the event it adds to can still pass its own.
        bool within_limits = true;
        if (!m_line.empty()) {
            const std::string line = std::exchange(m_line, {});
            std::vector<SseEvent> none; // a non-empty line never completes an event
            within_limits = process_line(line, none).has_value();
        }
        if (within_limits)
            last = dispatch();
    }
    reset_stream();
    return last;
}

void SseParser::reset_stream()
{
    m_failure.reset();
    m_at_start = true;
    m_after_cr = false;
    m_has_data = false;
    m_line = {};
    m_data = {};
    m_event = {};
}

std::expected<void, SseError> SseParser::take(std::string_view bytes, std::vector<SseEvent>& events)
{
    while (!bytes.empty()) {
        if (m_after_cr) {
            m_after_cr = false;
            if (bytes.front() == '\n') {
                bytes.remove_prefix(1);
                continue;
            }
        }
        const std::size_t end = line_end(bytes);
        // The line's length so far, however many pieces it came in: one verdict for any chunking.
        const std::size_t length = m_line.size() + (end == std::string_view::npos ? bytes.size() : end);
        if (length > m_limits.max_line_bytes)
            return std::unexpected(SseError {.kind = SseErrorKind::LineTooLong, .limit = m_limits.max_line_bytes});
        if (end == std::string_view::npos) {
            m_line.append(bytes);
            return {};
        }
        m_after_cr = bytes[end] == '\r';
        if (m_line.empty()) {
            // A whole line within this piece is read in place, not copied.
            const std::string_view line = bytes.substr(0, end);
            bytes.remove_prefix(end + 1);
            if (auto processed = process_line(line, events); !processed)
                return processed;
            continue;
        }
        m_line.append(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
        std::string line = std::exchange(m_line, {});
        if (auto processed = process_line(line, events); !processed)
            return processed;
    }
    return {};
}

std::expected<void, SseError> SseParser::process_line(std::string_view line, std::vector<SseEvent>& events)
{
    if (line.empty()) {
        if (auto event = dispatch())
            events.push_back(std::move(*event));
        return {};
    }
    if (line.front() == ':')
        return {};
    std::string_view field = line;
    std::string_view value;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (value.starts_with(' '))
            value.remove_prefix(1);
    }
    if (field == "event") {
        m_event = value;
    } else if (field == "data") {
        const std::size_t joined = m_data.size() + (m_has_data ? 1 : 0) + value.size();
        if (joined > m_limits.max_event_bytes)
            return std::unexpected(SseError {.kind = SseErrorKind::EventTooLarge, .limit = m_limits.max_event_bytes});
        if (m_has_data)
            m_data += '\n';
        m_data.append(value);
        m_has_data = true;
    } else if (field == "id") {
        // An id with a NUL in it is ignored, as the format requires.
        if (value.find('\0') == std::string_view::npos)
            m_last_event_id = value;
    } else if (field == "retry") {
        if (auto retry = parse_retry(value))
            m_retry = retry;
    }
    return {};
}

std::optional<SseEvent> SseParser::dispatch()
{
    // A block without any data line is not an event: its event type is dropped with it.
    if (!m_has_data) {
        m_event.clear();
        return std::nullopt;
    }
    SseEvent event;
    if (!m_event.empty())
        event.event = std::exchange(m_event, {});
    event.data = std::exchange(m_data, {});
    event.id = m_last_event_id;
    m_has_data = false;
    return event;
}

} // namespace platform
