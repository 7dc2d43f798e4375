// `Write`: creates a workspace file or replaces its whole content with the text the model gives,
// creating missing parent folders. The target must resolve inside the workspace (through links and
// ".." too); the result carries the file-change record the run loop uses to track what changed.
#pragma once

#include "files/file_tool.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace vaziror_ururu::files {

// "\n" count, plus one when the text after the last "\n" is not empty.
[[nodiscard]] std::uint64_t text_line_count(std::string_view text);

class WriteTool final : public FileTool {
public:
    [[nodiscard]] static std::shared_ptr<const WriteTool> create();
    WriteTool();

    [[nodiscard]] PermissionSubject permission_subject(const nlohmann::json& arguments) const override;
    [[nodiscard]] ToolResult execute(const nlohmann::json& arguments, const ToolContext& context,
                                     const platform::CancellationToken& cancel) const override;
};

} // namespace vaziror_ururu::files
