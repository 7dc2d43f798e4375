// Staging files and the system's one atomic file commit.
//
// Every file the system replaces as a whole is written into a staging file beside its target, then
// `commit_staged` flushes it, renames it over the target and flushes the target's folder. A reader of
// the target sees the complete old or the complete new content, never a torn file; after a successful
// commit the new content survives an application crash and, since both the file and the folder are
// flushed, a system crash too. A failure after the rename (opening or flushing the folder) means the
// target already holds the new content but its durability is not assured.
//
// Everything here blocks on the file system; callers off the blocking pool must not use it.
#pragma once

#include "zerudur_events/io_error.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>

namespace zerudur_events::offload {

// An open file descriptor, closed when the object goes away. Move-only.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd)
        : m_fd(fd)
    {
    }
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;

    [[nodiscard]] int fd() const { return m_fd; }
    [[nodiscard]] bool is_open() const { return m_fd >= 0; }
    void close();

    // Writes every byte, repeating interrupted and partial writes.
    [[nodiscard]] std::expected<void, IoError> write_all(std::span<const std::byte> bytes, const std::filesystem::path& path_for_errors);

private:
    int m_fd = -1;
};

struct StagedFile {
    std::filesystem::path path;
    FileHandle file;
};

// Creates the folder (and missing parents) if needed, then a new private (0600) file named
// "<pid>-<counter>-<nanoseconds since the epoch>.tmp", opened read-write. The counter is process-wide,
// so two files made in the same nanosecond still differ; an existing name is an error, never reused.
[[nodiscard]] std::expected<StagedFile, IoError> create_staging_file(const std::filesystem::path& folder);

// Flushes the staging file (closing it whatever happens), renames it onto the target, then opens and
// flushes the target's folder so the rename itself is durable. Never deletes anything: what happens to
// a staging file after a failed commit is the caller's decision.
[[nodiscard]] std::expected<void, IoError> commit_staged(FileHandle file, const std::filesystem::path& staging_path, const std::filesystem::path& target);

} // namespace zerudur_events::offload
