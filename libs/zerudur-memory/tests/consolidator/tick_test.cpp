// Consolidator ticks end to end over a real memory.db with a scripted consolidator model: the pre
// pass (refused once, then drafts), the final pass (keeps, merges, discards and supersedes), and the
// abort rows of both passes. Each tick runs on the test thread, except the dispatcher test, where
// two ticks race on their own tasks.
#include "zerudur_memory/consolidator/prompts.h"
#include "zerudur_memory/consolidator/tick.h"

#include "memory_test_support.h"

#include "zerudur_core/model/chat_stream.h"

#include "platform/channel.h"
#include "platform/codec/value_decode.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>

namespace zerudur_memory::consolidator {
namespace {

using namespace zerudur_core::model;
using nlohmann::json;
using test::count_rows;
using zerudur_events::schema::EventPayload;

constexpr std::string_view kScope = "project:0190f0e0-0000-7000-8000-000000000001";
constexpr std::string_view kSession = "implementer-0190f0e0-0000-7000-8000-0000000000aa";
constexpr std::int64_t kNow = 1'700'000'000'000'000;

// One scripted model turn: tool calls (name, arguments), text, and how it finished.
struct ScriptedTurn {
    std::vector<std::pair<std::string, json>> calls {};
    std::string text {};
    std::optional<FinishReason> finish = FinishReason::ToolCalls;
};

// The consolidator model: answers each chat with the next scripted turn and keeps the requests.
class ScriptedModel final : public ModelCalls {
public:
    struct Script {
        std::mutex mutex;
        std::deque<ScriptedTurn> turns;
        std::vector<ChatRequest> requests;
    };
    explicit ScriptedModel(std::shared_ptr<Script> script)
        : m_script(std::move(script))
    {
    }
    std::expected<ChatStream, RouterError> chat(ChatRequest request, std::stop_token) override
    {
        ScriptedTurn turn;
        {
            std::lock_guard lock(m_script->mutex);
            m_script->requests.push_back(std::move(request));
            if (!m_script->turns.empty()) {
                turn = std::move(m_script->turns.front());
                m_script->turns.pop_front();
            } else {
                turn = ScriptedTurn { .text = "nothing more", .finish = FinishReason::Stop };
            }
        }
        auto [sender, receiver] = platform::make_unbounded_channel<ChatStreamResult>();
        if (!turn.text.empty())
            static_cast<void>(sender.try_send(ChatStreamEvent { ChatTextDelta { turn.text } }));
        int index = 0;
        for (auto& [name, arguments] : turn.calls) {
            auto args = platform::codec::parse_json_value(arguments.dump());
            static_cast<void>(sender.try_send(ChatStreamEvent { ChatToolCall { ToolCall { fmt::format("call-{}", index++), name, *args } } }));
        }
        if (turn.finish)
            static_cast<void>(sender.try_send(ChatStreamEvent { ChatFinish { *turn.finish } }));
        return std::move(receiver);
    }
    std::expected<ChatStream, RouterError> chat_with_binding(ChatRequest request, redozuv_ivadidad::ModelBinding, std::stop_token stop) override
    {
        return chat(std::move(request), stop);
    }
    std::uint32_t context_window() override { return 0; }
    std::uint32_t context_window_warm(std::stop_token) override { return 0; }
    std::uint32_t context_window_for(std::optional<redozuv_ivadidad::ModelBinding>, std::stop_token) override { return 0; }
    void report_context_usage(std::uint32_t, std::uint32_t) override { }
    void report_compaction_state(CompactionState) override { }

private:
    std::shared_ptr<Script> m_script;
};

// A stand-in for the memory search tool: "reads" the ids it is asked for and records them.
class RecordingSearch final : public vaziror_ururu::Tool {
public:
    explicit RecordingSearch(std::shared_ptr<vaziror_ururu::memory::RetrievedLongIds> retrieved)
        : m_retrieved(std::move(retrieved))
    {
    }
    std::string_view name() const override { return "SearchMemory"; }
    std::string_view description() const override { return "search"; }
    const json& input_schema() const override { return m_schema; }
    vaziror_ururu::ToolResult execute(const json& arguments, const vaziror_ururu::ToolContext&, const platform::CancellationToken&) const override
    {
        for (const auto& id : arguments.at("ids"))
            m_retrieved->with_lock([&](auto& ids) { ids.insert(id.get<std::int64_t>()); });
        return vaziror_ururu::ToolOutput::plain("found");
    }

private:
    std::shared_ptr<vaziror_ururu::memory::RetrievedLongIds> m_retrieved;
    json m_schema = json::object();
};

class DenyingGate final : public zerudur_core::gate::ActionGate {
public:
    zerudur_core::gate::PendingGateDecision judge_call(const zerudur_core::gate::GateCall&) const override
    {
        return zerudur_core::gate::PendingGateDecision::ready(zerudur_core::gate::decision::Deny { "looks unsafe", true, std::nullopt });
    }
    zerudur_core::gate::PendingGateDecision judge_ruled_call(const zerudur_core::gate::GateCall& call, const zerudur_core::gate::GateApproval&) const override
    {
        return judge_call(call);
    }
};

void exec(store::MemoryStore& memory, const std::string& text)
{
    auto lease = memory.writer();
    auto done = lease.connection().exec(text);
    ASSERT_TRUE(done.has_value()) << done.error().to_string() << " in " << text;
}

struct Fixture {
    platform_test::TempDir folder;
    std::shared_ptr<store::MemoryStore> memory = test::open_test_store(folder.path());
    std::shared_ptr<ScriptedModel::Script> script = std::make_shared<ScriptedModel::Script>();
    std::shared_ptr<std::vector<EventPayload>> events = std::make_shared<std::vector<EventPayload>>();
    std::shared_ptr<std::mutex> events_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<const zerudur_core::gate::ActionGate> gate {};

    TickContext context()
    {
        return TickContext {
            .store = memory,
            .archive_folder = memory_archive_path(folder.path()),
            .model = [script = script](std::string_view) { return std::make_unique<ScriptedModel>(script); },
            .gate = gate,
            .embed = [](const std::vector<std::string>& texts, std::string_view, std::optional<zerudur_events::ProjectId>)
                -> std::expected<std::vector<KeptVector>, std::string> {
                return std::vector<KeptVector>(texts.size(), std::vector<std::int8_t>(1024, 1));
            },
            .append = [events = events, mutex = events_mutex](const EventPayload& payload) -> std::expected<void, std::string> {
                std::lock_guard lock(*mutex);
                events->push_back(payload);
                return {};
            },
            .agent_names = {},
            .extra_tools = [](std::string_view, std::shared_ptr<vaziror_ururu::memory::RetrievedLongIds> retrieved) {
                return std::vector<std::shared_ptr<const vaziror_ururu::Tool>> { std::make_shared<RecordingSearch>(std::move(retrieved)) };
            },
            .tool_context = {},
            .clock = [] { return kNow; },
        };
    }

    void short_rows(std::int64_t first, std::int64_t last)
    {
        for (auto id = first; id <= last; ++id)
            exec(*memory, fmt::format("INSERT INTO entries (id, tier, scope, kind, content, session_id, actor_role, created_at, event_ts, "
                                      "birth_compaction) VALUES ({0}, 'short', '{1}', 'text', 'row {0}', '{2}', 'implementer', 1, {0}, 0)",
                              id, kScope, kSession));
        ASSERT_TRUE(queue_compaction_claims(*memory, kSession, kScope, 1, 5, kNow).has_value());
    }

    void pending_drafts(int count, int first_short = 100)
    {
        for (int index = 0; index < count; ++index) {
            exec(*memory, fmt::format("INSERT INTO entries (id, tier, scope, kind, content, session_id, actor_role, created_at, event_ts, pre_status) "
                                      "VALUES ({0}, 'short', '{1}', 'text', 'row {0}', '{2}', 'implementer', 1, {0}, 'kept')",
                              first_short + index, kScope, kSession));
            exec(*memory, fmt::format("INSERT INTO consolidation_drafts (draft_id, claim_id, project_scope, category, scope, content, confidence, "
                                      "superseded_short_ids, produced_at) VALUES ('d{0:02}', 'c', '{1}', 'fact', '{1}', 'draft {0}', 0.5, '[{2}]', {0})",
                              index, kScope, first_short + index));
        }
    }

    std::vector<std::string> kinds()
    {
        std::lock_guard lock(*events_mutex);
        std::vector<std::string> out;
        for (const auto& event : *events)
            out.push_back(std::string(event.kind()));
        return out;
    }
    std::string abort_reason()
    {
        std::lock_guard lock(*events_mutex);
        for (const auto& event : *events)
            if (const auto* aborted = std::get_if<zerudur_events::schema::ConsolidationAborted>(&event.value))
                return aborted->reason;
        return "";
    }
};

json pre_submission(std::vector<std::int64_t> covered, std::vector<std::int64_t> discarded)
{
    return json { { "memories", json::array({ json { { "category", "procedural" }, { "scope", "project" }, { "content", "use the wrapper" },
                                    { "confidence", 0.85 }, { "covers_short_ids", covered } } }) },
        { "discarded_short_ids", discarded } };
}

TEST(ConsolidatorTick, PrePassIsRefusedOnceThenCommitsDrafts)
{
    Fixture fixture;
    ASSERT_TRUE(fixture.memory);
    fixture.short_rows(1, 4);
    fixture.script->turns = {
        { .calls = { { "SubmitPreDrafts", pre_submission({ 1, 2 }, { 3 }) } } },
        { .calls = { { "SubmitPreDrafts", pre_submission({ 1, 2 }, { 3, 4 }) } } },
    };
    dispatch_consolidation(fixture.context(), kScope, platform::CancellationToken::never());

    EXPECT_EQ(fixture.kinds(), (std::vector<std::string> { "memory.pre_consolidator.claimed", "memory.consolidation.draft.emitted" }));
    EXPECT_EQ(count_rows(*fixture.memory, "SELECT COUNT(*) FROM consolidation_claims WHERE state = 'done' AND no_requeue = 1"), 1);
    EXPECT_EQ(count_rows(*fixture.memory, fmt::format("SELECT COUNT(*) FROM consolidation_drafts WHERE scope = '{}'", kScope)), 1);
    EXPECT_EQ(count_rows(*fixture.memory, "SELECT COUNT(*) FROM entries WHERE pre_status = 'discarded'"), 2);
    ASSERT_EQ(fixture.script->requests.size(), 2U);
    const auto& first = fixture.script->requests.front();
    std::vector<vaziror_ururu::memory::ShortRow> shown;
    for (std::int64_t id = 1; id <= 4; ++id)
        shown.push_back({ id, fmt::format("row {}", id), "text", std::string(kScope), std::nullopt });
    EXPECT_EQ(std::get<TextContent>(first.messages.at(1).content).text, build_pre_pass_input(kScope, shown));
    EXPECT_EQ(std::get<TextContent>(first.messages.at(0).content).text, pre_consolidator_prompt());
    const auto& refusal = fixture.script->requests.back().messages.back();
    EXPECT_EQ(refusal.role, ChatRole::Tool);
    EXPECT_NE(std::get<TextContent>(refusal.content).text.find("short ids [4] were shown in this batch"), std::string::npos);
}

TEST(ConsolidatorTick, PrePassAbortRows)
{
    struct Case {
        std::string_view name;
        std::deque<ScriptedTurn> turns;
        bool gate_denies;
        std::string reason;
        std::string_view claim_state;
        int failures;
    };
    const Case cases[] = {
        { "no submission", { { .text = "done", .finish = FinishReason::Stop } }, false, "the model ended its turn without calling `SubmitPreDrafts`",
            "queued", 1 },
        { "content filter", { { .finish = FinishReason::ContentFilter } }, false,
            "the provider's content filter stopped the response (finish_reason=content_filter)", "failed", 0 },
        { "incomplete turns", { { .finish = FinishReason::Length }, { .finish = std::nullopt }, { .finish = FinishReason::Length } }, false,
            "provider fault: the model ended 3 turns incomplete (finish_reason=length) without a submission", "queued", 1 },
        { "safety gate", { { .calls = { { "SearchMemory", json { { "ids", json::array() } } } } },
                             { .calls = { { "SearchMemory", json { { "ids", json::array() } } } } },
                             { .calls = { { "SearchMemory", json { { "ids", json::array() } } } } } },
            true, "safety: aborted on safety: 3 consecutive safety-classifier blocks in this one-shot; the last was: looks unsafe", "queued", 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        ASSERT_TRUE(fixture.memory);
        if (c.gate_denies)
            fixture.gate = std::make_shared<DenyingGate>();
        fixture.short_rows(1, 2);
        fixture.script->turns = c.turns;
        dispatch_consolidation(fixture.context(), kScope, platform::CancellationToken::never());
        EXPECT_EQ(fixture.kinds(), (std::vector<std::string> { "memory.consolidation.aborted" }));
        EXPECT_EQ(fixture.abort_reason(), c.reason);
        EXPECT_EQ(count_rows(*fixture.memory, fmt::format("SELECT COUNT(*) FROM consolidation_claims WHERE state = '{}' AND failures = {}", c.claim_state,
                                                  c.failures)),
            1);
    }

    // An empty batch fails the claim without a charge.
    Fixture fixture;
    ASSERT_TRUE(fixture.memory);
    fixture.short_rows(1, 2);
    exec(*fixture.memory, "UPDATE entries SET pre_status = 'discarded'");
    dispatch_consolidation(fixture.context(), kScope, platform::CancellationToken::never());
    EXPECT_EQ(fixture.abort_reason(), "empty short batch");
    EXPECT_EQ(count_rows(*fixture.memory, "SELECT COUNT(*) FROM consolidation_claims WHERE state = 'failed' AND failures = 0"), 1);
    EXPECT_TRUE(fixture.script->requests.empty());
}

TEST(ConsolidatorTick, FinalPassKeepsMergesDiscardsAndSupersedes)
{
    Fixture fixture;
    ASSERT_TRUE(fixture.memory);
    fixture.pending_drafts(10);
    exec(*fixture.memory, fmt::format("INSERT INTO entries (id, tier, category, scope, kind, content, content_hash, session_id, actor_role, created_at, "
                                      "event_ts) VALUES (500, 'long', 'fact', '{}', 'text', 'stale', zeroblob(32), 's', 'consolidator', 1, 1)",
                              kScope));
    json commits = json::array();
    commits.push_back({ { "draft_id", "d00" }, { "action", "keep" }, { "supersede_long_ids", { 500 } }, { "related_to_drafts", { "d02" } } });
    commits.push_back({ { "draft_id", "d01" }, { "action", "merge" }, { "merged_with", "d00" } });
    commits.push_back({ { "draft_id", "d02" }, { "action", "keep" }, { "edited_scope", "user" } });
    for (int index = 3; index < 10; ++index)
        commits.push_back({ { "draft_id", fmt::format("d{:02}", index) }, { "action", "discard" } });
    fixture.script->turns = {
        // Superseding before reading is refused; the model reads, then submits again.
        { .calls = { { "SubmitFinalCommits", json { { "commits", commits } } } } },
        { .calls = { { "SearchMemory", json { { "ids", { 500 } } } } } },
        { .calls = { { "SubmitFinalCommits", json { { "commits", commits } } } } },
    };
    dispatch_consolidation(fixture.context(), kScope, platform::CancellationToken::never());

    EXPECT_EQ(fixture.kinds(), (std::vector<std::string> { "memory.consolidation.finalized" }));
    {
        std::lock_guard lock(*fixture.events_mutex);
        const auto& finalized = std::get<zerudur_events::schema::ConsolidationFinalized>(fixture.events->front().value);
        EXPECT_EQ(finalized.produced_long_count, 2U);
        EXPECT_EQ(finalized.superseded_long_count, 1U);
        EXPECT_TRUE(finalized.llm_call_id.starts_with("final-consolidator:" + std::string(kScope) + ":"));
    }
    EXPECT_EQ(count_rows(*fixture.memory, "SELECT COUNT(*) FROM entries WHERE tier = 'long' AND embedding_present = 1"), 2);
    EXPECT_EQ(count_rows(*fixture.memory, "SELECT COUNT(*) FROM vec_index"), 2);
    EXPECT_EQ(count_rows(*fixture.memory, "SELECT COUNT(*) FROM entries WHERE id = 500"), 0);
    EXPECT_EQ(count_rows(*fixture.memory, "SELECT COUNT(*) FROM entry_relations"), 1);
    EXPECT_EQ(count_rows(*fixture.memory, "SELECT COUNT(*) FROM consolidations"), 1);
    EXPECT_EQ(count_rows(*fixture.memory, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'novelty_generation'"), 1);
    EXPECT_EQ(count_rows(*fixture.memory, "SELECT COUNT(*) FROM consolidation_drafts WHERE state = 'discarded'"), 7);
    auto archive = memory_archive_path(fixture.folder.path());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(archive), std::filesystem::directory_iterator()), 1);
    const auto& refusal = fixture.script->requests.at(1).messages.back();
    EXPECT_NE(std::get<TextContent>(refusal.content).text.find("supersede_long_ids [500] were not retrieved this pass"), std::string::npos);
}

TEST(ConsolidatorTick, FinalPassAbortRows)
{
    struct Case {
        std::string_view name;
        ScriptedTurn turn;
        std::string reason;
        std::int64_t drafts_still_bound;
    };
    const Case cases[] = {
        { "content filter", { .finish = FinishReason::ContentFilter }, "the provider's content filter stopped the response (finish_reason=content_filter)",
            10 },
        { "no submission", { .text = "I am done", .finish = FinishReason::Stop }, "the model ended its turn without calling `SubmitFinalCommits`", 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        ASSERT_TRUE(fixture.memory);
        fixture.pending_drafts(10);
        fixture.script->turns = { c.turn };
        dispatch_consolidation(fixture.context(), kScope, platform::CancellationToken::never());
        EXPECT_EQ(fixture.abort_reason(), c.reason);
        EXPECT_EQ(count_rows(*fixture.memory, "SELECT COUNT(*) FROM drain_locks WHERE state = 'aborted' AND no_requeue = 1"), 1);
        EXPECT_EQ(count_rows(*fixture.memory, "SELECT COUNT(*) FROM consolidation_drafts WHERE drain_id IS NOT NULL"), c.drafts_still_bound);
    }

    // Drafts settled before the drain loaded them: "nothing to finalize".
    Fixture fixture;
    ASSERT_TRUE(fixture.memory);
    fixture.pending_drafts(10);
    auto drain = try_begin_drain(*fixture.memory, kScope, "s", kNow);
    ASSERT_TRUE(drain && *drain);
    exec(*fixture.memory, "UPDATE consolidation_drafts SET state = 'discarded'");
    auto events = run_final_pass(fixture.context(), **drain, "w", platform::CancellationToken::never());
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(std::get<zerudur_events::schema::ConsolidationAborted>(events->front().value).reason, "nothing to finalize");
}

TEST(ConsolidatorTick, RacingTicksOpenOneDrain)
{
    Fixture fixture;
    ASSERT_TRUE(fixture.memory);
    fixture.pending_drafts(10);
    json commits = json::array();
    for (int index = 0; index < 10; ++index)
        commits.push_back({ { "draft_id", fmt::format("d{:02}", index) }, { "action", "discard" } });
    fixture.script->turns = { { .calls = { { "SubmitFinalCommits", json { { "commits", commits } } } } } };
    {
        ConsolidatorDispatcher dispatcher(fixture.context());
        dispatcher.start_tick(std::string(kScope));
        dispatcher.start_tick(std::string(kScope));
        dispatcher.wait_idle_for_testing();
    }
    EXPECT_EQ(count_rows(*fixture.memory, "SELECT COUNT(*) FROM drain_locks"), 1);
    EXPECT_EQ(fixture.kinds(), (std::vector<std::string> { "memory.consolidation.finalized" }));
}

} // namespace
} // namespace zerudur_memory::consolidator
