// InspectLog against real logs: listing, filters, search, offloaded bodies under the byte budget, and
// reads of other sessions' logs through an inspector that refuses some handles.
#include "vaziror_ururu/collab/inspect_log_tool.h"

#include "platform/blocking_pool.h"
#include "platform_test/temp_dir.h"
#include "zerudur_events/offload/offload_store.h"
#include "zerudur_events/offload/time_stamp.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace vaziror_ururu::collab {
namespace {

using nlohmann::json;
namespace schema = zerudur_events::schema;
using zerudur_events::EventSeq;

const std::string kOwner = "implementer-0190a5d1-ac96-774b-bcce-b302099a8057";
const std::string kLeader = "leader-0190a5d1-ac96-774b-bcce-b302099a8058";

std::string agent_actor(const std::string& handle, schema::SenderRole role)
{
    return schema::PromptSource {schema::PromptSource::Agent {handle, role}}.to_actor_id();
}

// One real task log in its own folder.
struct TaskLog {
    std::filesystem::path folder;
    std::filesystem::path db;
    std::optional<zerudur_events::writer::EventLog> log;

    explicit TaskLog(const std::filesystem::path& base)
    {
        const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
        db = zerudur_events::store::task_events_db_path(base, task);
        folder = db.parent_path();
        std::filesystem::create_directories(folder);
        auto opened = zerudur_events::writer::EventLog::open(db, zerudur_events::store::LogScope::task(task));
        EXPECT_TRUE(opened.has_value());
        if (opened)
            log.emplace(std::move(*opened));
    }

    EventSeq add(schema::EventPayload payload, std::string actor)
    {
        auto seq = log->writer.append(payload, std::move(actor));
        EXPECT_TRUE(seq.has_value());
        return seq.value_or(0);
    }

    std::string time_of(EventSeq seq) const
    {
        auto reader = zerudur_events::reader::EventReader::open(db);
        auto event = reader->event_at(seq);
        return zerudur_events::offload::rfc3339_from_epoch_micros((*event)->created_at);
    }
};

schema::JsonValue args_of(std::string_view text)
{
    return schema::parse_json_value(text).value();
}

schema::BusMessage mail(std::string body, std::vector<schema::BusAudience> audience, schema::SenderRole role)
{
    schema::BusMessage message;
    message.body = std::move(body);
    message.audience = std::move(audience);
    message.sender_role = role;
    return message;
}

// The owner's own log: an operator prompt, a reply, a Read call with its result, a message from its
// Leader and one to it, and a todo list.
void fill_own_log(TaskLog& log)
{
    const auto me = agent_actor(kOwner, schema::SenderRole::Worker);
    log.add(schema::PromptReceived {.source = {schema::PromptSource::Operator {"desktop"}}, .body = "please fix the parser", .client_refs = {}, .sent_at_epoch_micros = {}},
            "operator:desktop");
    log.add(schema::AssistantTextAppended {.content = "I will read parser.cpp"}, me);
    const auto use = log.add(schema::ToolUseAppended {.tool = "Read", .call_id = "c1", .args = args_of(R"({"file_path":"parser.cpp"})")}, me);
    log.add(schema::ToolResultAppended {.caused_by = use, .result_inline = "int parse() { return 42; }", .status = {schema::ToolStatus::Ok {}}}, me);
    log.add(schema::AgentMessage {.message = mail("status?", {{schema::BusAudience::Handle {kOwner}}}, schema::SenderRole::Leader)},
            agent_actor(kLeader, schema::SenderRole::Leader));
    log.add(schema::AgentMessage {.message = mail("done soon", {{schema::BusAudience::Handle {kLeader}}}, schema::SenderRole::Worker)}, me);
    log.add(schema::TodoWritten {.items = {schema::TodoItem {.content = "fix parser", .status = schema::TodoStatus::InProgress, .active_form = ""}}}, me);
}

ToolContext owner_context()
{
    ToolContext context;
    context.session_handle = kOwner;
    return context;
}

ToolOutput run(const InspectLogTool& tool, const json& arguments)
{
    auto result = tool.execute(arguments, owner_context(), platform::CancellationToken::never());
    EXPECT_TRUE(result.has_value());
    return result.value_or(ToolOutput {});
}

TEST(InspectLogArguments, RefusesBadArgumentsWithTheirTexts)
{
    platform_test::TempDir dir;
    TaskLog own(dir.path());
    const auto tool = InspectLogTool::create(OwnLog {own.db, own.folder}, nullptr, nullptr);
    json nine = json::array();
    for (int index = 0; index < 9; ++index)
        nine.push_back("h" + std::to_string(index));
    struct Case {
        std::string_view name;
        json arguments;
        std::string_view refusal; // a prefix when it ends in ": "
    };
    const Case cases[] = {
        {"agent a number", {{"agent", 3}}, "`agent` must be a session handle or an array of session handles"},
        {"agent entry empty", {{"agent", {"x", ""}}}, "each `agent` entry must be a non-empty session handle"},
        {"nine handles", {{"agent", nine}}, "`agent` lists 9 handles — at most 8 logs per call; split the batch"},
        {"a capitalised category", {{"categories", {"Tools"}}},
         "unknown category `Tools` — valid categories are: user_messages, messages, assistant_text, thinking, tools, memories, todos, files, web_searches, nudges"},
        {"a number category", {{"categories", {1}}}, "each `categories` entry must be a string"},
        {"order Newest", {{"order", " Newest "}}, "unknown order `Newest` — valid values are \"oldest\" and \"newest\""},
        {"before with two logs", {{"agent", {"a", "b"}}, {"before", 3}}, "`before` pages a single log — seqs don't span logs. Call again with one `agent` plus `before` to page that log deeper; a multi-agent call instead reports how far back each log was read"},
        {"regex without pattern", {{"regex", true}, {"pattern", ""}}, "`regex: true` without a `pattern` — pass the pattern to search for"},
        {"regex that does not compile", {{"regex", true}, {"pattern", "(unclosed"}}, "invalid regex pattern: "},
        {"a handle without an inspector", {{"agent", kLeader}}, "cross-log inspection isn't available in this session — omit `agent` to read your own log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto output = run(*tool, c.arguments);
        EXPECT_TRUE(output.is_error());
        if (c.refusal.ends_with(": "))
            EXPECT_TRUE(output.text.starts_with(c.refusal)) << output.text;
        else
            EXPECT_EQ(output.text, c.refusal);
    }
    const auto without_own = InspectLogTool::create(std::nullopt, nullptr, nullptr);
    EXPECT_EQ(run(*without_own, json::object()).text, "log inspection is not available in this session — there is no log reader wired");
}

TEST(InspectLogListing, ListsTheNewestEntriesFromTheOwnersPerspective)
{
    platform_test::TempDir dir;
    TaskLog own(dir.path());
    fill_own_log(own);
    const auto tool = InspectLogTool::create(OwnLog {own.db, own.folder}, nullptr, std::make_shared<platform::BlockingPool>("inspect-test", 1));

    // The default page holds five of the six entries: it is full, so it names the cursor.
    const auto timeline = run(*tool, json::object());
    ASSERT_FALSE(timeline.is_error()) << timeline.text;
    const std::string expected = "Showing 5 log entries across all categories (oldest first):\n\n"
                                 "[seq 2 · " + own.time_of(2) + " · assistant text]\nI will read parser.cpp\n\n"
                                 "[seq 3 · " + own.time_of(3) + " · tool call: Read]\n{\"file_path\":\"parser.cpp\"}\n"
                                 "  └─ [seq 4 · " + own.time_of(4) + " · result: Read (ok)]\nint parse() { return 42; }\n\n"
                                 "[seq 5 · " + own.time_of(5) + " · message from " + kLeader + " (leader)]\nstatus?\n\n"
                                 "[seq 6 · " + own.time_of(6) + " · message to " + kLeader + "]\ndone soon\n\n"
                                 "[seq 7 · " + own.time_of(7) + " · todo list]\n[in_progress] fix parser\n\n"
                                 "[More earlier entries may exist — call again with before:2 to page further back.]";
    EXPECT_EQ(timeline.text, expected);

    struct Case {
        std::string_view name;
        json arguments;
        std::string_view expected_head;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"from user: the operator's prompt only", {{"from", "user"}}, "Showing 1 log entry from `user` in user_messages, messages (oldest first):",
         {"prompt from operator (desktop)]\nplease fix the parser"}, {"status?", "done soon"}},
        {"to the Leader: only what was sent to it", {{"to", kLeader}}, "Showing 1 log entry to `", {"message to " + kLeader}, {"status?"}},
        {"tool with from: no tool calls", {{"tool", "Read"}, {"from", "user"}, {"categories", {"tools"}}}, "No matching log entries for tool `Read` from `user` in tools.", {}, {}},
        {"newest first, two", {{"limit", 2}, {"order", "newest"}}, "Showing 2 log entries across all categories (newest first):",
         {"[seq 7 ", "before:6 to page"}, {"[seq 5 "}},
        {"before one leaves nothing", {{"before", 1}}, "No matching log entries across all categories before seq 1.", {}, {}},
        {"a float limit of 2.5 is the default", {{"limit", 2.5}, {"categories", {"tools"}}}, "Showing 1 log entry in tools (oldest first):", {}, {"More earlier"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto output = run(*tool, c.arguments);
        EXPECT_FALSE(output.is_error()) << output.text;
        EXPECT_TRUE(output.text.starts_with(c.expected_head)) << output.text;
        for (const auto& text : c.present)
            EXPECT_NE(output.text.find(text), std::string::npos) << text << "\n" << output.text;
        for (const auto& text : c.absent)
            EXPECT_EQ(output.text.find(text), std::string::npos) << text << "\n" << output.text;
    }
}

TEST(InspectLogSearch, SearchesWhatWasSaidAndReportsHowFarItGot)
{
    platform_test::TempDir dir;
    TaskLog own(dir.path());
    fill_own_log(own);
    const auto tool = InspectLogTool::create(OwnLog {own.db, own.folder}, nullptr, nullptr);
    struct Case {
        std::string_view name;
        json arguments;
        std::string expected;
    };
    const Case cases[] = {
        {"a case-insensitive needle finds the call by its result",
         {{"pattern", "RETURN 42"}},
         "Showing 1 log entry across all categories matching pattern \"RETURN 42\" (oldest first):\n\n[seq 3 · " + own.time_of(3)
             + " · tool call: Read]\n{\"file_path\":\"parser.cpp\"}\n  └─ [seq 4 · " + own.time_of(4) + " · result: Read (ok)]\nint parse() { return 42; }"},
        {"a regex over messages", {{"pattern", "^st.tus"}, {"regex", true}},
         "Showing 1 log entry across all categories matching regex \"^st.tus\" (oldest first):\n\n[seq 5 · " + own.time_of(5) + " · message from " + kLeader
             + " (leader)]\nstatus?"},
        {"labels are never searched", {{"pattern", "tool call"}}, "No log entries across all categories match pattern \"tool call\"."},
        {"the limit stops the scan at the hit that completed it", {{"pattern", "a"}, {"limit", 1}, {"categories", {"todos", "messages"}}},
         "Showing 1 log entry in todos, messages matching pattern \"a\" (oldest first):\n\n[seq 7 · " + own.time_of(7)
             + " · todo list]\n[in_progress] fix parser\n\n[Searched back to seq 7 — call again with before:7 to search earlier history.]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto output = run(*tool, c.arguments);
        EXPECT_FALSE(output.is_error());
        EXPECT_EQ(output.text, c.expected);
    }
}

TEST(InspectLogSearch, OffloadedBodiesShareOneByteBudget)
{
    platform_test::TempDir dir;
    TaskLog own(dir.path());
    const auto me = agent_actor(kOwner, schema::SenderRole::Worker);
    const auto offloaded = [&](std::string_view marker) {
        std::string body(6 * 1024 * 1024, 'x');
        body.replace(body.size() - 300, marker.size(), marker);
        const auto bytes = std::as_bytes(std::span(body.data(), body.size()));
        auto reference = zerudur_events::offload::write_offload_blob(own.folder, bytes);
        EXPECT_TRUE(reference.has_value());
        const auto use = own.add(schema::ToolUseAppended {.tool = "Bash", .call_id = std::string(marker), .args = args_of(R"({"command":"build"})")}, me);
        own.add(schema::ToolResultOffloaded {.caused_by = use, .offload = *reference, .status = {schema::ToolStatus::Ok {}}, .result_inline_head = ""}, me);
        return reference->offload_ref;
    };
    offloaded("needle-one");
    offloaded("needle-two");
    const auto tool = InspectLogTool::create(OwnLog {own.db, own.folder}, nullptr, nullptr);
    const auto output = run(*tool, {{"pattern", "needle"}, {"categories", {"tools"}}});
    EXPECT_FALSE(output.is_error()) << output.text.substr(0, 400);
    EXPECT_TRUE(output.text.starts_with("Showing 1 log entry in tools matching pattern \"needle\" (oldest first):\n\n[seq 3 ")) << output.text.substr(0, 400);
    EXPECT_NE(output.text.find("[offloaded body match near byte " + std::to_string(6 * 1024 * 1024 - 300) + "]\n…"), std::string::npos);
    EXPECT_NE(output.text.find("needle-two"), std::string::npos);
    EXPECT_TRUE(output.text.ends_with("\n\n[1 offloaded result body in range exceeded the search byte budget and was not searched — narrow the range with "
                                      "before or categories to cover it.]"))
        << output.text.substr(output.text.size() - 300);
}

// Opens the logs it knows and refuses every other handle with the scope text.
class MapInspector final : public CrossLogInspector {
public:
    std::map<std::string, std::filesystem::path> logs;
    std::expected<InspectableLog, std::string> open_log(std::string_view handle) const override
    {
        const auto found = logs.find(std::string(handle));
        if (found == logs.end())
            return std::unexpected(std::string(handle) + " is outside your inspection scope");
        auto reader = zerudur_events::reader::EventReader::open(found->second);
        if (!reader)
            return std::unexpected("no session " + std::string(handle) + " to inspect");
        return InspectableLog {.lock = std::make_shared<std::mutex>(),
                               .reader = std::make_shared<zerudur_events::reader::EventReader>(std::move(*reader)),
                               .offload_dir = found->second.parent_path()};
    }
};

TEST(InspectLogCrossLog, ReadsOtherLogsFromTheirOwnersPerspectiveAndFailsOnlyWhenAllFail)
{
    platform_test::TempDir dir;
    TaskLog theirs(dir.path());
    fill_own_log(theirs);
    auto inspector = std::make_shared<MapInspector>();
    inspector->logs[kOwner] = theirs.db;
    const auto tool = InspectLogTool::create(std::nullopt, inspector, nullptr);

    // Read as another session: the log's owner is still the implementer, so its mail reads as before.
    const auto single = run(*tool, {{"agent", kOwner}, {"categories", {"messages"}}});
    EXPECT_FALSE(single.is_error());
    EXPECT_NE(single.text.find("message to " + kLeader), std::string::npos) << single.text;
    EXPECT_NE(single.text.find("message from " + kLeader + " (leader)"), std::string::npos);

    const auto refused = run(*tool, {{"agent", kLeader}});
    EXPECT_TRUE(refused.is_error());
    EXPECT_EQ(refused.text, kLeader + " is outside your inspection scope");

    const auto twice = run(*tool, {{"agent", {kOwner, kOwner}}, {"categories", {"todos"}}});
    EXPECT_FALSE(twice.text.starts_with("===")) << "the same handle twice is a single-log read";

    const auto mixed = run(*tool, {{"agent", {kOwner, kLeader}}, {"categories", {"todos"}}, {"limit", 1}});
    EXPECT_FALSE(mixed.is_error());
    const std::string first = "=== " + kOwner + " ===\n[seqs below are positions on " + kOwner
        + "'s log; `reply_to` takes the seq shown on a message in your own Inbox, never one read from here]\nShowing 1 log entry in todos (oldest first):";
    EXPECT_TRUE(mixed.text.starts_with(first)) << mixed.text;
    EXPECT_NE(mixed.text.find("[More earlier entries may exist — page this log further back with a single-agent call: agent:\"" + kOwner + "\", before:7.]\n\n=== "
                              + kLeader + " ===\n"),
              std::string::npos)
        << mixed.text;
    EXPECT_TRUE(mixed.text.ends_with("never one read from here]\ncould not inspect this log: " + kLeader + " is outside your inspection scope"));

    const auto all_failed = run(*tool, {{"agent", {kLeader, "tav-x"}}});
    EXPECT_TRUE(all_failed.is_error());
}

} // namespace
} // namespace vaziror_ururu::collab
