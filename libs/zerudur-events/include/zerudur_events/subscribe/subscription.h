// A live subscription: follows one open log from a chosen seq, first through the events already
// stored, then each event as soon as the writer has committed it, in ascending seq.
//
// The stream is driven by its consumer's thread with `next`. It reads through a read-only connection
// of its own, at most 32 seqs per query, and learns of new events from the log's last-seq watch, so a
// caught-up subscription does no work while it waits. Missing seqs are skipped silently in
// compaction-skip mode and end the stream with `CompactionGap` otherwise. The stream ends without an
// error item when the log's writer ends. A process-wide count of started subscriptions warns when it
// reaches 100, since each one holds a connection and a file descriptor.
#pragma once

#include "zerudur_events/error.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/reader/event_reader.h"

#include "platform/watch.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <stop_token>

namespace zerudur_events::subscribe {

enum class SkipGaps : std::uint8_t { No, Yes };

inline constexpr std::uint64_t kActiveSubscriberWarnThreshold = 100;

// Subscriptions that have started (been read once) and not yet finished or been dropped.
[[nodiscard]] std::uint64_t active_subscriber_count();

class EventSubscription {
public:
    // Does no input or output: reading starts with the first `next`. `from_seq` below 1 starts at 1.
    EventSubscription(std::filesystem::path path, platform::WatchReceiver<EventSeq> last_seq, EventSeq from_seq, SkipGaps skip_gaps);
    EventSubscription(const EventSubscription&) = delete;
    EventSubscription& operator=(const EventSubscription&) = delete;
    EventSubscription(EventSubscription&& other) noexcept;
    EventSubscription& operator=(EventSubscription&&) = delete;
    ~EventSubscription();

    // The next item (an event, or the error that ends the stream), or none once the stream has ended.
    // A stop request while waiting for new events ends the stream too.
    [[nodiscard]] std::optional<reader::RowOutcome> next(std::stop_token stop = {});

private:
    enum class Phase : std::uint8_t { NotStarted, ReadHead, Query, Deliver, Finished };

    void finish();
    // Waits until the watch announces a seq past the cursor; false when it closed or stop came.
    [[nodiscard]] bool wait_past_cursor(const std::stop_token& stop);

    std::filesystem::path m_path;
    platform::WatchReceiver<EventSeq> m_last_seq;
    EventSeq m_from_seq;
    SkipGaps m_skip_gaps;

    Phase m_phase = Phase::NotStarted;
    bool m_counted = false;
    std::optional<reader::EventReader> m_reader;
    EventSeq m_cursor = 0;
    EventSeq m_head = 0;
    EventSeq m_next = 0;
    EventSeq m_end_of_batch = 0;
    std::deque<reader::RowOutcome> m_batch;
};

} // namespace zerudur_events::subscribe
