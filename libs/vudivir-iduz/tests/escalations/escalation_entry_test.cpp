// The inbox entry of a parked escalation: the held command summary's cuts and line tails, and the
// entry's members for each kind of park.
#include "vudivir_iduz/escalations/escalation_entry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vudivir_iduz::escalations {
namespace {

namespace schema = zerudur_events::schema;

TEST(HeldCommandSummary, CutsTheFirstLineAndCountsTheRest)
{
    const std::string line75(75, 'x');
    const std::string line60(60, 'y');
    struct Case {
        std::optional<std::string> command;
        std::string expected;
    };
    const std::vector<Case> cases {
        {std::nullopt, "`Bash`"},
        {"ls -la", "`Bash` (`ls -la`)"},
        {line60, "`Bash` (`" + line60 + "`)"},
        {line75 + "\nsecond\nthird", "`Bash` (`" + std::string(60, 'x') + "…` +2 more lines)"},
        {"make\ninstall", "`Bash` (`make` +1 more line)"},
        {"make\n", "`Bash` (`make`)"},
        // Characters, not bytes: 61 two-byte letters keep 60 of them whole.
        {[] { std::string s; for (int i = 0; i < 61; ++i) s += "é"; return s; }(),
         "`Bash` (`" + [] { std::string s; for (int i = 0; i < 60; ++i) s += "é"; return s; }() + "…`)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(held_command_summary("Bash", c.command), c.expected);
}

TEST(EscalationInboxEntry, MembersByKind)
{
    const zerudur_events::TaskId task {platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f").value()};
    const zerudur_events::ProjectId project {platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e99").value()};
    using H = schema::HumanEscalation;
    struct Case {
        H reason;
        std::string kind;
        std::string title;
        std::string why;
        std::optional<std::string> held;
        live_event::EscalationFloor floor;
    };
    const std::vector<Case> cases {
        {H {H::CannotVerify {.reason = "tests never finish", .missing_input = std::nullopt}}, "stalled", "The run stopped and needs your decision",
         "tests never finish — Proceed retries from where it stopped; Abort ends the run.", std::nullopt, live_event::EscalationFloor::Supervisor},
        {H {H::AgentEscalation {.summary = "pick a schema"}}, "unresolved", "Awaiting your decision", "pick a schema", std::nullopt,
         live_event::EscalationFloor::Supervisor},
        {H {H::GatedAction {.tool = "Bash", .summary = "network access", .basis_fingerprint = std::nullopt, .action = "curl x"}}, "held-action",
         "Your approval is needed",
         "The agent wants to run `Bash` (`curl x`) and auto mode could not clear it as safe: network access — Proceed runs it; Abort refuses it.", "curl x",
         live_event::EscalationFloor::Supervisor},
        {H {H::ReservedAction {.tool = "Bash", .reason = "deploys", .floor = schema::EscalationFloor::Operator, .action = "make deploy"}}, "held-action",
         "Your approval is needed", "You reserved `Bash` (`make deploy`) for your own approval: deploys — Proceed runs it; Abort refuses it.",
         "make deploy", live_event::EscalationFloor::Operator},
        {H {H::ReservedAction {.tool = "Write", .reason = "touches CI", .floor = schema::EscalationFloor::Leader, .action = std::nullopt}}, "held-action",
         "Reserved for the leader's approval", "You reserved `Write` for approval by the leader or above: touches CI — Proceed runs it; Abort refuses it.",
         std::nullopt, live_event::EscalationFloor::Leader},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.title);
        const schema::EscalationParked parked {.reason = c.reason, .parked_at_epoch_micros = 1'700'000'000'123'456, .pending_tool_use_seq = std::nullopt};
        const auto text =
            escalation_inbox_entry(EscalationSource {.task = task, .from_role = live_event::SessionRoleKind::Leader, .project = project}, 42, parked).text;
        // The window reads the keys in the record's order, not sorted.
        EXPECT_TRUE(text.starts_with(R"({"id":"0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f:42","kind":")")) << text;
        EXPECT_NE(text.find(R"(,"fromRole":"leader","projectId":")"), std::string::npos) << text;
        const auto entry = nlohmann::json::parse(text);
        EXPECT_EQ(entry.at("id"), "0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f:42");
        EXPECT_EQ(entry.at("kind"), c.kind);
        EXPECT_EQ(entry.at("title"), c.title);
        EXPECT_EQ(entry.at("why"), c.why);
        EXPECT_EQ(entry.at("fromRole"), "leader");
        EXPECT_FALSE(entry.contains("fromSessionId"));
        EXPECT_EQ(entry.at("projectId"), project.to_string());
        EXPECT_EQ(entry.at("createdAt"), 1'700'000'000'123);
        EXPECT_EQ(entry.at("context"), nlohmann::json::array());
        EXPECT_EQ(entry.contains("heldCommand"), c.held.has_value());
        if (c.held) {
            EXPECT_EQ(entry.at("heldCommand"), *c.held);
        }
        EXPECT_EQ(escalation_floor(c.reason), c.floor);
    }
}

TEST(EscalationInboxEntry, RoleKinds)
{
    using K = live_event::SessionRoleKind;
    EXPECT_EQ(session_role_kind(std::nullopt, false), K::Tav);
    EXPECT_EQ(session_role_kind(schema::AgentRole::Orchestrator, false), K::Orchestrator);
    EXPECT_EQ(session_role_kind(schema::AgentRole::Leader, false), K::Leader);
    EXPECT_EQ(session_role_kind(schema::AgentRole::Observer, false), K::Observer);
    EXPECT_EQ(session_role_kind(schema::AgentRole::Implementer, false), K::Peer);
    EXPECT_EQ(session_role_kind(schema::AgentRole::Leader, true), K::Subagent);
}

} // namespace
} // namespace vudivir_iduz::escalations
