#include "vaziror_ururu/registry/tool_registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vaziror_ururu::registry {
namespace {

using nlohmann::json;

// A tool that answers with its own label, so a test can tell which of two same-named tools ran.
class LabelTool final : public Tool {
public:
    LabelTool(std::string name, std::string label)
        : m_name(std::move(name))
        , m_label(std::move(label))
        , m_schema({{"type", "object"}, {"properties", json::object()}})
    {
    }
    std::string_view name() const override { return m_name; }
    std::string_view description() const override { return m_label; }
    const json& input_schema() const override { return m_schema; }
    PermissionSubject permission_subject(const json&) const override { return subject::SessionControl {}; }
    ToolResult execute(const json&, const ToolContext&, const platform::CancellationToken&) const override
    {
        return ToolOutput::plain(m_label);
    }

private:
    std::string m_name;
    std::string m_label;
    json m_schema;
};

TEST(ToolRegistry, RegisterEnableListAndCall)
{
    auto first = std::make_shared<const LabelTool>("Alpha", "first");
    std::weak_ptr<const LabelTool> first_weak = first;
    auto registry = ToolRegistry()
                        .register_tool(std::move(first))
                        .register_tool(std::make_shared<const LabelTool>("Alpha", "second"))
                        .register_tool(std::make_shared<const LabelTool>("Beta", "beta"))
                        .register_tool(std::make_shared<const LabelTool>("Hidden", "hidden"))
                        .with_enabled({"Alpha", "Beta", "Ghost"});
    EXPECT_TRUE(first_weak.expired()) << "the replaced tool is released";

    auto definitions = registry.definitions({"Beta", "Hidden", "Alpha", "Ghost", "Beta"});
    ASSERT_EQ(definitions.size(), 3u);
    EXPECT_EQ(definitions[0].name, "Beta");
    EXPECT_EQ(definitions[1], (ToolDefinition {"Alpha", "second", R"({"properties":{},"type":"object"})"}));
    EXPECT_EQ(definitions[2].name, "Beta");

    EXPECT_TRUE(registry.has_tool("Alpha"));
    EXPECT_FALSE(registry.has_tool("Hidden"));
    EXPECT_FALSE(registry.has_tool("mcp__server__tool"));
    EXPECT_EQ(registry.definition("Alpha"), std::nullopt);

    ToolContext context;
    platform::CancellationToken cancel;
    auto called = registry.call("Alpha", json::object(), context, cancel);
    ASSERT_TRUE(called);
    EXPECT_EQ(called->text, "second");
    for (std::string_view name : {"Hidden", "Ghost", "Nope"}) {
        auto refused = registry.call(name, json::object(), context, cancel);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), "unknown tool: " + std::string(name));
    }
}

TEST(ToolRegistry, PermissionSubjects)
{
    auto registry = ToolRegistry().register_tool(std::make_shared<const LabelTool>("Hidden", "hidden"));
    EXPECT_EQ(registry.permission_subject("Hidden", json::object()), PermissionSubject(subject::SessionControl {}));
    EXPECT_EQ(registry.permission_subject("Frob", {{"command", "rm -rf x"}}),
              PermissionSubject(subject::Described {"unknown tool: Frob", subject::CommandDetail {"rm -rf x", 0}}));
    EXPECT_EQ(registry.permission_subject("mcp__s__t", {{"command", 3}}),
              PermissionSubject(subject::Described {"call MCP tool `mcp__s__t`", std::monostate {}}));
}

TEST(ToolCallError, EveryKindRendersItsText)
{
    struct Case {
        ToolCallError error;
        std::string_view expected;
    };
    using K = ToolCallErrorKind;
    const Case cases[] = {
        {{K::UnknownTool, "X"}, "unknown tool: X"},
        {{K::InvalidArguments, "Read", "bad"}, "invalid arguments for `Read`: bad"},
        {{K::PermissionDenied, "Bash", "rule"}, "permission denied for `Bash`: rule"},
        {{K::DeferredByClaim, "Write", "a.txt", "coder-2"}, "write via `Write` to `a.txt` deferred behind `coder-2`'s claim"},
        {{K::Cancelled, "Edit"}, "tool `Edit` cancelled before completion"},
        {{K::Escalated, "need a ruling"}, "escalated: need a ruling"},
        {{K::QuestionsPosed, "", "", "", 2}, "2 question(s) posed to the user"},
        {{K::DispatchFailed, "Grep", "worker gone"}, "tool `Grep` failed to dispatch: worker gone"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.to_string(), c.expected);
}

} // namespace
} // namespace vaziror_ururu::registry
