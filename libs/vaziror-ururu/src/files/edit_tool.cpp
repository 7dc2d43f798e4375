#include "files/edit_tool.h"

#include "tool_common.h"
#include "files/mapped_file.h"
#include "vaziror_ururu/files/path_resolution.h"
#include "files/text.h"
#include "registry/arguments.h"

#include "platform/try.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vaziror_ururu::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToolName = "Edit";
constexpr std::size_t kSnippetCharacterLimit = 200;
constexpr std::uint64_t kSnippetContext = 3;

constexpr std::string_view kDescription
    = "Replace a substring in an existing workspace file. Edit first tries an exact match after reconciling the "
      "file's line endings and leading byte-order mark. If no exact match exists, it tries a line-based fallback "
      "that first ignores trailing whitespace and then normalizes typographic quotes, dashes, and spaces; leading "
      "whitespace and indentation must still match. The first matching tier is used. A match must be unique unless "
      "`replace_all` is set — an ambiguous match is refused rather than applied to the wrong place, so add "
      "surrounding context to pin a single occurrence. `new_string` is the replacement (it may be empty to delete "
      "the matched text). The file's line endings and leading byte-order mark are preserved, so "
      "`old_string`/`new_string` can use plain `\\n`. The file must already exist and lie within the workspace — use "
      "Write to create a new file.";

nlohmann::json build_schema()
{
    return {
        {"type", "object"},
        {"properties",
         {
             {"file_path",
              {{"type", "string"},
               {"description", "Path to the file, absolute or relative to the session working directory. Must already "
                               "exist and lie within the workspace."}}},
             {"old_string",
              {{"type", "string"},
               {"description", "The text to replace. Edit tries an exact match first, then a line-based fallback that "
                               "ignores trailing whitespace and normalizes typographic quotes, dashes, and spaces. "
                               "Leading whitespace must match. The selected match tier must be unique unless "
                               "replace_all is set."}}},
             {"new_string",
              {{"type", "string"},
               {"description", "The replacement text. May be empty to delete the matched text. Must differ from "
                               "old_string."}}},
             {"replace_all",
              {{"type", "boolean"},
               {"description", "Replace every occurrence of old_string instead of requiring a single unique match. "
                               "Defaults to false."}}},
         }},
        {"required", {"file_path", "old_string", "new_string"}},
    };
}

// Lines without their "\n" and one trailing "\r"; a final newline opens no empty line.
std::vector<std::string_view> result_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t position = 0;
    while (position < text.size()) {
        auto newline = text.find('\n', position);
        auto end = newline == std::string_view::npos ? text.size() : newline;
        auto line = text.substr(position, end - position);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        position = newline == std::string_view::npos ? text.size() : newline + 1;
    }
    return lines;
}

} // namespace

ToolOutput build_edit_result(const ToolContext& context, const EditResultInput& input)
{
    auto before = result_lines(input.previous_text);
    auto after = result_lines(input.new_text);
    std::uint64_t changed = std::min(before.size(), after.size()) + 1;
    for (std::size_t index = 0; index < std::min(before.size(), after.size()); ++index) {
        if (before[index] != after[index]) {
            changed = index + 1;
            break;
        }
    }
    std::uint64_t first = changed > kSnippetContext ? changed - kSnippetContext : 1;
    std::uint64_t last = std::min<std::uint64_t>(changed + kSnippetContext, after.size());
    std::string snippet;
    for (auto number = first; number <= last; ++number) {
        if (!snippet.empty())
            snippet.push_back('\n');
        snippet += number_line(number, after[number - 1], kSnippetCharacterLimit, " …");
    }
    auto text = fmt::format("Updated {} — {} replacement{} (around line {}):\n{}",
                            display_path(input.resolved_path, context.cwd), input.replacements,
                            input.replacements == 1 ? "" : "s", changed, snippet);
    if (input.tier == MatchTier::TrailingWhitespace) {
        text += "\n\nNote: old_string did not match exactly — it was located by ignoring trailing whitespace. Verify "
                "the edit landed where you intended.";
    } else if (input.tier == MatchTier::Typographic) {
        text += "\n\nNote: old_string did not match exactly — it was located after normalizing typographic characters "
                "(smart quotes, dashes, exotic spaces) to ASCII. Verify the edit landed where you intended.";
    }
    return ToolOutput::plain(std::move(text))
        .with_file_change({.path = input.resolved_path,
                           .change = WrittenChange {.previous = input.previous_digest, .current = input.new_digest}});
}

std::shared_ptr<const EditTool> EditTool::create()
{
    return std::make_shared<const EditTool>();
}

EditTool::EditTool()
    : FileTool(kToolName, kDescription, build_schema())
{
}

PermissionSubject EditTool::permission_subject(const nlohmann::json& arguments) const
{
    return written_file_subject(arguments, "edit with no file_path");
}

ToolResult EditTool::execute(const nlohmann::json& arguments, const ToolContext& context,
                             const platform::CancellationToken& cancel) const
{
    auto file_path = KV_TRY(registry::require_str_arg(arguments, "file_path", kToolName));
    auto old_text = KV_TRY(registry::require_str_arg(arguments, "old_string", kToolName));
    auto new_text = KV_TRY(registry::require_str_arg(arguments, "new_string", kToolName));
    auto found_all = arguments.find("replace_all");
    auto replace_all = found_all != arguments.end() && found_all->is_boolean() && found_all->get<bool>() ? ReplaceAll::Yes
                                                                                                         : ReplaceAll::No;

    auto resolved = resolve_tool_path(context.cwd, context.workspace_root, file_path, AllowMissing::No);
    if (!resolved) {
        switch (resolved.error().kind) {
        case PathResolveErrorKind::Empty:
            return std::unexpected(ToolCallError::invalid_arguments(std::string(kToolName), "`file_path` is empty"));
        case PathResolveErrorKind::NotFound:
            return ToolOutput::failure(fmt::format(
                "file not found: {} — Edit requires an existing file; use Write to create one.", file_path));
        default:
            return ToolOutput::failure(resolved.error().to_string());
        }
    }
    const fs::path target = std::move(*resolved);

    return mapped_file(cancel, kToolName, [&]() -> ToolResult {
        struct stat status {};
        if (::stat(target.c_str(), &status) != 0)
            return ToolOutput::failure(fmt::format("cannot stat {}: {}", file_path, system_error_text(errno)));
        if (S_ISDIR(status.st_mode))
            return ToolOutput::failure(fmt::format("{} is a directory, not a file", file_path));
        if (static_cast<std::uint64_t>(status.st_size) > kMaxFileContentBytes) {
            return ToolOutput::failure(
                fmt::format("file too large to edit ({} bytes, max {})", status.st_size, kMaxFileContentBytes));
        }
        if (cancel.is_cancelled())
            return std::unexpected(ToolCallError::cancelled(std::string(kToolName)));

        auto previous = read_whole_file(target);
        if (!previous)
            return ToolOutput::failure(fmt::format("cannot read {}: {}", file_path, system_error_text(previous.error())));
        auto previous_digest = platform::blake3_hash(*previous);
        if (!is_valid_utf8(*previous))
            return ToolOutput::failure(fmt::format("{} is not valid UTF-8 text and cannot be edited", file_path));

        auto outcome = apply_edit(*previous, old_text, new_text, replace_all);
        if (!outcome)
            return ToolOutput::failure(outcome.error().to_string());
        if (cancel.is_cancelled())
            return std::unexpected(ToolCallError::cancelled(std::string(kToolName)));

        auto new_digest = platform::blake3_hash(outcome->text);
        if (auto written = replace_file_content(target, outcome->text, status.st_mode); !written)
            return ToolOutput::failure(fmt::format("cannot write {}: {}", file_path, system_error_text(written.error())));
        return build_edit_result(context, {
                                              .resolved_path = target,
                                              .previous_text = *previous,
                                              .new_text = outcome->text,
                                              .previous_digest = previous_digest,
                                              .new_digest = new_digest,
                                              .replacements = outcome->replacements,
                                              .tier = outcome->tier,
                                          });
    });
}

} // namespace vaziror_ururu::files
