#include "zerudur_events/offload/offload_store.h"

#include "zerudur_events/offload/staging.h"

#include "platform/blake3.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/utf8.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace zerudur_events::offload {

namespace {

constexpr std::string_view kLogTarget = "zerudur_events::offload::offload_store";
constexpr std::string_view kRefPrefix = "blake3-";
constexpr std::string_view kPreviewMarker = "\u2026 [preview-truncated]";
constexpr std::size_t kReadChunkBytes = 65536;

std::filesystem::path offload_dir(const std::filesystem::path& log_folder) { return log_folder / "offload"; }

std::string reference_of(const platform::Blake3Digest& digest)
{
    return std::string(kRefPrefix) + platform::to_hex(digest);
}

std::filesystem::path blob_path(const std::filesystem::path& log_folder, std::string_view reference)
{
    return offload_dir(log_folder) / (std::string(reference) + ".bin");
}

bool path_exists(const std::filesystem::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::span<const std::uint8_t> as_u8(std::span<const std::byte> bytes)
{
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

bool is_continuation_byte(char c) { return (static_cast<std::uint8_t>(c) & 0xc0) == 0x80; }

IoError errno_error(std::string_view operation, const std::filesystem::path& path)
{
    return IoError::from_errno(errno, operation, path);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Whether the part of a staging name before its first hyphen is this process's id.
bool is_named_for_process(std::string_view name, std::uint32_t pid)
{
    const auto head = name.substr(0, name.find('-'));
    std::uint32_t value = 0;
    const auto* end = head.data() + head.size();
    const auto [parsed_end, error] = std::from_chars(head.data(), end, value);
    return error == std::errc {} && parsed_end == end && !head.empty() && head.front() != '+' && value == pid;
}

} // namespace

std::filesystem::path offload_staging_dir(const std::filesystem::path& log_folder)
{
    return offload_dir(log_folder) / ".staging";
}

std::string make_offload_preview(std::span<const std::byte> content)
{
    const auto bytes = as_u8(content);
    const std::size_t valid_length
        = platform::valid_utf8_prefix_length(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const bool valid = valid_length == bytes.size();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), valid_length);

    std::size_t newlines = 0;
    std::optional<std::size_t> cut;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && ++newlines == kPreviewMaxLines) {
            cut = i;
            break;
        }
    }
    if (valid && text.size() <= kPreviewMaxBytes && !cut)
        return std::string(text);

    std::size_t end = std::min(cut.value_or(text.size()), kPreviewMaxBytes - kPreviewMarker.size());
    while (end > 0 && end < text.size() && is_continuation_byte(text[end]))
        --end;
    std::string preview(text.substr(0, end));
    preview += kPreviewMarker;
    return preview;
}

std::expected<OffloadRef, IoError> write_offload_blob(const std::filesystem::path& log_folder, std::span<const std::byte> content)
{
    if (content.size() > kOffloadCeilingBytes)
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput,
            fmt::format("refusing to offload a {}-byte blob: past the {}-byte ceiling the store's own reader enforces", content.size(), kOffloadCeilingBytes)));

    auto reference = reference_of(platform::blake3_hash(as_u8(content)));
    const auto target = blob_path(log_folder, reference);
    // The name is the digest: an existing blob of that name already holds exactly these bytes.
    if (!path_exists(target)) {
        auto staged = create_staging_file(offload_staging_dir(log_folder));
        if (!staged)
            return std::unexpected(std::move(staged).error());
        auto written = staged->file.write_all(content, staged->path);
        if (!written)
            return std::unexpected(std::move(written).error()); // the staging file stays for a later sweep
        auto committed = commit_staged(std::move(staged->file), staged->path, target);
        if (!committed) {
            ::unlink(staged->path.c_str());
            if (!path_exists(target))
                return std::unexpected(std::move(committed).error());
        }
    }
    return OffloadRef {std::move(reference), content.size(), make_offload_preview(content)};
}

std::expected<OffloadRef, IoError> offload_tool_result(const std::filesystem::path& log_folder,
    const std::filesystem::path& spill_path, std::uint64_t reported_bytes)
{
    if (reported_bytes > kOffloadCeilingBytes)
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput,
            fmt::format("refusing to offload a {}-byte spill: past the {}-byte ceiling the store's own reader enforces", reported_bytes, kOffloadCeilingBytes)));

    const int fd = ::open(spill_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno_error("open spill file", spill_path));
    FileHandle spill(fd);

    platform::Blake3Hasher hasher;
    std::vector<std::uint8_t> head;
    head.reserve(kSpillPreviewHeadBytes);
    std::vector<std::uint8_t> buffer(kReadChunkBytes);
    std::uint64_t count = 0;
    for (;;) {
        const ssize_t read = ::read(spill.fd(), buffer.data(), buffer.size());
        if (read < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno_error("read spill file", spill_path));
        }
        if (read == 0)
            break;
        const auto chunk = std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(read));
        const std::size_t keep = std::min(chunk.size(), kSpillPreviewHeadBytes - head.size());
        head.insert(head.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(keep));
        hasher.update(chunk);
        count = saturating_add(count, chunk.size());
    }
    if (count != reported_bytes)
        return std::unexpected(IoError::custom(IoErrorKind::InvalidData,
            fmt::format("spill file {} holds {} bytes but the capture reported {} \u2014 refusing to finalize", spill_path.string(), count, reported_bytes)));

    auto reference = reference_of(hasher.finalize());
    const auto target = blob_path(log_folder, reference);
    auto preview = make_offload_preview(std::as_bytes(std::span<const std::uint8_t>(head)));
    if (!path_exists(target)) {
        auto committed = commit_staged(std::move(spill), spill_path, target);
        if (!committed) {
            if (!path_exists(target))
                return std::unexpected(std::move(committed).error());
            ::unlink(spill_path.c_str());
        }
    } else {
        spill.close();
        ::unlink(spill_path.c_str());
    }
    return OffloadRef {std::move(reference), reported_bytes, std::move(preview)};
}

std::expected<std::vector<std::byte>, IoError> read_offload_blob(const std::filesystem::path& log_folder, std::string_view offload_ref)
{
    // The reference may come from a model's tool call: check it fully before it becomes a file name.
    if (offload_ref.size() < kRefPrefix.size() || !offload_ref.starts_with(kRefPrefix))
        return std::unexpected(IoError::custom(IoErrorKind::InvalidData, fmt::format("OffloadRef.offload_ref missing '{}' prefix", kRefPrefix)));
    const auto hex = offload_ref.substr(kRefPrefix.size());
    if (hex.size() != 64)
        return std::unexpected(IoError::custom(IoErrorKind::InvalidData, fmt::format("OffloadRef hex suffix must be exactly 64 chars (got {})", hex.size())));
    for (char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "OffloadRef hex suffix must contain only lowercase ASCII hex (0-9, a-f)"));
    }

    const auto path = blob_path(log_folder, offload_ref);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno_error("open offload blob", path));
    FileHandle file(fd);
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0)
        return std::unexpected(errno_error("stat offload blob", path));
    const auto declared = static_cast<std::uint64_t>(info.st_size);
    if (declared > kOffloadCeilingBytes)
        return std::unexpected(IoError::custom(IoErrorKind::InvalidData,
            fmt::format("offload blob declared size {} exceeds the {} byte store ceiling; refusing to load (corruption or out-of-band replacement suspected)", declared, kOffloadCeilingBytes)));

    std::vector<std::byte> content;
    content.reserve(declared);
    std::vector<std::byte> buffer(kReadChunkBytes);
    std::uint64_t count = 0;
    for (;;) {
        const ssize_t read = ::read(file.fd(), buffer.data(), buffer.size());
        if (read < 0) {
            // An interrupted read is retried: the content is still being read in full.
            if (errno == EINTR)
                continue;
            return std::unexpected(errno_error("read offload blob", path));
        }
        if (read == 0)
            break;
        count = saturating_add(count, static_cast<std::uint64_t>(read));
        if (count > kOffloadCeilingBytes)
            return std::unexpected(IoError::custom(IoErrorKind::Other,
                fmt::format("offload blob grew past the {} byte store ceiling during streaming read (TOCTOU backstop)", kOffloadCeilingBytes)));
        content.insert(content.end(), buffer.begin(), buffer.begin() + read);
    }

    const auto actual = platform::to_hex(platform::blake3_hash(as_u8(content)));
    if (actual != hex)
        return std::unexpected(IoError::custom(IoErrorKind::InvalidData,
            fmt::format("BLAKE3 digest mismatch for {}: claimed {} != actual {} (blob corrupted or replaced out-of-band)", offload_ref, hex, actual)));
    return content;
}

std::expected<std::vector<std::byte>, IoError> read_artifact_blob(const std::filesystem::path& log_folder, const ArtifactRef& artifact)
{
    if (const auto* offload = std::get_if<ArtifactRef::Offload>(&artifact.value))
        return read_offload_blob(log_folder, offload->offload.offload_ref);
    const auto& path = std::get<ArtifactRef::Path>(artifact.value).path;
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput,
        fmt::format("ArtifactRef::Path({}) is not resolvable through the offload store; path artifacts resolve at the workspace layer that owns confinement", path)));
}

std::expected<std::uint64_t, IoError> sweep_staging(const std::filesystem::path& log_folder)
{
    const auto staging = offload_staging_dir(log_folder);
    if (!path_exists(staging))
        return 0;
    const auto now = std::chrono::system_clock::now();
    const auto pid = static_cast<std::uint32_t>(::getpid());

    std::error_code code;
    std::filesystem::directory_iterator entries(staging, code);
    if (code)
        return std::unexpected(IoError::from_error_code(code, "list staging folder", staging));

    std::uint64_t removed = 0;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(code)) {
        if (code) {
            platform::log::debug(kLogTarget, "sweep_staging: skipping unreadable directory entry", {{"err", code.message()}});
            break;
        }
        const auto& path = it->path();
        if (is_named_for_process(path.filename().string(), pid))
            continue;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            platform::log::debug(kLogTarget, "sweep_staging: skipping (metadata read failed)",
                {{"path", path}, {"err", std::generic_category().message(errno)}});
            continue;
        }
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        if (modified > now) {
            platform::log::debug(kLogTarget, "sweep_staging: skipping (file timestamp in the future \u2014 clock skew)",
                {{"path", path}, {"err", "modified time is later than now"}});
            continue;
        }
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();
        if (age < kStagingOrphanAgeSeconds)
            continue;
        std::filesystem::remove(path, code);
        if (code) {
            platform::log::debug(kLogTarget, "sweep_staging: skipping (remove_file failed)", {{"path", path}, {"err", code.message()}});
            continue;
        }
        ++removed;
    }
    return removed;
}

std::expected<OffloadPurgeStats, IoError> purge_offload(const std::filesystem::path& log_folder)
{
    const auto store = offload_dir(log_folder);
    OffloadPurgeStats stats;
    if (!path_exists(store))
        return stats;

    std::error_code code;
    std::filesystem::directory_iterator entries(store, code);
    if (code)
        return std::unexpected(IoError::from_error_code(code, "list offload folder", store));

    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(code)) {
        if (code) {
            platform::log::debug(kLogTarget, "purge_offload: skipping unreadable directory entry", {{"err", code.message()}});
            break;
        }
        const auto& path = it->path();
        const auto status = it->symlink_status(code);
        if (code) {
            platform::log::debug(kLogTarget, "purge_offload: skipping (file-type read failed)", {{"path", path}, {"err", code.message()}});
            continue;
        }
        if (std::filesystem::is_directory(status)) {
            std::filesystem::remove_all(path, code);
            if (code)
                platform::log::debug(kLogTarget, "purge_offload: skipping (.staging remove_dir_all failed)", {{"path", path}, {"err", code.message()}});
            continue;
        }
        const bool is_blob = path.extension() == ".bin";
        struct stat info {};
        const std::uint64_t size = ::lstat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
        if (::unlink(path.c_str()) != 0) {
            platform::log::debug(kLogTarget, "purge_offload: skipping (remove_file failed)", {{"path", path}, {"err", std::generic_category().message(errno)}});
            continue;
        }
        if (is_blob) {
            ++stats.blobs_removed;
            stats.bytes_freed = saturating_add(stats.bytes_freed, size);
        }
    }
    ::rmdir(store.c_str());
    return stats;
}

} // namespace zerudur_events::offload
