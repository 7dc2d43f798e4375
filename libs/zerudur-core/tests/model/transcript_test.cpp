// The transcript projection: folds of hand-built event lists (so seqs and times are exact), then the
// same projection over a real log in a temporary folder, reopened.
#include "zerudur_core/model/transcript.h"

#include "zerudur_events/ids.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"

#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zerudur_core::model {
namespace {

namespace schema = zerudur_events::schema;
using zerudur_events::EventSeq;
using zerudur_events::reader::StoredEvent;

// 2023-11-14T22:13:20Z.
constexpr std::int64_t kT0 = 1'700'000'000'000'000;
constexpr std::string_view kT0Text = "2023-11-14T22:13:20Z";
constexpr std::string_view kActor = "agent:esme-00001:worker";

StoredEvent event(EventSeq seq, schema::EventPayload payload, std::int64_t created_at = kT0, std::string actor = std::string(kActor))
{
    StoredEvent stored;
    stored.seq = seq;
    stored.kind = std::string(payload.kind());
    stored.payload = std::move(payload);
    stored.created_at = created_at;
    stored.actor_id = std::move(actor);
    return stored;
}

schema::ToolUseAppended use(std::string call_id, std::string tool = "Read")
{
    return schema::ToolUseAppended {.tool = std::move(tool), .call_id = std::move(call_id), .args = schema::JsonValue(schema::JsonValue::Object {})};
}
schema::ToolResultAppended result(EventSeq caused_by, std::string text) { return schema::ToolResultAppended {.caused_by = caused_by, .result_inline = std::move(text), .status = {}}; }
schema::PromptReceived operator_prompt(std::string body)
{
    return schema::PromptReceived {.source = schema::PromptSource {schema::PromptSource::Operator {"desktop"}}, .body = std::move(body), .client_refs = {}, .sent_at_epoch_micros = std::nullopt};
}
ToolCall call(std::string id, std::string tool = "Read") { return ToolCall {.id = std::move(id), .name = std::move(tool), .args = schema::JsonValue(schema::JsonValue::Object {})}; }
ChatMessage user(std::string text) { return plain_message(ChatRole::User, std::move(text)); }
ChatMessage result_message(std::string id, std::string body, std::string elapsed = "0ms")
{
    return tool_result_message(std::move(id), "Time: " + std::string(kT0Text) + " (elapsed " + elapsed + ")\n" + body);
}
std::string prompt_text(std::string body) { return "From: operator (desktop)\nTime: " + std::string(kT0Text) + "\n" + body; }

std::vector<ChatMessage> project(const std::vector<StoredEvent>& events)
{
    auto projected = project_messages(events, "You are a worker.", "esme-00001");
    EXPECT_TRUE(projected.has_value()) << projected.error().to_string();
    return projected.value_or(std::vector<ChatMessage> {});
}

TEST(ProjectMessages, FoldsTurnsResultsAndPromptsInProviderOrder)
{
    struct Case {
        std::string_view name;
        std::vector<StoredEvent> events;
        std::vector<ChatMessage> expected; // after the system message
    };
    const Case cases[] = {
        {"empty log", {}, {}},
        {"empty compaction adds nothing", {event(4, schema::Compaction {})}, {}},
        {"compaction head and handoff",
         {event(4, schema::Compaction {.evicted_from_frame_seqs = {}, .frame_handoff_text = "I was fixing the parser.", .prev_frame_seq = std::nullopt, .frame_head = "HEAD"})},
         {user("HEAD"), user("This was your handoff to yourself:\n\nI was fixing the parser.\n\nContinue.")}},
        {"text-only turn then a prompt",
         {event(1, schema::AssistantTextAppended {"Hel"}), event(2, schema::AssistantTextAppended {"lo"}), event(3, operator_prompt("next"))},
         {assistant_message("Hello", {}, std::nullopt), user(prompt_text("next"))}},
        {"two calls, one result, then a prompt",
         {event(1, schema::AssistantThinkingAppended {"never shown", false}), event(2, use("a"), kT0 - 1'250'000), event(3, use("b", "Grep")),
          event(4, result(2, "file a")), event(5, operator_prompt("stop that"))},
         {assistant_message("", {call("a"), call("b", "Grep")}, std::nullopt), result_message("a", "file a", "1.2s"),
          tool_result_message("b", std::string(kInterruptedCallPlaceholder)), user(prompt_text("stop that"))}},
        {"mail during a turn waits for its results",
         {event(1, use("a")), event(2, schema::FileFreed {"src/x.cpp"}), event(3, result(1, "ok")),
          event(4, schema::ClaimContended {.path = "src/y.cpp", .waiter = "rhea-00002"})},
         {assistant_message("", {call("a")}, std::nullopt), result_message("a", "ok"),
          user("The file `src/x.cpp` you were waiting to edit is now yours — go ahead and make your edit."),
          user("`rhea-00002` is blocked waiting to edit `src/y.cpp`, which you currently hold the claim on. When you are finished with it, "
               "call `ReleaseClaim` to hand it over. Keep working as you were — there is no need to rush.")}},
        {"reasoning record rides on its turn; a reasoning-only turn is dropped",
         {event(1, schema::AssistantReasoningDetails {schema::JsonValue("r1")}), event(2, schema::AssistantTextAppended {"Done"}),
          event(3, schema::AssistantReasoningDetails {schema::JsonValue("r2")}), event(4, operator_prompt("thanks")),
          event(5, schema::AssistantReasoningDetails {schema::JsonValue("r3")})},
         {assistant_message("Done", {}, schema::JsonValue("r2")), user(prompt_text("thanks"))}},
        {"interruption closes the turn",
         {event(1, schema::AssistantTextAppended {"Half"}), event(2, schema::AssistantInterrupted {"stopped by the operator"})},
         {assistant_message("Half", {}, std::nullopt),
          user("Time: " + std::string(kT0Text) + "\n[Your turn was interrupted (stopped by the operator). If a response was in progress above, it may be incomplete.]")}},
        {"injected context and a result whose use lies before the window",
         {event(1, use("a")), event(2, result(1, "body")), event(3, schema::ContextInjected {.caused_by = 1, .text = "note one"}),
          event(4, schema::ContextInjected {.caused_by = 1, .text = "note two"}), event(5, result(99, "orphan of an older window"))},
         {assistant_message("", {call("a")}, std::nullopt), result_message("a", "body\n\n[injected context]\nnote one\n\nnote two")}},
        {"only the operator's design edits are shown",
         {event(1, schema::DesignNodeRatified {"n1"}, kT0, "operator"), event(2, schema::DesignNodeRatified {"n2"}),
          event(3, schema::DesignNodeEdited {.id = "n3", .title = "T", .body = "B"}, kT0, "operator")},
         {user("Time: " + std::string(kT0Text) + "\n[design canvas] The operator ratified the design node 'n1' — accepted as stated."),
          user("Time: " + std::string(kT0Text) + "\n[design canvas] The operator edited the design node 'n3' — new title: T; new body: B.")}},
        {"recalled memory lines are separate messages",
         {event(1, schema::MemoryRecalled {.lines = {"fact one", "fact two"}, .hits = {}})}, {user("fact one"), user("fact two")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ChatMessage> expected {plain_message(ChatRole::System, "You are a worker.")};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(project(c.events), expected);
    }
}

TEST(ProjectMessages, BusMessagesNameTheirSenderAndSkipTheSessionsOwn)
{
    schema::BusMessage message;
    message.audience = {schema::BusAudience {schema::BusAudience::Handle {"esme-00001"}}};
    message.body = "Please review the patch.";
    message.sender_role = schema::SenderRole::Leader;
    message.relation = schema::BusRelation::DirectSupervisor;
    const std::string sender = "agent:odo-12345:leader";

    const auto projected = project({event(7, schema::AgentMessage {message}, kT0, sender), event(8, schema::AgentMessage {message}, kT0, "esme-00001")});

    ASSERT_EQ(projected.size(), 2U);
    EXPECT_EQ(projected[1], user("[seq 7 · automatic message from " + schema::derive_agent_handle(sender) + " (" + sender
                                 + ", leader, direct-supervisor) to " + schema::audience_list_phrase(message.audience)
                                 + " — relayed by the zerudur, not from the user]\nPlease review the patch."));
}

TEST(ProjectMessages, LargeResultsAreCutOnACharacterBoundary)
{
    const std::string note = "\n[truncated at 50 KiB; inspect the tool result caused by seq 1 for the full legacy value]";
    struct Case {
        std::string_view name;
        std::string text;
        std::string expected_body;
    };
    const Case cases[] = {
        {"exactly the cap", std::string(51200, 'a'), std::string(51200, 'a')},
        {"one byte over", std::string(51201, 'a'), std::string(51200, 'a') + note},
        {"character across the cap", std::string(51199, 'a') + "é", std::string(51199, 'a') + note},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto projected = project({event(1, use("a")), event(2, result(1, c.text))});
        ASSERT_EQ(projected.size(), 3U);
        EXPECT_EQ(projected[2], result_message("a", c.expected_body));
    }

    schema::ToolResultOffloaded offloaded {.caused_by = 1, .offload = {.offload_ref = "blake3-ab", .size_bytes = 90000, .preview = ""}, .status = {}, .result_inline_head = ""};
    const auto projected = project({event(1, use("a")), event(2, offloaded)});
    ASSERT_EQ(projected.size(), 3U);
    EXPECT_EQ(projected[2], result_message("a", "\n\n[showing first 0 of 90000 bytes — call Retrieve with offload_ref \"blake3-ab\" from offset 0 for the rest]"));
}

TEST(ProjectMessages, AResultForAnAlreadyClosedTurnFailsTheProjection)
{
    const auto projected = project_messages(std::vector<StoredEvent> {event(1, use("a")), event(2, operator_prompt("go on")), event(3, result(1, "late"))},
                                            "system", "esme-00001");
    ASSERT_FALSE(projected.has_value());
    EXPECT_EQ(projected.error().kind, ProjectionErrorKind::OrphanedResults);
    EXPECT_EQ(projected.error().to_string(), "buffered tool results answer no open assistant turn (call ids [\"a\"]); the log paired a result "
                                              "with a call its own fold already closed");
}

TEST(FormatElapsed, PicksTheUnitByMagnitude)
{
    const std::pair<std::int64_t, std::string_view> cases[] = {
        {-5, "0ms"},      {999'999, "999ms"},       {1'000'000, "1.0s"},     {59'999'999, "59.9s"},
        {60'000'000, "1m00s"}, {125'000'000, "2m05s"}, {3'600'000'000, "60m00s"},
    };
    for (const auto& [micros, expected] : cases) {
        SCOPED_TRACE(micros);
        EXPECT_EQ(format_elapsed_micros(micros), expected);
    }
}

TEST(JoinSystemText, AddsOnlyTheTextsThatAreThere)
{
    EXPECT_EQ(join_system_text("base", "", ""), "base");
    EXPECT_EQ(join_system_text("base", "extra", "phase"), "base\n\nextra\n\nphase");
    EXPECT_EQ(join_system_text("", "", "phase"), "\n\nphase");
}

// A real log: what the projection reads from the file equals the fold of the same events, starts at
// the newest compaction, and reads the same after the log is closed and reopened.
TEST(TranscriptProjection, ReadsTheWindowSinceTheNewestCompactionFromARealLog)
{
    platform_test::TempDir temp;
    const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
    const auto path = zerudur_events::store::task_events_db_path(temp.path(), task);
    std::filesystem::create_directories(path.parent_path());
    const auto scope = zerudur_events::store::LogScope::task(task);

    std::vector<ChatMessage> first_projection;
    {
        auto log = zerudur_events::writer::EventLog::open(path, scope).value();
        const auto append = [&log](schema::EventPayload payload) { return log.writer.append(std::move(payload), std::string(kActor)).value(); };
        append(operator_prompt("old input"));
        append(schema::AssistantTextAppended {"old answer"});
        const EventSeq compaction = append(schema::Compaction {.evicted_from_frame_seqs = {1, 2}, .frame_handoff_text = "Carry on.", .prev_frame_seq = std::nullopt, .frame_head = ""});
        append(operator_prompt("fix the build"));
        append(schema::AssistantTextAppended {"Reading."});
        const EventSeq use_seq = append(use("c1"));
        append(result(use_seq, "the file"));
        append(schema::TodoWritten {.items = {schema::TodoItem {.content = "fix", .status = schema::TodoStatus::InProgress, .active_form = "fixing"}}});
        append(schema::WorkflowPhaseEntered {.workflow_id = "w", .phase = "build", .kind = "k"});

        EXPECT_EQ(read_latest_compaction(log.reader).value(), std::optional<EventSeq>(compaction));
        auto projected = project_messages_since_compaction(log.reader, "sys", "esme-00001");
        ASSERT_TRUE(projected.has_value()) << projected.error().to_string();
        first_projection = *projected;
        const auto window = log.reader.range(compaction, std::numeric_limits<EventSeq>::max()).value();
        EXPECT_EQ(first_projection, project_messages(window, "sys", "esme-00001").value());
        ASSERT_EQ(first_projection.size(), 5U);
        EXPECT_EQ(first_projection[1], user("This was your handoff to yourself:\n\nCarry on.\n\nContinue."));
        EXPECT_EQ(std::get<TextContent>(first_projection[3].content).text, "Reading.");
        EXPECT_EQ(first_projection[3].tool_calls, std::vector<ToolCall> {call("c1")});
        EXPECT_EQ(first_projection[4].tool_call_id, std::optional<std::string>("c1"));

        // Bounded before the compaction, the window starts at the log's beginning.
        const auto before = project_messages_up_to(log.reader, "sys", "esme-00001", 2).value();
        ASSERT_EQ(before.size(), 3U);
        EXPECT_EQ(before[2], assistant_message("old answer", {}, std::nullopt));
    }
    auto reopened = zerudur_events::reader::EventReader::open(path).value();
    EXPECT_EQ(project_messages_since_compaction(reopened, "sys", "esme-00001").value(), first_projection);
    EXPECT_EQ(read_latest_todo_list(reopened).value().at(0).content, "fix");
    EXPECT_FALSE(read_latest_todo_status(reopened).value().empty);
    const std::map<std::string, std::string, std::less<>> phases {{"build", "You are in the build phase."}};
    EXPECT_EQ(read_latest_workflow_phase(reopened, phases).value(), "You are in the build phase.");
    EXPECT_EQ(read_latest_workflow_phase(reopened, {{"review", "x"}}).value(), "");
}

// The incremental projection against the full one over a long session of every shape the fold
// treats differently: after each append the projector reads only the new events, and its frame must
// equal the one projected from the window's start. A stray difference in any fold rule shows here.
TEST(TranscriptProjection, TheIncrementalProjectionEqualsTheFullOneThroughoutALongSession)
{
    platform_test::TempDir temp;
    const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
    const auto path = zerudur_events::store::task_events_db_path(temp.path(), task);
    std::filesystem::create_directories(path.parent_path());
    auto log = zerudur_events::writer::EventLog::open(path, zerudur_events::store::LogScope::task(task)).value();
    const auto append = [&log](schema::EventPayload payload, std::string actor = std::string(kActor)) {
        return log.writer.append(std::move(payload), std::move(actor)).value();
    };

    TranscriptProjector projector {"esme-00001"};
    int compared = 0;
    const auto compare = [&](std::string_view step) {
        SCOPED_TRACE(step);
        const EventSeq bound = log.reader.max_seq().value().value_or(0);
        ASSERT_TRUE(projector.extend(log.reader, bound).has_value());
        EXPECT_EQ(projector.projected_through(), bound);
        const auto incremental = projector.messages("sys");
        const auto full = project_messages_up_to(log.reader, "sys", "esme-00001", bound);
        ASSERT_TRUE(full.has_value()) << full.error().to_string();
        ASSERT_TRUE(incremental.has_value()) << incremental.error().to_string();
        ASSERT_EQ(*incremental, *full) << "after seq " << bound;
        ++compared;
    };

    std::uint32_t state = 12345;
    const auto next = [&state](std::uint32_t below) {
        state = state * 1'103'515'245U + 12'345U;
        return (state >> 8) % below;
    };
    std::vector<EventSeq> open_uses;
    for (int step = 0; step < 300; ++step) {
        const std::string n = std::to_string(step);
        switch (next(12)) {
        // A prompt or a new text closes the open turn; its calls get no result afterwards.
        case 0:
            append(operator_prompt("prompt " + n));
            open_uses.clear();
            break;
        case 1:
            append(schema::AssistantTextAppended {"text " + n});
            open_uses.clear();
            break;
        case 2:
        case 3:
            open_uses.push_back(append(use("c" + n, next(2) == 0 ? "Read" : "Write")));
            break;
        case 4:
        case 5:
            if (!open_uses.empty()) {
                const EventSeq use_seq = open_uses.front();
                open_uses.erase(open_uses.begin());
                append(result(use_seq, "result " + n));
                // The context a result brings often lands after the frame already showed the result.
                if (next(2) == 0) {
                    compare("result before its context");
                    append(schema::ContextInjected {.caused_by = use_seq, .text = "context " + n});
                }
            }
            break;
        case 6:
            if (!open_uses.empty()) {
                const EventSeq use_seq = open_uses.front();
                open_uses.erase(open_uses.begin());
                append(schema::ToolResultOffloaded {.caused_by = use_seq,
                                                    .offload = schema::OffloadRef {.offload_ref = "ref-" + n, .size_bytes = 90'000, .preview = ""},
                                                    .status = {},
                                                    .result_inline_head = "head " + n});
            }
            break;
        case 7:
            append(schema::FileFreed {.path = "f" + n + ".txt"});
            break;
        case 8:
            append(schema::MemoryRecalled {.lines = {"memory " + n, "more " + n}, .hits = {}});
            break;
        case 9:
            append(schema::AssistantInterrupted {.reason = "stopped " + n});
            open_uses.clear();
            break;
        case 10:
            append(schema::ClaimContended {.path = "g" + n, .waiter = "bo-2"});
            break;
        default:
            if (next(4) == 0) {
                append(schema::Compaction {.evicted_from_frame_seqs = {}, .frame_handoff_text = "handoff " + n, .prev_frame_seq = std::nullopt,
                                           .frame_head = next(2) == 0 ? "" : "head " + n});
                open_uses.clear();
            } else {
                append(schema::AssistantReasoningDetails {.details = schema::JsonValue(std::string("why " + n))});
            }
            break;
        }
        compare("step " + n);
    }
    EXPECT_GT(compared, 300);

    // A bound below what was folded starts the window over.
    ASSERT_TRUE(projector.extend(log.reader, 5).has_value());
    EXPECT_EQ(projector.messages("sys").value(), project_messages_up_to(log.reader, "sys", "esme-00001", 5).value());
}

TEST(TranscriptProjection, ReadersOfAnEmptyLogGiveTheirDefaults)
{
    platform_test::TempDir temp;
    const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
    const auto path = zerudur_events::store::task_events_db_path(temp.path(), task);
    std::filesystem::create_directories(path.parent_path());
    auto log = zerudur_events::writer::EventLog::open(path, zerudur_events::store::LogScope::task(task)).value();

    EXPECT_EQ(read_latest_compaction(log.reader).value(), std::nullopt);
    EXPECT_TRUE(read_latest_todo_list(log.reader).value().empty());
    EXPECT_EQ(read_latest_todo_status(log.reader).value(), TodoStatus {});
    EXPECT_EQ(project_messages_since_compaction(log.reader, "sys", "me").value(), std::vector<ChatMessage> {plain_message(ChatRole::System, "sys")});
}

} // namespace
} // namespace zerudur_core::model
