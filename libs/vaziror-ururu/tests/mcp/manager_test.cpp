#include "vaziror_ururu/mcp/manager.h"

#include <gtest/gtest.h>

namespace vaziror_ururu::mcp {
namespace {

TEST(McpError, EveryKindRendersItsText)
{
    struct Case {
        std::string_view name;
        McpError error;
        std::string_view text;
    };
    const Case cases[] = {
        {"spawn", McpError::spawn("npx", "program not found"), "failed to spawn MCP server `npx`: program not found"},
        {"stdio", McpError::stdio_unavailable(), "MCP server stdio pipes were unavailable after spawn"},
        {"initialize", McpError::initialize("boom"), "MCP client failed to initialize: boom"},
        {"unknown tool", McpError::unknown_tool("mcp__a__b"), "unknown MCP tool `mcp__a__b`"},
        {"arguments", McpError::arguments_not_object("t"), "arguments for MCP tool `t` were not a JSON object"},
        {"timeout", McpError::timeout("tools/call", 60), "MCP request `tools/call` did not respond within 60s"},
        {"timeout quoting a name", McpError::timeout("connect to MCP server `fs`", 30),
            "MCP request `connect to MCP server `fs`` did not respond within 30s"},
        {"unknown server", McpError::unknown_server("fs"), "unknown MCP server `fs`"},
        {"not connected", McpError::not_connected("fs", "gone"), "MCP server `fs` is not connected: gone"},
        {"auth", McpError::requires_authorization("fs"), "MCP server `fs` requires authorization"},
        {"cancelled", McpError::oauth_cancelled(), "MCP OAuth authorization was cancelled"},
        {"denied", McpError::oauth_denied("no"), "MCP OAuth authorization denied: no"},
        {"request", McpError::request("transport closed: x"), "MCP request failed: transport closed: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.to_string(), c.text);
    }
    EXPECT_TRUE(failure_from_error("fs", McpError::requires_authorization("fs")).needs_auth);
    EXPECT_FALSE(failure_from_error("fs", McpError::initialize("x")).needs_auth);
}

TEST(McpServerKey, GlobalIsTheNameProjectIsPrefixed)
{
    auto id = platform::parse_uuid("0190f5e2-7c4b-7d2a-9b1e-3f4a5b6c7d8e");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(mcp_server_key(McpScopeGlobal {}, "files"), "files");
    EXPECT_EQ(mcp_server_key(McpScopeProject {*id}, "files"), "proj:0190f5e2-7c4b-7d2a-9b1e-3f4a5b6c7d8e:files");
}

std::shared_ptr<const McpManagerState> state_with(std::vector<McpServerFailure> failures, std::set<std::string> names)
{
    auto state = std::make_shared<McpManagerState>();
    state->failures = std::move(failures);
    state->names = std::move(names);
    return state;
}

TEST(McpManager, ProjectFailuresShadowTheParentsOfTheSameName)
{
    auto global = std::make_shared<McpManager>();
    global->publish(state_with({{"files", "global files broke", false}, {"web", "web broke", true}}, {"files", "web"}));

    EXPECT_TRUE(McpManager().collect_failures().empty());

    auto project = McpManager().with_parent(global);
    project.publish(state_with({{"db", "db broke", false}}, {"db", "files"}));
    auto failures = project.collect_failures();
    std::vector<McpServerFailure> expected = {{"db", "db broke", false}, {"web", "web broke", true}};
    EXPECT_EQ(failures, expected);
}

TEST(McpManager, WithParentKeepsTheSnapshotAndReplacesTheParent)
{
    auto first = std::make_shared<McpManager>();
    auto second = std::make_shared<McpManager>();
    auto manager = McpManager().with_parent(first);
    manager.publish(state_with({{"a", "x", false}}, {"a"}));
    auto held = manager.snapshot();
    auto moved = std::move(manager).with_parent(second);
    EXPECT_EQ(moved.snapshot(), held);
    EXPECT_EQ(moved.parent(), second);
    EXPECT_EQ(first.use_count(), 1) << "the old parent is released";

    // A reader keeps its snapshot alive across a publish.
    moved.publish(state_with({}, {}));
    EXPECT_EQ(held->failures.size(), 1u);
    EXPECT_TRUE(moved.snapshot()->failures.empty());
}

} // namespace
} // namespace vaziror_ururu::mcp
