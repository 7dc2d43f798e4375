#include "gate/structural.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform_test/temp_dir.h"

namespace zerudur_automode::gate {
namespace {

namespace fs = std::filesystem;
using redozuv_ivadidad::PermissionRule;
using redozuv_ivadidad::RuleMode;
using zerudur_events::schema::AgentRole;
using zerudur_events::schema::SenderRole;

struct Members final : RegistrySource {
    std::vector<RegistryMember> members;
    std::vector<RegistryMember> snapshot() const override { return members; }
};
struct Stores final : ArtifactStores {
    std::optional<ArtifactStoreRef> store_of(std::string_view path) const override
    {
        if (path.starts_with(".kestrovin/workflows/w1/design/"))
            return ArtifactStoreRef {"w1", "design"};
        if (path.starts_with(".kestrovin/workflows/w2/design/"))
            return ArtifactStoreRef {"w2", "design"};
        if (path.starts_with(".kestrovin/workflows/w1/notes/"))
            return ArtifactStoreRef {"w1", "notes"};
        return std::nullopt;
    }
    std::vector<AgentRole> writer_roles(std::string_view kind) const override
    {
        return kind == "design" ? std::vector {AgentRole::Designer} : std::vector<AgentRole> {};
    }
};
struct Membership final : WorkflowMembership {
    std::optional<std::string> workflow_of(std::string_view handle) const override
    {
        return handle == "lost" ? std::nullopt : std::optional<std::string>("w1");
    }
};
struct Claims final : ClaimCheck {
    GateVerdict check_claims(const std::vector<std::string>& targets, std::string_view, const std::vector<RegistryMember>&) const override
    {
        for (const auto& target : targets)
            if (target == "claimed.txt")
                return {verdict::Defer {.path = target, .holder = "peer"}};
        return GateVerdict::allow();
    }
};

deny_match::RuleSet rules(PermissionMode mode, std::vector<deny_match::RuleText> allow = {})
{
    auto make = [](std::string tool, std::optional<std::string> specifier, RuleMode rule_mode, AskApprover approver, std::string reason) {
        return PermissionRule {.id = {}, .tool = std::move(tool), .specifier = std::move(specifier), .enabled = true,
            .mode = rule_mode, .approver = approver, .reason = std::move(reason)};
    };
    return deny_match::compile_rule_set({make("Write", "secrets/**", RuleMode::Deny, AskApprover::Operator, "no secrets"),
                                            make("Read", "*.pem", RuleMode::Deny, AskApprover::Operator, "no keys"),
                                            make("Read", "private/**", RuleMode::Ask, AskApprover::Orchestrator, "private"),
                                            make("Edit", "infra/**", RuleMode::Ask, AskApprover::Leader, "infra")},
        std::move(allow), mode);
}

class StructuralTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::canonical(dir.path()) / "proj";
        fs::create_directories(root / "src");
        fs::create_directories(root / "private");
        std::ofstream(root / "src" / "a.txt") << "a";
        std::ofstream(root / "private" / "p.txt") << "p";
        auto members = std::make_shared<Members>();
        members->members = {{"designer", AgentRole::Designer, SenderRole::Worker},
            {"impl", AgentRole::Implementer, SenderRole::Worker}, {"lead", AgentRole::Leader, SenderRole::Leader},
            {"lost", AgentRole::Designer, SenderRole::Worker}, {"orch", AgentRole::Orchestrator, SenderRole::Orchestrator}};
        gate = std::make_shared<AutomodeGate>(AutomodeGate::create(rules(PermissionMode::Auto))
                                                  .with_registry_source(members)
                                                  .with_artifact_stores(std::make_shared<Stores>())
                                                  .with_workflow_membership(std::make_shared<Membership>())
                                                  .with_claim_check(std::make_shared<Claims>()));
    }
    GateContext context(std::string handle, SenderRole role, bool with_root = true) const
    {
        return {.working_directory = root.string(),
            .workspace_root = with_root ? std::optional<std::string>(root.string()) : std::nullopt,
            .handle = std::move(handle),
            .structural_role = role};
    }

    platform_test::TempDir dir;
    fs::path root;
    std::shared_ptr<AutomodeGate> gate;
};

TEST_F(StructuralTest, WriteTargets)
{
    struct Case {
        std::string_view name;
        PermissionMode mode;
        std::vector<std::string> paths;
        std::string handle;
        SenderRole role;
        bool with_root;
        std::optional<AskApprover> prior;
        GateVerdict expected;
    };
    const std::string outside = (root.parent_path() / "elsewhere.txt").string();
    const Case cases[] = {
        {"plain write", PermissionMode::Auto, {"src/new.txt"}, "impl", SenderRole::Worker, true, {}, GateVerdict::allow()},
        {"no paths", PermissionMode::Auto, {}, "impl", SenderRole::Worker, true, {},
            GateVerdict::ask("path-mutating call with no declared target path", std::nullopt)},
        {"deny glob", PermissionMode::Auto, {"secrets/k"}, "impl", SenderRole::Worker, true, {}, GateVerdict::refuse("no secrets")},
        {"deny skipped in accept_all", PermissionMode::AcceptAll, {"secrets/k"}, "impl", SenderRole::Worker, true, {}, GateVerdict::allow()},
        {"workspace root itself", PermissionMode::Auto, {"."}, "impl", SenderRole::Worker, true, {},
            GateVerdict::ask("resolved write target " + root.string() + " is the workspace root itself", std::nullopt)},
        {"second path outside decides, claims not consulted", PermissionMode::Auto, {"claimed.txt", "../elsewhere.txt"}, "impl",
            SenderRole::Worker, true, {},
            GateVerdict::ask("write target refused: path `../elsewhere.txt` resolves outside the workspace root `" + root.string() + "`",
                std::nullopt)},
        {"claimed target defers", PermissionMode::Auto, {"src/../claimed.txt"}, "impl", SenderRole::Worker, true, {},
            {verdict::Defer {"claimed.txt", "peer"}}},
        {"claims still checked in accept_all", PermissionMode::AcceptAll, {"claimed.txt"}, "impl", SenderRole::Worker, true, {},
            {verdict::Defer {"claimed.txt", "peer"}}},
        {"ask rule for worker", PermissionMode::Auto, {"infra/main.tf"}, "impl", SenderRole::Worker, true, {},
            GateVerdict::ask("the operator's rules require leader-level approval to write `infra/main.tf`: infra", AskApprover::Leader)},
        {"ask rule within leader's authority", PermissionMode::Auto, {"infra/main.tf"}, "lead", SenderRole::Leader, true, {},
            GateVerdict::allow()},
        {"machine scope in auto", PermissionMode::Auto, {outside}, "impl", SenderRole::Worker, false, {},
            GateVerdict::ask("write under the machine scope without an operator allow rule: " + outside, std::nullopt)},
        {"machine scope with a ruling", PermissionMode::Auto, {outside}, "impl", SenderRole::Worker, false, AskApprover::Leader,
            GateVerdict::allow()},
        {"machine scope in rules_only", PermissionMode::RulesOnly, {outside}, "impl", SenderRole::Worker, false, {}, GateVerdict::allow()},
        {"store of own kind", PermissionMode::Auto, {".kestrovin/workflows/w1/design/d.md"}, "designer", SenderRole::Worker, true, {},
            GateVerdict::allow()},
        {"other workflow's store, even in accept_all", PermissionMode::AcceptAll, {".kestrovin/workflows/w2/design/d.md"}, "lead",
            SenderRole::Leader, true, {},
            GateVerdict::refuse("artifact writes are confined to your own workflow's store, but `.kestrovin/workflows/w2/design/d.md` "
                                "is under a different workflow. Write into your own workflow's `design` directory instead.")},
        {"leader writes any kind", PermissionMode::Auto, {".kestrovin/workflows/w1/design/d.md"}, "lead", SenderRole::Leader, true, {},
            GateVerdict::allow()},
        {"wrong agent type", PermissionMode::Auto, {".kestrovin/workflows/w1/design/d.md"}, "impl", SenderRole::Worker, true, {},
            GateVerdict::refuse("`design` artifacts are writable only by their responsible agent type(s) plus the Leader/Orchestrator; "
                                "implementer may not write them. Write your own phase's artifact kind, or ask the Leader to record this change.")},
        {"unrestricted kind", PermissionMode::Auto, {".kestrovin/workflows/w1/notes/n.md"}, "impl", SenderRole::Worker, true, {},
            GateVerdict::allow()},
        {"not a registry member", PermissionMode::Auto, {".kestrovin/workflows/w1/notes/n.md"}, "ghost", SenderRole::Worker, true, {},
            GateVerdict::refuse("`notes` artifacts require a verified workflow role, but this agent is not a live registry member; the write is refused.")},
        {"no workflow", PermissionMode::Auto, {".kestrovin/workflows/w1/design/d.md"}, "lost", SenderRole::Worker, true, {},
            GateVerdict::refuse("cannot verify which workflow you belong to, so this write to the `design` artifact store is refused.")},
        {"orchestrator is not confined", PermissionMode::Auto, {".kestrovin/workflows/w2/design/d.md"}, "orch", SenderRole::Orchestrator,
            true, {}, GateVerdict::allow()},
        {"write path not UTF-8", PermissionMode::Auto, {"src/\xff"}, "impl", SenderRole::Worker, true, {},
            GateVerdict::ask("write path is not valid UTF-8: src/\xEF\xBF\xBD", std::nullopt)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto set = rules(c.mode);
        EXPECT_EQ(check_write_targets(set, *gate, "Write", "write", c.paths, context(c.handle, c.role, c.with_root), c.prior), c.expected);
    }
}

TEST_F(StructuralTest, ReadPaths)
{
    struct Case {
        std::string_view name;
        std::vector<std::string> paths;
        SenderRole role;
        std::optional<AskApprover> prior;
        GateVerdict expected;
    };
    const Case cases[] = {
        {"no paths", {}, SenderRole::Worker, {}, GateVerdict::allow()},
        {"plain read", {"src/a.txt"}, SenderRole::Worker, {}, GateVerdict::allow()},
        {"deny glob", {"src/a.txt", "k.pem"}, SenderRole::Worker, {}, GateVerdict::refuse("no keys")},
        {"ask above a leader", {"private/p.txt"}, SenderRole::Leader, {},
            GateVerdict::ask("the operator's rules require orchestrator-level approval to read `private/p.txt`: private",
                AskApprover::Orchestrator)},
        {"ruling of the level passes", {"private/p.txt"}, SenderRole::Leader, AskApprover::Orchestrator, GateVerdict::allow()},
        {"orchestrator's own authority", {"private/p.txt"}, SenderRole::Orchestrator, {}, GateVerdict::allow()},
        {"blank path", {"  "}, SenderRole::Worker, {}, GateVerdict::refuse("read path refused: path is empty")},
    };
    const auto set = rules(PermissionMode::Auto);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_read_paths(set, "Read", c.paths, context("x", c.role), c.prior), c.expected);
    }
    EXPECT_TRUE(check_read_paths(rules(PermissionMode::AcceptAll), "Read", {"k.pem"}, context("x", SenderRole::Worker), {}).is_allow());
}

TEST_F(StructuralTest, DescribedActionsAndOtherSubjects)
{
    const PermissionSubject described {subject::Described {.summary = "fetch web content from a", .detail = subject::NoCommand {}}};
    const GateContext ctx = context("impl", SenderRole::Worker);
    EXPECT_EQ(check_native_tool_paths(rules(PermissionMode::Auto), *gate, "WebFetch", described, ctx),
        GateVerdict::ask("fetch web content from a", std::nullopt));
    EXPECT_TRUE(check_native_tool_paths(rules(PermissionMode::RulesOnly), *gate, "WebFetch", described, ctx).is_allow());
    const std::vector<deny_match::RuleText> allow_all {{.reason = "r", .tool = std::nullopt, .specifier = std::nullopt}};
    EXPECT_TRUE(check_native_tool_paths(rules(PermissionMode::Auto, allow_all), *gate, "WebFetch", described, ctx).is_allow());
    EXPECT_FALSE(check_native_tool_paths(rules(PermissionMode::Auto, allow_all), *gate, "mcp__x__y", described, ctx).is_allow());
    EXPECT_TRUE(check_native_tool_paths(rules(PermissionMode::Auto), *gate, "SendMessage", {subject::SessionControl {}}, ctx).is_allow());
    // The root assistant's allow entries permit its writes under the machine scope.
    EXPECT_TRUE(check_native_tool_paths(rules(PermissionMode::Auto, deny_match::root_assistant_allow_rules()), *gate, "Write",
        {subject::WritePaths {{"/tmp/tav-note.txt"}}}, context("tav", SenderRole::Tav, false))
                    .is_allow());
}

TEST(PathTexts, VerbatimPrefixesAndRuleTexts)
{
    struct Case {
        std::string_view input, expected;
    };
    const Case cases[] = {{"//?/UNC/server/share", "//server/share"}, {"//?/C:/x", "C:/x"}, {"//?", "//?"}, {"/a/b", "/a/b"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_verbatim_path(c.input), c.expected);
    }
    EXPECT_EQ(rule_path_text("/w/app/src/x", fs::path("/w/app")), "src/x");
    EXPECT_EQ(rule_path_text("/w/app2/x", fs::path("/w/app")), "/w/app2/x");
    EXPECT_EQ(rule_path_text("/w/\xff", std::nullopt), std::nullopt);
    EXPECT_EQ(canonical_action_path("/nonexistent-dir-kv", "working directory"),
        std::unexpected<std::string>("could not canonicalize the pending action's working directory: No such file or directory"));
}

TEST(GateState, DefaultsAndOwnAuthority)
{
    const AutomodeGate gate = AutomodeGate::create({});
    EXPECT_TRUE(gate.claim_check().check_claims({"a"}, "h", {}).is_allow());
    EXPECT_TRUE(gate.registry_source().snapshot().empty());
    EXPECT_FALSE(gate.artifact_stores().store_of("a").has_value());
    EXPECT_FALSE(gate.workflow_membership().workflow_of("h").has_value());
    EXPECT_FALSE(gate.mode_overrides().mode_for("h").has_value());
    EXPECT_FALSE(gate.classification().has_value());

    struct Case {
        SenderRole role;
        bool leader, orchestrator, operator_level;
    };
    const Case cases[] = {{SenderRole::Orchestrator, true, true, false}, {SenderRole::Leader, true, false, false},
        {SenderRole::Planner, false, false, false}, {SenderRole::Worker, false, false, false},
        {SenderRole::Operator, false, false, false}, {SenderRole::Tav, false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(zerudur_events::schema::slug(c.role));
        EXPECT_EQ(own_authority_satisfies(c.role, AskApprover::Leader), c.leader);
        EXPECT_EQ(own_authority_satisfies(c.role, AskApprover::Orchestrator), c.orchestrator);
        EXPECT_EQ(own_authority_satisfies(c.role, AskApprover::Operator), c.operator_level);
    }
}

} // namespace
} // namespace zerudur_automode::gate
