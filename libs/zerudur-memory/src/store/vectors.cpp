#include "zerudur_memory/store/vectors.h"

#include "zerudur_memory/store/schema.h"

#include "platform/try.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zerudur_memory::store {

namespace {

MemoryError sqlite_error(const platform::SqliteError& error)
{
    return MemoryError::from_sqlite(error);
}

// The shortest decimal that reads back as the same float ("NaN", "inf", "-inf" for the others).
std::string float_text(float value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    return fmt::format("{}", value);
}

template <typename Float>
std::expected<QuantizedEmbedding, QuantizeError> quantize(std::span<const Float> values)
{
    QuantizedEmbedding result;
    result.reserve(values.size());
    for (std::size_t index = 0; index < values.size(); ++index) {
        const float value = static_cast<float>(values[index]);
        if (!std::isfinite(value))
            return std::unexpected(QuantizeError {QuantizeErrorKind::NotFinite, value, index});
        if (!(value >= -1.0F && value <= 0.9921875F))
            return std::unexpected(QuantizeError {QuantizeErrorKind::OutOfRange, value, index});
        const float scaled = value * 128.0F;
        if (scaled != std::round(scaled))
            return std::unexpected(QuantizeError {QuantizeErrorKind::OffGrid, value, index});
        result.push_back(static_cast<std::int8_t>(std::clamp(static_cast<int>(std::round(scaled)), -128, 127)));
    }
    return result;
}

} // namespace

std::string QuantizeError::to_string() const
{
    const auto shown = float_text(value);
    switch (kind) {
    case QuantizeErrorKind::NotFinite:
        return fmt::format("coordinate {} is not finite: {}", index, shown);
    case QuantizeErrorKind::OutOfRange:
        return fmt::format("coordinate {} is outside OpenRouter's scaled signed-INT8 range: {}", index, shown);
    case QuantizeErrorKind::OffGrid:
        return fmt::format("coordinate {} is not on OpenRouter's 1/128 signed-INT8 grid: {}", index, shown);
    }
    return "unknown quantize error";
}

std::expected<QuantizedEmbedding, QuantizeError> quantize_embedding_int8(std::span<const float> values)
{
    return quantize(values);
}

std::expected<QuantizedEmbedding, QuantizeError> quantize_embedding_int8(std::span<const double> values)
{
    return quantize(values);
}

std::string int8_vector_text(std::span<const std::int8_t> embedding)
{
    std::string text = "[";
    for (std::size_t index = 0; index < embedding.size(); ++index) {
        if (index > 0)
            text += ',';
        text += std::to_string(static_cast<int>(embedding[index]));
    }
    text += ']';
    return text;
}

std::vector<std::uint8_t> embedding_bytes(std::span<const std::int8_t> embedding)
{
    std::vector<std::uint8_t> bytes(embedding.size());
    for (std::size_t index = 0; index < embedding.size(); ++index)
        bytes[index] = static_cast<std::uint8_t>(embedding[index]);
    return bytes;
}

QuantizedEmbedding embedding_from_bytes(std::span<const std::uint8_t> bytes)
{
    QuantizedEmbedding embedding(bytes.size());
    for (std::size_t index = 0; index < bytes.size(); ++index)
        embedding[index] = static_cast<std::int8_t>(bytes[index]);
    return embedding;
}

std::expected<void, MemoryError> insert_vec_row(platform::Connection& connection, std::int64_t rowid,
                                                std::span<const std::int8_t> embedding, std::string_view scope,
                                                std::string_view tier, std::string_view session_id,
                                                std::int64_t event_ts)
{
    if (embedding.size() != kEmbeddingDim)
        return std::unexpected(MemoryError::sqlite_conversion(
            fmt::format("vec_index row {}: embedding is {} wide, expected {}", rowid, embedding.size(), kEmbeddingDim)));
    auto statement = KV_TRY_MAP(connection.prepare("INSERT INTO vec_index(rowid, embedding, scope, tier, session_id, "
                                                   "event_ts) VALUES (?1, vec_int8(?2), ?3, ?4, ?5, ?6)"),
                                sqlite_error);
    KV_TRY_MAP(statement.bind_int64(1, rowid), sqlite_error);
    KV_TRY_MAP(statement.bind_text(2, int8_vector_text(embedding)), sqlite_error);
    KV_TRY_MAP(statement.bind_text(3, scope), sqlite_error);
    KV_TRY_MAP(statement.bind_text(4, tier), sqlite_error);
    KV_TRY_MAP(statement.bind_text(5, session_id), sqlite_error);
    KV_TRY_MAP(statement.bind_int64(6, event_ts), sqlite_error);
    KV_TRY_MAP(statement.step(), sqlite_error);
    return {};
}

std::expected<std::optional<QuantizedEmbedding>, MemoryError> read_vec_row(platform::Connection& connection,
                                                                           std::int64_t rowid)
{
    auto statement = KV_TRY_MAP(connection.prepare("SELECT embedding FROM vec_index WHERE rowid = ?1"), sqlite_error);
    KV_TRY_MAP(statement.bind_int64(1, rowid), sqlite_error);
    if (KV_TRY_MAP(statement.step(), sqlite_error) == platform::StepResult::Done)
        return std::optional<QuantizedEmbedding> {};
    return std::optional<QuantizedEmbedding> {embedding_from_bytes(statement.column_blob(0))};
}

std::expected<void, MemoryError> delete_vec_row(platform::Connection& connection, std::int64_t rowid)
{
    auto statement = KV_TRY_MAP(connection.prepare("DELETE FROM vec_index WHERE rowid = ?1"), sqlite_error);
    KV_TRY_MAP(statement.bind_int64(1, rowid), sqlite_error);
    KV_TRY_MAP(statement.step(), sqlite_error);
    return {};
}

} // namespace zerudur_memory::store
