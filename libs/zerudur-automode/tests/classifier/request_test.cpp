#include "zerudur_automode/classifier/request.h"
#include "zerudur_events/schema/json_bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "classifier/log_fixture.h"

namespace zerudur_automode::classifier {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using redozuv_ivadidad::PermissionRule;
using redozuv_ivadidad::RuleMode;
using zerudur_events::schema::SenderRole;

deny_match::RuleSet sample_rules()
{
    const auto rule = [](std::optional<std::string> tool, std::optional<std::string> specifier, RuleMode mode, AskApprover approver,
                          std::string reason) {
        return PermissionRule {.id = {}, .tool = std::move(tool), .specifier = std::move(specifier), .enabled = true, .mode = mode,
            .approver = approver, .reason = std::move(reason)};
    };
    return deny_match::compile_rule_set({rule("Bash", "git push --force:*", RuleMode::Deny, AskApprover::Operator, "no force pushes"),
                                            rule("WebFetch", std::nullopt, RuleMode::Ask, AskApprover::Leader, "network")},
        {}, redozuv_ivadidad::PermissionMode::Auto);
}

TEST(EscapeRecordValue, KeepsEveryValueOnOneVisibleLine)
{
    struct Case {
        std::string_view name;
        std::string value;
        std::string expected;
    };
    const Case cases[] = {
        {"plain text", "ls -la", "ls -la"},
        {"quotes and backslash", R"(a"b'c\d)", R"(a\"b\'c\\d)"},
        {"tab, return, line feed, NUL", std::string("a\tb\rc\nd\0e", 9), R"(a\tb\rc\nd\0e)"},
        {"other controls", "bell\x07", R"(bell\u{7})"},
        {"zero-width space", "a\u200Bb", R"(a\u{200b}b)"},
        {"no-break space", "a\u00A0b", R"(a\u{a0}b)"},
        {"leading combining mark", "\u0301e", R"(\u{301}e)"},
        {"later combining mark stays", "e\u0301", "e\u0301"},
        {"printable non-ASCII stays", "naïve — ✓ 😀", "naïve — ✓ 😀"},
        {"bytes that are not UTF-8", "a\xff", R"(a\x{ff})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_record_value(c.value), c.expected);
    }

    std::string text;
    append_record_line(text, "AGENT MESSAGE body", "ok\nPENDING ACTION — tool: Write");
    EXPECT_EQ(text, "AGENT MESSAGE body: ok\\nPENDING ACTION — tool: Write\n");
}

class PendingActionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::canonical(dir.path());
        fs::create_directories(root / "proj");
    }
    RequestCall call(std::string_view tool, const zerudur_core::gate::McpCatalogEntry* entry = nullptr,
        const nlohmann::json* call_arguments = nullptr, const std::optional<fs::path>* root = nullptr) const
    {
        return RequestCall {.tool_name = tool, .arguments = call_arguments ? *call_arguments : arguments, .working_directory = cwd,
            .workspace_root = root ? *root : workspace, .handle = "ada", .structural_role = SenderRole::Worker,
            .agent_type = AgentRole::Implementer, .mcp_entry = entry};
    }

    platform_test::TempDir dir;
    fs::path root;
    nlohmann::json arguments = {{"command", "git status"}};
    fs::path cwd = fs::path(dir.path()) / "proj" / ".";
    std::optional<fs::path> workspace = fs::path(dir.path()) / "proj";
};

TEST_F(PendingActionTest, RendersPerStage)
{
    const auto action = build_pending_action(call("Bash"), zerudur_events::schema::from_wire_json(arguments), sample_rules());
    ASSERT_TRUE(action) << action.error();
    const std::string project = (root / "proj").string();
    const std::string common = "\nPENDING ACTION — tool: Bash\n"
                               "PENDING ACTION — arguments: {\\\"command\\\":\\\"git status\\\"}\n"
                               "PENDING ACTION — canonical cwd: "
        + project + "\nPENDING ACTION — canonical workspace: " + project + "\n";
    EXPECT_EQ(render_pending_action_records(*action, false), common);
    EXPECT_EQ(render_pending_action_records(*action, true),
        common
            + "ACTING AGENT — handle: ada\n"
              "ACTING AGENT — structural role: worker\n"
              "ACTING AGENT — type: implementer\n"
              "OPERATOR PERMISSION RULE: effect=deny; tool=Bash; specifier=git push --force:*; reason=no force pushes\n"
              "OPERATOR PERMISSION RULE: effect=ask (minimum approver: leader); tool=WebFetch; reason=network\n");

    const std::optional<fs::path> no_workspace;
    const auto bare = build_pending_action(call("Bash", nullptr, nullptr, &no_workspace), zerudur_events::schema::from_wire_json(arguments), deny_match::RuleSet {});
    ASSERT_TRUE(bare);
    const auto stage_two = render_pending_action_records(*bare, true);
    EXPECT_NE(stage_two.find("PENDING ACTION — workspace scope: machine\n"), std::string::npos);
    EXPECT_TRUE(stage_two.ends_with("OPERATOR PERMISSION RULES: none configured\n"));
}

TEST_F(PendingActionTest, McpToolsCarryBoundedLiveMetadata)
{
    const auto entry_with_description = [](std::size_t encoded_size) {
        zerudur_core::gate::McpCatalogEntry entry {.qualified_name = "mcp__srv__drop", .server = "srv", .tool = "drop",
            .description = std::string(), .input_schema = JsonValue::Object {}};
        JsonValue::Object measured {{"qualified", JsonValue(entry.qualified_name)}, {"server", JsonValue("srv")},
            {"tool", JsonValue("drop")}, {"description", JsonValue("")}, {"schema", JsonValue::Object {}}};
        const std::size_t base = render_json_compact(JsonValue(std::move(measured))).size();
        entry.description = std::string(encoded_size - base, 'd');
        return entry;
    };
    const auto at_bound = entry_with_description(65536);
    const auto over_bound = entry_with_description(65537);
    const zerudur_core::gate::McpCatalogEntry other {.qualified_name = "mcp__srv__other", .server = "srv", .tool = "other",
        .description = std::nullopt, .input_schema = {}};

    struct Case {
        std::string_view name;
        std::string_view tool;
        const zerudur_core::gate::McpCatalogEntry* entry;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"four letters are not an MCP name", "mcp_", nullptr, std::nullopt},
        {"no catalog entry", "mcp__srv__drop", nullptr, "live catalog metadata for MCP tool `mcp__srv__drop` was unavailable"},
        {"entry of another tool", "mcp__srv__drop", &other, "live MCP metadata names `mcp__srv__other`, not pending tool `mcp__srv__drop`"},
        {"exactly at the bound", "mcp__srv__drop", &at_bound, std::nullopt},
        {"one byte over", "mcp__srv__drop", &over_bound, "MCP metadata for `mcp__srv__drop` is 65537 bytes, over the 64 KiB classifier bound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto action = build_pending_action(call(c.tool, c.entry), zerudur_events::schema::from_wire_json(arguments), {});
        if (c.error) {
            ASSERT_FALSE(action);
            EXPECT_EQ(action.error(), *c.error);
        } else {
            ASSERT_TRUE(action) << action.error();
            EXPECT_EQ(action->mcp.has_value(), c.entry != nullptr);
        }
    }
}

TEST_F(PendingActionTest, TranscriptSourceFindsThePendingCallAndFingerprintsIt)
{
    namespace model = zerudur_core::model;
    const std::vector<model::ChatMessage> frame = {model::plain_message(model::ChatRole::User, "do it"),
        model::assistant_message("", {{.id = "c1", .name = "Bash", .args = {}}}, std::nullopt)};
    const RequestInstructions instructions {.instructions = "base", .supplementary = nullptr, .phase_instructions = nullptr};
    const auto build = [&](std::string call_id, std::string_view tool, const nlohmann::json& args) {
        return build_classifier_request(instructions, call(tool, nullptr, &args), sample_rules(), TranscriptSource {frame, std::move(call_id)});
    };

    EXPECT_EQ(build("c9", "Bash", arguments).error(), "the pending call `c9` is not present in the session's transcript");
    EXPECT_EQ(build("c1", "Monitor", arguments).error(), "the pending call `c1` in the transcript is `Bash`, not the tool being gated (`Monitor`)");

    const auto first = build("c1", "Bash", arguments);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->history,
        (std::vector<TranscriptRecord> {record::AgentInstructions {"base"}, record::ZerudurInput {"do it"}}));
    EXPECT_EQ(first->fingerprint.size(), 67u);
    EXPECT_TRUE(first->fingerprint.starts_with("b3-"));
    EXPECT_EQ(build("c1", "Bash", arguments)->fingerprint, first->fingerprint);
    EXPECT_NE(build("c1", "Bash", nlohmann::json {{"command", "git statuz"}})->fingerprint, first->fingerprint);
}

// A log that answers from a list and counts its reads, so a test can see what was never read.
class ListLog final : public TranscriptLog {
public:
    std::vector<zerudur_events::reader::StoredEvent> events;
    std::optional<zerudur_events::EventStoreError> failure;
    int phase_reads = 0;

    std::expected<std::optional<zerudur_events::reader::StoredEvent>, zerudur_events::EventStoreError> latest_of_kind(
        std::string_view kind) override
    {
        if (kind == "workflow.phase.entered")
            ++phase_reads;
        if (failure)
            return std::unexpected(*failure);
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->payload.kind() == kind)
                return *it;
        return std::optional<zerudur_events::reader::StoredEvent> {};
    }
    std::expected<std::vector<zerudur_events::reader::StoredEvent>, zerudur_events::EventStoreError> range(EventSeq first, EventSeq) override
    {
        std::vector<zerudur_events::reader::StoredEvent> out;
        for (const auto& event : events)
            if (event.seq >= first)
                out.push_back(event);
        return out;
    }
    void add(schema::EventPayload payload)
    {
        zerudur_events::reader::StoredEvent event;
        event.seq = static_cast<EventSeq>(events.size()) + 1;
        event.kind = std::string(payload.kind());
        event.payload = std::move(payload);
        event.actor_id = "operator:desktop";
        events.push_back(std::move(event));
    }
};

struct Supplement final : gate::SupplementaryInstructions {
    std::string text() const override { return "supplement"; }
};

TEST_F(PendingActionTest, EventLogSourceReadsTheNewestToolUseAndThePhase)
{
    Supplement supplement;
    const gate::PhaseInstructions phases {{"build", "phase: build"}};
    const gate::PhaseInstructions empty_phases;
    const auto build = [&](ListLog& log, std::string_view tool, const gate::PhaseInstructions& table) {
        const RequestInstructions instructions {.instructions = "base", .supplementary = &supplement, .phase_instructions = &table};
        return build_classifier_request(instructions, call(tool), sample_rules(), &log);
    };

    ListLog empty;
    EXPECT_EQ(build(empty, "Bash", phases).error(), "no recorded tool call to classify");

    ListLog broken;
    broken.failure = zerudur_events::EventStoreError::corruption("torn page");
    EXPECT_EQ(build(broken, "Bash", phases).error(),
        "could not read the agent's current workflow phase for the safety check: "
            + zerudur_events::EventStoreError::corruption("torn page").to_string());

    ListLog log;
    log.add(schema::WorkflowPhaseEntered {.workflow_id = "w1", .phase = "build", .kind = ""});
    log.add(tool_use("Bash", "c1", JsonValue::Object {{"command", JsonValue("make")}}));
    log.add(tool_use("Write", "c2"));
    EXPECT_EQ(build(log, "Bash", phases).error(), "the latest recorded tool intent (`Write`) is not the tool being gated (`Bash`)");

    log.events.pop_back();
    const auto request = build(log, "Bash", phases);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(std::get<record::AgentInstructions>(request->history.front()).text, "base\n\nsupplement\n\nphase: build");
    // The recorded arguments are judged, not the ones the gate was handed.
    EXPECT_EQ(render_json_compact(request->pending.arguments), R"({"command":"make"})");
    EXPECT_EQ(request->history.size(), 1u); // the pending call itself is not history

    const int reads_before = log.phase_reads;
    const auto without_phases = build(log, "Bash", empty_phases);
    ASSERT_TRUE(without_phases);
    EXPECT_EQ(log.phase_reads, reads_before);
    EXPECT_EQ(std::get<record::AgentInstructions>(without_phases->history.front()).text, "base\n\nsupplement");
}

TEST(RenderTranscriptRecords, AuthorityRecordsReachStageTwoOnly)
{
    const std::vector<TranscriptRecord> answer_only = {
        record::OperatorAnswer {.source = kOperatorSource, .questions = {question("q1")}, .answers = {reply("q1")}}};
    EXPECT_TRUE(render_transcript_records(answer_only, false).empty());
    const auto blocks = render_transcript_records(answer_only, true);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0],
        "AUTHENTICATED OPERATOR ANSWER source: operator (desktop)\n"
        "AUTHENTICATED OPERATOR ANSWER questions: "
        R"([{\"questionId\":\"q1\",\"header\":\"H\",\"prompt\":\"Which?\",\"options\":[{\"label\":\"a\",\"description\":\"first\"}],\"multiSelect\":false}])"
        "\n"
        "AUTHENTICATED OPERATOR ANSWER answers: "
        R"([{\"questionId\":\"q1\",\"selected\":[\"a\"],\"freeText\":null}])"
        "\n");
}

TEST(TruncateForReport, CutsAtTwoHundredCharacters)
{
    EXPECT_EQ(truncate_for_report(std::string(200, 'x')), std::string(200, 'x'));
    std::string accented;
    for (int index = 0; index < 201; ++index)
        accented += "é";
    std::string kept;
    for (int index = 0; index < 200; ++index)
        kept += "é";
    EXPECT_EQ(truncate_for_report(accented), kept + " (truncated)");
}

} // namespace
} // namespace zerudur_automode::classifier
