// The root assistant's policy cell and the per-chat postures as a session's real gate reads them
// after a boot from a temporary data folder, the pure policy pair, the posture queries and the text
// preview.
#include "vudivir_iduz/tav_policy/policy_queries.h"
#include "vudivir_iduz/tav_policy/session_postures.h"
#include "vudivir_iduz/tav_policy/tav_policy_cell.h"
#include "vudivir_iduz/tav_policy/text_preview.h"

#include "state/boot_fixture.h"

#include "platform/utf8.h"
#include "redozuv_ivadidad/settings.h"
#include "zerudur_automode/action_gate/automode_action_gate.h"
#include "zerudur_core/gate/action_gate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vudivir_iduz::tav_policy {
namespace {

namespace core_gate = zerudur_core::gate;
using redozuv_ivadidad::PermissionMode;
using redozuv_ivadidad::PermissionRule;
using redozuv_ivadidad::RuleMode;
using zerudur_automode::deny_match::RuleText;
using SchemaMode = zerudur_events::schema::PermissionMode;

TEST(PreviewText, TrimsAndCapsAtOneHundredSixtyCharacters)
{
    const std::string exactly(160, 'a');
    const std::string one_more(161, 'a');
    const std::string two_byte_tail = std::string(159, 'a') + "é" + "tail";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"160 characters stay whole", exactly, exactly},
        {"161 characters are cut to 160 and the ellipsis", one_more, std::string(160, 'a') + "…"},
        {"blanks at both ends never count", "  \t\n" + exactly + " \u3000", exactly},
        {"a two-byte character at position 160 is kept whole", two_byte_tail, std::string(159, 'a') + "é…"},
        {"short text is only trimmed", "  why is the build red?  ", "why is the build red?"},
        {"white space alone is empty", " \n\t ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(preview_text(c.text), c.expected);
        EXPECT_LE(platform::count_utf8_scalars(preview_text(c.text)), 161u);
    }
}

TEST(TavToolPolicy, ThePlainPairAndTavsThreeExemptions)
{
    const std::vector<PermissionRule> rules {
        PermissionRule {.tool = "Bash", .specifier = "make clean:*", .mode = RuleMode::Deny, .reason = "keep the build"},
        PermissionRule {.tool = "Write", .specifier = "secrets/**", .mode = RuleMode::Deny, .reason = "no secrets"},
    };
    const auto pair = build_tav_tool_policy(rules, PermissionMode::RulesOnly);
    ASSERT_TRUE(pair.plain && pair.root_assistant);
    // The first set treats Write, Edit and Delete like every other tool; the second exempts exactly
    // these three, each with the same reason, in this order.
    EXPECT_TRUE(pair.plain->allow_rules.empty());
    std::vector<RuleText> expected;
    for (const auto& exemption : kTavExemptions)
        expected.push_back(RuleText {.reason = std::string(exemption.reason), .tool = std::string(exemption.tool), .specifier = std::nullopt});
    EXPECT_EQ(pair.root_assistant->allow_rules, expected);
    EXPECT_EQ(expected, zerudur_automode::deny_match::root_assistant_allow_rules());
    EXPECT_EQ(kTavExemptions[0].reason, "Tav is the operator-proxy; its writes are autonomous");
    for (const auto* set : {pair.plain.get(), pair.root_assistant.get()}) {
        EXPECT_EQ(set->deny_rules.size(), 2u);
        EXPECT_EQ(set->mode, PermissionMode::RulesOnly);
    }
}

TEST(PermissionRuleCommandError, TheRuleTextUnderTheSettingsFamilysValidationCode)
{
    PermissionRule blank {.tool = "Bash", .specifier = "rm:*", .mode = RuleMode::Deny, .reason = "  "};
    auto invalid = redozuv_ivadidad::validate_permission_rule(blank);
    ASSERT_FALSE(invalid.has_value());
    const auto error = permission_rule_command_error(invalid.error());
    EXPECT_EQ(error.code, redozuv_ivadidad::SettingsIpcCode::Validation);
    EXPECT_EQ(error.message, "a permission rule needs a non-empty reason");
    EXPECT_FALSE(error.role || error.binding_code || error.provider);
}

// Postures over a hand-listed roster: own posture, subtree postures, loops.
TEST(SessionPostureTable, PostureAnswersAndCount)
{
    std::vector<zerudur_runtime::registry::SessionSummary> roster(4);
    roster[0].handle = "orchestrator-1";
    roster[1].handle = "leader-1";
    roster[1].parent = "orchestrator-1";
    roster[2].handle = "implementer-1";
    roster[2].parent = "leader-1";
    roster[3].handle = "helper-1";
    roster[3].parent = "implementer-1";

    SessionPostureTable table;
    EXPECT_EQ(table.count(), 0u);
    for (const auto& session : roster)
        EXPECT_EQ(table.resolve(session.handle, roster), std::nullopt) << session.handle;
    EXPECT_EQ(table.mode_for("leader-1"), std::nullopt);

    // Without the subtree flag the parent's posture is its own only.
    table.set("leader-1", {SchemaMode::AcceptAll, false});
    EXPECT_EQ(table.resolve("leader-1", roster), SchemaMode::AcceptAll);
    EXPECT_EQ(table.resolve("implementer-1", roster), std::nullopt);
    // With it, every descendant without a posture of its own.
    table.set("leader-1", {SchemaMode::RulesOnly, true});
    EXPECT_EQ(table.resolve("implementer-1", roster), SchemaMode::RulesOnly);
    EXPECT_EQ(table.resolve("helper-1", roster), SchemaMode::RulesOnly);
    EXPECT_EQ(table.resolve("orchestrator-1", roster), std::nullopt);
    // An own posture set without the flag still governs its session.
    table.set("implementer-1", {SchemaMode::Auto, false});
    EXPECT_EQ(table.resolve("implementer-1", roster), SchemaMode::Auto);
    EXPECT_EQ(table.resolve("helper-1", roster), SchemaMode::RulesOnly);
    EXPECT_EQ(table.count(), 2u);
    EXPECT_EQ(table.handles(), (std::vector<std::string> {"implementer-1", "leader-1"}));
    EXPECT_EQ(table.mode_for("implementer-1"), PermissionMode::Auto);

    EXPECT_TRUE(table.remove("leader-1"));
    EXPECT_FALSE(table.remove("leader-1"));
    EXPECT_EQ(table.resolve("helper-1", roster), std::nullopt);
    EXPECT_EQ(table.clear_all(), 1u);
    EXPECT_EQ(table.count(), 0u);
}

// One boot in a temporary data folder; gates built the way the factory builds every session's,
// over the host's cell and posture table.
class BootedPolicy : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto booted = state::start_host(folder.options());
        ASSERT_TRUE(booted.has_value()) << booted.error().error;
        state.emplace(std::move(*booted));
        ASSERT_TRUE(state->tav_policy && state->session_postures);
        std::filesystem::create_directories(folder.root.path() / "outside");
    }

    std::shared_ptr<zerudur_automode::action_gate::AutomodeActionGate> gate_over(std::shared_ptr<const zerudur_automode::gate::RuleSource> source) const
    {
        auto components = zerudur_automode::gate::AutomodeGate::create({}).with_rule_source(std::move(source)).with_mode_overrides(state->session_postures);
        return std::make_shared<zerudur_automode::action_gate::AutomodeActionGate>(std::move(components));
    }

    // One unattended call of `tool` by `handle`, no workspace root (nothing confines it).
    core_gate::GateDecision judge(const zerudur_automode::action_gate::AutomodeActionGate& gate, const std::string& handle,
                                  std::string_view tool, vaziror_ururu::PermissionSubject subject, nlohmann::json arguments) const
    {
        vaziror_ururu::ToolContext context;
        context.cwd = folder.root.path();
        context.session_handle = handle;
        const core_gate::GateCall call {.tool_name = tool, .subject = subject, .arguments = arguments, .context = context,
                                        .actor = {.structural_role = zerudur_events::schema::SenderRole::Worker, .agent_type = std::nullopt},
                                        .mcp_entry = nullptr, .source = core_gate::pending_source::Transcript {}};
        return gate.judge_call(call).wait({}).value();
    }

    core_gate::GateDecision write_outside(const zerudur_automode::action_gate::AutomodeActionGate& gate, const std::string& handle) const
    {
        const auto path = (folder.root.path() / "outside" / "note.txt").string();
        return judge(gate, handle, "Write", vaziror_ururu::subject::WritePaths {{path}}, nlohmann::json {{"file_path", path}, {"content", "x"}});
    }

    core_gate::GateDecision shell(const zerudur_automode::action_gate::AutomodeActionGate& gate, const std::string& handle,
                                  const std::string& command) const
    {
        return judge(gate, handle, "Bash",
                     vaziror_ururu::subject::Described {.summary = command, .detail = vaziror_ururu::subject::CommandDetail {command, 0}},
                     nlohmann::json {{"command", command}});
    }

    static bool allowed(const core_gate::GateDecision& decision) { return std::holds_alternative<core_gate::decision::Allow>(decision); }

    state::test::BootFolder folder;
    std::optional<state::AppState> state;
    const std::string tav = "tav-0190f1a2-0000-7000-8000-000000000001";
    const std::string worker = "implementer-0190f1a2-0000-7000-8000-000000000002";
};

TEST_F(BootedPolicy, TavsWritesAreAutonomousAndARefreshReachesTheNextGateCheck)
{
    const auto tav_gate = gate_over(state->tav_policy->tav_source());
    const auto plain_gate = gate_over(state->tav_policy->plain_source());

    // Standing mode `auto`: a write outside any workspace asks for the plain policy, while Tav's
    // standing allowance lets it through.
    EXPECT_TRUE(allowed(write_outside(*tav_gate, tav)));
    EXPECT_FALSE(allowed(write_outside(*plain_gate, worker)));

    // The operator adds a deny rule and moves the standing mode; the settings are saved, then the
    // policies are refreshed. The gates built before the refresh read the new sets at their next call.
    auto settings = state->settings->read_settings();
    settings.permission_rules.push_back(
        PermissionRule {.id = "rule-make-clean", .tool = "Bash", .specifier = "make clean:*", .mode = RuleMode::Deny, .reason = "keep the build"});
    settings.permission_mode = PermissionMode::RulesOnly;
    refresh_tav_tool_policy(*state, settings);
    for (const auto* gate : {tav_gate.get(), plain_gate.get()}) {
        EXPECT_EQ(shell(*gate, worker, "make clean"), (core_gate::GateDecision {core_gate::decision::Deny {"keep the build", false, std::nullopt}}));
        EXPECT_TRUE(allowed(shell(*gate, worker, "make test")));
    }
    EXPECT_TRUE(allowed(write_outside(*tav_gate, tav)));
    EXPECT_EQ(state->tav_policy->tav()->allow_rules.size(), 3u);
    EXPECT_TRUE(state->tav_policy->plain()->allow_rules.empty());

    // The rule is deleted again: the next call of any session, Tav's included, is judged without it,
    // and Tav keeps its three allowances.
    std::erase_if(settings.permission_rules, [](const PermissionRule& rule) { return rule.id == "rule-make-clean"; });
    refresh_tav_tool_policy(*state, settings);
    for (const auto* gate : {tav_gate.get(), plain_gate.get()})
        EXPECT_TRUE(allowed(shell(*gate, worker, "make clean")));
    EXPECT_EQ(state->tav_policy->tav()->allow_rules, zerudur_automode::deny_match::root_assistant_allow_rules());
}

TEST_F(BootedPolicy, APerChatPostureGovernsThatSessionsNextGateCheck)
{
    const auto gate = gate_over(state->tav_policy->plain_source());
    // Standing `auto` with no classifier: a shell command is asked about.
    EXPECT_FALSE(allowed(shell(*gate, worker, "ls")));
    EXPECT_EQ(count_permission_overrides(*state), 0u);
    EXPECT_EQ(effective_session_posture(*state, worker), std::nullopt);

    state->session_postures->set(worker, {SchemaMode::RulesOnly, false});
    EXPECT_TRUE(allowed(shell(*gate, worker, "ls")));
    EXPECT_FALSE(allowed(shell(*gate, "implementer-other", "ls")));
    EXPECT_EQ(count_permission_overrides(*state), 1u);
    EXPECT_EQ(effective_session_posture(*state, worker), SchemaMode::RulesOnly);
    EXPECT_EQ(effective_session_posture_in(*state, {}, worker), SchemaMode::RulesOnly);

    state->session_postures->remove(worker);
    EXPECT_FALSE(allowed(shell(*gate, worker, "ls")));
}

} // namespace
} // namespace vudivir_iduz::tav_policy
