#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vaziror_ururu::exec {

namespace {

constexpr std::size_t kCopyChunkBytes = 64 * 1024;

std::unexpected<zerudur_events::IoError> io_error(std::string_view operation, const std::filesystem::path& path,
                                                  int error_number)
{
    return std::unexpected(zerudur_events::IoError::from_errno(error_number, operation, path));
}

} // namespace

std::expected<void, zerudur_events::IoError> write_all(int fd, std::string_view bytes, const std::filesystem::path& path)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return io_error("write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<platform::UniqueFd, zerudur_events::IoError> open_for_append(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return io_error("open", path, errno);
    return platform::UniqueFd(fd);
}

std::expected<std::uint64_t, zerudur_events::IoError> append_file(int to_fd, const std::filesystem::path& to_path,
                                                       const std::filesystem::path& from)
{
    const int from_fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (from_fd < 0)
        return io_error("open", from, errno);
    platform::UniqueFd source(from_fd);
    std::string buffer(kCopyChunkBytes, '\0');
    std::uint64_t copied = 0;
    while (true) {
        const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return io_error("read", from, errno);
        }
        if (got == 0)
            return copied;
        if (auto written = write_all(to_fd, std::string_view(buffer.data(), static_cast<std::size_t>(got)), to_path);
            !written)
            return std::unexpected(std::move(written).error());
        copied += static_cast<std::uint64_t>(got);
    }
}

std::expected<std::uint64_t, zerudur_events::IoError> file_length(int fd, const std::filesystem::path& path)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return io_error("stat", path, errno);
    return static_cast<std::uint64_t>(info.st_size);
}

void remove_quietly(const std::filesystem::path& path)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

} // namespace vaziror_ururu::exec
