// The real MCP server the tests talk to, installed by scripts/setup.
#pragma once

#include "platform_test/source_paths.h"

#include <string>

namespace vaziror_ururu::mcp {

inline std::string mcp_everything_path()
{
    return (platform_test::deps_dir() / "mcp-everything/node_modules/.bin/mcp-server-everything").string();
}

} // namespace vaziror_ururu::mcp
