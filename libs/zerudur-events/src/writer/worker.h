// The writer thread of one log: its start, its loop, and the two jobs it runs.
//
// `start_writer_worker` runs on the opener's thread: it checks the path against the scope, creates
// or verifies the file, sweeps offload staging leftovers, reads the last seq and starts the thread,
// which then owns the log's only writable connection. Jobs run strictly one after another in queue
// order; every job is its own short transaction, and the last-seq watch moves only after a commit,
// so a reader that sees a seq there can read that row.
#pragma once

#include "zerudur_events/writer/writer_handle.h"

#include "platform/sqlite.h"

namespace zerudur_events::writer {

struct WriterStart {
    platform::Sender<WriterJob> jobs;
    std::shared_ptr<const WriterShared> shared;
    std::shared_ptr<WriterJoinGuard> join_guard;
};

// `capacity` must be at least 1 (0 is a programming error and panics).
[[nodiscard]] std::expected<WriterStart, EventStoreError> start_writer_worker(const std::filesystem::path& path, const store::LogScope& scope, std::size_t capacity);

void run_writer_loop(WriterState& state);

[[nodiscard]] std::expected<EventSeq, EventStoreError> append_event_txn(WriterState& state, const schema::EventPayload& payload,
    std::string_view actor_id, const std::optional<IdempotencySeed>& seed);

[[nodiscard]] std::expected<void, EventStoreError> write_meta_value(WriterState& state, std::string_view key, std::string_view value);

} // namespace zerudur_events::writer
