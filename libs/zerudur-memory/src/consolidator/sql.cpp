#include "consolidator/sql.h"

namespace zerudur_memory::consolidator::sql {

std::expected<platform::Statement, MemoryError> bound(platform::Connection& connection, std::string_view text, const Params& params)
{
    auto statement = connection.prepare(text);
    if (!statement)
        return std::unexpected(MemoryError::from_sqlite(statement.error()));
    for (std::size_t index = 0; index < params.size(); ++index) {
        auto position = static_cast<int>(index + 1);
        auto result = std::visit(
            [&](const auto& value) -> std::expected<void, platform::SqliteError> {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::int64_t>)
                    return statement->bind_int64(position, value);
                else if constexpr (std::is_same_v<T, double>)
                    return statement->bind_double(position, value);
                else if constexpr (std::is_same_v<T, std::string_view>)
                    return statement->bind_text(position, value);
                else
                    return statement->bind_null(position);
            },
            params[index]);
        if (!result)
            return std::unexpected(MemoryError::from_sqlite(result.error()));
    }
    return std::move(*statement);
}

std::expected<std::int64_t, MemoryError> execute(platform::Connection& connection, std::string_view text, const Params& params)
{
    auto statement = bound(connection, text, params);
    if (!statement)
        return std::unexpected(std::move(statement).error());
    while (true) {
        auto step = statement->step();
        if (!step)
            return std::unexpected(MemoryError::from_sqlite(step.error()));
        if (*step == platform::StepResult::Done)
            return connection.changes();
    }
}

std::string placeholders(std::size_t count)
{
    std::string out;
    for (std::size_t index = 0; index < count; ++index)
        out += index == 0 ? "?" : ",?";
    return out;
}

} // namespace zerudur_memory::consolidator::sql
