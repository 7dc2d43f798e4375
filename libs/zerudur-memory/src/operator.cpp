#include "zerudur_memory/operator.h"

#include "zerudur_memory/projector.h"
#include "zerudur_memory/writer.h"

#include "platform/time.h"
#include "platform/try.h"
#include "platform/utf8.h"

#include <algorithm>
#include <array>

namespace zerudur_memory::operator_entries {

namespace {

constexpr std::array<std::string_view, 4> kCategories = {"fact", "rule", "episodic", "procedural"};

MemoryError sqlite_error(const platform::SqliteError& error)
{
    return MemoryError::from_sqlite(error);
}

std::expected<void, MemoryError> bind_confidence(platform::Statement& statement, int index, std::optional<double> confidence)
{
    if (confidence)
        KV_TRY_MAP(statement.bind_double(index, *confidence), sqlite_error);
    else
        KV_TRY_MAP(statement.bind_null(index), sqlite_error);
    return {};
}

const std::string kVisible = store::visibility_clause("scope", 11);

} // namespace

std::expected<void, MemoryError> validate_memory_category(std::string_view category)
{
    if (std::find(kCategories.begin(), kCategories.end(), category) == kCategories.end())
        return std::unexpected(MemoryError::invalid_category(std::string(category)));
    return {};
}

std::expected<void, MemoryError> validate_memory_content(std::string_view content)
{
    if (platform::trim_unicode_whitespace(content).empty())
        return std::unexpected(MemoryError::empty_content());
    const auto characters = platform::count_utf8_scalars(content);
    if (characters > kMaxOperatorContentCharacters)
        return std::unexpected(MemoryError::content_too_long(characters, kMaxOperatorContentCharacters));
    return {};
}

std::expected<PreparedOperatorMemory, MemoryError> author_operator_memory(zerudur_router::router::Router& router,
                                                                          std::string_view actor, std::string_view entry_scope,
                                                                          std::string_view category, std::string_view content,
                                                                          std::optional<double> confidence, std::stop_token stop)
{
    KV_TRY(validate_memory_category(category));
    KV_TRY(validate_memory_content(content));
    PreparedOperatorMemory prepared;
    prepared.content_hash = content_hash(content);
    prepared.confidence = category == "rule" ? std::nullopt : std::optional<double> {confidence.value_or(1.0)};
    auto embedded = KV_TRY(writer::embed_texts(router, actor, writer::project_of_scope(entry_scope),
                                               std::vector<std::string> {std::string(content)}, stop));
    if (!embedded.vectors.empty())
        prepared.embedding = std::move(embedded.vectors.front());
    prepared.now = std::max<std::int64_t>(platform::now_epoch_micros(), 0);
    return prepared;
}

std::expected<std::int64_t, MemoryError> operator_author_entry(store::MemoryStore& store, std::string_view entry_scope,
                                                               std::string_view category, std::string_view content,
                                                               const PreparedOperatorMemory& prepared)
{
    return store::write_transaction(store, [&](platform::Connection& connection) -> std::expected<std::int64_t, MemoryError> {
        auto insert = KV_TRY_MAP(connection.prepare("INSERT INTO entries (tier, category, scope, kind, content, content_hash, "
                                                    "confidence, session_id, actor_role, created_at, event_ts, "
                                                    "embedding_present, active) VALUES ('long', ?1, ?2, 'text', ?3, ?4, ?5, "
                                                    "'operator-panel', ?6, ?7, ?7, ?8, 1)"),
                                 sqlite_error);
        KV_TRY_MAP(insert.bind_text(1, category), sqlite_error);
        KV_TRY_MAP(insert.bind_text(2, entry_scope), sqlite_error);
        KV_TRY_MAP(insert.bind_text(3, content), sqlite_error);
        KV_TRY_MAP(insert.bind_blob(4, prepared.content_hash), sqlite_error);
        KV_TRY(bind_confidence(insert, 5, prepared.confidence));
        KV_TRY_MAP(insert.bind_text(6, kOperatorRole), sqlite_error);
        KV_TRY_MAP(insert.bind_int64(7, prepared.now), sqlite_error);
        KV_TRY_MAP(insert.bind_int64(8, prepared.embedding ? 1 : 0), sqlite_error);
        KV_TRY_MAP(insert.step(), sqlite_error);
        const auto id = connection.last_insert_rowid();
        if (prepared.embedding)
            KV_TRY(store::insert_vec_row(connection, id, *prepared.embedding, entry_scope, "long", kOperatorSession, prepared.now));
        return id;
    });
}

std::expected<void, MemoryError> lookup_entry_tier(store::MemoryStore& store, std::int64_t id, std::string_view view_scope)
{
    auto lease = store.writer();
    auto statement = lease.connection().prepare("SELECT tier FROM entries WHERE id = ?1 AND " + store::visibility_clause("scope", 2));
    if (!statement || !statement->bind_int64(1, id) || !statement->bind_text(2, view_scope))
        return std::unexpected(MemoryError::not_found());
    auto step = statement->step();
    if (!step || *step != platform::StepResult::Row || statement->column_text(0) != "long")
        return std::unexpected(MemoryError::not_found());
    return {};
}

std::expected<OperatorEntrySnapshot, MemoryError> load_operator_entry(store::MemoryStore& store, std::int64_t id,
                                                                      std::string_view view_scope)
{
    auto lease = store.writer();
    auto& connection = lease.connection();
    auto statement = KV_TRY_MAP(connection.prepare("SELECT category, scope, content, content_hash, confidence, event_ts, "
                                                   "session_id, embedding_present, actor_role FROM entries WHERE id = ?1 "
                                                   "AND tier = 'long' AND "
                                                   + store::visibility_clause("scope", 2)),
                                sqlite_error);
    KV_TRY_MAP(statement.bind_int64(1, id), sqlite_error);
    KV_TRY_MAP(statement.bind_text(2, view_scope), sqlite_error);
    if (KV_TRY_MAP(statement.step(), sqlite_error) == platform::StepResult::Done)
        return std::unexpected(MemoryError::not_found());
    OperatorEntrySnapshot snapshot {
        .category = statement.column_text(0),
        .scope = statement.column_text(1),
        .content = statement.column_text(2),
        .content_hash = statement.column_blob(3),
        .confidence = statement.column_optional_double(4),
        .event_ts = statement.column_int64(5),
        .session_id = statement.column_text(6),
        .embedding_present = statement.column_int64(7) != 0,
        .actor_role = statement.column_text(8),
        .embedding = std::nullopt,
    };
    snapshot.embedding = KV_TRY(store::read_vec_row(connection, id));
    return snapshot;
}

std::expected<void, MemoryError> operator_edit_entry(store::MemoryStore& store, std::int64_t id, std::string_view view_scope,
                                                     std::string_view category, std::string_view content,
                                                     std::string_view new_scope, const PreparedOperatorMemory& prepared)
{
    return store::write_transaction(store, [&](platform::Connection& connection) -> std::expected<void, MemoryError> {
        auto update = KV_TRY_MAP(connection.prepare("UPDATE entries SET category = ?1, content = ?2, content_hash = ?3, "
                                                    "confidence = ?4, event_ts = ?5, embedding_present = ?6, scope = ?7, "
                                                    "actor_role = ?8, session_id = ?9 WHERE id = ?10 AND tier = 'long' AND "
                                                    + kVisible),
                                 sqlite_error);
        KV_TRY_MAP(update.bind_text(1, category), sqlite_error);
        KV_TRY_MAP(update.bind_text(2, content), sqlite_error);
        KV_TRY_MAP(update.bind_blob(3, prepared.content_hash), sqlite_error);
        KV_TRY(bind_confidence(update, 4, prepared.confidence));
        KV_TRY_MAP(update.bind_int64(5, prepared.now), sqlite_error);
        KV_TRY_MAP(update.bind_int64(6, prepared.embedding ? 1 : 0), sqlite_error);
        KV_TRY_MAP(update.bind_text(7, new_scope), sqlite_error);
        KV_TRY_MAP(update.bind_text(8, kOperatorRole), sqlite_error);
        KV_TRY_MAP(update.bind_text(9, kOperatorSession), sqlite_error);
        KV_TRY_MAP(update.bind_int64(10, id), sqlite_error);
        KV_TRY_MAP(update.bind_text(11, view_scope), sqlite_error);
        KV_TRY_MAP(update.step(), sqlite_error);
        if (connection.changes() == 0)
            return std::unexpected(MemoryError::sqlite_conversion("query returned no rows"));
        KV_TRY(store::delete_vec_row(connection, id));
        if (prepared.embedding)
            KV_TRY(store::insert_vec_row(connection, id, *prepared.embedding, new_scope, "long", kOperatorSession, prepared.now));
        return {};
    });
}

std::expected<void, MemoryError> set_entry_active(store::MemoryStore& store, std::int64_t id, std::string_view view_scope,
                                                  bool active, std::string_view actor)
{
    std::string scope;
    {
        auto lease = store.reader();
        auto statement = KV_TRY_MAP(lease.connection().prepare("SELECT scope FROM entries WHERE id = ?1 AND tier = ?2 AND "
                                                               + store::visibility_clause("scope", 3)),
                                    sqlite_error);
        KV_TRY_MAP(statement.bind_int64(1, id), sqlite_error);
        KV_TRY_MAP(statement.bind_text(2, "long"), sqlite_error);
        KV_TRY_MAP(statement.bind_text(3, view_scope), sqlite_error);
        if (KV_TRY_MAP(statement.step(), sqlite_error) == platform::StepResult::Done)
            return std::unexpected(MemoryError::not_found());
        scope = statement.column_text(0);
    }
    return store::write_transaction(store, [&](platform::Connection& connection) -> std::expected<void, MemoryError> {
        auto update = KV_TRY_MAP(
            connection.prepare("UPDATE entries SET active = ?1 WHERE id = ?2 AND scope = ?3 AND tier = ?4"), sqlite_error);
        KV_TRY_MAP(update.bind_int64(1, active ? 1 : 0), sqlite_error);
        KV_TRY_MAP(update.bind_int64(2, id), sqlite_error);
        KV_TRY_MAP(update.bind_text(3, scope), sqlite_error);
        KV_TRY_MAP(update.bind_text(4, "long"), sqlite_error);
        KV_TRY_MAP(update.step(), sqlite_error);
        if (connection.changes() == 0)
            return std::unexpected(MemoryError::not_found());
        auto audit = KV_TRY_MAP(connection.prepare("INSERT INTO entry_audit (entry_id, action, actor, scope, tier, created_at) "
                                                   "VALUES (?1, ?2, ?3, ?4, 'long', ?5)"),
                                sqlite_error);
        KV_TRY_MAP(audit.bind_int64(1, id), sqlite_error);
        KV_TRY_MAP(audit.bind_text(2, active ? "restore" : "forget"), sqlite_error);
        KV_TRY_MAP(audit.bind_text(3, actor), sqlite_error);
        KV_TRY_MAP(audit.bind_text(4, scope), sqlite_error);
        KV_TRY_MAP(audit.bind_int64(5, std::max<std::int64_t>(platform::now_epoch_micros(), 0)), sqlite_error);
        KV_TRY_MAP(audit.step(), sqlite_error);
        return {};
    });
}

std::expected<void, MemoryError> delete_operator_entry(store::MemoryStore& store, std::int64_t id, std::string_view view_scope)
{
    auto lease = store.writer();
    auto& connection = lease.connection();
    auto statement = KV_TRY_MAP(connection.prepare("DELETE FROM entries WHERE id = ?1 AND actor_role = 'operator' AND "
                                                   + store::visibility_clause("scope", 2)),
                                sqlite_error);
    KV_TRY_MAP(statement.bind_int64(1, id), sqlite_error);
    KV_TRY_MAP(statement.bind_text(2, view_scope), sqlite_error);
    KV_TRY_MAP(statement.step(), sqlite_error);
    if (connection.changes() == 0)
        return std::unexpected(MemoryError::not_found());
    return {};
}

std::expected<void, MemoryError> restore_operator_entry(store::MemoryStore& store, std::int64_t id, std::string_view view_scope,
                                                        const OperatorEntrySnapshot& snapshot)
{
    bool changed = false;
    KV_TRY(store::write_transaction(store, [&](platform::Connection& connection) -> std::expected<void, MemoryError> {
        auto update = KV_TRY_MAP(connection.prepare("UPDATE entries SET category = ?1, scope = ?2, content = ?3, "
                                                    "content_hash = ?4, confidence = ?5, event_ts = ?6, embedding_present = "
                                                    "?7, actor_role = ?8, session_id = ?9 WHERE id = ?10 AND tier = 'long' "
                                                    "AND "
                                                    + kVisible),
                                 sqlite_error);
        KV_TRY_MAP(update.bind_text(1, snapshot.category), sqlite_error);
        KV_TRY_MAP(update.bind_text(2, snapshot.scope), sqlite_error);
        KV_TRY_MAP(update.bind_text(3, snapshot.content), sqlite_error);
        KV_TRY_MAP(update.bind_blob(4, snapshot.content_hash), sqlite_error);
        KV_TRY(bind_confidence(update, 5, snapshot.confidence));
        KV_TRY_MAP(update.bind_int64(6, snapshot.event_ts), sqlite_error);
        KV_TRY_MAP(update.bind_int64(7, snapshot.embedding_present ? 1 : 0), sqlite_error);
        KV_TRY_MAP(update.bind_text(8, snapshot.actor_role), sqlite_error);
        KV_TRY_MAP(update.bind_text(9, snapshot.session_id), sqlite_error);
        KV_TRY_MAP(update.bind_int64(10, id), sqlite_error);
        KV_TRY_MAP(update.bind_text(11, view_scope), sqlite_error);
        KV_TRY_MAP(update.step(), sqlite_error);
        changed = connection.changes() > 0;
        if (!changed)
            return {};
        KV_TRY(store::delete_vec_row(connection, id));
        if (snapshot.embedding)
            KV_TRY(store::insert_vec_row(connection, id, *snapshot.embedding, snapshot.scope, "long", snapshot.session_id,
                                         snapshot.event_ts));
        return {};
    }));
    if (!changed)
        return std::unexpected(MemoryError::not_found());
    return {};
}

zerudur_events::schema::OperatorMemoryAuthored operator_memory_authored_event(std::int64_t id, std::string_view scope,
                                                                              std::string_view category,
                                                                              const std::array<std::uint8_t, 32>& content_hash)
{
    zerudur_events::schema::OperatorMemoryAuthored event;
    event.entry_id = id;
    event.scope = std::string(scope);
    event.category = std::string(category);
    std::copy(content_hash.begin(), content_hash.end(), event.content_hash.begin());
    return event;
}

} // namespace zerudur_memory::operator_entries
