#include "writer/worker.h"

#include "zerudur_events/offload/offload_store.h"
#include "zerudur_events/store/log_file.h"

#include "platform/log.h"
#include "platform/task.h"
#include "platform/try.h"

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

std::expected<std::int64_t, EventStoreError> now_epoch_micros()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    if (since_epoch.count() < 0 || micros < 0)
        return std::unexpected(EventStoreError::invalid_input(
            "system clock is before UNIX epoch; refusing to write event (would render as 1970-01-01 and be indistinguishable from a corrupted timestamp)"));
    return static_cast<std::int64_t>(micros);
}

} // namespace

std::expected<WriterStart, EventStoreError> start_writer_worker(const std::filesystem::path& path, const store::LogScope& scope, std::size_t capacity)
{
    if (capacity == 0)
        platform::panic("the writer queue needs a capacity of at least one");
    KV_TRY(store::check_log_path_scope(path, scope));

    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        KV_TRY(store::create_event_log_file(path));
    auto connection = KV_TRY(store::open_writer_connection(path));
    KV_TRY(store::open_event_log_schema(connection));
    sweep_offload_staging(path);
    const EventSeq last_seq = KV_TRY(read_last_seq(connection));

    auto [job_sender, job_receiver] = platform::make_bounded_channel<WriterJob>(capacity);
    auto [last_seq_sender, last_seq_receiver] = platform::make_watch<EventSeq>(last_seq);
    auto [alive_sender, alive_receiver] = platform::make_watch<std::monostate>({});
    auto shared = std::make_shared<const WriterShared>(WriterShared {path, std::move(alive_receiver), std::move(last_seq_receiver), scope});

    auto panic = std::make_shared<std::optional<std::string>>();
    auto state = std::make_unique<WriterState>(WriterState {std::move(job_receiver), std::move(last_seq_sender), std::move(connection)});
    std::thread thread;
    try {
        thread = std::thread([state = std::move(state), alive = std::move(alive_sender), panic]() mutable {
            platform::set_current_thread_name("zerudur-events-writer");
            try {
                run_writer_loop(*state);
            } catch (...) {
                *panic = platform::current_exception_text();
            }
            // The state goes first (connection, queue receiver, last-seq watch); the alive watch
            // closes last, so `closed` returns only once the connection is closed.
            state.reset();
            auto closing = std::move(alive);
        });
    } catch (const std::system_error& error) {
        return std::unexpected(EventStoreError::from_io(IoError::from_error_code(error.code(), "start writer thread for", path)));
    }
    return WriterStart {std::move(job_sender), std::move(shared), std::make_shared<WriterJoinGuard>(std::move(thread), std::move(panic))};
}

void run_writer_loop(WriterState& state)
{
    for (;;) {
        auto job = state.jobs.recv(std::stop_token {});
        if (!job)
            return; // closed and drained: every sender is gone
        (*job)(state);
    }
}

std::expected<EventSeq, EventStoreError> append_event_txn(WriterState& state, const schema::EventPayload& payload,
    std::string_view actor_id, const std::optional<IdempotencySeed>& seed)
{
    EventSeq seq = 0;
    {
        // Rolled back when left early: a refused event leaves no row, no gap and no watch change.
        auto transaction = KV_TRY_MAP(platform::Transaction::begin(state.connection, platform::TransactionKind::Deferred), EventStoreError::from_sqlite);
        const auto key = derive_idempotency_key(seed);
        const auto kind = payload.kind();
        const auto created_at = KV_TRY(now_epoch_micros());
        auto encoded = schema::encode_payload(payload);
        if (!encoded)
            return std::unexpected(EventStoreError::json(encoded.error().to_string(), encoded.error().cause));

        auto insert = KV_TRY_MAP(state.connection.prepare("INSERT INTO events(kind, payload, idempotency_key, actor_id, created_at) "
                                                          "VALUES (?1, ?2, ?3, ?4, ?5) RETURNING seq"),
            EventStoreError::from_sqlite);
        KV_TRY_MAP(insert.bind_text(1, kind), EventStoreError::from_sqlite);
        KV_TRY_MAP(insert.bind_text(2, *encoded), EventStoreError::from_sqlite);
        KV_TRY_MAP(insert.bind_blob(3, key), EventStoreError::from_sqlite);
        KV_TRY_MAP(insert.bind_text(4, actor_id), EventStoreError::from_sqlite);
        KV_TRY_MAP(insert.bind_int64(5, created_at), EventStoreError::from_sqlite);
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
        KV_TRY_MAP(transaction.commit(), EventStoreError::from_sqlite);
    }
    state.last_seq.send(seq);
    return seq;
}

std::expected<void, EventStoreError> write_meta_value(WriterState& state, std::string_view key, std::string_view value)
{
    if (key == "schema_version")
        return std::unexpected(EventStoreError::invalid_input(fmt::format("the {} meta key is owned by the substrate", key)));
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

} // namespace zerudur_events::writer
