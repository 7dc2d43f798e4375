#include "tool_common.h"

#include "files/file_tool.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <utility>

namespace vaziror_ururu::files {

FileTool::FileTool(std::string_view name, std::string_view description, nlohmann::json schema)
    : m_name(name)
    , m_description(description)
    , m_schema(std::make_unique<const nlohmann::json>(std::move(schema)))
{
}

FileTool::~FileTool() = default;

PermissionSubject written_file_subject(const nlohmann::json& arguments, std::string_view missing_summary)
{
    if (arguments.is_object()) {
        auto found = arguments.find("file_path");
        if (found != arguments.end() && found->is_string())
            return subject::WritePaths {.paths = {found->get<std::string>()}};
    }
    // The tool wrote this summary itself, so there is no command for rules or the gate to judge.
    return subject::Described {.summary = std::string(missing_summary), .detail = subject::NoCommand {}};
}

std::string system_error_text(int error_number)
{
    return std::strerror(error_number);
}

} // namespace vaziror_ururu::files
