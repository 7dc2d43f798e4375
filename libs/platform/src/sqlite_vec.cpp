#include "platform/sqlite_vec.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <array>
#include <mutex>

namespace platform {

namespace {

constexpr std::array<std::string_view, 3> kDisplayTexts = {
    "could not load the sqlite-vec extension",
    "the sqlite-vec extension has no entry point",
    "could not register the sqlite-vec extension",
};

// Registration is process-wide by nature (sqlite3_auto_extension), so its bookkeeping is too. The
// mutex is held across dlopen on purpose: it runs once, at start-up, and two threads racing to load
// must not both register.
std::mutex g_registration_mutex;
bool g_registered = false;

} // namespace

} // namespace platform

#if defined(__SANITIZE_ADDRESS__)
// sqlite-vec 0.1.9 keeps a few small strings it formats while creating or connecting a `vec0` table
// and never frees them (a handful of bytes per connection; the memory store opens its connections
// once). Debian's SQLite has no frame pointers, so the leak checker's fast unwinder stops inside it
// and cannot tell the extension's allocations from SQLite's own: every allocation left inside SQLite
// is let go. Our own handles are all owned by the RAII layer of platform/sqlite.h.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsqlite3.so\n"; }
#endif

namespace platform {

std::string_view display_text(SqliteVecErrorKind kind)
{
    return kDisplayTexts.at(static_cast<std::size_t>(kind));
}

std::string SqliteVecError::to_string() const
{
    return fmt::format("{} from {}: {}", display_text(kind), path.string(), detail);
}

std::expected<void, SqliteVecError> register_sqlite_vec(const std::filesystem::path& vec0_path)
{
    std::lock_guard lock(g_registration_mutex);
    if (g_registered)
        return {};

    // Never closed: SQLite calls the entry point for every later connection of the process.
    void* library = dlopen(vec0_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        return std::unexpected(SqliteVecError {.kind = SqliteVecErrorKind::LoadFailed,
                                               .path = vec0_path,
                                               .detail = reason != nullptr ? reason : "unknown dlopen failure",
                                               .cause = nullptr});
    }
    dlerror();
    void* entry = dlsym(library, "sqlite3_vec_init");
    if (entry == nullptr)
        return std::unexpected(SqliteVecError {.kind = SqliteVecErrorKind::EntryPointMissing,
                                               .path = vec0_path,
                                               .detail = "no symbol sqlite3_vec_init",
                                               .cause = nullptr});

    // sqlite3_auto_extension takes the entry point as a plain function pointer and calls it with the
    // extension signature; this cast is the documented way to pass it.
    const int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(entry));
    if (rc != SQLITE_OK)
        return std::unexpected(SqliteVecError {
            .kind = SqliteVecErrorKind::RegisterFailed, .path = vec0_path, .detail = sqlite3_errstr(rc), .cause = nullptr});
    g_registered = true;
    return {};
}

} // namespace platform
