// The sender through which every task appends to a log, and the log object that owns the log's
// writer.
//
// Each open log has exactly one writer task ("zerudur-events-writer") owning the log's only
// writable connection. The `EventLog` that opened the log owns that task, and whoever owns the
// `EventLog` (for a session's log, the session's own task) closes it on its own thread, by `close()`
// or by dropping it: the writer runs every job already queued, refuses later ones, closes its
// connection and its watches and ends, and the close joins it.
//
// `EventWriterHandle` is only a sender: it sends the writer jobs on a bounded queue of 256 and waits
// for each job's answer on a one-shot channel, and it never joins or waits for the writer's end.
// Copying it is cheap (a queue sender and the log's fixed description); copies need no lock, may be
// used from any thread and may outlive the log, whose appends then fail with WriterChannelClosed.
// Appends to one log are totally ordered, and seq order is commit order. A job once queued runs
// whether or not its submitter still waits for the answer.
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
#include "platform/task.h"
#include "platform/watch.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zerudur_events::writer {

// The writer thread's own state (its connection and prepared statement), private to the writer.
struct WriterState;
// One unit of work for the writer thread; it answers its submitter through the reply it carries.
// The state goes by pointer because g++ 12's move_only_function takes the size of a reference
// parameter's type, and this one is incomplete here. Never null.
using WriterJob = std::move_only_function<void(WriterState*)>;

inline constexpr std::size_t kWriterQueueCapacity = 256;

// What all copies of a handle share: where the log is and what its writer has announced. The
// receiver here is a template that is only ever copied, never read, so copies on different threads
// never touch one receiver object. Immutable once made.
struct WriterShared {
    std::filesystem::path path;
    // The last committed seq; closes when the writer's state is dropped.
    platform::WatchReceiver<EventSeq> last_seq;
    store::LogScope scope;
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
    EventWriterHandle(platform::Sender<WriterJob> jobs, std::shared_ptr<const WriterShared> shared)
        : m_shared(std::move(shared))
        , m_jobs(std::move(jobs))
    {
    }
    EventWriterHandle(const EventWriterHandle&) = default;
    EventWriterHandle(EventWriterHandle&&) noexcept = default;
    EventWriterHandle& operator=(const EventWriterHandle&) = default;
    EventWriterHandle& operator=(EventWriterHandle&&) noexcept = default;
    ~EventWriterHandle() = default;

    // Queues an append (waiting for room while 256 jobs are queued) without waiting for its answer;
    // WriterChannelClosed once the log is closed.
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

    std::shared_ptr<const WriterShared> m_shared;
    // Mutable because sending waits on the shared queue; the Sender object itself is not changed.
    mutable platform::Sender<WriterJob> m_jobs;
};

// An open log: the owner of its writer task, a writer handle and a read connection on the same file.
// Move-only; one owner, which closes it on its own thread. Copies of `writer` may outlive it.
class EventLog {
public:
    // Checks the path against the scope, creates or verifies the file, starts the writer task and
    // opens the reader. Blocking: belongs on the blocking pool or the owner's own task.
    [[nodiscard]] static std::expected<EventLog, EventStoreError> open(const std::filesystem::path& path, const store::LogScope& scope);

    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    EventLog(EventLog&& other) noexcept;
    // Closes the log this one held before taking over the other's.
    EventLog& operator=(EventLog&& other) noexcept;
    // Closes the log.
    ~EventLog();

    // Lets the writer run every job already queued, refuses every later one and waits until the
    // writer task has ended (a writer panic is logged). Blocks; idempotent.
    void close();

    [[nodiscard]] EventSeq last_seq() const { return writer.last_seq(); }
    [[nodiscard]] std::expected<std::vector<reader::StoredEvent>, EventStoreError> read_kind_in_range(std::string_view kind, EventSeq first, EventSeq last) const
    {
        return writer.read_kind_in_range(kind, first, last);
    }
    [[nodiscard]] subscribe::EventSubscription subscribe(EventSeq from_seq, subscribe::SkipGaps skip_gaps) const
    {
        return writer.subscribe(from_seq, skip_gaps);
    }

    // A sender to this log's writer; copy it for whoever appends.
    EventWriterHandle writer;
    // The owner's read connection on the log; one thread at a time, like every reader.
    reader::EventReader reader;

private:
    EventLog(EventWriterHandle writer, reader::EventReader reader, platform::Task writer_task)
        : writer(std::move(writer))
        , reader(std::move(reader))
        , m_writer_task(std::move(writer_task))
    {
    }

    // Last: a log that is dropped stops and joins its writer before anything else goes.
    std::optional<platform::Task> m_writer_task;
};

} // namespace zerudur_events::writer
