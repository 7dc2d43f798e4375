// Steps the file tools take alike, kept in one place so the tools cannot drift apart on them.
#pragma once

#include "vaziror_ururu/tool.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace vaziror_ururu::files {

// The subject of a tool that writes the one file named by its `file_path` argument; a call naming
// none is described by `missing_summary`, so the operator still sees what was asked.
[[nodiscard]] PermissionSubject written_file_subject(const nlohmann::json& arguments, std::string_view missing_summary);

// The system's text for an errno value, as the tools put it in their failure messages.
[[nodiscard]] std::string system_error_text(int error_number);

} // namespace vaziror_ururu::files
