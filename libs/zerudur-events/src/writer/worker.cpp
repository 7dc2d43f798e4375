#include "writer/worker.h"

#include "zerudur_events/offload/offload_store.h"
#include "zerudur_events/store/log_file.h"

#include "platform/log.h"
#include "platform/task.h"
#include "platform/try.h"
#include "platform/time.h"

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>

namespace zerudur_events::writer {

namespace {

constexpr std::string_view kLogTarget = "zerudur_events::writer::worker";
constexpr int kSqliteConstraintUnique = 2067;

void sweep_offload_staging(const std::filesystem::path& log_path)
{
    const auto folder = log_path.parent_path();
    if (folder.empty())
        return;
    auto removed = offload::sweep_staging(folder);
    if (!removed) {
        platform::log::warn(kLogTarget, "writer worker could not sweep offload staging orphans",
            {{"task_dir", folder}, {"error", removed.error().to_string()}});
    } else if (*removed > 0) {
        platform::log::info(kLogTarget, "writer worker swept offload staging orphans", {{"task_dir", folder}, {"removed", *removed}});
    }
}

std::expected<EventSeq, EventStoreError> read_last_seq(platform::Connection& connection)
{
    auto statement = KV_TRY_MAP(connection.prepare("SELECT COALESCE(MAX(seq), 0) FROM events"), EventStoreError::from_sqlite);
    KV_TRY_MAP(statement.step(), EventStoreError::from_sqlite);
    return statement.column_int64(0);
}

// The time an event is stamped with. A clock at or before the epoch reads as 0, which would render as
// 1970-01-01 and be indistinguishable from a corrupted timestamp, so such a clock is refused.
std::expected<std::int64_t, EventStoreError> event_stamp_micros()
{
    const std::int64_t micros = platform::now_epoch_micros();
    if (micros <= 0)
        return std::unexpected(EventStoreError::invalid_input(
            "system clock is before UNIX epoch; refusing to write event (would render as 1970-01-01 and be indistinguishable from a corrupted timestamp)"));
    return micros;
}

} // namespace

std::expected<WriterStart, EventStoreError> start_writer_worker(const std::filesystem::path& path, const store::LogScope& scope, std::size_t capacity)
{
    if (capacity == 0)
        platform::panic("the writer queue needs a capacity of at least one");
    KV_TRY(store::check_log_path_scope(path, scope));

    // Only a log that does not exist yet is created. One that exists but cannot be inspected, or
    // whose size and header show it cut, is refused before anything writes to it: appending to a cut
    // log would bury the damage, and recreating it would restart seqs at 1. Pages are not all read
    // here (that would cost a full read of every log at start-up); a damaged one met by the schema
    // check or the last-seq read below, or by a later write, is refused as Corruption.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return std::unexpected(EventStoreError::from_io(IoError::from_errno(errno, "stat", path)));
        KV_TRY(store::create_event_log_file(path));
    } else {
        KV_TRY(store::check_log_file_whole(path));
    }
    auto connection = KV_TRY(store::open_writer_connection(path));
    KV_TRY(store::open_event_log_schema(connection));
    sweep_offload_staging(path);
    const EventSeq last_seq = KV_TRY(read_last_seq(connection));

    auto [job_sender, job_receiver] = platform::make_bounded_channel<WriterJob>(capacity);
    auto [last_seq_sender, last_seq_receiver] = platform::make_watch<EventSeq>(last_seq);
    auto shared = std::make_shared<const WriterShared>(WriterShared {path, std::move(last_seq_receiver), scope});

    auto state = std::make_unique<WriterState>(WriterState {
        .jobs = std::move(job_receiver), .last_seq = std::move(last_seq_sender), .connection = std::move(connection), .path = path});
    std::optional<platform::Task> task;
    try {
        task.emplace(platform::Task::spawn("zerudur-events-writer", [state = std::move(state)](std::stop_token stop) mutable {
            run_writer_loop(*state, stop);
            checkpoint_on_close(*state);
            // The connection, the queue's receiving end and the last-seq watch close before the task
            // ends, so a close that joined the task finds the file released and subscriptions ended.
            state.reset();
        }));
    } catch (const std::system_error& error) {
        return std::unexpected(EventStoreError::from_io(IoError::from_error_code(error.code(), "start writer thread for", path)));
    }
    return WriterStart {std::move(job_sender), std::move(shared), std::move(*task)};
}

void run_writer_loop(WriterState& state, const std::stop_token& stop)
{
    for (;;) {
        auto job = state.jobs.recv(stop);
        if (!job)
            break; // stopped by the log's owner, or every sender is gone
        (*job)(&state);
    }
    for (auto& job : state.jobs.close())
        job(&state);
}

void checkpoint_on_close(WriterState& state)
{
    if (state.damage)
        return;
    // A reader mid-query holds the checkpoint back; a short wait lets a brief read finish without
    // letting a long one stall the close for the connection's whole busy timeout.
    const auto checkpointed = [&]() -> std::expected<bool, EventStoreError> {
        state.insert.reset();
        KV_TRY_MAP(state.connection.exec("PRAGMA busy_timeout = 200;"), EventStoreError::from_sqlite);
        auto statement = KV_TRY_MAP(state.connection.prepare("PRAGMA wal_checkpoint(TRUNCATE)"), EventStoreError::from_sqlite);
        const auto step = KV_TRY_MAP(statement.step(), EventStoreError::from_sqlite);
        // One row: (blocked, frames in the log, frames checkpointed); blocked is 1 when a reader kept it from completing.
        return step == platform::StepResult::Row && statement.column_int64(0) == 0;
    }();
    if (!checkpointed) {
        platform::log::warn(kLogTarget, "event log checkpoint at close failed; the write-ahead log is kept",
            {{"path", state.path}, {"error", checkpointed.error().to_string()}});
    } else if (!*checkpointed) {
        platform::log::info(kLogTarget, "event log checkpoint at close was held back by a reader; the write-ahead log is kept",
            {{"path", state.path}});
    }
}

std::expected<EncodedEvent, EventStoreError> encode_event(const schema::EventPayload& payload, std::string actor_id,
    const std::optional<IdempotencySeed>& seed)
{
    auto encoded = schema::encode_payload(payload);
    if (!encoded)
        return std::unexpected(EventStoreError::json(encoded.error().to_string(), encoded.error().cause));
    return EncodedEvent {std::string(payload.kind()), std::move(encoded).value(), derive_idempotency_key(seed), std::move(actor_id)};
}

namespace {

// Inserts one row with the prepared statement and returns its seq. The statement is reset on every
// way out, so a failed step never leaves it holding the transaction's statement journal open.
std::expected<EventSeq, EventStoreError> insert_row(platform::Statement& insert, const EncodedEvent& event, std::int64_t created_at)
{
    struct ResetOnExit {
        platform::Statement& statement;
        ~ResetOnExit() { statement.reset(); }
    } reset_on_exit {insert};
    KV_TRY_MAP(insert.bind_text(1, event.kind), EventStoreError::from_sqlite);
    KV_TRY_MAP(insert.bind_text(2, event.payload), EventStoreError::from_sqlite);
    KV_TRY_MAP(insert.bind_blob(3, event.key), EventStoreError::from_sqlite);
    KV_TRY_MAP(insert.bind_text(4, event.actor_id), EventStoreError::from_sqlite);
    KV_TRY_MAP(insert.bind_int64(5, created_at), EventStoreError::from_sqlite);
    EventSeq seq = 0;
    for (bool first = true;; first = false) {
        auto step = insert.step();
        if (!step) {
            if (step.error().code == kSqliteConstraintUnique)
                return std::unexpected(EventStoreError::idempotent());
            return std::unexpected(EventStoreError::from_sqlite(step.error()));
        }
        if (*step == platform::StepResult::Done)
            break;
        if (first)
            seq = insert.column_int64(0);
    }
    return seq;
}

// Runs one write unless the log was found damaged; a write that finds damage latches it.
template <typename T, typename Write>
std::expected<T, EventStoreError> guard_against_damage(WriterState& state, const Write& write)
{
    if (state.damage)
        return std::unexpected(*state.damage);
    auto written = write();
    if (!written && written.error().kind == EventStoreErrorKind::Corruption && written.error().sqlite_code != 0) {
        const auto& cause = written.error().cause;
        state.damage = store::damaged_log_error(state.path, cause ? cause->text : written.error().detail);
        platform::log::error(kLogTarget, "event log is damaged; the writer refuses every later write to it",
            {{"path", state.path}, {"error", written.error().to_string()}});
        return std::unexpected(*state.damage);
    }
    return written;
}

std::expected<std::vector<EventSeq>, EventStoreError> append_rows(WriterState& state, std::span<const EncodedEvent> events)
{
    std::vector<EventSeq> seqs;
    if (events.empty())
        return seqs;
    seqs.reserve(events.size());
    {
        // Rolled back when left early: a refused batch leaves no row, no gap and no watch change.
        auto transaction = KV_TRY_MAP(platform::Transaction::begin(state.connection, platform::TransactionKind::Deferred), EventStoreError::from_sqlite);
        // One commit time for the whole batch: its events happened together.
        const auto created_at = KV_TRY(event_stamp_micros());
        if (!state.insert) {
            state.insert = KV_TRY_MAP(state.connection.prepare("INSERT INTO events(kind, payload, idempotency_key, actor_id, created_at) "
                                                               "VALUES (?1, ?2, ?3, ?4, ?5) RETURNING seq"),
                EventStoreError::from_sqlite);
        }
        for (const auto& event : events)
            seqs.push_back(KV_TRY(insert_row(*state.insert, event, created_at)));
        KV_TRY_MAP(transaction.commit(), EventStoreError::from_sqlite);
    }
    state.last_seq.send(seqs.back());
    return seqs;
}

std::expected<void, EventStoreError> write_meta_row(WriterState& state, std::string_view key, std::string_view value)
{
    auto statement = KV_TRY_MAP(state.connection.prepare("INSERT INTO meta(key, value, updated_at) VALUES (?1, ?2, unixepoch()) "
                                                         "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"),
        EventStoreError::from_sqlite);
    KV_TRY_MAP(statement.bind_text(1, key), EventStoreError::from_sqlite);
    KV_TRY_MAP(statement.bind_text(2, value), EventStoreError::from_sqlite);
    const auto step = KV_TRY_MAP(statement.step(), EventStoreError::from_sqlite);
    if (step == platform::StepResult::Row)
        return std::unexpected(EventStoreError::sqlite("the meta write returned rows", 0));
    return {};
}

} // namespace

std::expected<std::vector<EventSeq>, EventStoreError> append_events_txn(WriterState& state, std::span<const EncodedEvent> events)
{
    return guard_against_damage<std::vector<EventSeq>>(state, [&] { return append_rows(state, events); });
}

std::expected<void, EventStoreError> write_meta_value(WriterState& state, std::string_view key, std::string_view value)
{
    if (key == "schema_version")
        return std::unexpected(EventStoreError::invalid_input(fmt::format("the {} meta key is owned by the substrate", key)));
    return guard_against_damage<void>(state, [&] { return write_meta_row(state, key, value); });
}

} // namespace zerudur_events::writer
