#include "zerudur_memory/store/query.h"

#include "platform/try.h"

#include <algorithm>
#include <variant>

namespace zerudur_memory::store {

namespace {

MemoryError sqlite_error(const platform::SqliteError& error)
{
    return MemoryError::from_sqlite(error);
}

std::string placeholders(std::size_t count)
{
    std::string text;
    for (std::size_t index = 0; index < count; ++index)
        text += index == 0 ? "?" : ",?";
    return text;
}

std::expected<void, MemoryError> widen(platform::Connection& connection, std::vector<std::string>& scopes, std::string_view prefix)
{
    auto statement = KV_TRY_MAP(
        connection.prepare("SELECT DISTINCT scope FROM entries WHERE active = 1 AND scope LIKE ?1 || '%'"), sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, prefix), sqlite_error);
    while (KV_TRY_MAP(statement.step(), sqlite_error) == platform::StepResult::Row) {
        auto scope = statement.column_text(0);
        if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end())
            scopes.push_back(std::move(scope));
    }
    return {};
}

std::expected<void, MemoryError> widen_scopes(platform::Connection& connection, std::vector<std::string>& scopes,
                                              ScopeWidening widening)
{
    if (widening == ScopeWidening::None)
        return {};
    KV_TRY(widen(connection, scopes, "role:"));
    if (widening == ScopeWidening::RolesAndProjects)
        KV_TRY(widen(connection, scopes, "project:"));
    return {};
}

// The filter's conditions and their values, in the fixed order.
struct Conditions {
    std::string sql;
    std::vector<std::variant<std::string, std::int64_t>> values;
};

Conditions filter_conditions(const MemoryListFilter& filter)
{
    Conditions out;
    auto add = [&](std::string condition, std::variant<std::string, std::int64_t> value) {
        out.sql += " AND " + condition;
        out.values.push_back(std::move(value));
    };
    if (filter.view_scope)
        add("(scope = ? OR scope = 'user' OR scope LIKE 'role:%')", *filter.view_scope);
    else if (filter.scope)
        add("scope = ?", *filter.scope);
    if (filter.tier)
        add("tier = ?", *filter.tier);
    if (filter.category)
        add("category = ?", *filter.category);
    if (filter.kind)
        add("kind = ?", *filter.kind);
    if (filter.active)
        add("active = ?", std::int64_t {*filter.active ? 1 : 0});
    if (filter.event_ts_from)
        add("event_ts >= ?", *filter.event_ts_from);
    if (filter.event_ts_to)
        add("event_ts <= ?", *filter.event_ts_to);
    if (filter.recall_count_min)
        add("recall_count >= ?", *filter.recall_count_min);
    return out;
}

std::expected<void, MemoryError> bind_values(platform::Statement& statement, const Conditions& conditions)
{
    int index = 1;
    for (const auto& value : conditions.values) {
        if (const auto* text = std::get_if<std::string>(&value))
            KV_TRY_MAP(statement.bind_text(index, *text), sqlite_error);
        else
            KV_TRY_MAP(statement.bind_int64(index, std::get<std::int64_t>(value)), sqlite_error);
        ++index;
    }
    return {};
}

} // namespace

std::expected<std::vector<std::string>, MemoryError> list_scopes(MemoryStore& store, std::vector<std::string> scopes,
                                                                 ScopeWidening widening)
{
    if (widening == ScopeWidening::None)
        return scopes;
    auto lease = store.reader();
    KV_TRY(widen_scopes(lease.connection(), scopes, widening));
    return scopes;
}

std::expected<MemoryListPage, MemoryError> list_entries(MemoryStore& store, const MemoryListFilter& filter, std::uint32_t limit,
                                                        std::uint32_t offset)
{
    const auto conditions = filter_conditions(filter);
    MemoryListPage page {.entries = {}, .total = 0, .limit = limit, .offset = offset};
    {
        auto lease = store.reader();
        auto statement = KV_TRY_MAP(lease.connection().prepare("SELECT id, kind, tier, category, scope, active, event_ts, "
                                                               "recall_count, content FROM entries WHERE 1=1"
                                                               + conditions.sql
                                                               + " ORDER BY event_ts DESC, id DESC LIMIT ? OFFSET ?"),
                                    sqlite_error);
        KV_TRY(bind_values(statement, conditions));
        const auto next = static_cast<int>(conditions.values.size()) + 1;
        KV_TRY_MAP(statement.bind_int64(next, limit), sqlite_error);
        KV_TRY_MAP(statement.bind_int64(next + 1, offset), sqlite_error);
        while (KV_TRY_MAP(statement.step(), sqlite_error) == platform::StepResult::Row)
            page.entries.push_back(MemoryListEntry {
                .id = statement.column_int64(0),
                .kind = statement.column_text(1),
                .tier = statement.column_text(2),
                .category = statement.column_optional_text(3),
                .scope = statement.column_text(4),
                .active = statement.column_int64(5) != 0,
                .event_ts = statement.column_int64(6),
                .recall_count = statement.column_int64(7),
                .content_preview = statement.column_text(8),
            });
    }
    auto lease = store.reader();
    auto count = KV_TRY_MAP(lease.connection().prepare("SELECT COUNT(*) FROM entries WHERE 1=1" + conditions.sql), sqlite_error);
    KV_TRY(bind_values(count, conditions));
    KV_TRY_MAP(count.step(), sqlite_error);
    page.total = count.column_int64(0);
    return page;
}

std::expected<MemoryEntryDetail, MemoryError> inspect_entry(MemoryStore& store, std::int64_t id, std::string_view view_scope)
{
    auto lease = store.reader();
    auto& connection = lease.connection();
    MemoryEntryDetail detail;
    {
        auto entry = KV_TRY_MAP(connection.prepare("SELECT id, kind, tier, category, scope, content, source_event_log, "
                                                   "source_event_seq, recall_count FROM entries WHERE id = ?1 AND tier = ?2 "
                                                   "AND "
                                                   + visibility_clause("scope", 3)),
                                sqlite_error);
        KV_TRY_MAP(entry.bind_int64(1, id), sqlite_error);
        KV_TRY_MAP(entry.bind_text(2, "long"), sqlite_error);
        KV_TRY_MAP(entry.bind_text(3, view_scope), sqlite_error);
        if (KV_TRY_MAP(entry.step(), sqlite_error) == platform::StepResult::Done)
            return std::unexpected(MemoryError::not_found());
        detail.id = entry.column_int64(0);
        detail.kind = entry.column_text(1);
        detail.tier = entry.column_text(2);
        detail.category = entry.column_optional_text(3);
        detail.scope = entry.column_text(4);
        detail.content = entry.column_text(5);
        detail.source_event_log = entry.column_optional_text(6);
        detail.source_event_seq = entry.column_optional_int64(7);
        detail.recall_count = entry.column_int64(8);
    }
    // The embedding call is shown when it can be read; its absence never fails the inspection.
    if (auto call = connection.prepare("SELECT embed_call_id FROM entries WHERE id = ?1"); call && call->bind_int64(1, id)) {
        if (auto step = call->step(); step && *step == platform::StepResult::Row)
            detail.embed_call_id = call->column_optional_text(0);
    }
    auto related = KV_TRY_MAP(connection.prepare("SELECT e.id AS id, r.relation, e.content FROM entry_relations r JOIN entries e "
                                                 "ON e.id = r.to_id WHERE r.from_id = ?1 AND "
                                                 + visibility_clause("e.scope", 2)
                                                 + " UNION ALL SELECT e.id AS id, r.relation, e.content FROM entry_relations r "
                                                   "JOIN entries e ON e.id = r.from_id WHERE r.to_id = ?1 AND "
                                                 + visibility_clause("e.scope", 2) + " ORDER BY id DESC LIMIT "
                                                 + std::to_string(kInspectNeighborLimit)),
                              sqlite_error);
    KV_TRY_MAP(related.bind_int64(1, id), sqlite_error);
    KV_TRY_MAP(related.bind_text(2, view_scope), sqlite_error);
    while (KV_TRY_MAP(related.step(), sqlite_error) == platform::StepResult::Row)
        detail.neighbors.push_back(MemoryEntryNeighbor {
            .neighbor_id = related.column_int64(0),
            .relation = related.column_text(1),
            .content_preview = related.column_text(2),
        });
    return detail;
}

std::expected<std::vector<NeighborHit>, MemoryError> neighbor_walk(platform::Connection& connection, std::int64_t id,
                                                                   std::int64_t depth, std::span<const std::string> scopes,
                                                                   const std::optional<std::string>& tier)
{
    const auto marks = placeholders(scopes.size());
    auto statement = KV_TRY_MAP(
        connection.prepare("WITH RECURSIVE walk(id, depth) AS (SELECT e.id, 0 FROM entries e WHERE e.id = ? AND e.active = 1 "
                           "AND e.scope IN ("
                           + marks
                           + ") AND (? IS NULL OR e.tier = ?) UNION SELECT nb.id, w.depth + 1 FROM walk w JOIN "
                             "entry_relations r ON (r.from_id = w.id OR r.to_id = w.id) JOIN entries nb ON nb.id = (CASE "
                             "WHEN r.from_id = w.id THEN r.to_id ELSE r.from_id END) WHERE w.depth < ? AND nb.active = 1 "
                             "AND nb.scope IN ("
                           + marks
                           + ") AND (? IS NULL OR nb.tier = ?)) SELECT e.id, e.scope, e.category, e.tier, e.content, "
                             "MIN(w.depth) AS hops, e.actor_role, e.prompt_source, e.event_ts FROM walk w JOIN entries e ON "
                             "e.id = w.id WHERE e.id <> ? GROUP BY e.id ORDER BY hops ASC, e.id ASC"),
        sqlite_error);
    int index = 1;
    auto bind_tier = [&]() -> std::expected<void, MemoryError> {
        for (int twice = 0; twice < 2; ++twice) {
            if (tier)
                KV_TRY_MAP(statement.bind_text(index++, *tier), sqlite_error);
            else
                KV_TRY_MAP(statement.bind_null(index++), sqlite_error);
        }
        return {};
    };
    KV_TRY_MAP(statement.bind_int64(index++, id), sqlite_error);
    for (const auto& scope : scopes)
        KV_TRY_MAP(statement.bind_text(index++, scope), sqlite_error);
    KV_TRY(bind_tier());
    KV_TRY_MAP(statement.bind_int64(index++, depth), sqlite_error);
    for (const auto& scope : scopes)
        KV_TRY_MAP(statement.bind_text(index++, scope), sqlite_error);
    KV_TRY(bind_tier());
    KV_TRY_MAP(statement.bind_int64(index++, id), sqlite_error);
    std::vector<NeighborHit> hits;
    while (KV_TRY_MAP(statement.step(), sqlite_error) == platform::StepResult::Row)
        hits.push_back(NeighborHit {
            .id = statement.column_int64(0),
            .scope = statement.column_text(1),
            .category = statement.column_optional_text(2),
            .tier = statement.column_text(3),
            .content = statement.column_text(4),
            .hops = statement.column_int64(5),
            .actor_role = statement.column_text(6),
            .prompt_source = statement.column_optional_text(7),
            .event_ts = statement.column_int64(8),
        });
    return hits;
}

std::expected<std::vector<NeighborHit>, MemoryError> neighbors(MemoryStore& store, std::int64_t id, std::int64_t depth,
                                                               std::vector<std::string> scopes, std::optional<std::string> tier,
                                                               ScopeWidening widening)
{
    if (depth < 1 || scopes.empty())
        return std::vector<NeighborHit> {};
    auto lease = store.reader();
    KV_TRY(widen_scopes(lease.connection(), scopes, widening));
    return neighbor_walk(lease.connection(), id, depth, scopes, tier);
}

} // namespace zerudur_memory::store
