// What the execution records after a tool call returned its output: the result, the follow-up
// events in their order, the session fields the output carries, the enricher's material and the
// context texts for the model; and the head kept in the log for an output spilled to a file.
#include "../run/run_fixture.h"

#include "vaziror_ururu/exec/bash_tool.h"
#include "run/dispatch.h"
#include "zerudur_events/offload/offload_store.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zerudur_core::run::steps::test {
namespace {

namespace fs = std::filesystem;
namespace schema = zerudur_events::schema;
namespace mc = model_call;
using run::test::Harness;
using run::test::tool_call;
using vaziror_ururu::ToolOutput;

class RecordingEnricher final : public mc::FrameEnricher {
public:
    std::vector<mc::EnrichmentPoint> points;
    mc::Enrichment enrich(const mc::EnrichmentPoint& point, std::uint32_t, std::uint32_t) override
    {
        points.push_back(point);
        return mc::Enrichment {.events = {schema::EventPayload {schema::ContextInjected {.caused_by = 0, .text = "recalled"}}},
                               .form = mc::EnrichmentMessages::None,
                               .messages = {}};
    }
};

class ContextHooks final : public ToolHooks {
public:
    PreToolUseOutcome pre_tool_use(std::string_view, const schema::JsonValue&, const vaziror_ururu::ToolContext&,
                                   const platform::CancellationToken&) override
    {
        return {};
    }
    std::string post_tool_use(std::string_view, const schema::JsonValue&, const vaziror_ururu::ToolContext&, const ToolOutput&,
                              const platform::CancellationToken&) override
    {
        return "hook context";
    }
    std::string post_tool_use_failure(std::string_view, const schema::JsonValue&, const vaziror_ururu::ToolContext&, std::string_view,
                                      const platform::CancellationToken&) override
    {
        return {};
    }
};

platform::Blake3Digest digest(std::uint8_t fill)
{
    platform::Blake3Digest value {};
    value.fill(fill);
    return value;
}

// Runs one call of `Shell` whose tool returns `output`, with an enricher installed.
struct OneCall {
    Harness h;
    std::shared_ptr<RecordingEnricher> enricher = std::make_shared<RecordingEnricher>();

    explicit OneCall(ToolOutput output)
        : h([output](std::string_view, const nlohmann::json&, const platform::CancellationToken&) -> vaziror_ururu::ToolResult { return output; })
    {
        h.session->components.frame_enricher = enricher;
    }
    void run()
    {
        auto flow = dispatch_tool_calls(*h.session, {tool_call("c1", "Shell", R"({"command":"true"})")}, h.cancel, platform::CancellationToken::never(), Parking::Unavailable);
        ASSERT_TRUE(flow.has_value()) << flow.error().to_string();
        EXPECT_TRUE(flow->is<ToolFlow::Continue>());
    }
    std::vector<std::string> injected_texts() const
    {
        std::vector<std::string> out;
        for (const auto& event : h.events())
            if (const auto* injected = std::get_if<schema::ContextInjected>(&event.payload.value))
                out.push_back(injected->text);
        return out;
    }
};

TEST(ToolOutputRecords, FollowUpsEnrichmentAndContextComeInTheirOrder)
{
    const fs::path path = "/work/a.txt";
    ToolOutput output = ToolOutput::plain("wrote a.txt")
                            .with_file_change(vaziror_ururu::FileChange {.path = path, .change = vaziror_ururu::WrittenChange {digest(1), digest(2)}})
                            .with_todos({vaziror_ururu::TodoItem {.content = "ship it", .status = "in_progress", .active_form = "shipping it"}});
    output.design_document_opened = true;
    output.revealed_node = "node-7";
    output.skill_note = "skill instructions";
    OneCall call(std::move(output));
    call.h.session->components.hooks = std::make_shared<ContextHooks>();
    // The session read the file when it held other content: someone changed it since.
    call.h.session->state.read_files[path.string()] = digest(9);
    call.run();

    EXPECT_EQ(call.h.kinds(), (std::vector<std::string> {"tool.use.appended", "tool.result.appended", "file.changed", "todo.written",
                                                         "design.document.opened", "design.node.revealed", "context.injected", "context.injected",
                                                         "context.injected", "context.injected"}));
    EXPECT_EQ(call.injected_texts(),
              (std::vector<std::string> {"recalled", "skill instructions", "hook context",
                                         "/work/a.txt was changed by another agent or an external change since you last read it — re-read if your "
                                         "edit depends on the rest of it."}));
    ASSERT_EQ(call.enricher->points.size(), 1u);
    EXPECT_EQ(call.enricher->points.front(), (mc::EnrichmentPoint {.kind = mc::EnrichmentPointKind::ToolFinished, .flag = false, .text = "wrote a.txt"}));
    EXPECT_EQ(call.h.session->state.read_files.at(path.string()), digest(2));
    for (const auto& event : call.h.events()) {
        if (const auto* todo = std::get_if<schema::TodoWritten>(&event.payload.value)) {
            EXPECT_EQ(todo->items, (std::vector<schema::TodoItem> {{"ship it", schema::TodoStatus::InProgress, "shipping it"}}));
        }
        if (const auto* revealed = std::get_if<schema::DesignNodeRevealed>(&event.payload.value)) {
            EXPECT_EQ(revealed->id, "node-7");
        }
    }
}

// The events of one call reach the log in one transaction: consecutive seqs right after the call
// when the log takes them, and none of them (not even the result) when it refuses one of them, in
// which case the enricher's messages are not queued either.
TEST(ToolOutputRecords, TheEventsOfOneCallAreStoredTogetherOrNotAtAll)
{
    class ScriptedEnricher final : public mc::FrameEnricher {
    public:
        explicit ScriptedEnricher(schema::EventPayload event)
            : m_event(std::move(event))
        {
        }
        mc::Enrichment enrich(const mc::EnrichmentPoint&, std::uint32_t, std::uint32_t) override
        {
            return mc::Enrichment {.events = {m_event}, .form = mc::EnrichmentMessages::Queue, .messages = {model::plain_message(model::ChatRole::User, "recall")}};
        }

    private:
        schema::EventPayload m_event;
    };
    struct Case {
        std::string_view name;
        schema::EventPayload enriched;
        std::vector<std::string> kinds;
        std::size_t queued_messages;
    };
    const Case cases[] = {
        {"a log that takes every event", schema::ContextInjected {.caused_by = 0, .text = "recalled"},
         {"tool.use.appended", "tool.result.appended", "file.changed", "todo.written", "context.injected", "context.injected"}, 1},
        {"an event the log refuses", schema::Unrecognized {.text = "{}"}, {"tool.use.appended"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolOutput output = ToolOutput::plain("wrote a.txt")
                                .with_file_change(vaziror_ururu::FileChange {.path = "/work/a.txt", .change = vaziror_ururu::WrittenChange {std::nullopt, digest(2)}})
                                .with_todos({vaziror_ururu::TodoItem {.content = "ship it", .status = "pending", .active_form = "shipping it"}});
        output.skill_note = "skill instructions";
        OneCall call(std::move(output));
        call.h.session->components.frame_enricher = std::make_shared<ScriptedEnricher>(c.enriched);
        auto flow = dispatch_tool_calls(*call.h.session, {tool_call("c1", "Shell", R"({"command":"true"})")}, call.h.cancel, platform::CancellationToken::never(), Parking::Unavailable);
        const bool stored = c.kinds.size() > 1;
        EXPECT_EQ(flow.has_value(), stored);
        if (!flow.has_value()) {
            EXPECT_EQ(flow.error().kind, RunErrorKind::Log);
        }
        EXPECT_EQ(call.h.kinds(), c.kinds);
        const auto events = call.h.events();
        for (std::size_t index = 1; index < events.size(); ++index)
            EXPECT_EQ(events[index].seq, events.front().seq + index);
        EXPECT_EQ(call.h.session->state.pending_injections.size(), c.queued_messages);
    }
}

TEST(ToolOutputRecords, StaleReadNotices)
{
    const fs::path path = "/work/a.txt";
    struct Case {
        std::string_view name;
        std::optional<platform::Blake3Digest> recorded;
        std::variant<vaziror_ururu::WrittenChange, vaziror_ururu::Deletion> change;
        std::vector<std::string> notices;
    };
    const Case cases[] = {
        {"overwrite of a file nobody changed since the read", digest(1), vaziror_ururu::WrittenChange {digest(1), digest(2)}, {}},
        {"a file the session never read", std::nullopt, vaziror_ururu::WrittenChange {digest(1), digest(2)}, {}},
        {"deletion of a read file", digest(1), vaziror_ururu::Deletion {},
         {"/work/a.txt has been deleted and no longer exists in the workspace — disregard the earlier contents you read."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneCall call(ToolOutput::plain("done").with_file_change(vaziror_ururu::FileChange {.path = path, .change = c.change}));
        call.h.session->components.frame_enricher.reset();
        if (c.recorded.has_value())
            call.h.session->state.read_files[path.string()] = *c.recorded;
        call.run();
        EXPECT_EQ(call.injected_texts(), c.notices);
    }
}

TEST(ToolOutputRecords, SessionFieldsTheOutputCarries)
{
    struct Case {
        std::string_view name;
        std::function<void(ToolOutput&)> fill;
        std::function<void(const AgentSession&)> check;
        std::size_t enricher_calls;
    };
    const Case cases[] = {
        {"a plain output leaves them and is enriched", [](ToolOutput&) {},
         [](const AgentSession& s) {
             EXPECT_FALSE(s.state.pending_handoff.has_value());
             EXPECT_EQ(s.state.child_reports, (std::optional<std::vector<std::string>> {{"earlier"}}));
         },
         1},
        {"a handoff text is kept for the boundary and not enriched", [](ToolOutput& o) { o.compaction_note = "my handoff"; },
         [](const AgentSession& s) { EXPECT_EQ(s.state.pending_handoff, "my handoff"); }, 0},
        {"child reports replaced",
         [](ToolOutput& o) {
             o.memory_summary = "summary";
             o.workflow_verdict = std::optional<std::vector<std::string>> {{"finding"}};
         },
         [](const AgentSession& s) {
             EXPECT_EQ(s.state.child_summary, "summary");
             EXPECT_EQ(s.state.child_reports, (std::optional<std::vector<std::string>> {{"finding"}}));
         },
         1},
        {"child report list cleared", [](ToolOutput& o) { o.workflow_verdict = std::optional<std::vector<std::string>> {}; },
         [](const AgentSession& s) { EXPECT_FALSE(s.state.child_reports.has_value()); }, 1},
        {"working directory moved", [](ToolOutput& o) { o.shell_note = "/work/sub"; },
         [](const AgentSession& s) { EXPECT_EQ(s.components.working_directory, fs::path("/work/sub")); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolOutput output = ToolOutput::plain("done");
        c.fill(output);
        OneCall call(std::move(output));
        call.h.session->state.child_reports = std::vector<std::string> {"earlier"};
        call.run();
        c.check(*call.h.session);
        EXPECT_EQ(call.enricher->points.size(), c.enricher_calls);
    }
}

TEST(ToolOutputRecords, ASpilledOutputKeepsAUtf8HeadAndOffloadsTheWholeFile)
{
    const std::string ascii(100000, 'a');
    const std::string straddling = std::string(51199, 'a') + "\xc3\xa9" + std::string(100, 'b');
    const std::string invalid = "ab\xff" + std::string(200, 'c');
    struct Case {
        std::string_view name;
        std::string content;
        std::string head;
    };
    const Case cases[] = {
        {"long ASCII", ascii, std::string(51200, 'a')},
        {"a character across the limit", straddling, std::string(51199, 'a')},
        {"an invalid byte early on", invalid, "ab\xef\xbf\xbd" + std::string(200, 'c')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const fs::path staging = zerudur_events::offload::offload_staging_dir(h.log_path.parent_path());
        fs::create_directories(staging);
        const fs::path spill = staging / "spill.out";
        std::ofstream(spill, std::ios::binary) << c.content;
        const auto output = vaziror_ururu::exec::shell_file_output(vaziror_ururu::exec::OutputFile {.path = spill, .length = c.content.size()});

        auto enricher = std::make_shared<RecordingEnricher>();
        h.session->components.frame_enricher = enricher;
        h.session->components.tools = std::make_shared<run::test::FakeTools>(
            std::vector<std::string> {"Shell"},
            [output](std::string_view, const nlohmann::json&, const platform::CancellationToken&) -> vaziror_ururu::ToolResult { return output; });
        auto flow = dispatch_tool_calls(*h.session, {tool_call("c1", "Shell", R"({"command":"yes"})")}, h.cancel, platform::CancellationToken::never(), Parking::Unavailable);
        ASSERT_TRUE(flow.has_value()) << flow.error().to_string();

        const schema::ToolResultOffloaded* offloaded = nullptr;
        const auto events = h.events();
        for (const auto& event : events)
            if (const auto* found = std::get_if<schema::ToolResultOffloaded>(&event.payload.value))
                offloaded = found;
        ASSERT_NE(offloaded, nullptr);
        EXPECT_EQ(offloaded->result_inline_head, c.head);
        auto blob = zerudur_events::offload::read_offload_blob(h.log_path.parent_path(), offloaded->offload.offload_ref);
        ASSERT_TRUE(blob.has_value());
        EXPECT_EQ(blob->size(), c.content.size());
        ASSERT_EQ(enricher->points.size(), 1u);
        EXPECT_EQ(enricher->points.front().text, c.head);
    }
}

} // namespace
} // namespace zerudur_core::run::steps::test
