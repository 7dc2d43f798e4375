#include "redozuv_ivadidad/mcp_servers.h"

#include <gtest/gtest.h>

namespace redozuv_ivadidad {
namespace {

McpServerSetting stdio(std::string name, std::string command = "run")
{
    return McpServerSetting{.name = std::move(name), .enabled = true, .transport = StdioTransport{.command = std::move(command)}};
}

TEST(McpServers, NameRule)
{
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"", false},          {"my server", false},
        {"a/b", false},                {"a:b", false},                 {"caf\u00E9", false}, {"a__b", false},
        {"a_b._c", true},              {"123", true},                  {"...", true},        {"---", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_mcp_server_name(c.name), c.valid);
    }
}

TEST(McpServers, ListChecksInOrder)
{
    EXPECT_TRUE(validate_mcp_servers({}));
    EXPECT_EQ(validate_mcp_servers({stdio("a"), stdio("a")}).error().to_string(), "duplicate MCP server name `a`");
    EXPECT_EQ(validate_mcp_servers({stdio("a"), stdio("a", "")}).error().to_string(),
              "MCP server `a` has an invalid transport: stdio command is empty");
    EXPECT_EQ(validate_mcp_servers({stdio("a", "   ")}).error().to_string(), "MCP server `a` has an invalid transport: stdio command is empty");
    McpServerSetting http{.name = "web", .transport = HttpTransport{.url = "", .auth = AuthNone{}}};
    EXPECT_EQ(validate_mcp_servers({http}).error().to_string(), "MCP server `web` has an invalid transport: http url is empty");
    std::get<HttpTransport>(http.transport).url = "not a url";
    EXPECT_TRUE(validate_mcp_servers({http}));
    EXPECT_EQ(validate_mcp_servers({stdio("bad name")}).error().to_string(), "invalid MCP server name `bad name`");
}

} // namespace
} // namespace redozuv_ivadidad
