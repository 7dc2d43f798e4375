#include "files/read_tool.h"

#include "tool_common.h"
#include "vaziror_ururu/files/path_resolution.h"
#include "files/text.h"
#include "vaziror_ururu/files/text_sniffer.h"
#include "registry/arguments.h"

#include "platform/process.h"
#include "platform/try.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

namespace vaziror_ururu::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToolName = "Read";
constexpr std::size_t kChunkSize = 65536;
constexpr std::int64_t kDefaultLimit = 2000;
constexpr std::size_t kMaxSuggestions = 3;

constexpr std::string_view kDescription
    = "Read a UTF-8 text file and return its contents in `cat -n` form (a right-aligned line number, a tab, then "
      "the line). Reads up to 2000 lines by default; pass `offset` (1-based) and `limit` to window a region, and "
      "re-read with a larger `offset` to continue past a truncation notice. Lines over 2000 characters are "
      "truncated. Files are streamed with bounded memory, including files with very long lines. Binary files, "
      "images, and directories are not read. Reads are not confined to the project: an absolute path may point "
      "anywhere on the machine, and a relative path is resolved against the session working directory. The "
      "operator can make specific paths unreadable (e.g. secret files); such a read is refused with their reason.";

nlohmann::json build_schema()
{
    return {
        {"type", "object"},
        {"properties",
         {
             {"file_path",
              {{"type", "string"},
               {"description", "Path to the file, absolute or relative to the session working directory. May point "
                               "outside the project (reads are not workspace-confined)."}}},
             {"offset",
              {{"type", "integer"},
               {"minimum", 1},
               {"description", "1-based line number to start from. Defaults to the first line."}}},
             {"limit",
              {{"type", "integer"},
               {"minimum", 1},
               {"description", "Maximum number of lines to return. Defaults to 2000. The raw bytes in the selected "
                               "window may not exceed 10 MiB."}}},
         }},
        {"required", {"file_path"}},
    };
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    auto sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t read_offset(const nlohmann::json& arguments)
{
    auto found = arguments.find("offset");
    if (found == arguments.end())
        return 1;
    std::uint64_t value = 1;
    if (found->is_number_unsigned())
        value = found->get<std::uint64_t>();
    else if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        value = static_cast<std::uint64_t>(found->get<std::int64_t>());
    return value == 0 ? 1 : value;
}

std::int64_t read_limit(const nlohmann::json& arguments)
{
    auto found = arguments.find("limit");
    if (found == arguments.end())
        return kDefaultLimit;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        if (value == 0)
            return kDefaultLimit;
        return value > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer()) {
        auto value = found->get<std::int64_t>();
        return value > 0 ? value : kDefaultLimit;
    }
    if (found->is_number_float()) {
        auto value = found->get<double>();
        if (std::isfinite(value) && value > 0 && std::floor(value) == value)
            return value >= 9.2233720368547758e18 ? kMax : static_cast<std::int64_t>(value);
    }
    return kDefaultLimit;
}

// Up to three entries of the missing file's folder whose names contain its name, or are contained in
// it, ignoring case.
std::vector<std::string> suggest_names(const ToolContext& context, std::string_view path_text)
{
    fs::path absolute = path_text.starts_with('/') ? fs::path(path_text) : context.cwd / fs::path(path_text);
    fs::path parent = absolute.parent_path();
    fs::path last = absolute.filename();
    if (parent.empty() || last.empty())
        return {};
    std::string target = lowercase_unicode(utf8_lossy(last.string()));
    if (!is_valid_utf8(parent.string()))
        return {};
    auto resolved_parent = resolve_unconfined_path(context.cwd, parent.string(), AllowMissing::No);
    if (!resolved_parent)
        return {};
    std::vector<std::string> suggestions;
    std::error_code error;
    fs::directory_iterator entries(*resolved_parent, error);
    if (error)
        return {};
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            break;
        std::string entry_name = entries->path().filename().string();
        std::string lowered = lowercase_unicode(utf8_lossy(entry_name));
        if (lowered.find(target) != std::string::npos || target.find(lowered) != std::string::npos) {
            suggestions.push_back(utf8_lossy(entry_name));
            if (suggestions.size() == kMaxSuggestions)
                break;
        }
    }
    return suggestions;
}

std::string join(const std::vector<std::string>& items, std::string_view separator)
{
    std::string joined;
    for (const auto& item : items) {
        if (!joined.empty())
            joined += separator;
        joined += item;
    }
    return joined;
}

// What streaming the file gathered.
struct StreamedFile {
    std::string window;
    bool window_capped = false;
    std::uint64_t newline_count = 0;
    std::optional<char> last_byte;
    platform::Blake3Digest digest {};
};

enum class StreamFailure : std::uint8_t { Cancelled, ReadError, Binary, InvalidUtf8 };
struct StreamError {
    StreamFailure failure;
    int error_number = 0;
};

std::expected<StreamedFile, StreamError> stream_file(int fd, std::uint64_t first_line, std::uint64_t window_end,
                                                     const platform::CancellationToken& cancel)
{
    StreamedFile streamed;
    platform::Blake3Hasher hasher;
    TextSniffer sniffer;
    std::vector<char> buffer(kChunkSize);
    std::uint64_t line = 1;
    while (true) {
        if (cancel.is_cancelled())
            return std::unexpected(StreamError {StreamFailure::Cancelled});
        ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(StreamError {StreamFailure::ReadError, errno});
        }
        if (count == 0)
            break;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(count));
        hasher.update(chunk);
        switch (sniffer.feed(chunk)) {
        case SniffVerdict::Binary:
            return std::unexpected(StreamError {StreamFailure::Binary});
        case SniffVerdict::InvalidUtf8:
            return std::unexpected(StreamError {StreamFailure::InvalidUtf8});
        default:
            break;
        }
        std::size_t position = 0;
        while (position < chunk.size()) {
            auto newline = chunk.find('\n', position);
            std::size_t end = newline == std::string_view::npos ? chunk.size() : newline + 1;
            if (line >= first_line && line < window_end && !streamed.window_capped) {
                auto piece = chunk.substr(position, end - position);
                auto room = kReadWindowCap - streamed.window.size();
                if (piece.size() > room) {
                    streamed.window.append(piece.substr(0, room));
                    streamed.window_capped = true;
                } else {
                    streamed.window.append(piece);
                }
            }
            if (newline != std::string_view::npos) {
                ++streamed.newline_count;
                line = saturating_add(line, 1);
            }
            position = end;
        }
        streamed.last_byte = chunk.back();
    }
    switch (sniffer.finish()) {
    case SniffVerdict::Binary:
        return std::unexpected(StreamError {StreamFailure::Binary});
    case SniffVerdict::InvalidUtf8:
        return std::unexpected(StreamError {StreamFailure::InvalidUtf8});
    default:
        break;
    }
    streamed.window.resize(valid_utf8_prefix_length(streamed.window));
    streamed.digest = hasher.finalize();
    return streamed;
}

} // namespace

NumberedWindow render_numbered_window(std::string_view window_text, std::uint64_t first_line,
                                      std::uint64_t total_lines, bool window_capped)
{
    NumberedWindow window {.first_line = first_line, .last_line = first_line, .total_lines = total_lines,
                           .window_capped = window_capped};
    std::size_t position = 0;
    std::uint64_t index = 0;
    while (position < window_text.size()) {
        auto newline = window_text.find('\n', position);
        std::string_view line;
        if (newline == std::string_view::npos) {
            line = window_text.substr(position);
            position = window_text.size();
        } else {
            line = window_text.substr(position, newline - position);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            position = newline + 1;
        }
        auto number = saturating_add(first_line, index);
        auto rendered = number_line(number, line, kReadLineCharacterLimit, kReadLineTruncationMarker);
        rendered.push_back('\n');
        if (!window.text.empty() && window.text.size() + rendered.size() > kReadOutputCap) {
            window.output_capped = true;
            break;
        }
        window.text += rendered;
        window.last_line = number;
        ++index;
    }
    if (window.text.ends_with('\n'))
        window.text.pop_back();
    return window;
}

std::string window_footer(const NumberedWindow& window)
{
    auto next = saturating_add(window.last_line, 1);
    if (window.window_capped) {
        return fmt::format("(Window truncated while streaming. Showing lines {}–{} of {}. Use offset={} to continue.)",
                           window.first_line, window.last_line, window.total_lines, next);
    }
    if (window.output_capped) {
        return fmt::format("(Output truncated at {} KB. Showing lines {}–{} of {}. Use offset={} to continue.)", 50,
                           window.first_line, window.last_line, window.total_lines, next);
    }
    if (window.last_line >= window.total_lines)
        return fmt::format("(End of file — {} lines total.)", window.total_lines);
    return fmt::format("(Showing lines {}–{} of {}. Use offset={} to continue.)", window.first_line, window.last_line,
                       window.total_lines, next);
}

std::string append_claim_heads_up(std::string text, const ToolContext& context, const fs::path& resolved_path)
{
    if (!context.claims || !context.workspace_root)
        return text;
    std::error_code error;
    auto root = fs::canonical(*context.workspace_root, error);
    if (error)
        return text;
    auto key = relative_slash_path(resolved_path, root);
    if (!key)
        return text;
    auto holder = context.claims->holder_of(*key, context.session_handle);
    if (!holder)
        return text;
    return fmt::format("{}\n\nHeads-up: `{}` is currently held for editing by `{}`. Its contents may change under "
                       "you, and your own write to it would wait until their claim is released.",
                       text, *key, *holder);
}

std::shared_ptr<const ReadTool> ReadTool::create()
{
    return std::make_shared<const ReadTool>();
}

ReadTool::ReadTool()
    : FileTool(kToolName, kDescription, build_schema())
{
}

PermissionSubject ReadTool::permission_subject(const nlohmann::json& arguments) const
{
    subject::ReadPaths paths;
    if (auto text = registry::require_str_arg(arguments, "file_path", kToolName); text && !is_blank(*text))
        paths.paths.push_back(std::move(*text));
    return paths;
}

ToolResult ReadTool::execute(const nlohmann::json& arguments, const ToolContext& context,
                             const platform::CancellationToken& cancel) const
{
    if (cancel.is_cancelled())
        return std::unexpected(ToolCallError::cancelled(std::string(kToolName)));
    auto file_path = KV_TRY(registry::require_str_arg(arguments, "file_path", kToolName));
    if (is_blank(file_path))
        return std::unexpected(ToolCallError::invalid_arguments(std::string(kToolName), "`file_path` is empty"));
    const auto offset = read_offset(arguments);
    const auto limit = read_limit(arguments);
    const auto window_end = saturating_add(offset, static_cast<std::uint64_t>(limit));

    auto resolved = resolve_unconfined_path(context.cwd, file_path, AllowMissing::No);
    if (!resolved) {
        if (resolved.error().kind != PathResolveErrorKind::NotFound)
            return ToolOutput::failure(resolved.error().to_string());
        auto suggestions = suggest_names(context, file_path);
        std::string suffix = suggestions.empty() ? "" : "\nDid you mean: " + join(suggestions, ", ");
        return ToolOutput::failure(fmt::format("file not found: {}{}", file_path, suffix));
    }

    struct stat status {};
    if (::stat(resolved->c_str(), &status) != 0)
        return ToolOutput::failure(fmt::format("cannot stat {}: {}", file_path, system_error_text(errno)));
    if (S_ISDIR(status.st_mode))
        return ToolOutput::failure(fmt::format("{} is a directory — use Glob (e.g. `{}/*`) to list it", file_path, file_path));

    platform::UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open())
        return ToolOutput::failure(fmt::format("cannot read {}: {}", file_path, system_error_text(errno)));

    auto streamed = stream_file(fd.get(), offset, window_end, cancel);
    if (!streamed) {
        switch (streamed.error().failure) {
        case StreamFailure::Cancelled:
            return std::unexpected(ToolCallError::cancelled(std::string(kToolName)));
        case StreamFailure::ReadError:
            return ToolOutput::failure(
                fmt::format("cannot read {}: {}", file_path, system_error_text(streamed.error().error_number)));
        case StreamFailure::Binary:
            return ToolOutput::failure(
                fmt::format("{} appears to be a binary or image file and cannot be shown as text", file_path));
        case StreamFailure::InvalidUtf8:
            return ToolOutput::failure(fmt::format("{} is not valid UTF-8 text", file_path));
        }
    }

    std::uint64_t total_lines = streamed->newline_count;
    if (streamed->last_byte && *streamed->last_byte != '\n')
        total_lines = saturating_add(total_lines, 1);

    std::string text;
    if (total_lines == 0) {
        text = "(file is empty)";
    } else if (total_lines >= offset) {
        auto window = render_numbered_window(streamed->window, offset, total_lines, streamed->window_capped);
        text = fmt::format("{}\n\n{}", window.text, window_footer(window));
    } else {
        return ToolOutput::failure(
            fmt::format("offset {} is past the end of the file ({} lines)", offset, total_lines));
    }
    text = append_claim_heads_up(std::move(text), context, *resolved);
    return ToolOutput::plain(std::move(text)).with_observed_file({.path = *resolved, .digest = streamed->digest});
}

} // namespace vaziror_ururu::files
