// Committing a compaction boundary on a real event log, and the frame the session sees after it.

#include "compaction_fixture.h"

#include <gtest/gtest.h>

namespace zerudur_core::run::steps::compaction_test {
namespace {

// A short stretch of work: a run, an operator prompt, a Read with its result, a reply.
void seed_work(Harness& h, std::string path)
{
    h.seed(schema::PromptReceived {.source = run::test::operator_source(), .body = "look at " + path, .client_refs = {}, .sent_at_epoch_micros = std::nullopt});
    const auto use = h.seed(schema::ToolUseAppended {.tool = "Read", .call_id = "call-" + path,
                                                     .args = schema::JsonValue {schema::JsonValue::Object {{"path", path}}}});
    h.seed(schema::ToolResultAppended {.caused_by = use, .result_inline = "contents", .status = {schema::ToolStatus::Ok {}}});
    h.seed(schema::AssistantTextAppended {.content = "read it"});
}

std::uint32_t tokens_of(const std::vector<model::ChatMessage>& frame)
{
    std::uint64_t bytes = 0;
    for (const auto& message : frame)
        bytes += text_of(message).size();
    return tokens_of_bytes(bytes);
}

TEST(CompactionBoundary, FirstAndSecondBoundaryEvictTheirWindowsAndResetTheFrame)
{
    CompactionHarness h;
    h.seed_run();
    seed_work(h, "a.txt");
    auto& state = h.session->state;
    state.read_files["a.txt"] = platform::Blake3Digest {};
    state.context.boundary_requested = true;
    state.context.notice_appended = true;
    state.context.notice_armed = 1;
    state.context.used_tokens = 90000;

    auto first = perform_compaction(*h.session, "carry on with the parser", platform::CancellationToken::never(), std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(*first, CompactionOutcome::Compacted);

    const auto all = h.events();
    const auto boundary = h.last_compaction();
    EXPECT_FALSE(boundary.prev_frame_seq.has_value());
    // The whole log before the boundary, from its first event.
    std::vector<zerudur_events::EventSeq> before(all.size() - 1);
    for (std::size_t index = 0; index + 1 < all.size(); ++index)
        before[index] = all[index].seq;
    EXPECT_EQ(boundary.evicted_from_frame_seqs, before);
    EXPECT_EQ(boundary.evicted_from_frame_seqs.front(), 1);
    EXPECT_EQ(boundary.frame_handoff_text, "carry on with the parser");
    EXPECT_NE(boundary.frame_head.find("## Time\n"), std::string::npos);
    EXPECT_NE(boundary.frame_head.find("\n\n## Identity\nagent:ada-1:worker\n\n## Recent tool calls\n"), std::string::npos);
    EXPECT_NE(boundary.frame_head.find("\n1. Read {\"path\":\"a.txt\"}"), std::string::npos);

    EXPECT_TRUE(state.read_files.empty());
    EXPECT_EQ(state.context.compaction_count, 1U);
    EXPECT_TRUE(state.context.usage_changed);
    EXPECT_FALSE(state.context.boundary_requested);
    EXPECT_FALSE(state.context.notice_appended);
    EXPECT_EQ(state.context.notice_armed, 0U);

    // The next frame starts from the boundary: the head, then the handoff in its wrapper; nothing of
    // the evicted prompt or call. Its size is what the session now counts as used.
    const auto frame = h.frame();
    ASSERT_EQ(frame.size(), 3U);
    EXPECT_EQ(text_of(frame[0]), "You are a careful worker.");
    EXPECT_EQ(text_of(frame[1]), boundary.frame_head);
    EXPECT_EQ(text_of(frame[2]), "This was your handoff to yourself:\n\ncarry on with the parser\n\nContinue.");
    EXPECT_EQ(state.context.used_tokens, tokens_of(frame));

    seed_work(h, "b.txt");
    auto second = perform_compaction(*h.session, "now the lexer", platform::CancellationToken::never(), std::nullopt);
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    const auto compactions = h.of_kind("compaction");
    ASSERT_EQ(compactions.size(), 2U);
    const auto first_seq = compactions[0].seq;
    std::vector<zerudur_events::EventSeq> window;
    for (const auto& event : h.events())
        if (event.seq >= first_seq && event.seq < compactions[1].seq)
            window.push_back(event.seq);
    const auto next = h.last_compaction();
    EXPECT_EQ(next.prev_frame_seq, first_seq);
    EXPECT_EQ(next.evicted_from_frame_seqs, window);
    EXPECT_EQ(next.evicted_from_frame_seqs.front(), first_seq);
    // Only the calls of the evicted window are listed.
    EXPECT_NE(next.frame_head.find("\n1. Read {\"path\":\"b.txt\"}"), std::string::npos);
    EXPECT_EQ(next.frame_head.find("a.txt"), std::string::npos);
    EXPECT_EQ(state.context.compaction_count, 2U);
    EXPECT_EQ(text_of(h.frame().back()), "This was your handoff to yourself:\n\nnow the lexer\n\nContinue.");
}

TEST(CompactionBoundary, StopAlreadyFiredCommitsNothing)
{
    CompactionHarness h;
    h.seed_run();
    seed_work(h, "a.txt");
    h.session->state.read_files["a.txt"] = platform::Blake3Digest {};
    const auto before = h.events().size();
    platform::CancellationToken stop;
    stop.cancel();

    auto outcome = perform_compaction(*h.session, "handoff", stop, std::nullopt);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, CompactionOutcome::Stopped);
    EXPECT_EQ(h.events().size(), before);
    EXPECT_EQ(h.session->state.read_files.size(), 1U);
    EXPECT_EQ(h.session->state.context.compaction_count, 0U);

    auto forwarded = perform_compaction(*h.session, "handoff", stop);
    ASSERT_TRUE(forwarded.has_value());
    EXPECT_FALSE(*forwarded);
}

TEST(CompactionBoundary, AppendFailureLeavesTheSessionAsItWas)
{
    CompactionHarness h;
    h.seed_run();
    h.session->state.read_files["a.txt"] = platform::Blake3Digest {};
    h.session->state.context.notice_armed = 1;
    run::test::replace_writer(h.session->components.writer, run::test::closed_writer(h.session->components.writer));

    auto outcome = perform_compaction(*h.session, "handoff", platform::CancellationToken::never(), std::nullopt);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, RunErrorKind::Log);
    EXPECT_EQ(h.session->state.read_files.size(), 1U);
    EXPECT_EQ(h.session->state.context.notice_armed, 1U);
    EXPECT_EQ(h.session->state.context.compaction_count, 0U);
}

TEST(CompactionBoundary, CarriedInputIsSizedToTheActiveWindow)
{
    struct Case {
        std::string_view name;
        std::string input;
        bool excerpted;
    };
    const Case cases[] = {
        {"fits whole", "please also update the changelog", false},
        {"excerpted", std::string(20000, 'x'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompactionHarness h;
        h.seed_run();
        seed_work(h, "a.txt");
        h.session->state.context.window_override = 2000;
        h.session->state.context.compaction_ratio = 0.8;

        auto outcome = perform_compaction(*h.session, "HANDOFF", platform::CancellationToken::never(), c.input);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        const auto boundary = h.last_compaction();
        const auto budget = compute_handoff_text_budget(2000, h.session->components.base_system_text.size(), boundary.frame_head.size(), 0.8);
        EXPECT_EQ(boundary.frame_handoff_text, build_carried_input_note("HANDOFF", c.input, budget));
        EXPECT_EQ(boundary.frame_handoff_text.rfind(std::string(kCarriedInputHeader) + "\n\nHANDOFF\n", 0), 0U);
        EXPECT_EQ(boundary.frame_handoff_text.ends_with(kCarriedInputMarker), c.excerpted);
        EXPECT_LE(boundary.frame_handoff_text.size(), budget);
    }
}

// A frame enricher that also recalls memories for a frame head.
class RecallingEnricher final : public model_call::FrameEnricher, public FrameRecall {
public:
    std::vector<std::vector<std::string>> asked;
    model_call::Enrichment enrich(const model_call::EnrichmentPoint&, std::uint32_t, std::uint32_t) override { return {}; }
    std::string recall_for_frame(const std::vector<std::string>& frame_texts) override
    {
        asked.push_back(frame_texts);
        return "## Recalled memories\n- the parser hates tabs";
    }
};

// A host notifier that also shows the session's inbox.
class InboxNotifier final : public SessionNotifier, public InboxView {
public:
    void escalation_parked(EventSeq, std::string_view) override { }
    void report_to_ruler(const RulerProvenance&, const TurnOutcome&) override { }
    std::optional<InboxSnapshot> snapshot_at(std::int64_t) override
    {
        schema::BusMessage message;
        message.audience = {schema::BusAudience {schema::BusAudience::User {}}};
        message.body = "ping";
        return InboxSnapshot {.peer_threads = {InboxEntry {.sender = "agent:bo-2:worker", .seq = 3, .message = message}}};
    }
};

TEST(CompactionBoundary, HeadBandsComeInTheirOrderWithRecallAskedAboutTimeIdentityAndInbox)
{
    CompactionHarness h;
    h.seed_run();
    seed_work(h, "a.txt");
    h.seed(schema::TodoWritten {.items = {{.content = "fix the parser", .status = schema::TodoStatus::Pending, .active_form = "fixing"}}});
    auto enricher = std::make_shared<RecallingEnricher>();
    h.session->components.frame_enricher = enricher;
    h.session->components.notifier = std::make_shared<InboxNotifier>();
    const auto sources = frame_head_sources(*h.session);
    ASSERT_EQ(sources.recall.get(), enricher.get());
    ASSERT_NE(sources.inbox, nullptr);

    auto outcome = perform_compaction(*h.session, "handoff", platform::CancellationToken::never(), std::nullopt);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    const std::string head = h.last_compaction().frame_head;
    const auto at = [&](std::string_view text) { return head.find(text); };
    EXPECT_EQ(at("## Time"), 0U);
    EXPECT_LT(at("## Identity"), at("## Inbox"));
    EXPECT_LT(at("## Inbox"), at("## Recalled memories"));
    EXPECT_LT(at("## Recalled memories"), at("## Current todo list\n- [ ] fix the parser\n"));
    EXPECT_LT(at("## Current todo list"), at("## Recent tool calls"));
    EXPECT_NE(at("\n\n## Recalled memories\n- the parser hates tabs\n\n"), std::string::npos);

    ASSERT_EQ(enricher->asked.size(), 1U);
    ASSERT_EQ(enricher->asked[0].size(), 2U);
    EXPECT_EQ(enricher->asked[0][0].rfind("## Time\n", 0), 0U);
    EXPECT_EQ(enricher->asked[0][1].rfind("## Inbox\n\n### Peer threads\n", 0), 0U);
}

TEST(CompactionBoundary, ResumeCommitsAHandoffThatACompactCallLeftInTheLog)
{
    CompactionHarness h;
    h.seed_run();
    const auto trigger = h.seed(schema::ToolUseAppended {.tool = "Compact", .call_id = "t", .args = schema::JsonValue {schema::JsonValue::Object {}}});
    h.seed(schema::ToolResultAppended {.caused_by = trigger, .result_inline = "Compaction requested", .status = {schema::ToolStatus::Ok {}}});
    const auto deliver = h.seed(schema::ToolUseAppended {
        .tool = "Compact", .call_id = "d", .args = schema::JsonValue {schema::JsonValue::Object {{"handoff", "  the saved handoff \n"}}}});

    // Recorded but never run: nothing was handed over yet.
    auto pending = find_pending_handoff(*h.session);
    ASSERT_TRUE(pending.has_value());
    EXPECT_FALSE(pending->has_value());

    h.seed(schema::ToolResultAppended {.caused_by = deliver, .result_inline = "Compaction handoff accepted", .status = {schema::ToolStatus::Ok {}}});
    h.session->state.awaiting_answer = true;
    ASSERT_TRUE(resume_pending_handoff(*h.session).has_value());
    EXPECT_TRUE(h.of_kind("compaction").empty());

    h.session->state.awaiting_answer = false;
    ASSERT_TRUE(resume_pending_handoff(*h.session).has_value());
    EXPECT_EQ(h.last_compaction().frame_handoff_text, "the saved handoff");
    // Committed once: the boundary is newer than the call now.
    ASSERT_TRUE(resume_pending_handoff(*h.session).has_value());
    EXPECT_EQ(h.of_kind("compaction").size(), 1U);
}

} // namespace
} // namespace zerudur_core::run::steps::compaction_test
