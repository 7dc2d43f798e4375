// Registration of the sqlite-vec extension (the `vec0` virtual table and vector functions).
//
// The extension is a shared object loaded once per process and registered as an automatic
// extension, so every SQLite connection opened afterwards has it; connections already open do not.
// Call it at start-up before opening the connections that need it. Thread-safe and idempotent:
// later calls after a success return at once. The library is never unloaded, because SQLite keeps
// the entry point for the life of the process.
#pragma once

#include "platform/cause.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

enum class SqliteVecErrorKind : std::uint8_t { LoadFailed, EntryPointMissing, RegisterFailed };
[[nodiscard]] std::string_view display_text(SqliteVecErrorKind kind);

struct SqliteVecError {
    SqliteVecErrorKind kind;
    std::filesystem::path path;
    std::string detail;
    Cause cause {};

    // "could not load the sqlite-vec extension from <path>: <detail>"
    [[nodiscard]] std::string to_string() const;
};

[[nodiscard]] std::expected<void, SqliteVecError> register_sqlite_vec(const std::filesystem::path& vec0_path);

// Where the build placed the extension (the unpacked sqlite-vec package).
[[nodiscard]] std::filesystem::path default_sqlite_vec_path();

} // namespace platform
