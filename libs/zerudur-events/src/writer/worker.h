// The writer thread of one log: its start, its loop, and the jobs it runs.
//
// `start_writer_worker` runs on the opener's thread: it checks the path against the scope, creates
// or verifies the file, sweeps offload staging leftovers, reads the last seq and starts the writer
// task, which then owns the log's only writable connection until its owner stops it. Jobs run strictly one after another in queue
// order; every job is its own short transaction, and the last-seq watch moves only after a commit,
// so a reader that sees a seq there can read that row. Appends arrive encoded: the submitter's thread
// did the payload encoding and key derivation, so the writer thread only binds and steps its one
// prepared INSERT.
#pragma once

#include "zerudur_events/writer/writer_handle.h"

#include "platform/sqlite.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zerudur_events::writer {

// One event ready for its row: everything but the seq and the commit time.
struct EncodedEvent {
    std::string kind;
    std::string payload;
    IdempotencyKey key {};
    std::string actor_id;
};

// Owned by the writer thread; dropping it closes the connection, the job queue's receiving end and
// the last-seq watch.
struct WriterState {
    platform::Receiver<WriterJob> jobs;
    platform::WatchSender<EventSeq> last_seq;
    platform::Connection connection;
    std::filesystem::path path;
    // Set when a write met a damaged page: from then on every write is refused with this error
    // without touching the file, so the damage is kept as found (no retry, no recreation).
    std::optional<EventStoreError> damage {};
    // Prepared once on first use and kept for the connection's life; declared after the connection
    // so it is finalized first.
    std::optional<platform::Statement> insert {};
};

struct WriterStart {
    platform::Sender<WriterJob> jobs;
    std::shared_ptr<const WriterShared> shared;
    // The writer itself; its owner stops it to close the log.
    platform::Task task;
};

// `capacity` must be at least 1 (0 is a programming error and panics).
[[nodiscard]] std::expected<WriterStart, EventStoreError> start_writer_worker(const std::filesystem::path& path, const store::LogScope& scope, std::size_t capacity);

// Runs jobs in queue order until stopped (or until every sender is gone), then closes the queue and
// runs what was still queued, so a job once queued always runs and later sends fail.
void run_writer_loop(WriterState& state, const std::stop_token& stop);

// Folds the write-ahead log back into the file and truncates it, as the log's last writer closes:
// a later read-only open then has no write-ahead content to recover. A reader still inside a read
// transaction keeps the frames it may need (SQLite never checkpoints past it), so nothing is lost;
// the log then stays as it is and the next writer or checkpoint finishes the job. A damaged log is
// left untouched. Never fails: a checkpoint that did not complete is logged.
void checkpoint_on_close(WriterState& state);

// Encodes an entry on the calling thread: Json for an Unrecognized payload.
[[nodiscard]] std::expected<EncodedEvent, EventStoreError> encode_event(const schema::EventPayload& payload, std::string actor_id,
    const std::optional<IdempotencySeed>& seed);

// Stores the events in one transaction, in order, and returns their seqs: all of them or none.
// Idempotent when any event's key is already stored (or repeats an earlier key of the same batch).
// Corruption when the log is damaged; this write and every later one then store nothing.
[[nodiscard]] std::expected<std::vector<EventSeq>, EventStoreError> append_events_txn(WriterState& state, std::span<const EncodedEvent> events);

[[nodiscard]] std::expected<void, EventStoreError> write_meta_value(WriterState& state, std::string_view key, std::string_view value);

} // namespace zerudur_events::writer
