#include "zerudur_events/offload/staging.h"

#include <atomic>
#include <utility>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zerudur_events::offload {

namespace {

// Process-wide, so two staging files created in the same nanosecond by one process still differ.
std::atomic<std::uint64_t> g_staging_counter {0};

std::expected<void, IoError> fsync_retrying(int fd, const std::filesystem::path& path)
{
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return std::unexpected(IoError::from_errno(errno, "fsync", path));
    }
    return {};
}

} // namespace

FileHandle::~FileHandle() { close(); }

FileHandle::FileHandle(FileHandle&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void FileHandle::close()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

std::expected<void, IoError> FileHandle::write_all(std::span<const std::byte> bytes, const std::filesystem::path& path_for_errors)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(IoError::from_errno(errno, "write", path_for_errors));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<StagedFile, IoError> create_staging_file(const std::filesystem::path& folder)
{
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code)
        return std::unexpected(IoError::from_error_code(code, "create folder", folder));

    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0)
        return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "system clock before unix epoch \u2014 refusing staging-file create"));
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const std::uint64_t counter = g_staging_counter.fetch_add(1, std::memory_order_relaxed);

    auto path = folder / fmt::format("{}-{}-{}.tmp", ::getpid(), counter, nanos);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(IoError::from_errno(errno, "create staging file", path));
    return StagedFile {std::move(path), FileHandle(fd)};
}

std::expected<void, IoError> commit_staged(FileHandle file, const std::filesystem::path& staging_path, const std::filesystem::path& target)
{
    auto flushed = fsync_retrying(file.fd(), staging_path);
    file.close();
    if (!flushed)
        return std::unexpected(std::move(flushed).error());

    if (::rename(staging_path.c_str(), target.c_str()) != 0)
        return std::unexpected(IoError::from_errno(errno, "rename onto " + target.string() + " from", staging_path));

    const auto parent = target.parent_path();
    if (parent.empty())
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "commit_staged: target has no parent directory"));
    const int folder_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0)
        return std::unexpected(IoError::from_errno(errno, "open folder", parent));
    FileHandle folder(folder_fd);
    return fsync_retrying(folder.fd(), parent);
}

} // namespace zerudur_events::offload
