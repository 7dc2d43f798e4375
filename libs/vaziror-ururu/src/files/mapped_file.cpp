#include "files/mapped_file.h"

#include "vaziror_ururu/files/path_resolution.h"

#include "platform/atomic_file.h"
#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

namespace vaziror_ururu::files {

namespace fs = std::filesystem;

namespace {

// The process's file-creation mask, read without changing it (umask(2) can only be read by setting
// it, which would race with other threads creating files).
::mode_t current_umask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Umask:")) {
            try {
                return static_cast<::mode_t>(std::stoul(line.substr(6), nullptr, 8));
            } catch (const std::exception&) {
                break;
            }
        }
    }
    return 022;
}

} // namespace

ToolResult mapped_file(const platform::CancellationToken& cancel, std::string_view tool_name,
                       const std::function<ToolResult()>& attempt)
{
    if (cancel.is_cancelled())
        return std::unexpected(ToolCallError::cancelled(std::string(tool_name)));
    return attempt();
}

std::expected<void, int> replace_file_content(const fs::path& path, std::string_view content,
                                              std::optional<::mode_t> existing_mode)
{
    if (existing_mode && ::access(path.c_str(), W_OK) != 0)
        return std::unexpected(errno);
    ::mode_t mode = existing_mode ? (*existing_mode & 07777) : (0666 & ~current_umask());
    auto written = platform::write_file_atomically(path, content, mode);
    if (!written)
        return std::unexpected(written.error().error_number != 0 ? written.error().error_number : EIO);
    return {};
}

std::string display_path(const fs::path& resolved, const fs::path& cwd)
{
    std::error_code error;
    auto base = fs::canonical(cwd, error);
    return relative_display_path(resolved, error ? cwd : base);
}

std::expected<std::string, int> read_whole_file(const fs::path& path)
{
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open())
        return std::unexpected(errno);
    std::string bytes;
    char buffer[65536];
    while (true) {
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno);
        }
        if (count == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

} // namespace vaziror_ururu::files
