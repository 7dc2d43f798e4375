// The frame-head bands and the handoff sizing: pure functions, checked against their exact texts.

#include "zerudur_core/run/steps/compaction.h"
#include "zerudur_core/run/steps/frame_window_bands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zerudur_core::run::steps {
namespace {

namespace schema = zerudur_events::schema;
using zerudur_events::reader::StoredEvent;

constexpr std::int64_t kNoon = 1'700'000'000'000'000; // 2023-11-14T22:13:20Z

StoredEvent event(zerudur_events::EventSeq seq, schema::EventPayload payload)
{
    StoredEvent stored;
    stored.seq = seq;
    stored.payload = std::move(payload);
    return stored;
}

StoredEvent use(zerudur_events::EventSeq seq, std::string tool, schema::JsonValue args)
{
    return event(seq, schema::ToolUseAppended {.tool = std::move(tool), .call_id = "c" + std::to_string(seq), .args = std::move(args)});
}

StoredEvent offloaded(zerudur_events::EventSeq seq, zerudur_events::EventSeq caused_by, std::string ref, std::uint64_t size,
                      bool ok = true)
{
    return event(seq, schema::ToolResultOffloaded {
                          .caused_by = caused_by,
                          .offload = {.offload_ref = std::move(ref), .size_bytes = size, .preview = "p"},
                          .status = ok ? schema::ToolStatus {schema::ToolStatus::Ok {}} : schema::ToolStatus {schema::ToolStatus::Failed {"no"}},
                          .result_inline_head = "head",
                      });
}

schema::JsonValue path_args(std::string path) { return schema::JsonValue {schema::JsonValue::Object {{"path", std::move(path)}}}; }

TEST(CompactionBands, TimeAndIdentity)
{
    struct Case {
        std::string_view name;
        std::int64_t now;
        std::string_view identity;
        std::string_view expected;
    };
    const Case cases[] = {
        {"neither", 0, "", ""},
        {"clock before the epoch", -5, "", ""},
        {"time only", kNoon, "", "## Time\n2023-11-14T22:13:20Z"},
        {"identity only", 0, "agent:ada-1:worker", "## Identity\nagent:ada-1:worker"},
        {"both", kNoon, "agent:ada-1:worker", "## Time\n2023-11-14T22:13:20Z\n\n## Identity\nagent:ada-1:worker"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_time_identity_bands(c.identity, c.now), c.expected);
    }
}

TEST(CompactionBands, Inbox)
{
    schema::BusMessage directive;
    directive.audience = {schema::BusAudience {schema::BusAudience::User {}}};
    directive.body = "stop touching the parser";
    directive.expected = {.kind = schema::ExpectedKind::Answer, .detail = "by noon"};
    directive.references = {schema::ArtifactRef {schema::ArtifactRef::Path {"src/parser.cpp"}},
                            schema::ArtifactRef {schema::ArtifactRef::Offload {{.offload_ref = "blake3-ab", .size_bytes = 70000, .preview = "log"}}}};
    directive.sender_role = schema::SenderRole::Leader;
    directive.sent_at_epoch_micros = kNoon;
    directive.relation = schema::BusRelation::DirectSupervisor;
    schema::BusMessage peer;
    peer.audience = {schema::BusAudience {schema::BusAudience::User {}}};
    peer.body = "which branch?";
    peer.sender_role = schema::SenderRole::Worker;
    const InboxEntry directive_entry {.sender = "agent:lee-7:leader", .seq = 12, .message = directive};
    const std::string directive_line = render_inbox_entry(directive_entry);
    const std::string head = directive_line.substr(0, directive_line.find('\n'));
    EXPECT_NE(head.find("- [seq 12] "), std::string::npos);
    EXPECT_NE(head.find("(agent:lee-7:leader, leader, direct-supervisor)"), std::string::npos);
    EXPECT_NE(head.find(" · 2023-11-14T22:13:20Z"), std::string::npos);
    EXPECT_NE(directive_line.find("\n  stop touching the parser\n  expects: an answer — by noon\n  → file: src/parser.cpp\n  → offloaded "
                                  "content (70000 bytes) — preview: log"),
              std::string::npos);

    const InboxEntry unanswered {.sender = "agent:bo-2:worker", .seq = 20, .message = peer};
    InboxEntry answered = unanswered;
    answered.seq = 21;
    answered.reply = "main";
    const auto peers_only = render_inbox_band(InboxSnapshot {.peer_threads = {unanswered, answered}});
    ASSERT_TRUE(peers_only.has_value());
    EXPECT_EQ(*peers_only, "## Inbox\n\n### Peer threads\n" + render_inbox_entry(unanswered) + "\n  unanswered\n" + render_inbox_entry(answered)
                               + "\n  reply: main");
    EXPECT_EQ(render_inbox_entry(unanswered).find("expects"), std::string::npos);

    const auto both = render_inbox_band(InboxSnapshot {.governing_directives = {directive_entry}, .peer_threads = {unanswered}});
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->rfind("## Inbox\n\n### Governing directives\n" + directive_line + "\n\n### Peer threads\n", 0), 0U);

    EXPECT_FALSE(render_inbox_band(InboxSnapshot {}).has_value());
}

TEST(CompactionBands, TodoShowsActiveFormWhileInProgress)
{
    const std::vector<schema::TodoItem> items {
        {.content = "write tests", .status = schema::TodoStatus::Completed, .active_form = "writing tests"},
        {.content = "fix parser", .status = schema::TodoStatus::InProgress, .active_form = "fixing the parser"},
        {.content = "ship", .status = schema::TodoStatus::Pending, .active_form = "shipping"},
    };
    EXPECT_EQ(render_todo_band(items), "## Current todo list\n- [x] write tests\n- [~] fixing the parser\n- [ ] ship\n");
}

TEST(CompactionBands, RecentToolCallsSkipCompactAndKeepTheLastFive)
{
    std::vector<StoredEvent> window;
    for (int index = 1; index <= 6; ++index) {
        window.push_back(use(index * 2, "Read", path_args("f" + std::to_string(index))));
        if (index == 5)
            window.push_back(use(index * 2 + 1, "Compact", schema::JsonValue {schema::JsonValue::Object {{"handoff", "h"}}}));
    }
    const auto calls = collect_recent_tool_calls(window);
    ASSERT_EQ(calls.size(), 5U);
    EXPECT_EQ(calls.front().arguments, path_args("f2"));
    EXPECT_EQ(calls.back().arguments, path_args("f6"));

    const auto band = render_recent_tool_calls_band(calls);
    ASSERT_TRUE(band.has_value());
    EXPECT_EQ(band->rfind("## Recent tool calls\nYour last tool calls before this compaction — names and full arguments; results omitted "
                          "(recover them from the log):\n1. Read {\"path\":\"f2\"}\n2. Read",
                          0),
              0U);
    EXPECT_NE(band->find("\n5. Read {\"path\":\"f6\"}"), std::string::npos);
    EXPECT_FALSE(render_recent_tool_calls_band({}).has_value());
}

TEST(CompactionBands, OffloadedResults)
{
    const std::vector<StoredEvent> window {
        offloaded(2, 1, "blake3-outside", 900),  // its use lies before the window
        use(3, "Shell", schema::JsonValue {schema::JsonValue::Object {{"command", "make"}}}),
        offloaded(4, 3, "blake3-twice", 60000),
        offloaded(5, 3, "blake3-failed", 70000, false),
        use(6, "Read", path_args("big.log")),
        offloaded(7, 6, "blake3-big", 80000),
        offloaded(8, 3, "blake3-twice", 60000),
    };
    const auto results = collect_offloaded_results(window);
    ASSERT_EQ(results.size(), 3U);
    const auto band = render_resources_band(results);
    ASSERT_TRUE(band.has_value());
    EXPECT_EQ(*band, "## Resources\nLarge tool results offloaded from the context window just compacted. The full content is still stored; "
                     "re-read it with Retrieve(offload_ref) instead of re-running the call:"
                     "\n1. 900 bytes — offload_ref blake3-outside"
                     "\n2. Read {\"path\":\"big.log\"} — 80000 bytes — offload_ref blake3-big"
                     "\n3. Shell {\"command\":\"make\"} — 60000 bytes — offload_ref blake3-twice");
    EXPECT_FALSE(render_resources_band({}).has_value());
}

TEST(CompactionBands, FrameHeadWithoutAnyBandIsEmpty)
{
    EXPECT_EQ(assemble_frame_head("", 0, std::nullopt, nullptr, {}, {}, {}), "");
    EXPECT_EQ(assemble_frame_head("", 0, InboxSnapshot {}, nullptr, {}, {}, {}), "");
}

TEST(CompactionBands, CompactionDue)
{
    struct Case {
        std::string_view name;
        std::uint32_t used, window;
        double ratio;
        bool due;
    };
    const Case cases[] = {
        {"at the threshold", 800, 1000, 0.8, true},
        {"one below", 799, 1000, 0.8, false},
        {"ratio above 1 counts as 1", 1000, 1000, 1.5, true},
        {"ratio above 1, below the window", 999, 1000, 1.5, false},
        {"ratio 0", 5000, 1000, 0.0, false},
        {"ratio not a number", 5000, 1000, std::nan(""), false},
        {"window 0", 5000, 0, 0.8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_compaction_due(c.used, c.window, c.ratio), c.due);
    }
}

TEST(CompactionBands, HandoffTextBudget)
{
    struct Case {
        std::string_view name;
        std::uint32_t window;
        std::uint64_t committed_a, committed_b;
        double ratio;
        std::uint64_t budget;
    };
    const Case cases[] = {
        {"allowance 799", 1000, 0, 0, 0.8, 799 * 4 - 47},
        {"threshold 800.5 gives 800", 1000, 0, 0, 0.8005, 800 * 4 - 47},
        {"ratio 0 gives window - 1", 1000, 0, 0, 0.0, 999 * 4 - 47},
        {"ratio not a number gives window - 1", 1000, 0, 0, std::nan(""), 999 * 4 - 47},
        {"window 0", 0, 0, 0, 0.8, 0},
        {"after both committed counts", 1000, 3000, 100, 0.8, 49},
        {"committed counts past the allowance", 1000, 3196, 0, 0.8, 0},
        {"largest window", std::numeric_limits<std::uint32_t>::max(), 0, 0, 1.0, (std::uint64_t {std::numeric_limits<std::uint32_t>::max()} - 1) * 4 - 47},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compute_handoff_text_budget(c.window, c.committed_a, c.committed_b, c.ratio), c.budget);
    }
}

TEST(CompactionBands, CarriedInputNote)
{
    const std::string header = std::string(kCarriedInputHeader) + "\n\nHANDOFF\n";
    const std::string whole = header + "the input";
    // "añbbb…": a cut at two bytes would split the ñ.
    const std::string multibyte = "a\xC3\xB1" + std::string(300, 'b');
    const std::string long_input(300, 'x');
    struct Case {
        std::string_view name;
        std::string input;
        std::uint64_t budget;
        std::string expected;
    };
    const Case cases[] = {
        {"fits exactly", "the input", whole.size(), whole},
        {"below handoff + 193 keeps the handoff alone", long_input, 7 + 192, "HANDOFF"},
        {"excerpt at the character boundary", multibyte, 7 + 193 + 2, header + "a" + std::string(kCarriedInputMarker)},
        {"excerpt of whole characters", multibyte, 7 + 193 + 3, header + "a\xC3\xB1" + std::string(kCarriedInputMarker)},
        {"room for nothing", multibyte, 7 + 193, header + std::string(kCarriedInputMarker)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string note = build_carried_input_note("HANDOFF", c.input, c.budget);
        EXPECT_EQ(note, c.expected);
        EXPECT_LE(note.size(), std::max<std::uint64_t>(c.budget, 7));
    }
}

TEST(CompactionBands, FixedTexts)
{
    EXPECT_EQ(compaction_notice_text().size(), 2775U);
    EXPECT_EQ(compaction_notice_text().rfind("Your context is due for compaction.", 0), 0U);
    EXPECT_EQ(compaction_notice_text().substr(compaction_notice_text().size() - 2), ".\n");
    EXPECT_EQ(budget_ran_out_handoff_text(), "No handoff was written before this boundary: the compaction budget ran out with no handoff "
                                             "delivered via the Compact tool. "
                                                 + std::string(kFrameBandsNote));
    EXPECT_EQ(context_outgrew_handoff_text("model call failed: too long"),
              "No handoff was written before this boundary: the context had grown past the model's limit and no call to author a summary "
              "could complete (last provider rejection: model call failed: too long). "
                  + std::string(kFrameBandsNote));
}

} // namespace
} // namespace zerudur_core::run::steps
