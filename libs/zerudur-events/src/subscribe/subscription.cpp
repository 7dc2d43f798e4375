#include "zerudur_events/subscribe/subscription.h"

#include "platform/log.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

namespace zerudur_events::subscribe {

namespace {

constexpr std::string_view kLogTarget = "zerudur_events::subscribe::subscription";
constexpr EventSeq kBatchSeqs = 32;
constexpr EventSeq kMaxSeq = std::numeric_limits<EventSeq>::max();

std::atomic<std::uint64_t> g_active_subscribers {0};

EventSeq saturating_add(EventSeq seq, EventSeq amount)
{
    return seq > kMaxSeq - amount ? kMaxSeq : seq + amount;
}

} // namespace

std::uint64_t active_subscriber_count() { return g_active_subscribers.load(); }

EventSubscription::EventSubscription(std::filesystem::path path, platform::WatchReceiver<EventSeq> last_seq, EventSeq from_seq, SkipGaps skip_gaps)
    : m_path(std::move(path))
    , m_last_seq(std::move(last_seq))
    , m_from_seq(std::max<EventSeq>(from_seq, 1))
    , m_skip_gaps(skip_gaps)
{
}

EventSubscription::EventSubscription(EventSubscription&& other) noexcept
    : m_path(std::move(other.m_path))
    , m_last_seq(other.m_last_seq)
    , m_from_seq(other.m_from_seq)
    , m_skip_gaps(other.m_skip_gaps)
    , m_phase(std::exchange(other.m_phase, Phase::Finished))
    , m_counted(std::exchange(other.m_counted, false))
    , m_reader(std::move(other.m_reader))
    , m_cursor(other.m_cursor)
    , m_head(other.m_head)
    , m_next(other.m_next)
    , m_end_of_batch(other.m_end_of_batch)
    , m_batch(std::move(other.m_batch))
{
    other.m_reader.reset();
}

EventSubscription::~EventSubscription() { finish(); }

void EventSubscription::finish()
{
    m_phase = Phase::Finished;
    m_reader.reset();
    m_batch.clear();
    if (std::exchange(m_counted, false))
        g_active_subscribers.fetch_sub(1);
}

bool EventSubscription::wait_past_cursor(const std::stop_token& stop)
{
    for (;;) {
        auto announced = m_last_seq.recv(stop);
        if (!announced)
            return false;
        if (*announced >= m_cursor + 1)
            return true;
    }
}

std::optional<reader::RowOutcome> EventSubscription::next(std::stop_token stop)
{
    if (m_phase == Phase::Finished)
        return std::nullopt;
    if (m_phase == Phase::NotStarted) {
        m_counted = true;
        const auto active = g_active_subscribers.fetch_add(1) + 1;
        if (active == kActiveSubscriberWarnThreshold) {
            platform::log::warn(kLogTarget,
                "active subscriber count crossed warn threshold; each subscriber holds an RO SQLite connection + 1 file descriptor \u2014 "
                "investigate caller fan-out before further growth approaches OS ulimit",
                {{"active", active}, {"threshold", kActiveSubscriberWarnThreshold}});
        }
        auto reader = reader::EventReader::open(m_path);
        if (!reader) {
            finish();
            return reader::RowOutcome(std::unexpected(std::move(reader).error()));
        }
        m_reader.emplace(std::move(reader).value());
        m_cursor = m_from_seq - 1;
        m_phase = Phase::ReadHead;
    }

    for (;;) {
        switch (m_phase) {
        case Phase::ReadHead:
            m_head = m_last_seq.latest();
            if (m_head <= m_cursor) {
                if (!wait_past_cursor(stop)) {
                    finish();
                    return std::nullopt;
                }
                continue;
            }
            m_next = m_cursor + 1;
            m_phase = Phase::Query;
            continue;

        case Phase::Query: {
            m_end_of_batch = std::min(m_head, saturating_add(m_next, kBatchSeqs - 1));
            // Every row's outcome is kept, failures included; the delivery decides what ends the stream.
            auto visited = m_reader->for_each_in_range(m_next, m_end_of_batch, [&](reader::RowOutcome outcome) -> std::expected<reader::VisitControl, EventStoreError> {
                m_batch.push_back(std::move(outcome));
                return reader::VisitControl::Continue;
            });
            if (!visited) {
                finish();
                return reader::RowOutcome(std::unexpected(std::move(visited).error()));
            }
            m_phase = Phase::Deliver;
            continue;
        }

        case Phase::Deliver:
            if (!m_batch.empty()) {
                auto outcome = std::move(m_batch.front());
                m_batch.pop_front();
                if (!outcome) {
                    finish();
                    return outcome;
                }
                if (m_skip_gaps == SkipGaps::No && outcome->seq > m_cursor + 1) {
                    const auto gap = EventStoreError::compaction_gap(m_cursor + 1, outcome->seq - 1);
                    finish();
                    return reader::RowOutcome(std::unexpected(gap));
                }
                m_cursor = outcome->seq;
                return outcome;
            }
            if (m_skip_gaps == SkipGaps::No && m_cursor < m_end_of_batch) {
                const auto gap = EventStoreError::compaction_gap(m_cursor + 1, m_end_of_batch);
                finish();
                return reader::RowOutcome(std::unexpected(gap));
            }
            m_next = saturating_add(m_end_of_batch, 1);
            // Other threads get the processor between batches of a subscription far behind the head.
            std::this_thread::yield();
            m_head = std::max(m_head, m_last_seq.latest());
            if (m_head < m_next) {
                if (!wait_past_cursor(stop)) {
                    finish();
                    return std::nullopt;
                }
                m_phase = Phase::ReadHead;
            } else {
                m_phase = Phase::Query;
            }
            continue;

        case Phase::NotStarted:
        case Phase::Finished:
            return std::nullopt;
        }
    }
}

} // namespace zerudur_events::subscribe
