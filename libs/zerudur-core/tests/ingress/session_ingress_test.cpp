#include "zerudur_core/ingress/session_ingress.h"

#include <gtest/gtest.h>

using namespace zerudur_core::ingress;
using zerudur_events::schema::SenderRole;
using zerudur_events::schema::ZerudurReason;

namespace {

PromptSource operator_source(std::string channel = "desktop") { return PromptSource {PromptSource::Operator {std::move(channel)}}; }
PromptSource agent_source(std::string handle) { return PromptSource {PromptSource::Agent {std::move(handle), SenderRole::Worker}}; }

IngressItem message(PromptSource source, std::string text, std::vector<std::string> references = {})
{
    return make_item(MessageKind {}, std::move(source), std::move(text), std::move(references));
}

std::pair<IngressItem, ReplyReceiver> message_with_reply(PromptSource source, std::string text)
{
    auto [reply, receiver] = platform::make_oneshot<IngressReply>();
    IngressItem item = message(std::move(source), std::move(text));
    item.reply.emplace(std::move(reply));
    return {std::move(item), std::move(receiver)};
}

redozuv_ivadidad::ModelBinding binding(std::string model) { return redozuv_ivadidad::make_model_binding(std::move(model), "tag"); }

// The session's own thread drives every queue operation; producers send through the sender first.
class SessionIngressTest : public ::testing::Test {
protected:
    void send(IngressItem item) { ASSERT_TRUE(m_sender.send(std::move(item)).has_value()); }
    // Moves everything sent so far into `pending`.
    void pull() { ASSERT_TRUE(m_ingress.drain_pending().empty()); }
    IngressItem take_front()
    {
        IngressItem item = std::move(m_ingress.pending().front());
        m_ingress.pending().pop_front();
        return item;
    }
    std::vector<std::string> pending_texts()
    {
        std::vector<std::string> texts;
        for (const auto& item : m_ingress.pending())
            texts.push_back(item.text);
        return texts;
    }

    std::pair<IngressSender, SessionIngress> m_pair = SessionIngress::create();
    IngressSender& m_sender = m_pair.first;
    SessionIngress& m_ingress = m_pair.second;
};

TEST_F(SessionIngressTest, MergesOnlyTheRunOfSameSourceMessagesAtTheFront)
{
    send(message(operator_source(), "one", {"r1"}));
    send(message(operator_source(), "two", {"r2"}));
    send(message(operator_source(), "three"));
    send(message(agent_source("ada-00001"), "mail"));
    send(message(operator_source(), "four"));
    pull();

    IngressItem first = take_front();
    const auto first_time = first.created_at;
    IngressItem merged = m_ingress.merge_front_same_source(std::move(first));
    EXPECT_EQ(merged.text, "one\n\ntwo\n\nthree");
    EXPECT_EQ(merged.references, (std::vector<std::string> {"r1", "r2"}));
    EXPECT_EQ(merged.created_at, first_time);
    // The agent's mail keeps the later operator message out of the merge.
    EXPECT_EQ(pending_texts(), (std::vector<std::string> {"mail", "four"}));
}

TEST_F(SessionIngressTest, MessagesWithRepliesNeverMerge)
{
    auto [first, first_reply] = message_with_reply(operator_source(), "asks");
    auto [second, second_reply] = message_with_reply(operator_source(), "asks too");
    send(std::move(first));
    send(message(operator_source(), "plain"));
    send(std::move(second));
    pull();

    // A replying item absorbs nothing.
    EXPECT_EQ(m_ingress.merge_front_same_source(take_front()).text, "asks");
    // A plain message stops at a replying one.
    EXPECT_EQ(m_ingress.merge_front_same_source(take_front()).text, "plain");
    EXPECT_EQ(pending_texts(), (std::vector<std::string> {"asks too"}));
}

TEST_F(SessionIngressTest, NewerModelChangeSupersedesOlderOnes)
{
    auto [older, older_reply] = model_change_item(operator_source(), binding("a/one"));
    auto [newer, newer_reply] = model_change_item(operator_source(), binding("a/two"));
    send(std::move(older));
    send(message(operator_source(), "between"));
    send(std::move(newer));
    pull();

    IngressItem held = m_ingress.supersede_model_changes(take_front());
    ASSERT_TRUE(held.is_model_change());
    EXPECT_EQ(std::get<ModelChangeKind>(held.kind).binding->model, "a/two");
    EXPECT_EQ(pending_texts(), (std::vector<std::string> {"between"}));

    auto refusal = older_reply.try_recv();
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->error(), kModelChangeSupersededText);
    EXPECT_FALSE(newer_reply.try_recv().has_value());
}

TEST_F(SessionIngressTest, BoundaryDrainSortsQueuedItems)
{
    struct Case {
        std::string_view name;
        std::vector<std::string_view> queue; // m: operator mail, a: agent mail, r: ruling, c: compaction, b: consult
        std::vector<std::string> entry_texts;
        std::vector<std::uint64_t> positions;
        std::size_t kept;
        bool compaction;
    };
    const Case cases[] = {
        {"mail ruling mail", {"m1", "r", "m2"}, {"m1", "r", "m2"}, {0, 0, 0}, 0, false},
        {"adjacent mail joins", {"m1", "m2"}, {"m1\n\nm2"}, {0}, 0, false},
        {"other source splits", {"m1", "a1", "m2"}, {"m1", "a1", "m2"}, {0, 0, 0}, 0, false},
        {"kept item splits", {"m1", "b", "m2"}, {"m1", "m2"}, {0, 1}, 1, false},
        {"two compactions", {"c", "m1", "c"}, {"m1"}, {0}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, ingress] = SessionIngress::create();
        for (const auto code : c.queue) {
            IngressItem item;
            if (code.starts_with('m'))
                item = message(operator_source(), std::string(code));
            else if (code.starts_with('a'))
                item = message(agent_source("bo-00002"), std::string(code));
            else if (code == "r")
                item = make_item(RulingKind {}, operator_source(), "r");
            else if (code == "c")
                item = compaction_request_item(operator_source());
            else
                item = binding_consult_item(operator_source());
            ASSERT_TRUE(sender.send(std::move(item)).has_value());
        }
        BoundaryDrain drain = ingress.drain_boundary_items();
        std::vector<std::string> texts;
        std::vector<std::uint64_t> positions;
        for (const auto& entry : drain.entries) {
            texts.push_back(entry.item.text);
            positions.push_back(entry.position);
        }
        EXPECT_EQ(texts, c.entry_texts);
        EXPECT_EQ(positions, c.positions);
        EXPECT_EQ(ingress.pending().size(), c.kept);
        EXPECT_EQ(drain.compaction_requested, c.compaction);
    }
}

TEST_F(SessionIngressTest, DrainThenRestoreKeepsTheOrderWithoutConsumedItems)
{
    auto [change, change_reply] = model_change_item(operator_source(), binding("a/one"));
    send(message(operator_source(), "m1"));
    send(binding_consult_item(operator_source()));
    send(std::move(change));
    send(make_item(InterruptKind {}, operator_source(), "stop that"));
    send(make_item(RulingKind {}, operator_source(), "ruling"));
    send(answers_item(operator_source(), {}));
    send(message(agent_source("cy-00003"), "mail"));
    send(compaction_request_item(operator_source()));

    BoundaryDrain drain = m_ingress.drain_boundary_items();
    ASSERT_TRUE(drain.model_change.has_value());
    ASSERT_EQ(drain.interrupts.size(), 1u);
    m_ingress.restore_boundary_items(std::move(drain.entries), std::move(drain.interrupts));

    EXPECT_EQ(pending_texts(), (std::vector<std::string> {"m1", "", "ruling", "", "mail"}));
    ASSERT_EQ(m_ingress.interrupts().size(), 1u);
    EXPECT_EQ(m_ingress.interrupts().front().text, "stop that");
}

TEST_F(SessionIngressTest, StashedInterruptComesBackAsMessageAtTheFront)
{
    send(message(operator_source(), "queued"));
    pull();
    m_ingress.stash(make_item(InterruptKind {}, operator_source(), "first"));
    m_ingress.stash(message(operator_source(), "second"));
    m_ingress.requeue_front();

    EXPECT_EQ(pending_texts(), (std::vector<std::string> {"first", "second", "queued"}));
    EXPECT_TRUE(m_ingress.pending().front().is_message());
}

TEST_F(SessionIngressTest, TakeAllEmptiesEveryQueueInOrder)
{
    send(message(operator_source(), "pending"));
    pull();
    std::vector<IngressItem> side;
    side.push_back(make_item(InterruptKind {}, operator_source(), "interrupt"));
    m_ingress.restore_boundary_items({}, std::move(side));
    send(message(operator_source(), "channel"));

    std::vector<std::string> texts;
    for (const auto& item : m_ingress.take_all())
        texts.push_back(item.text);
    EXPECT_EQ(texts, (std::vector<std::string> {"interrupt", "pending", "channel"}));
    EXPECT_TRUE(m_ingress.interrupts().empty());
    EXPECT_TRUE(m_ingress.pending().empty());
}

TEST(IngressSharedTest, IdleAndAttention)
{
    IngressShared shared;
    // A busy session is left alone.
    shared.wake_if_idle();
    EXPECT_FALSE(shared.mail_waiting());
    EXPECT_FALSE(shared.attention().try_take());
    EXPECT_FALSE(shared.idle_for_at(1000).has_value());

    shared.mark_idle_at(5000);
    EXPECT_TRUE(shared.idle().try_take());
    EXPECT_EQ(shared.idle_for_at(7500), std::chrono::milliseconds(2500));
    // The clock went back.
    EXPECT_EQ(shared.idle_for_at(4000), std::chrono::milliseconds(0));

    shared.wake_if_idle();
    EXPECT_TRUE(shared.mail_waiting());
    EXPECT_TRUE(shared.attention().try_take());

    EXPECT_EQ(shared.clear_idle(), 5000u);
    EXPECT_FALSE(shared.idle_for_at(9000).has_value());

    shared.raise_attention();
    const auto flags = shared.take_flags();
    EXPECT_TRUE(flags.attention_raised);
    EXPECT_TRUE(flags.mail_waiting);
    EXPECT_FALSE(shared.attention_raised());
}

TEST(IngressItemsTest, QuestionTimeoutAnswersEveryQuestion)
{
    const IngressItem item = question_timeout_answers({"q1", "q2"});
    const auto& answers = std::get<AnswersKind>(item.kind).answers;
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].question_id, "q2");
    EXPECT_EQ(answers[0].free_text, std::string(kQuestionTimeoutFreeText));
    EXPECT_TRUE(answers[0].selected.empty());
    const auto& source = std::get<PromptSource::Zerudur>(item.source.value);
    EXPECT_EQ(source.reason, ZerudurReason::QuestionTimeout);
    EXPECT_FALSE(source.accountable_agent.has_value());
    EXPECT_GT(item.created_at, 0u);
}

TEST(IngressSenderTest, SendFailsAndReturnsTheItemOnceTheSessionIsGone)
{
    auto pair = SessionIngress::create();
    IngressSender sender = pair.first;
    { auto consumer = std::move(pair.second); }
    auto sent = sender.send(make_item(MessageKind {}, PromptSource {PromptSource::Operator {"desktop"}}, "late"));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text, "late");
}

} // namespace
