#include "registry/arguments.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vaziror_ururu::registry {

std::expected<std::string, ToolCallError> require_str_arg(const nlohmann::json& arguments, std::string_view key,
                                                          std::string_view tool)
{
    if (arguments.is_object()) {
        auto found = arguments.find(key);
        if (found != arguments.end() && found->is_string())
            return found->get<std::string>();
    }
    return std::unexpected(
        ToolCallError::invalid_arguments(std::string(tool), fmt::format("missing required string `{}`", key)));
}

} // namespace vaziror_ururu::registry
