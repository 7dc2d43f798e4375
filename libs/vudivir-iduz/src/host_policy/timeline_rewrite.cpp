#include "vudivir_iduz/host_policy/timeline_rewrite.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <variant>

namespace vudivir_iduz::host_policy {

namespace {

platform::FileError file_error(std::string operation, const std::filesystem::path& path, int error_number)
{
    return platform::FileError {.operation = std::move(operation), .path = path, .error_number = error_number};
}

bool kept(const SnapshotKeep& keep, const std::string& snapshot)
{
    auto found = keep.find(snapshot);
    return found != keep.end() && found->second;
}

bool row_stays(const zerudur_snapshot::TimelineRow& row, const SnapshotKeep& keep)
{
    if (!row.entry)
        return true;
    if (const auto* snapshot = std::get_if<zerudur_snapshot::SnapshotMeta>(&*row.entry))
        return kept(keep, snapshot->tree);
    return kept(keep, std::get<zerudur_snapshot::RestoreMeta>(*row.entry).from);
}

// Owns the descriptor; closes it on every path.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) { }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    [[nodiscard]] int get() const { return m_fd; }
    // Closes now and answers the close's errno, 0 on success.
    int close_now()
    {
        const int result = ::close(m_fd);
        m_fd = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int m_fd;
};

std::expected<void, platform::FileError> write_and_commit(const std::filesystem::path& temporary, const std::filesystem::path& timeline,
                                                          const std::string& text)
{
    Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0)
        return std::unexpected(file_error("create", temporary, errno));
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(file.get(), text.data() + written, text.size() - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(file_error("write", temporary, errno));
        }
        written += static_cast<std::size_t>(count);
    }
    if (::fsync(file.get()) != 0)
        return std::unexpected(file_error("sync", temporary, errno));
    if (int close_error = file.close_now(); close_error != 0)
        return std::unexpected(file_error("close", temporary, close_error));
    if (::rename(temporary.c_str(), timeline.c_str()) != 0)
        return std::unexpected(file_error("rename", temporary, errno));
    // The rename is durable only once the folder is flushed.
    const auto folder = timeline.has_parent_path() ? timeline.parent_path() : std::filesystem::path(".");
    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0)
        return std::unexpected(file_error("open folder", folder, errno));
    if (::fsync(directory.get()) != 0)
        return std::unexpected(file_error("sync folder", folder, errno));
    return {};
}

} // namespace

std::expected<void, platform::FileError> rewrite_timeline(const std::filesystem::path& timeline_path,
                                                          const std::vector<zerudur_snapshot::TimelineRow>& rows, const SnapshotKeep& keep)
{
    std::string text;
    for (const auto& row : rows) {
        if (!row_stays(row, keep))
            continue;
        text += row.line;
        text += '\n';
    }
    auto temporary = timeline_path;
    temporary.replace_extension("jsonl.tmp");
    auto committed = write_and_commit(temporary, timeline_path, text);
    if (!committed) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    }
    return committed;
}

} // namespace vudivir_iduz::host_policy
