// `Edit`: replaces a piece of text in an existing workspace file through the matcher of
// edit_matcher.h, and answers with where the change landed and the changed lines around it.
#pragma once

#include "files/edit_matcher.h"
#include "files/file_tool.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

namespace vaziror_ururu::files {

struct EditResultInput {
    std::filesystem::path resolved_path {};
    std::string_view previous_text {};
    std::string_view new_text {};
    platform::Blake3Digest previous_digest {};
    platform::Blake3Digest new_digest {};
    std::uint64_t replacements = 0;
    MatchTier tier = MatchTier::Exact;
};

[[nodiscard]] ToolOutput build_edit_result(const ToolContext& context, const EditResultInput& input);

class EditTool final : public FileTool {
public:
    [[nodiscard]] static std::shared_ptr<const EditTool> create();
    EditTool();

    [[nodiscard]] PermissionSubject permission_subject(const nlohmann::json& arguments) const override;
    [[nodiscard]] ToolResult execute(const nlohmann::json& arguments, const ToolContext& context,
                                     const platform::CancellationToken& cancel) const override;
};

} // namespace vaziror_ururu::files
