#include "state/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vudivir_iduz::state {

namespace {

std::unexpected<platform::FileError> fail(std::string operation, const std::filesystem::path& path, int error_number)
{
    return std::unexpected(platform::FileError {.operation = std::move(operation), .path = path, .error_number = error_number, .cause = nullptr});
}

} // namespace

std::expected<Presence, platform::FileError> probe_path(const std::filesystem::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0)
        return Presence::Present;
    if (errno == ENOENT)
        return Presence::Absent;
    return fail("inspect", path, errno);
}

std::expected<std::string, platform::FileError> read_text_file(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("open", path, errno);
    std::string content;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const int error_number = errno;
            ::close(fd);
            return fail("read", path, error_number);
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

std::expected<void, platform::FileError> ensure_plain_directory(const std::filesystem::path& path)
{
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error)
        return fail("create folder", path, error.value());
    if (!std::filesystem::is_directory(path, error))
        return fail("create folder", path, error ? error.value() : ENOTDIR);
    return {};
}

std::expected<void, platform::FileError> move_aside(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail("rename", to, errno);
    return {};
}

} // namespace vudivir_iduz::state
