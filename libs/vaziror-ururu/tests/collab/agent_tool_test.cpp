#include "vaziror_ururu/collab/agent_tool.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace vaziror_ururu::collab {
namespace {

using nlohmann::json;

struct LaunchRecord {
    SpawnRequest request;
    std::optional<std::string> label;
    std::shared_ptr<SubagentCompletionPath> completion;
    platform::CancellationToken cancel;
};

class FakeLauncher final : public SubagentLauncher {
public:
    std::vector<LaunchRecord> launches;
    std::optional<SpawnFailure> failure;
    platform::Uuid task_id = platform::parse_uuid("0192a6b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b").value();

    std::expected<platform::Uuid, SpawnFailure> spawn(SpawnRequest request, std::optional<std::string> label,
                                                      std::shared_ptr<SubagentCompletionPath> completion,
                                                      const platform::CancellationToken& cancel) override
    {
        launches.push_back({std::move(request), std::move(label), std::move(completion), cancel});
        if (failure)
            return std::unexpected(*failure);
        return task_id;
    }
};

// Custom agents by name; each lists the parents it is offered to.
class FakeCatalog final : public CustomAgentCatalog {
public:
    std::vector<std::pair<CustomAgent, std::vector<std::string>>> agents;
    std::map<std::string, std::string> broken; // name -> file-system error

    CustomAgentLookup lookup(std::string_view agent_type, std::string_view parent_role) const override
    {
        if (auto found = broken.find(std::string(agent_type)); found != broken.end())
            return CustomAgentLoadFailure {found->second};
        for (const auto& [agent, parents] : agents) {
            if (agent.name != agent_type)
                continue;
            if (std::find(parents.begin(), parents.end(), parent_role) == parents.end())
                return CustomAgentMiss::NotOffered;
            return agent;
        }
        return CustomAgentMiss::NotFound;
    }

    std::vector<CustomAgentSummary> list_for(std::string_view parent_role) const override
    {
        std::vector<CustomAgentSummary> offered;
        for (const auto& [agent, parents] : agents) {
            if (std::find(parents.begin(), parents.end(), parent_role) != parents.end())
                offered.push_back({agent.name, agent.description});
        }
        return offered;
    }
};

class Completion final : public SubagentCompletionPath { };

class AgentToolTest : public ::testing::Test {
protected:
    std::shared_ptr<const AgentTool> build(std::string parent, bool with_catalog = true, bool with_completion = true)
    {
        return AgentTool::create(launcher, with_catalog ? catalog : nullptr, std::move(parent),
                                 with_completion ? completion : nullptr);
    }
    ToolResult run(const AgentTool& tool, const json& arguments) const { return tool.execute(arguments, context, cancel); }

    static std::vector<std::string> offered(const AgentTool& tool)
    {
        return tool.input_schema()["properties"]["agent_type"]["enum"].get<std::vector<std::string>>();
    }

    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
    std::shared_ptr<FakeCatalog> catalog = std::make_shared<FakeCatalog>();
    std::shared_ptr<Completion> completion = std::make_shared<Completion>();
    ToolContext context;
    platform::CancellationToken cancel;
};

TEST_F(AgentToolTest, SpawnableRolesFollowTheParentRole)
{
    using Names = std::vector<std::string>;
    struct Case {
        std::string_view parent;
        Names names;
    };
    const Case cases[] = {
        {"planner", {"verifier", "explorer", "cheap-coder", "researcher", "party-pooper", "detective"}},
        {"my-custom-agent", {"explorer", "cheap-coder"}},
        {"Leader", {"explorer", "cheap-coder"}},
        {"tav", {"explorer", "cheap-coder", "researcher", "party-pooper", "detective"}},
        {"leader",
         {"plan-verifier-gaps", "plan-verifier-scope-creep", "design-verifier-gaps", "design-verifier-scope-creep",
          "explorer", "cheap-coder", "researcher", "design-reviewer", "plan-reviewer-overengineering",
          "plan-reviewer-gaps", "plan-reviewer-contracts", "plan-reviewer-industry-standards", "party-pooper",
          "detective", "bug-hunter"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent);
        auto tool = build(std::string(c.parent), false);
        EXPECT_EQ(offered(*tool), c.names);
        for (const auto& name : c.names)
            EXPECT_NE(tool->description().find(fmt::format("\n- `{}`: ", name)), std::string_view::npos) << name;
    }
}

TEST_F(AgentToolTest, RefusesRolesTheParentMayNotSpawn)
{
    catalog->agents = {{CustomAgent {.name = "linter", .description = "lints"}, {"leader"}}};
    struct Case {
        std::string_view name;
        std::string parent;
        bool with_catalog;
        std::string agent_type;
        std::string text;
    };
    const std::string leader_list
        = "plan-verifier-gaps, plan-verifier-scope-creep, design-verifier-gaps, design-verifier-scope-creep, explorer, "
          "cheap-coder, researcher, design-reviewer, plan-reviewer-overengineering, plan-reviewer-gaps, "
          "plan-reviewer-contracts, plan-reviewer-industry-standards, party-pooper, detective, bug-hunter";
    const Case cases[] = {
        {"planner asks for a leader's lane", "planner", true, "design-verifier-gaps",
         "unknown or non-spawnable agent_type `design-verifier-gaps`; valid one-shot subagents are: verifier, explorer, "
         "cheap-coder, researcher, party-pooper, detective"},
        {"adjudicator", "leader", true, "adjudicator",
         "unknown or non-spawnable agent_type `adjudicator`; valid one-shot subagents are: " + leader_list
             + "; custom agents: linter"},
        {"workflow reviewer without catalog", "leader", false, "workflow-reviewer",
         "unknown or non-spawnable agent_type `workflow-reviewer`; valid one-shot subagents are: " + leader_list},
        {"custom agent not offered", "tester", true, "linter",
         "unknown or non-spawnable agent_type `linter`; valid one-shot subagents are: explorer, cheap-coder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(*build(c.parent, c.with_catalog), {{"agent_type", c.agent_type}, {"prompt", "go"}});
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->error, c.text);
    }
    EXPECT_TRUE(launcher->launches.empty());
}

TEST_F(AgentToolTest, StartsTheChildAndReturnsAtOnce)
{
    auto tool = build("leader");
    auto result = run(*tool, {{"agent_type", "design-verifier-gaps"}, {"prompt", ""}});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "Subagent `design-verifier-gaps` started (task 0192a6b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b); its "
                            "result arrives on your inbox when it finishes. Continue your other work.");
    EXPECT_FALSE(result->is_error());

    ASSERT_EQ(launcher->launches.size(), 1u);
    const auto& launch = launcher->launches[0];
    EXPECT_EQ(launch.request.role, ChildRole {AgentRole::DesignVerifierGaps});
    EXPECT_EQ(launch.request.mission, "");
    EXPECT_EQ(launch.label, std::nullopt);
    EXPECT_EQ(launch.completion, completion);
    // The launcher's token follows the call's: stopping the call stops the spawn.
    EXPECT_FALSE(launch.cancel.is_cancelled());
    cancel.cancel();
    EXPECT_TRUE(launch.cancel.is_cancelled());
}

// A custom agent that shares a built-in name is offered once in the schema but described under both
// headings; the built-in wins where the parent may spawn it.
TEST_F(AgentToolTest, CustomAgentsShareTheEnumerationWithBuiltIns)
{
    CustomAgent shadow {.name = "researcher", .description = "our own researcher", .instructions = "dig"};
    CustomAgent linter {.name = "linter", .description = "lints", .instructions = "lint"};
    catalog->agents = {{shadow, {"leader", "tester"}}, {linter, {"leader", "tester"}}};

    auto leader_tool = build("leader");
    auto names = offered(*leader_tool);
    EXPECT_EQ(std::count(names.begin(), names.end(), "researcher"), 1);
    EXPECT_EQ(names.back(), "linter");
    EXPECT_NE(leader_tool->description().find("\n\nCustom agents available:\n- `researcher`: our own researcher\n- "
                                              "`linter`: lints"),
              std::string_view::npos);

    ASSERT_TRUE(run(*leader_tool, {{"agent_type", "researcher"}, {"prompt", "p"}}).has_value());
    ASSERT_TRUE(run(*build("tester"), {{"agent_type", "researcher"}, {"prompt", "p"}}).has_value());
    ASSERT_EQ(launcher->launches.size(), 2u);
    EXPECT_EQ(launcher->launches[0].request.role, ChildRole {AgentRole::Researcher});
    EXPECT_EQ(launcher->launches[1].request.role, ChildRole {shadow});

    EXPECT_EQ(build("leader", false)->description().find("Custom agents available"), std::string_view::npos);
}

TEST_F(AgentToolTest, ReportsEveryFailureAsOutput)
{
    catalog->broken = {{"flaky", "permission denied (os error 13)"}};
    struct Case {
        std::string_view name;
        bool with_completion;
        json arguments;
        std::optional<SpawnFailure> spawn_failure;
        std::string text;
        bool call_error;
    };
    const Case cases[] = {
        {"agent type not text", true, {{"agent_type", 5}, {"prompt", "p"}}, std::nullopt,
         "invalid arguments for `Agent`: missing required string `agent_type`", true},
        {"no prompt", true, {{"agent_type", "explorer"}}, std::nullopt,
         "invalid arguments for `Agent`: missing required string `prompt`", true},
        {"definition unreadable", true, {{"agent_type", "flaky"}, {"prompt", "p"}}, std::nullopt,
         "could not load custom agent `flaky`: permission denied (os error 13)", false},
        {"unknown role comes before the missing path", false, {{"agent_type", "nobody"}, {"prompt", "p"}}, std::nullopt,
         "unknown or non-spawnable agent_type `nobody`; valid one-shot subagents are: explorer, cheap-coder", false},
        {"no completion path", false, {{"agent_type", "explorer"}, {"prompt", "p"}}, std::nullopt,
         "subagent spawning is not available in this session: it has no background-completion delivery path for the "
         "child's result",
         false},
        {"launcher refuses", true, {{"agent_type", "explorer"}, {"prompt", "p"}},
         SpawnFailure {"delegation depth limit reached (3 of 3): this agent may not spawn further subagents — do the "
                       "remaining work directly and report back"},
         "tool `Agent` failed to dispatch: delegation depth limit reached (3 of 3): this agent may not spawn further "
         "subagents — do the remaining work directly and report back",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launcher->failure = c.spawn_failure;
        auto result = run(*build("implementer", true, c.with_completion), c.arguments);
        if (c.call_error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().to_string(), c.text);
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->error, c.text);
            EXPECT_EQ(result->text, c.text);
        }
    }
}

TEST_F(AgentToolTest, SpawningIsGatedAsOneOrchestrationAction)
{
    auto tool = build("leader");
    EXPECT_EQ(tool->permission_subject({{"agent_type", "explorer"}}), PermissionSubject {subject::SessionControl {}});
    EXPECT_EQ(tool->permission_subject(json()), PermissionSubject {subject::SessionControl {}});
}

} // namespace
} // namespace vaziror_ururu::collab
