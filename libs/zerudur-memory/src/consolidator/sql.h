// Small statement helpers for the consolidation store: bind a list of parameters by position, run a
// statement to its end, map rows. Every SQLite failure becomes `MemoryError::from_sqlite`.
#pragma once

#include "zerudur_memory/error.h"

#include "platform/sqlite.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zerudur_memory::consolidator::sql {

struct Null {};
using Param = std::variant<std::int64_t, double, std::string_view, Null>;
using Params = std::vector<Param>;

[[nodiscard]] inline Param optional_int(std::optional<std::int64_t> value)
{
    if (value)
        return *value;
    return Null {};
}

[[nodiscard]] std::expected<platform::Statement, MemoryError> bound(platform::Connection& connection, std::string_view text, const Params& params);
// Runs to the end; gives the number of rows changed.
[[nodiscard]] std::expected<std::int64_t, MemoryError> execute(platform::Connection& connection, std::string_view text, const Params& params);
// "?,?,?" for three.
[[nodiscard]] std::string placeholders(std::size_t count);

// Every row mapped by `map(statement)`, in result order.
template <typename Map>
auto query(platform::Connection& connection, std::string_view text, const Params& params, Map map)
    -> std::expected<std::vector<decltype(map(std::declval<platform::Statement&>()))>, MemoryError>
{
    using Row = decltype(map(std::declval<platform::Statement&>()));
    auto statement = bound(connection, text, params);
    if (!statement)
        return std::unexpected(std::move(statement).error());
    std::vector<Row> rows;
    while (true) {
        auto step = statement->step();
        if (!step)
            return std::unexpected(MemoryError::from_sqlite(step.error()));
        if (*step == platform::StepResult::Done)
            return rows;
        rows.push_back(map(*statement));
    }
}

[[nodiscard]] inline std::expected<std::vector<std::int64_t>, MemoryError> query_ints(platform::Connection& connection, std::string_view text,
    const Params& params)
{
    return query(connection, text, params, [](platform::Statement& row) { return row.column_int64(0); });
}

[[nodiscard]] inline std::expected<std::vector<std::string>, MemoryError> query_texts(platform::Connection& connection, std::string_view text,
    const Params& params)
{
    return query(connection, text, params, [](platform::Statement& row) { return row.column_text(0); });
}

} // namespace zerudur_memory::consolidator::sql
