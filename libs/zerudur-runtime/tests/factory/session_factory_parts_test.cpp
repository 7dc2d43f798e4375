// The per-session factory's sources and worktree flag, and the session gate it holds.
#include "zerudur_runtime/factory/session_gate.h"
#include "zerudur_runtime/factory/agent_factory.h"

#include "platform_test/temp_dir.h"
#include "redozuv_ivadidad/settings.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_router/router/router.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zerudur_runtime::factory {
namespace {

namespace gate = zerudur_automode::gate;

TEST(AgentFactory, SkillAndAgentSourcesFollowTheWorkspaceRoot)
{
    std::optional<SkillFolders> seen_skills;
    std::optional<AgentFolders> seen_agents;
    DefinitionLoaders loaders {
        .skill_resolver = [&](const SkillFolders& folders) -> std::shared_ptr<const SkillResolver> {
            seen_skills = folders;
            return nullptr;
        },
        .agent_catalogue = [&](const AgentFolders& folders) -> std::shared_ptr<const vaziror_ururu::collab::CustomAgentCatalog> {
            seen_agents = folders;
            return nullptr;
        },
    };

    // Machine scoped: global and built-in sources only.
    auto machine = AgentFactory::create({.base_dir = "/data", .loaders = loaders});
    EXPECT_EQ(seen_skills, (SkillFolders {.global = "/data/skills", .project = std::nullopt, .builtin = "/data/builtin-skills"}));
    EXPECT_EQ(seen_agents, (AgentFolders {.global = "/data/agents", .project = std::nullopt}));
    EXPECT_FALSE(machine->isolated_worktree());

    auto project = AgentFactory::create({.base_dir = "/data", .workspace_root = "/work/p", .loaders = loaders});
    EXPECT_EQ(seen_skills, (SkillFolders {.global = "/data/skills", .project = "/work/p/.kestrovin/skills", .builtin = "/data/builtin-skills"}));
    EXPECT_EQ(seen_agents, (AgentFolders {.global = "/data/agents", .project = "/work/p/.kestrovin/agents"}));
    EXPECT_EQ(project->skill_folders(), *seen_skills);
}

TEST(AgentFactory, IsolatedWorktreeComparesComponents)
{
    using Path = std::optional<std::filesystem::path>;
    struct Case {
        std::string_view name;
        Path workspace;
        Path project;
        bool isolated;
    };
    const Case cases[] = {
        {"no roots", std::nullopt, std::nullopt, false},
        {"no project root", "/p/.kestrovin/worktrees/wf", std::nullopt, false},
        {"same root", "/p", "/p", false},
        {"trailing separator", "/p/", "/p", false},
        {"doubled separator", "/srv//p", "/srv/p", false},
        {"separate worktree", "/p/.kestrovin/worktrees/wf", "/p", true},
        {"sibling folder", "/q", "/p", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto factory = AgentFactory::create({.base_dir = "/data", .workspace_root = c.workspace, .project_root = c.project});
        EXPECT_EQ(factory->isolated_worktree(), c.isolated);
    }
}

TEST(AgentFactory, SelfReferenceNeverKeepsTheFactoryAlive)
{
    auto factory = AgentFactory::create({.base_dir = "/data"});
    std::weak_ptr<const AgentFactory> self = factory->self_ref();
    ASSERT_EQ(self.lock(), factory);
    factory.reset();
    EXPECT_EQ(self.lock(), nullptr);
}

// A real router over a real journal log, so that the classifier binding is the production object.
struct RouterFixture {
    platform_test::TempDir dir;
    zerudur_events::writer::EventLog log;
    std::shared_ptr<zerudur_router::router::Router> router;

    static zerudur_events::writer::EventLog open_log(const std::filesystem::path& base)
    {
        const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
        const auto scope = zerudur_events::store::LogScope::task(task);
        const auto path = zerudur_events::store::events_db_path(base, scope);
        std::filesystem::create_directories(path.parent_path());
        auto log = zerudur_events::writer::EventLog::open(path, scope);
        if (!log)
            throw std::runtime_error("journal log did not open: " + log.error().to_string());
        return std::move(*log);
    }

    RouterFixture()
        : log(open_log(dir.path()))
    {
        auto settings = std::make_shared<const redozuv_ivadidad::Settings>(redozuv_ivadidad::Settings::defaults());
        auto created = zerudur_router::router::Router::create({.settings = settings, .journal_writer = log.writer});
        if (!created)
            throw std::runtime_error("router did not build");
        router = std::shared_ptr<zerudur_router::router::Router>(std::move(*created));
    }
};

class FixedRules final : public gate::RuleSource {
public:
    std::shared_ptr<const gate::RuleSet> current_rules() const override { return m_rules; }
    std::shared_ptr<const gate::RuleSet> m_rules = std::make_shared<const gate::RuleSet>([] {
        gate::RuleSet rules;
        rules.mode = gate::PermissionMode::RulesOnly;
        return rules;
    }());
};

TEST(SessionGate, EveryBuiltGateClassifiesAndBindsToTheFilledPrompt)
{
    RouterFixture fixture;
    auto classifier = automode_classifier_binding(fixture.router, std::nullopt);
    const auto classifier_sessions = fixture.router->sessions_with_role(redozuv_ivadidad::ModelRole::AutoModeSafety);
    EXPECT_NE(std::find(classifier_sessions.begin(), classifier_sessions.end(), kClassifierModelKey), classifier_sessions.end());

    auto rules = std::make_shared<const FixedRules>();
    auto built = build_automode_gate({.agent_instructions = "work in {workspace}", .classifier = classifier, .rule_source = rules});
    ASSERT_TRUE(built->classifies());
    const auto& classification = built->components().classification();
    ASSERT_TRUE(classification.has_value());
    EXPECT_EQ(classification->instructions, "work in {workspace}");
    EXPECT_EQ(classification->config.stage1_time_budget, std::chrono::seconds(60));
    EXPECT_EQ(classification->config.stage2_time_budget, std::chrono::seconds(120));
    EXPECT_EQ(classification->config.stage1_max_output_tokens, 64u);
    EXPECT_EQ(classification->config.stage2_max_output_tokens, 8192u);
    EXPECT_EQ(classification->config.attempt_budget, 4u);
    EXPECT_EQ(&built->components().rule_source(), rules.get());

    auto bound = built->bind_session("work in /p", nullptr, nullptr);
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->components().classification()->instructions, "work in /p");
    EXPECT_EQ(built->components().classification()->instructions, "work in {workspace}");

    // A plain gate has no classifier and binds to nothing.
    zerudur_automode::action_gate::AutomodeActionGate plain(gate::AutomodeGate::create(gate::RuleSet {}));
    EXPECT_EQ(plain.bind_session("anything", nullptr, nullptr), nullptr);
}

} // namespace
} // namespace zerudur_runtime::factory
