// The cloneable handle through which every task appends to a log, and the log object that opening a
// log returns.
//
// Each open log has exactly one writer thread ("zerudur-events-writer") owning the log's only
// writable connection; handles send it jobs on a bounded queue of 256 and wait for each job's answer
// on a one-shot channel. Appends to one log are totally ordered, and seq order is commit order. A job
// once queued runs whether or not its submitter still waits for the answer.
//
// Copying a handle is cloning it (three reference counts); clones are independent, need no lock and
// may be used from any thread. Dropping the last clone closes the queue: the writer runs every job
// already queued, closes its connection and its watches and ends, and the drop waits for that (so it
// blocks; drop the last clone on the blocking pool). If a job drops the last clone of its own log, the
// thread cannot join itself: it logs that and runs on unjoined.
#pragma once

#include "zerudur_events/error.h"
#include "zerudur_events/idempotency.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/subscribe/subscription.h"

#include "platform/channel.h"
#include "platform/oneshot.h"
#include "platform/watch.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace zerudur_events::writer {

// The writer thread's own state (its connection and prepared statement), private to the writer.
struct WriterState;
// One unit of work for the writer thread; it answers its submitter through the reply it carries.
// The state goes by pointer because g++ 12's move_only_function takes the size of a reference
// parameter's type, and this one is incomplete here. Never null.
using WriterJob = std::move_only_function<void(WriterState*)>;

inline constexpr std::size_t kWriterQueueCapacity = 256;

// What all clones of a handle share: where the log is and what its writer has announced. The two
// receivers here are templates that are only ever copied, never read, so clones on different
// threads never touch one receiver object.
struct WriterShared {
    std::filesystem::path path;
    // Never carries a value: it closes as the writer thread's very last act.
    platform::WatchReceiver<std::monostate> writer_alive;
    // The last committed seq; closes when the writer's state is dropped.
    platform::WatchReceiver<EventSeq> last_seq;
    store::LogScope scope;
};

// Owns the writer thread's join handle; the last clone's drop takes it out exactly once.
class WriterJoinGuard {
public:
    explicit WriterJoinGuard(std::thread thread, std::shared_ptr<std::optional<std::string>> panic)
        : m_thread(std::move(thread))
        , m_panic(std::move(panic))
    {
    }
    WriterJoinGuard(const WriterJoinGuard&) = delete;
    WriterJoinGuard& operator=(const WriterJoinGuard&) = delete;
    WriterJoinGuard(WriterJoinGuard&&) = delete;
    WriterJoinGuard& operator=(WriterJoinGuard&&) = delete;
    ~WriterJoinGuard();

private:
    std::thread m_thread;
    // Written by the writer thread if a job threw; read only after joining.
    std::shared_ptr<std::optional<std::string>> m_panic;
};

// The answer of a queued job. Dropping it abandons the answer, never the job.
template <typename T>
class PendingReply {
public:
    explicit PendingReply(platform::OneshotReceiver<std::expected<T, EventStoreError>> reply)
        : m_reply(std::move(reply))
    {
    }

    // Waits for the writer's answer; WriterReplyClosed when the writer dropped the job unanswered.
    [[nodiscard]] std::expected<T, EventStoreError> wait() &&
    {
        auto answer = m_reply.recv(std::stop_token {});
        if (!answer)
            return std::unexpected(EventStoreError::writer_reply_closed());
        return std::move(answer).value();
    }

private:
    platform::OneshotReceiver<std::expected<T, EventStoreError>> m_reply;
};

// One event of a batch: what a single append takes.
struct AppendEntry {
    schema::EventPayload payload;
    std::string actor_id;
    std::optional<IdempotencySeed> seed {};
};

class EventWriterHandle {
public:
    EventWriterHandle(platform::Sender<WriterJob> jobs, std::shared_ptr<const WriterShared> shared, std::shared_ptr<WriterJoinGuard> join_guard)
        : m_join_guard(std::move(join_guard))
        , m_shared(std::move(shared))
        , m_jobs(std::move(jobs))
    {
    }
    EventWriterHandle(const EventWriterHandle&) = default;
    EventWriterHandle(EventWriterHandle&&) noexcept = default;
    // Assignment must release the old handle in its drop order: a member-wise assignment would drop
    // the old join guard first, and when that was the last clone it would join the writer thread
    // while this handle's old queue sender still keeps the queue open, and wait forever. Swapping
    // into a temporary lets the temporary's destructor release the old parts in the right order.
    EventWriterHandle& operator=(EventWriterHandle other) noexcept
    {
        std::swap(m_join_guard, other.m_join_guard);
        std::swap(m_shared, other.m_shared);
        std::swap(m_jobs, other.m_jobs);
        return *this;
    }
    ~EventWriterHandle() = default;

    // Queues an append (waiting for room while 256 jobs are queued) without waiting for its answer.
    // The payload is encoded here, on the caller's thread: an Unrecognized payload fails at once with
    // Json and queues nothing.
    [[nodiscard]] std::expected<PendingReply<EventSeq>, EventStoreError> submit_append(
        const schema::EventPayload& payload, std::string actor_id, std::optional<IdempotencySeed> seed = std::nullopt) const;
    // Appends one event and returns its seq: Idempotent when the seed's key is already stored,
    // Json for an Unrecognized payload, InvalidInput for a clock before the epoch, Sqlite otherwise.
    [[nodiscard]] std::expected<EventSeq, EventStoreError> append(
        const schema::EventPayload& payload, std::string actor_id, std::optional<IdempotencySeed> seed = std::nullopt) const;

    // Queues several appends as one job, committed in one transaction: all of them are stored, in
    // order and with consecutive seqs, or none is. Every entry is encoded here first, so a batch with
    // an Unrecognized payload fails with Json before anything is queued. An idempotency hit refuses
    // the whole batch with Idempotent and stores nothing: a batch is one fact (a tool result and the
    // events it caused), so a repeated seed means the batch was already written, and storing the rest
    // of it again would duplicate it. Two entries with the same seed in one batch are a hit too.
    // An empty batch queues nothing and answers an empty list. Live subscribers see the events only
    // after the commit, in order.
    [[nodiscard]] std::expected<PendingReply<std::vector<EventSeq>>, EventStoreError> submit_append_batch(std::span<const AppendEntry> entries) const;
    // `submit_append_batch` and wait: the seqs in entry order.
    [[nodiscard]] std::expected<std::vector<EventSeq>, EventStoreError> append_batch(std::span<const AppendEntry> entries) const;
    // Writes one `meta` value; "schema_version" belongs to the store and is refused.
    [[nodiscard]] std::expected<void, EventStoreError> set_meta(std::string key, std::string value) const;

    // Consumes the handle and waits until the writer thread has ended: at once when this was the
    // last clone (its drop already waited), otherwise until every other clone is gone too.
    void closed() &&;

    // The last committed seq, from memory: never touches the file or waits for the writer.
    [[nodiscard]] EventSeq last_seq() const;
    // Events of one kind in [first, last], ascending, through a fresh reader on the log's file.
    [[nodiscard]] std::expected<std::vector<reader::StoredEvent>, EventStoreError> read_kind_in_range(std::string_view kind, EventSeq first, EventSeq last) const;
    // A live subscription from `from_seq` (raised to 1); no input or output until it is first read.
    [[nodiscard]] subscribe::EventSubscription subscribe(EventSeq from_seq, subscribe::SkipGaps skip_gaps) const;

    [[nodiscard]] const std::filesystem::path& path() const { return m_shared->path; }
    [[nodiscard]] const store::LogScope& scope() const { return m_shared->scope; }

private:
    [[nodiscard]] std::expected<void, EventStoreError> send(WriterJob job) const;

    // Declared in reverse of the drop order: the queue sender goes first (the last one closes the
    // queue), then the shared part, then the join guard (whose last reference joins the thread).
    std::shared_ptr<WriterJoinGuard> m_join_guard;
    std::shared_ptr<const WriterShared> m_shared;
    // Mutable because sending waits on the shared queue; the Sender object itself is not changed.
    mutable platform::Sender<WriterJob> m_jobs;
};

// An open log: its writer handle and a read connection on the same file. A clone of the writer
// handle may outlive it.
struct EventLog {
    EventWriterHandle writer;
    reader::EventReader reader;

    // Checks the path against the scope, creates or verifies the file, starts the writer thread and
    // opens the reader. Blocking: belongs on the blocking pool.
    [[nodiscard]] static std::expected<EventLog, EventStoreError> open(const std::filesystem::path& path, const store::LogScope& scope);

    [[nodiscard]] EventSeq last_seq() const { return writer.last_seq(); }
    [[nodiscard]] std::expected<std::vector<reader::StoredEvent>, EventStoreError> read_kind_in_range(std::string_view kind, EventSeq first, EventSeq last) const
    {
        return writer.read_kind_in_range(kind, first, last);
    }
    [[nodiscard]] subscribe::EventSubscription subscribe(EventSeq from_seq, subscribe::SkipGaps skip_gaps) const
    {
        return writer.subscribe(from_seq, skip_gaps);
    }
};

} // namespace zerudur_events::writer
