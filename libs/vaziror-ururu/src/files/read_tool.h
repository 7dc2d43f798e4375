// `Read`: a window of one text file's lines in `cat -n` form, followed by a note saying where the
// window ends and how to continue.
//
// Reads are not confined to the workspace (the operator's read rules are applied to the permission
// subject before the tool runs). The whole file is streamed once, in 64 KiB chunks checked against
// the call's cancellation between reads, so memory stays bounded for any file and line length: the
// digest, the line count, the UTF-8 check and the window all come from that one pass.
#pragma once

#include "files/file_tool.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vaziror_ururu::files {

inline constexpr std::size_t kReadLineCharacterLimit = 2000;
inline constexpr std::string_view kReadLineTruncationMarker = " … (line truncated)";
inline constexpr std::size_t kReadOutputCap = 51200;
inline constexpr std::size_t kReadWindowCap = 10485760;

struct NumberedWindow {
    std::string text {};
    std::uint64_t first_line = 0;
    std::uint64_t last_line = 0;
    std::uint64_t total_lines = 0;
    bool output_capped = false;
    bool window_capped = false;
};

[[nodiscard]] NumberedWindow render_numbered_window(std::string_view window_text, std::uint64_t first_line,
                                                    std::uint64_t total_lines, bool window_capped);
[[nodiscard]] std::string window_footer(const NumberedWindow& window);

// The text, followed by a heads-up when the claims table names another holder of the file.
[[nodiscard]] std::string append_claim_heads_up(std::string text, const ToolContext& context,
                                                const std::filesystem::path& resolved_path);

class ReadTool final : public FileTool {
public:
    [[nodiscard]] static std::shared_ptr<const ReadTool> create();
    ReadTool();

    [[nodiscard]] PermissionSubject permission_subject(const nlohmann::json& arguments) const override;
    [[nodiscard]] ToolResult execute(const nlohmann::json& arguments, const ToolContext& context,
                                     const platform::CancellationToken& cancel) const override;
};

} // namespace vaziror_ururu::files
