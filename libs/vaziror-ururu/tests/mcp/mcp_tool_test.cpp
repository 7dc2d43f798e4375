#include "vaziror_ururu/mcp/mcp_tool.h"

#include "mcp/everything_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vaziror_ururu::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(SplitMcpToolName, SplitsAtTheFirstSeparatorAfterThePrefix)
{
    using Split = std::optional<std::pair<std::string_view, std::string_view>>;
    struct Case {
        std::string_view name;
        Split expected;
    };
    const Case cases[] = {
        {"mcp__github__create_issue", std::pair {"github", "create_issue"}},
        {"mcp__a__b__c", std::pair {"a", "b__c"}},
        {"mcp__a___b", std::pair {"a", "_b"}},
        {"mcp__nosplit", std::nullopt},
        {"mcp_x__y", std::nullopt},
        {"Read", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_mcp_tool_name(c.name), c.expected);
    }
}

TEST(RenderMcpCallResult, EachContentKind)
{
    struct Case {
        std::string_view name;
        json result;
        McpCallOutput expected;
    };
    const Case cases[] = {
        {"two texts", {{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}}}, {"a\nb", false}},
        {"image", {{"content", {{{"type", "image"}, {"mimeType", "image/png"}, {"data", std::string(1000, 'A')}}}}},
            {"[image content: image/png (1000 base64 bytes)]", false}},
        {"audio", {{"content", {{{"type", "audio"}, {"mimeType", "audio/wav"}, {"data", "QUJD"}}}}}, {"[audio content: audio/wav (4 base64 bytes)]", false}},
        {"embedded text resource", {{"content", {{{"type", "resource"}, {"resource", {{"uri", "file:///a"}, {"text", "body"}}}}}}},
            {"[resource file:///a]\nbody", false}},
        {"embedded binary resource", {{"content", {{{"type", "resource"}, {"resource", {{"uri", "file:///b"}, {"blob", "AAAA"}}}}}}},
            {"[resource file:///b: 4 base64 bytes]", false}},
        {"resource link", {{"content", {{{"type", "resource_link"}, {"name", "Doc"}, {"uri", "file:///c"}}}}}, {"[resource link Doc: file:///c]", false}},
        {"flagged as an error", {{"content", {{{"type", "text"}, {"text", "bad"}}}}, {"isError", true}}, {"bad", true}},
        {"isError false", {{"content", json::array()}, {"isError", false}}, {"", false}},
        {"no content, structured content ignored", {{"structuredContent", {{"x", 1}}}}, {"", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_mcp_call_result(c.result), c.expected);
    }
}

McpToolEntry entry(std::string server, std::string tool, std::optional<std::string> description = std::nullopt)
{
    return McpToolEntry {.name = "mcp__" + server + "__" + tool, .server = server, .tool = tool, .description = std::move(description), .input_schema = "{}"};
}

void add(McpManagerState& state, McpToolEntry tool)
{
    state.names.insert(tool.server);
    state.tools.insert_or_assign(tool.name, std::move(tool));
}

// The global set offers github (undeferred for implementers) and docs; the project configures its
// own github, which failed, and local.
struct ScopedManagers {
    ScopedManagers()
    {
        McpManagerState global_state;
        add(global_state, entry("github", "x", "Create an issue"));
        add(global_state, entry("docs", "find", "Find a page in the Docs"));
        global_state.undeferred_roles["github"] = {"implementer"};
        global->publish(std::make_shared<const McpManagerState>(std::move(global_state)));

        McpManagerState project_state;
        add(project_state, entry("local", "run", "Run a local check"));
        project_state.undeferred_roles["local"] = {"implementer"};
        project_state.names.insert("github");
        project_state.failures.push_back(McpServerFailure {.server = "github", .error = "boom", .needs_auth = false});
        project->publish(std::make_shared<const McpManagerState>(std::move(project_state)));
    }

    std::shared_ptr<McpManager> global = std::make_shared<McpManager>();
    std::shared_ptr<McpManager> project = std::make_shared<McpManager>(McpManager().with_parent(global));
};

std::vector<std::string> names_of(const std::vector<McpToolEntry>& entries)
{
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.push_back(e.name);
    return names;
}

TEST(McpManagerTools, ProjectServersShadowGlobalServersOfTheSameName)
{
    ScopedManagers managers;
    const auto& project = *managers.project;

    EXPECT_TRUE(managers.global->has_tool("mcp__github__x"));
    EXPECT_FALSE(project.has_tool("mcp__github__x")) << "the failed project server hides the connected global one";
    EXPECT_TRUE(project.has_tool("mcp__docs__find"));
    EXPECT_TRUE(project.has_tool("mcp__local__run"));
    EXPECT_FALSE(project.has_tool("mcp__nosplit"));
    EXPECT_FALSE(project.has_tool("mcp__a__b__c"));

    EXPECT_TRUE(project.role_undeferred_tool("implementer", "mcp__local__run"));
    EXPECT_FALSE(project.role_undeferred_tool("Implementer", "mcp__local__run")) << "roles match exactly";
    EXPECT_FALSE(project.role_undeferred_tool("implementer", "mcp__github__x"));
    EXPECT_TRUE(managers.global->role_undeferred_tool("implementer", "mcp__github__x"));
    EXPECT_FALSE(project.role_undeferred_tool("implementer", "mcp__docs__find"));

    EXPECT_EQ(names_of(project.all_tools()), (std::vector<std::string> {"mcp__local__run", "mcp__docs__find"}));
    EXPECT_EQ(names_of(project.undeferred_tools("implementer")), (std::vector<std::string> {"mcp__local__run"}));
    EXPECT_EQ(names_of(managers.global->undeferred_tools("implementer")), (std::vector<std::string> {"mcp__github__x"}));

    EXPECT_EQ(names_of(project.search_tools("")), names_of(project.all_tools()));
    EXPECT_EQ(names_of(project.search_tools("  DOCS\tfind ")), (std::vector<std::string> {"mcp__docs__find"}));
    EXPECT_EQ(names_of(project.search_tools("page mcp__docs")), (std::vector<std::string> {"mcp__docs__find"})) << "name and description";
    EXPECT_TRUE(project.search_tools("issue").empty()) << "shadowed servers are not searched";
}

TEST(McpManagerTools, CallsToServersThatCannotServe)
{
    struct Case {
        std::string_view name;
        std::vector<McpServerFailure> failures;
        std::string expected;
    };
    const Case cases[] = {
        {"failed", {{"github", "boom", false}, {"github", "second", false}}, "MCP server `github` is not connected: boom"},
        {"needs authorization", {{"github", "MCP server `github` requires authorization", true}}, "MCP server `github` requires authorization"},
        {"still connecting", {}, "MCP server `github` is not connected: still connecting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        McpManagerState state;
        state.names = {"github"};
        state.failures = c.failures;
        McpManager manager;
        manager.publish(std::make_shared<const McpManagerState>(std::move(state)));
        auto called = manager.call_tool("mcp__github__x", json::object(), {});
        ASSERT_FALSE(called.has_value());
        EXPECT_EQ(called.error().to_string(), c.expected);
    }

    ScopedManagers managers;
    auto unknown = managers.project->call_tool("mcp__zzz__q", json::object(), {});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().to_string(), "unknown MCP tool `mcp__zzz__q`");
    // A listed tool whose server has no live session (the global docs server never connected here).
    auto unserved = managers.project->call_tool("mcp__docs__find", json::object(), {});
    ASSERT_FALSE(unserved.has_value());
    EXPECT_EQ(unserved.error().to_string(), "unknown MCP tool `mcp__docs__find`");
}

// Calls through the real reference server over standard I/O.
class McpToolCallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        McpManagerState state;
        McpServerSpec spec {.name = "everything", .transport = McpStdioSpec {.command = mcp_everything_path(), .args = {"stdio"}}};
        auto connected = connect_mcp_server(spec, McpConnectContext {}, state, {}, platform::Deadline::after(60s));
        ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
        state.names.insert("everything");
        state.undeferred_roles["everything"] = {"implementer"};
        manager->publish(std::make_shared<const McpManagerState>(std::move(state)));
    }

    ToolResult call(std::string_view name, const json& arguments, platform::CancellationToken cancel = {})
    {
        return call_mcp_tool(*manager, name, arguments, cancel);
    }

    std::shared_ptr<McpManager> manager = std::make_shared<McpManager>();
};

TEST_F(McpToolCallTest, UndeferredToolsExecuteThroughTheManager)
{
    auto tools = undeferred_mcp_tools(manager, "implementer");
    auto echo = std::find_if(tools.begin(), tools.end(), [](const auto& tool) { return tool->name() == "mcp__everything__echo"; });
    ASSERT_NE(echo, tools.end());
    EXPECT_FALSE((*echo)->description().empty());
    EXPECT_TRUE((*echo)->input_schema().is_object());
    EXPECT_TRUE(undeferred_mcp_tools(manager, "explorer").empty());

    EXPECT_EQ((*echo)->permission_subject({{"command", "rm -rf /"}}),
        PermissionSubject(subject::Described {.summary = "call MCP tool `mcp__everything__echo`", .detail = subject::CommandDetail {.command = "rm -rf /"}}));
    EXPECT_EQ((*echo)->permission_subject(json::array()), PermissionSubject(subject::Described {.summary = "call MCP tool `mcp__everything__echo`"}));

    auto echoed = (*echo)->execute({{"message", "hello there"}}, ToolContext {}, platform::CancellationToken {});
    ASSERT_TRUE(echoed.has_value()) << echoed.error().to_string();
    EXPECT_FALSE(echoed->is_error());
    EXPECT_NE(echoed->text.find("hello there"), std::string::npos) << echoed->text;
}

TEST_F(McpToolCallTest, OutcomesAsTheRunLoopReadsThem)
{
    // Null arguments send none: a tool without parameters answers text, an image and text.
    auto image = call("mcp__everything__get-tiny-image", nullptr);
    ASSERT_TRUE(image.has_value()) << image.error().to_string();
    EXPECT_TRUE(image->text.starts_with("Here's the image you requested:\n[image content: image/png (")) << image->text;
    EXPECT_TRUE(image->text.ends_with(" base64 bytes)]\nThe image above is the MCP logo.")) << image->text;

    auto array = call("mcp__everything__echo", json::array({"x"}));
    ASSERT_FALSE(array.has_value());
    EXPECT_EQ(array.error().to_string(), "invalid arguments for `mcp__everything__echo`: MCP tool arguments must be a JSON object");

    // Arguments the server refuses come back as a failure the model reads, with the error mark.
    auto refused = call("mcp__everything__echo", json::object());
    ASSERT_TRUE(refused.has_value()) << refused.error().to_string();
    EXPECT_TRUE(refused->is_error());
    EXPECT_EQ(refused->error, refused->text);

    platform::CancellationToken cancelled;
    cancelled.cancel();
    auto stopped = call("mcp__everything__echo", {{"message", "late"}}, cancelled);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, ToolCallErrorKind::Cancelled);
    EXPECT_EQ(stopped.error().tool, "mcp__everything__echo");

    // After a reconnect published a snapshot without the server, the name is unknown.
    manager->publish(std::make_shared<const McpManagerState>());
    auto gone = call("mcp__everything__echo", {{"message", "x"}});
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->error, "unknown MCP tool `mcp__everything__echo`");
}

} // namespace
} // namespace vaziror_ururu::mcp
