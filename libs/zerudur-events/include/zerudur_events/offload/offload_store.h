// The content-addressed store beside a log for content too large for an event row.
//
// Layout inside a log's folder: "offload/blake3-<64 hex>.bin", one file per distinct content, and
// "offload/.staging/" for blobs being written and for the spill files of tools. A blob appears only
// through the atomic rename of `commit_staged` and is never modified afterwards, so readers only ever
// see complete blobs, and concurrent writers of equal content both succeed and leave one blob. Reads
// verify the digest over the whole content before returning anything. A reference arriving from
// outside is checked (prefix, exactly 64 lower-case hex digits) before it becomes a file name.
//
// Blocking file-system work: callers off the blocking pool must not use it.
#pragma once

#include "zerudur_events/io_error.h"
#include "zerudur_events/schema/common.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zerudur_events::offload {

using schema::ArtifactRef;
using schema::OffloadRef;

// Nothing larger is written, and nothing larger is read.
inline constexpr std::uint64_t kOffloadCeilingBytes = 536870912;
inline constexpr std::size_t kPreviewMaxBytes = 2048;
inline constexpr std::size_t kPreviewMaxLines = 64;
// The head of a spill file kept for its preview.
inline constexpr std::size_t kSpillPreviewHeadBytes = 2052;
// A staging file of another process is an orphan once unmodified this long.
inline constexpr std::int64_t kStagingOrphanAgeSeconds = 300;

struct OffloadPurgeStats {
    std::uint64_t blobs_removed = 0;
    std::uint64_t bytes_freed = 0; // saturating

    bool operator==(const OffloadPurgeStats&) const = default;
};

// The log folder joined with "offload" and ".staging": where tools create their spill files.
[[nodiscard]] std::filesystem::path offload_staging_dir(const std::filesystem::path& log_folder);

// Stores the bytes (or finds them already stored) and returns their reference.
[[nodiscard]] std::expected<OffloadRef, IoError> write_offload_blob(const std::filesystem::path& log_folder, std::span<const std::byte> content);

// Moves a spill file that a tool wrote into the log's staging folder into the store, after checking
// it holds exactly the byte count the capture reported. The spill is hashed in 64 KiB reads, never
// loaded whole. On a failed commit with no blob in place the spill file is left where it is.
[[nodiscard]] std::expected<OffloadRef, IoError> offload_tool_result(const std::filesystem::path& log_folder,
    const std::filesystem::path& spill_path, std::uint64_t reported_bytes);

// The content of a reference, verified against its digest.
[[nodiscard]] std::expected<std::vector<std::byte>, IoError> read_offload_blob(const std::filesystem::path& log_folder, std::string_view offload_ref);

// The content of an artifact in the store; a path artifact is refused, since paths resolve at the
// workspace layer that owns confinement.
[[nodiscard]] std::expected<std::vector<std::byte>, IoError> read_artifact_blob(const std::filesystem::path& log_folder, const ArtifactRef& artifact);

// At most 2048 bytes and 64 lines of valid UTF-8 from the head of the content; a cut preview ends in
// "… [preview-truncated]".
[[nodiscard]] std::string make_offload_preview(std::span<const std::byte> content);

// Removes staging files of other processes unmodified for 300 seconds; returns how many. Files whose
// name starts with this process's id are never touched: a writer here may still be filling them.
[[nodiscard]] std::expected<std::uint64_t, IoError> sweep_staging(const std::filesystem::path& log_folder);

// Removes the log's whole store: blobs (counted), other files (not counted), the staging folder, and
// then the "offload" folder itself when empty.
[[nodiscard]] std::expected<OffloadPurgeStats, IoError> purge_offload(const std::filesystem::path& log_folder);

} // namespace zerudur_events::offload
