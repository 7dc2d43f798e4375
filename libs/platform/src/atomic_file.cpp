#include "platform/atomic_file.h"

#include "platform/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

namespace {

std::atomic<std::uint64_t> g_staging_counter {0};

std::unexpected<FileError> fail(std::string operation, const std::filesystem::path& path, int error_number)
{
    return std::unexpected(FileError {.operation = std::move(operation), .path = path, .error_number = error_number, .cause = nullptr});
}

// Removes the staging file unless the rename consumed it.
class StagingFile {
public:
    explicit StagingFile(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;
    ~StagingFile()
    {
        if (!m_committed)
            ::unlink(m_path.c_str());
    }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    void mark_committed() { m_committed = true; }

private:
    std::filesystem::path m_path;
    bool m_committed = false;
};

std::filesystem::path folder_of(const std::filesystem::path& path)
{
    const auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::expected<void, FileError> sync_folder(const std::filesystem::path& folder)
{
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail("open folder", folder, errno);
    if (::fsync(fd.get()) != 0)
        return fail("sync folder", folder, errno);
    return {};
}

} // namespace

std::string FileError::to_string() const
{
    return fmt::format("{} {} failed: {}", operation, path.string(), std::strerror(error_number));
}

std::expected<void, FileError> write_file_atomically(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes,
                                                     ::mode_t mode)
{
    if (!path.has_filename())
        return fail("write file", path, EISDIR);
    const auto counter = g_staging_counter.fetch_add(1, std::memory_order_relaxed);
    StagingFile staging(path.parent_path()
                        / fmt::format("{}.tmp.{}.{}", path.filename().string(), ::getpid(), counter));

    // O_EXCL and O_NOFOLLOW: never write through a name someone else put there first.
    UniqueFd fd(::open(staging.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        const int error_number = errno;
        staging.mark_committed(); // not ours to remove: it was never created by this call
        return fail("create staging file", staging.path(), error_number);
    }
    // fchmod sets the mode exactly; the mode given to open is narrowed by the umask.
    if (::fchmod(fd.get(), mode) != 0)
        return fail("set mode of", staging.path(), errno);

    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd.get(), data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail("write", staging.path(), errno);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fsync(fd.get()) != 0)
        return fail("sync", staging.path(), errno);
    // Closing can report a deferred write error (NFS, quotas), so the writer checks it.
    if (::close(fd.release()) != 0)
        return fail("close", staging.path(), errno);
    if (::rename(staging.path().c_str(), path.c_str()) != 0)
        return fail("rename", path, errno);
    staging.mark_committed();
    // Without this the rename itself may be lost in a crash, bringing the old content back.
    return sync_folder(folder_of(path));
}

std::expected<void, FileError> write_file_atomically(const std::filesystem::path& path,
                                                     std::string_view bytes,
                                                     ::mode_t mode)
{
    return write_file_atomically(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode);
}

std::expected<void, FileError> ensure_private_directory(const std::filesystem::path& requested)
{
    // "a/b/" names the same folder as "a/b"; without the trailing separator each level is seen once.
    std::filesystem::path path = requested.lexically_normal();
    if (!path.has_filename() && path.has_parent_path() && path != path.root_path())
        path = path.parent_path();
    // Walk down from the first missing ancestor, creating each level ourselves so each gets 0700.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path current = path; !current.empty(); current = current.parent_path()) {
        struct stat info {};
        if (::stat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                return fail("create folder", current, ENOTDIR);
            break;
        }
        // ENOTDIR: some ancestor is not a folder; keep walking up so the error names that ancestor.
        if (errno != ENOENT && errno != ENOTDIR)
            return fail("inspect folder", current, errno);
        missing.push_back(current);
        if (current == current.parent_path())
            break;
    }

    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Another thread or process may create the same level between the check and here; that is fine
        // as long as what exists is a folder.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return fail("create folder", *it, errno);
        if (::chmod(it->c_str(), 0700) != 0)
            return fail("set mode of", *it, errno);
        if (auto synced = sync_folder(folder_of(*it)); !synced)
            return synced;
    }

    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return fail("inspect folder", path, errno);
    if (!S_ISDIR(info.st_mode))
        return fail("create folder", path, ENOTDIR);
    if ((info.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
        return fail("set mode of", path, errno);
    return {};
}

} // namespace platform
