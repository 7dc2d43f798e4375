// Readers for the arguments of a tool call. The registry does not check arguments against a tool's
// schema; each tool reads the keys it needs through these and reports what is wrong itself.
#pragma once

#include "vaziror_ururu/tool.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace vaziror_ururu::registry {

// The string under `key`, untrimmed (an empty one included); anything else is `InvalidArguments`
// for `tool` with "missing required string `{key}`".
[[nodiscard]] std::expected<std::string, ToolCallError> require_str_arg(const nlohmann::json& arguments,
                                                                        std::string_view key, std::string_view tool);

} // namespace vaziror_ururu::registry
