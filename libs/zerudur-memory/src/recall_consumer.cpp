#include "zerudur_memory/recall_consumer.h"

#include "zerudur_memory/store/schema.h"

#include "platform/time.h"
#include "platform/try.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zerudur_memory::recall_consumer {

namespace schema = zerudur_events::schema;

namespace {

MemoryError sqlite_error(const platform::SqliteError& error)
{
    return MemoryError::from_sqlite(error);
}

std::expected<std::int64_t, MemoryError> read_generation(platform::Connection& connection)
{
    auto statement = KV_TRY_MAP(
        connection.prepare("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'novelty_generation'"), sqlite_error);
    if (KV_TRY_MAP(statement.step(), sqlite_error) == platform::StepResult::Done)
        return 0;
    return statement.column_int64(0);
}

} // namespace

std::string_view novelty_kind_text(NoveltyKind kind)
{
    return kind == NoveltyKind::Prompt ? "prompt" : "mid_turn";
}

std::string last_query_key(std::string_view session_id, NoveltyKind kind)
{
    return "last_query_embedding:" + std::string(session_id) + ":" + std::string(novelty_kind_text(kind));
}

std::expected<std::size_t, MemoryError> apply_recall_events(store::MemoryStore& store, std::string_view log,
                                                            std::span<const RecallItem> items,
                                                            std::optional<std::int64_t> tip)
{
    auto lease = store.writer();
    auto& connection = lease.connection();
    const auto cursor = KV_TRY(store::read_cursor(connection, store::kRecallCursorTable, log));
    auto transaction = KV_TRY_MAP(platform::Transaction::begin(connection), sqlite_error);
    auto bump = KV_TRY_MAP(connection.prepare("UPDATE entries SET recall_count = recall_count + 1, last_recalled_at = ?1 "
                                              "WHERE id = ?2"),
                           sqlite_error);
    std::int64_t mark = cursor;
    std::size_t applied = 0;
    for (const auto& item : items) {
        if (item.seq <= cursor)
            continue;
        mark = std::max(mark, item.seq);
        const auto* performed = std::get_if<schema::MemoryRecallPerformed>(&item.payload.value);
        if (!performed)
            continue;
        const auto now = std::max<std::int64_t>(platform::now_epoch_micros(), 0);
        for (const auto id : performed->hits) {
            bump.reset();
            KV_TRY_MAP(bump.bind_int64(1, now), sqlite_error);
            KV_TRY_MAP(bump.bind_int64(2, id), sqlite_error);
            KV_TRY_MAP(bump.step(), sqlite_error);
        }
        ++applied;
    }
    if (tip)
        mark = std::max(mark, *tip);
    if (mark > cursor)
        KV_TRY(store::advance_cursor(connection, store::kRecallCursorTable, log, mark));
    KV_TRY_MAP(transaction.commit(), sqlite_error);
    return applied;
}

std::expected<std::int64_t, MemoryError> recall_cursor(store::MemoryStore& store, std::string_view log)
{
    auto lease = store.reader();
    return store::read_cursor(lease.connection(), store::kRecallCursorTable, log);
}

std::expected<std::size_t, MemoryError> catch_up_recall_events(zerudur_events::reader::EventReader& reader,
                                                               store::MemoryStore& store, std::string_view log)
{
    const auto cursor = KV_TRY(recall_cursor(store, log));
    auto tip = reader.max_seq();
    if (!tip)
        return std::unexpected(MemoryError::event_log(zerudur_events::error_chain_text(tip.error())));
    if (!*tip || **tip <= cursor)
        return 0;
    auto events = reader.of_kind_in_range("memory.recall.performed", cursor + 1, **tip);
    if (!events)
        return std::unexpected(MemoryError::event_log(zerudur_events::error_chain_text(events.error())));
    std::vector<RecallItem> items;
    items.reserve(events->size());
    for (auto& event : *events)
        items.push_back(RecallItem {.seq = event.seq, .payload = std::move(event.payload)});
    return apply_recall_events(store, log, items, **tip);
}

std::expected<std::vector<std::int64_t>, MemoryError> injected_entry_ids(store::MemoryStore& store,
                                                                         std::string_view session_id)
{
    auto lease = store.reader();
    auto statement = KV_TRY_MAP(
        lease.connection().prepare("SELECT entry_id FROM injected_facts WHERE session_id = ?1"), sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, session_id), sqlite_error);
    std::vector<std::int64_t> ids;
    while (KV_TRY_MAP(statement.step(), sqlite_error) == platform::StepResult::Row)
        ids.push_back(statement.column_int64(0));
    return ids;
}

std::expected<void, MemoryError> record_injected_facts(store::MemoryStore& store, std::string_view session_id,
                                                       std::span<const std::int64_t> entry_ids, std::int64_t injected_at)
{
    if (entry_ids.empty())
        return {};
    return store::write_transaction(store, [&](platform::Connection& connection) -> std::expected<void, MemoryError> {
        auto upsert = KV_TRY_MAP(connection.prepare("INSERT INTO injected_facts (session_id, entry_id, injected_at) VALUES "
                                                    "(?1, ?2, ?3) ON CONFLICT(session_id, entry_id) DO UPDATE SET "
                                                    "injected_at = excluded.injected_at"),
                                 sqlite_error);
        for (const auto id : entry_ids) {
            upsert.reset();
            KV_TRY_MAP(upsert.bind_text(1, session_id), sqlite_error);
            KV_TRY_MAP(upsert.bind_int64(2, id), sqlite_error);
            KV_TRY_MAP(upsert.bind_int64(3, injected_at), sqlite_error);
            KV_TRY_MAP(upsert.step(), sqlite_error);
        }
        return {};
    });
}

std::expected<std::int64_t, MemoryError> novelty_generation(store::MemoryStore& store)
{
    auto lease = store.reader();
    return read_generation(lease.connection());
}

std::expected<void, MemoryError> put_last_query_embedding(store::MemoryStore& store, std::string_view session_id,
                                                          NoveltyKind kind, std::span<const std::uint8_t> vector,
                                                          std::int64_t generation, std::int64_t updated_at)
{
    auto lease = store.writer();
    auto& connection = lease.connection();
    if (KV_TRY(read_generation(connection)) != generation)
        return {};
    auto upsert = KV_TRY_MAP(connection.prepare("INSERT INTO meta (key, value, updated_at) VALUES (?1, ?2, ?3) ON "
                                                "CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = "
                                                "excluded.updated_at"),
                             sqlite_error);
    KV_TRY_MAP(upsert.bind_text(1, last_query_key(session_id, kind)), sqlite_error);
    KV_TRY_MAP(upsert.bind_blob(2, vector), sqlite_error);
    KV_TRY_MAP(upsert.bind_int64(3, updated_at), sqlite_error);
    KV_TRY_MAP(upsert.step(), sqlite_error);
    return {};
}

std::pair<double, std::int64_t> recall_frequency_weight(std::int64_t id, std::int64_t recall_count,
                                                        std::optional<std::int64_t> last_recalled_at, std::int64_t event_ts,
                                                        std::int64_t now)
{
    const std::int64_t reference = last_recalled_at.value_or(event_ts);
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, reference, &age))
        age = reference > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    constexpr double kThirtyDaysMicros = 2592000000000.0;
    const double weight = (1.0 + std::log1p(static_cast<double>(std::max<std::int64_t>(recall_count, 0))))
        * std::exp(-static_cast<double>(age) / kThirtyDaysMicros);
    return {weight, id};
}

} // namespace zerudur_memory::recall_consumer
