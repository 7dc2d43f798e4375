#include "zerudur_snapshot/timeline.h"
#include "platform/json.h"

#include "platform/utf8.h"

#include "platform/log.h"
#include "platform/try.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

namespace zerudur_snapshot {
namespace {

constexpr std::string_view kLogTarget = "zerudur_snapshot::index::timeline";

SnapshotError errno_error(int error_number)
{
    return SnapshotError::io(std::error_code(error_number, std::system_category()));
}

bool all_valid_utf8(const TimelineEntry& entry)
{
    const auto valid_list = [](const std::vector<std::string>& list) {
        for (const auto& item : list) {
            if (!platform::is_valid_utf8(item))
                return false;
        }
        return true;
    };
    if (const auto* snapshot = std::get_if<SnapshotMeta>(&entry)) {
        return platform::is_valid_utf8(snapshot->tree) && platform::is_valid_utf8(snapshot->actor)
            && valid_list(snapshot->paths) && valid_list(snapshot->deleted);
    }
    const auto& restore = std::get<RestoreMeta>(entry);
    return platform::is_valid_utf8(restore.from) && platform::is_valid_utf8(restore.actor) && valid_list(restore.scope_paths);
}

// Writes all of `bytes`, retrying short and interrupted writes.
std::expected<void, SnapshotError> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno_error(errno));
        }
        if (put == 0)
            return std::unexpected(SnapshotError::io_text("failed to write whole buffer",
                                                          std::make_error_code(std::errc::io_error)));
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

class Fd {
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    [[nodiscard]] int get() const { return m_fd; }

private:
    int m_fd;
};

std::expected<std::vector<std::string>, std::string> string_list(const nlohmann::json& value, std::string_view key)
{
    if (!value.is_array())
        return std::unexpected("field `" + std::string(key) + "` is not an array of strings");
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_string())
            return std::unexpected("field `" + std::string(key) + "` is not an array of strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

} // namespace

std::expected<std::string, SnapshotError> encode_timeline_entry(const TimelineEntry& entry)
{
    if (!all_valid_utf8(entry)) {
        return std::unexpected(SnapshotError::io_text("path contains invalid UTF-8 characters",
                                                      std::make_error_code(std::errc::illegal_byte_sequence)));
    }
    // ordered_json keeps `type` first and the fields in declaration order.
    nlohmann::ordered_json row;
    if (const auto* snapshot = std::get_if<SnapshotMeta>(&entry)) {
        row["type"] = "snapshot";
        row["tree"] = snapshot->tree;
        row["actor"] = snapshot->actor;
        row["at_micros"] = snapshot->at_micros;
        row["paths"] = snapshot->paths;
        row["deleted"] = snapshot->deleted;
    } else {
        const auto& restore = std::get<RestoreMeta>(entry);
        row["type"] = "restore";
        row["from"] = restore.from;
        row["scope_paths"] = restore.scope_paths;
        row["actor"] = restore.actor;
        row["at_micros"] = restore.at_micros;
    }
    return row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

std::expected<TimelineEntry, std::string> decode_timeline_entry(std::string_view line)
{
    // The parser keeps the last of repeated keys silently; the row format wants each key once, so
    // the top-level keys are counted as they are read.
    std::set<std::string> seen;
    std::string repeated;
    const nlohmann::json::parser_callback_t watch_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                             nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            auto key = parsed.get<std::string>();
            if (!seen.insert(key).second && repeated.empty())
                repeated = std::move(key);
        }
        return true;
    };
    if (auto nesting = platform::check_json_nesting(line); !nesting)
        return std::unexpected(nesting.error().to_string());
    const nlohmann::json value = nlohmann::json::parse(line, watch_keys, false);
    if (value.is_discarded())
        return std::unexpected(std::string("not a single JSON value"));
    if (!value.is_object())
        return std::unexpected(std::string("row is not a JSON object"));
    if (!repeated.empty())
        return std::unexpected("key `" + repeated + "` appears more than once");
    const auto type = value.find("type");
    if (type == value.end())
        return std::unexpected(std::string("missing field `type`"));
    if (!type->is_string())
        return std::unexpected(std::string("field `type` is not a string"));
    const auto& variant = type->get_ref<const std::string&>();

    const auto text_field = [&](std::string_view key) -> std::expected<std::string, std::string> {
        const auto found = value.find(std::string(key));
        if (found == value.end())
            return std::unexpected("missing field `" + std::string(key) + "`");
        if (!found->is_string())
            return std::unexpected("field `" + std::string(key) + "` is not a string");
        return found->get<std::string>();
    };
    const auto list_field = [&](std::string_view key) -> std::expected<std::vector<std::string>, std::string> {
        const auto found = value.find(std::string(key));
        if (found == value.end())
            return std::unexpected("missing field `" + std::string(key) + "`");
        return string_list(*found, key);
    };
    const auto micros_field = [&]() -> std::expected<std::int64_t, std::string> {
        const auto found = value.find("at_micros");
        if (found == value.end())
            return std::unexpected(std::string("missing field `at_micros`"));
        if (found->is_number_integer() && !found->is_number_unsigned())
            return found->get<std::int64_t>();
        if (found->is_number_unsigned()) {
            const auto unsigned_value = found->get<std::uint64_t>();
            if (unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(unsigned_value);
        }
        return std::unexpected(std::string("field `at_micros` is not a signed 64-bit integer"));
    };

    if (variant == "snapshot") {
        SnapshotMeta meta;
        meta.tree = KV_TRY(text_field("tree"));
        meta.actor = KV_TRY(text_field("actor"));
        meta.at_micros = KV_TRY(micros_field());
        meta.paths = KV_TRY(list_field("paths"));
        meta.deleted = KV_TRY(list_field("deleted"));
        return meta;
    }
    if (variant == "restore") {
        RestoreMeta meta;
        meta.from = KV_TRY(text_field("from"));
        meta.scope_paths = KV_TRY(list_field("scope_paths"));
        meta.actor = KV_TRY(text_field("actor"));
        meta.at_micros = KV_TRY(micros_field());
        return meta;
    }
    return std::unexpected("unknown variant `" + variant + "`, expected one of `snapshot`, `restore`");
}

std::expected<void, SnapshotError> append_timeline_entry(const std::filesystem::path& path, const TimelineEntry& entry)
{
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        return std::unexpected(SnapshotError::io(error));
    const std::string encoded = KV_TRY(encode_timeline_entry(entry));

    const Fd file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (file.get() < 0)
        return std::unexpected(errno_error(errno));

    // A crash or failed write can leave the last row without its line feed. Appending straight after
    // it would glue the new row onto the torn one, and the reader would then skip both; starting on a
    // fresh line keeps the torn piece alone, so only it is lost.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected(errno_error(errno));
    if (info.st_size > 0) {
        char last = '\n';
        ssize_t got = 0;
        do {
            got = ::pread(file.get(), &last, 1, info.st_size - 1);
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            return std::unexpected(errno_error(errno));
        if (got == 1 && last != '\n')
            KV_TRY(write_all(file.get(), "\n"));
    }
    KV_TRY(write_all(file.get(), encoded));
    KV_TRY(write_all(file.get(), "\n"));
    return {};
}

std::expected<std::vector<TimelineRow>, SnapshotError> read_timeline(const std::filesystem::path& path)
{
    std::string content;
    {
        const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) {
            if (errno == ENOENT)
                return std::vector<TimelineRow> {};
            return std::unexpected(errno_error(errno));
        }
        char buffer[65536];
        while (true) {
            const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(errno_error(errno));
            }
            if (got == 0)
                break;
            content.append(buffer, static_cast<std::size_t>(got));
        }
    }

    std::vector<TimelineRow> rows;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string_view line(content.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // A line cut inside a multi-byte character is a torn append like any other: it is skipped
        // on its own instead of failing the whole history.
        if (!platform::is_valid_utf8(line)) {
            platform::log::warn(kLogTarget, "skipping a malformed timeline.jsonl line (torn append)",
                                {{"error", "line is not valid UTF-8"}});
            continue;
        }
        const std::string_view trimmed = platform::trim_unicode_whitespace(line);
        if (trimmed.empty())
            continue;
        auto decoded = decode_timeline_entry(trimmed);
        if (decoded) {
            rows.push_back({.line = std::string(trimmed), .entry = std::move(*decoded)});
            continue;
        }
        // Whether the row is JSON at all is asked of the one entry point for outside JSON: a row
        // nested deeper than allowed is damage, never a row to carry.
        if (!platform::parse_json(trimmed)) {
            platform::log::warn(kLogTarget, "skipping a malformed timeline.jsonl line (torn append)",
                                {{"error", decoded.error()}});
            continue;
        }
        platform::log::warn(kLogTarget, "carrying an unrecognized timeline.jsonl row (written by another app version)",
                            {{"error", decoded.error()}});
        rows.push_back({.line = std::string(trimmed), .entry = std::nullopt});
    }
    return rows;
}

std::expected<std::vector<TimelineEntry>, SnapshotError> read_timeline_entries(const std::filesystem::path& path)
{
    auto rows = KV_TRY(read_timeline(path));
    std::vector<TimelineEntry> entries;
    entries.reserve(rows.size());
    for (auto& row : rows) {
        if (row.entry)
            entries.push_back(std::move(*row.entry));
    }
    return entries;
}

} // namespace zerudur_snapshot
