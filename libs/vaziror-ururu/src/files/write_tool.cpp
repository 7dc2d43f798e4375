#include "files/write_tool.h"

#include "tool_common.h"
#include "files/mapped_file.h"
#include "vaziror_ururu/files/path_resolution.h"
#include "registry/arguments.h"

#include "platform/try.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace vaziror_ururu::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToolName = "Write";

constexpr std::string_view kDescription
    = "Write a file in the workspace, creating it or overwriting it in full with the exact `content` given. "
      "`file_path` is absolute or relative to the session working directory and must resolve inside the workspace; "
      "any missing parent directories are created. Content is written verbatim — supply the complete file, since "
      "this replaces all prior content. To change part of an existing file prefer Edit. UTF-8 encoded content must "
      "not exceed 10 MiB (10,485,760 bytes). The path must lie within the workspace.";

nlohmann::json build_schema()
{
    return {
        {"type", "object"},
        {"properties",
         {
             {"file_path",
              {{"type", "string"},
               {"description", "Path to the file, absolute or relative to the session working directory. Must lie "
                               "within the workspace."}}},
             {"content",
              {{"type", "string"},
               {"description", "The complete file content to write. Replaces any existing content in full. UTF-8 "
                               "encoded content must not exceed 10 MiB (10,485,760 bytes)."}}},
         }},
        {"required", {"file_path", "content"}},
    };
}

} // namespace

std::uint64_t text_line_count(std::string_view text)
{
    std::uint64_t count = 0;
    for (char c : text)
        count += c == '\n' ? 1 : 0;
    auto last_newline = text.rfind('\n');
    auto tail = last_newline == std::string_view::npos ? text : text.substr(last_newline + 1);
    return count + (tail.empty() ? 0 : 1);
}

std::shared_ptr<const WriteTool> WriteTool::create()
{
    return std::make_shared<const WriteTool>();
}

WriteTool::WriteTool()
    : FileTool(kToolName, kDescription, build_schema())
{
}

PermissionSubject WriteTool::permission_subject(const nlohmann::json& arguments) const
{
    return written_file_subject(arguments, "write with no file_path");
}

ToolResult WriteTool::execute(const nlohmann::json& arguments, const ToolContext& context,
                              const platform::CancellationToken& cancel) const
{
    auto file_path = KV_TRY(registry::require_str_arg(arguments, "file_path", kToolName));
    auto content = KV_TRY(registry::require_str_arg(arguments, "content", kToolName));
    if (content.size() > kMaxFileContentBytes)
        return ToolOutput::failure(fmt::format("content is {} bytes; the maximum is {}", content.size(), kMaxFileContentBytes));

    auto resolved = resolve_tool_path(context.cwd, context.workspace_root, file_path, AllowMissing::Yes);
    if (!resolved) {
        if (resolved.error().kind == PathResolveErrorKind::Empty)
            return std::unexpected(ToolCallError::invalid_arguments(std::string(kToolName), "`file_path` is empty"));
        return ToolOutput::failure(resolved.error().to_string());
    }
    const fs::path target = std::move(*resolved);
    const auto new_digest = platform::blake3_hash(content);

    return mapped_file(cancel, kToolName, [&]() -> ToolResult {
        std::optional<platform::Blake3Digest> previous_digest;
        std::optional<::mode_t> existing_mode;
        struct stat status {};
        if (::stat(target.c_str(), &status) != 0) {
            if (errno != ENOENT)
                return ToolOutput::failure(fmt::format("cannot stat {}: {}", file_path, system_error_text(errno)));
        } else if (S_ISDIR(status.st_mode)) {
            return ToolOutput::failure(fmt::format("{} is a directory, not a file", file_path));
        } else {
            auto existing = read_whole_file(target);
            if (!existing) {
                return ToolOutput::failure(
                    fmt::format("cannot read existing {}: {}", file_path, system_error_text(existing.error())));
            }
            previous_digest = platform::blake3_hash(*existing);
            existing_mode = status.st_mode;
        }

        if (cancel.is_cancelled())
            return std::unexpected(ToolCallError::cancelled(std::string(kToolName)));

        if (target.has_parent_path()) {
            std::error_code error;
            fs::create_directories(target.parent_path(), error);
            if (error) {
                return ToolOutput::failure(
                    fmt::format("cannot create parent directory for {}: {}", file_path, error.message()));
            }
        }
        if (auto written = replace_file_content(target, content, existing_mode); !written)
            return ToolOutput::failure(fmt::format("cannot write {}: {}", file_path, system_error_text(written.error())));

        auto lines = text_line_count(content);
        auto text = fmt::format("{} {} ({} bytes, {} line{}).", previous_digest ? "Wrote" : "Created",
                                display_path(target, context.cwd), content.size(), lines, lines == 1 ? "" : "s");
        return ToolOutput::plain(std::move(text))
            .with_file_change({.path = target, .change = WrittenChange {.previous = previous_digest, .current = new_digest}});
    });
}

} // namespace vaziror_ururu::files
