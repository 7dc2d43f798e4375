// Embedding vectors: the embedding service returns each coordinate as an exact multiple of 1/128 in
// [-1, 127/128] (a signed 8-bit value scaled by 1/128); these helpers recover the 8-bit values
// exactly, refuse anything off that grid, render them as the text `vec_int8` takes and write or
// remove rows of the `vec_index` table. Every writer of a vector row goes through `insert_vec_row`.
#pragma once

#include "zerudur_memory/error.h"

#include "platform/sqlite.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_memory::store {

using QuantizedEmbedding = std::vector<std::int8_t>;

enum class QuantizeErrorKind : std::uint8_t { NotFinite, OutOfRange, OffGrid };

// The first coordinate that could not be converted.
struct QuantizeError {
    QuantizeErrorKind kind = QuantizeErrorKind::NotFinite;
    float value = 0;
    std::size_t index = 0;

    [[nodiscard]] std::string to_string() const;
};

// Pure; any length. The first failing coordinate ends the conversion.
[[nodiscard]] std::expected<QuantizedEmbedding, QuantizeError> quantize_embedding_int8(std::span<const float> values);
[[nodiscard]] std::expected<QuantizedEmbedding, QuantizeError> quantize_embedding_int8(std::span<const double> values);

// "[0,-128,127]".
[[nodiscard]] std::string int8_vector_text(std::span<const std::int8_t> embedding);

// The raw-byte form of `short_temp.embedding` and of a vector read back from `vec_index`.
[[nodiscard]] std::vector<std::uint8_t> embedding_bytes(std::span<const std::int8_t> embedding);
[[nodiscard]] QuantizedEmbedding embedding_from_bytes(std::span<const std::uint8_t> bytes);

// Inserts the vector row of entry `rowid` with the entry's own metadata, on the connection given
// (the writer, inside the caller's transaction). A width other than 1024 is refused before any SQL.
[[nodiscard]] std::expected<void, MemoryError> insert_vec_row(platform::Connection& connection, std::int64_t rowid,
                                                              std::span<const std::int8_t> embedding,
                                                              std::string_view scope, std::string_view tier,
                                                              std::string_view session_id, std::int64_t event_ts);
// The stored vector of an entry, nullopt when it has none.
[[nodiscard]] std::expected<std::optional<QuantizedEmbedding>, MemoryError> read_vec_row(platform::Connection& connection,
                                                                                         std::int64_t rowid);
[[nodiscard]] std::expected<void, MemoryError> delete_vec_row(platform::Connection& connection, std::int64_t rowid);

} // namespace zerudur_memory::store
