#include "run_fixture.h"

#include "run/ingress_wait.h"
#include "zerudur_core/run/run_bracket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace zerudur_core::run::test {
namespace {

using ingress::IngressItem;

IngressItem message(std::string text, schema::PromptSource source = operator_source())
{
    return ingress::make_item(ingress::MessageKind {}, std::move(source), std::move(text));
}

TEST(IngressWait, RaisedWakeFlagYieldsTheNewMessageTurnOnlyWhenHonoured)
{
    Harness h;
    auto& queue = *h.ingress;

    queue.shared()->raise_attention();
    auto synthesized = next_item(queue, true);
    ASSERT_TRUE(synthesized.has_value());
    EXPECT_EQ(synthesized->text, "You have a new message");
    EXPECT_EQ(synthesized->source, (schema::PromptSource {schema::PromptSource::Zerudur {schema::ZerudurReason::Mail, std::nullopt}}));
    EXPECT_FALSE(queue.shared()->attention_raised());
    EXPECT_FALSE(queue.shared()->mail_waiting());

    // Not honoured: the flag is lowered and the wait returns the real item instead.
    queue.shared()->raise_attention();
    h.send(message("real"));
    auto real = next_item(queue, false);
    ASSERT_TRUE(real.has_value());
    EXPECT_EQ(real->text, "real");
    EXPECT_FALSE(queue.shared()->attention_raised());
}

TEST(IngressWait, SteeringStaysForTheBoundaryAndModelChangesPullTheChannelIntoTheQueue)
{
    Harness h;
    auto& queue = *h.ingress;
    h.send(ingress::make_item(ingress::InterruptKind {}, operator_source(), "steer"));
    auto [change, change_reply] = ingress::model_change_item(operator_source(), std::nullopt);
    h.send(std::move(change));
    h.send(message("after one"));
    h.send(message("after two", agent_source("bo-2")));

    auto first = next_item(queue, false);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->is_model_change());
    ASSERT_EQ(queue.interrupts().size(), 1u);
    EXPECT_EQ(queue.interrupts().front().text, "steer");
    ASSERT_EQ(queue.pending().size(), 2u);
    EXPECT_EQ(queue.pending()[0].text, "after one");
    EXPECT_EQ(queue.pending()[1].text, "after two");
}

TEST(IngressWait, CancelledTokenBLeavesQueuedItemsInPlace)
{
    Harness h;
    auto& queue = *h.ingress;
    queue.pending().push_back(message("queued"));
    h.send(message("in channel"));
    queue.clone_token_b().cancel();
    EXPECT_FALSE(next_item(queue, true).has_value());
    EXPECT_EQ(queue.pending().size(), 1u);
    EXPECT_EQ(queue.take_all().size(), 2u);
}

// The session's thread waits; a delivery thread sends.
TEST(IngressWait, AWaitingReceiveWakesForADeliveryAndForTokenA)
{
    Harness h;
    auto& queue = *h.ingress;
    auto waited = std::async(std::launch::async, [&] { return next_item(queue, true); });
    h.send(message("late"));
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto item = waited.get();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->text, "late");

    auto idle = std::async(std::launch::async, [&] { return wait_for_idle_input(queue, true, nullptr); });
    queue.clone_token_a().cancel();
    ASSERT_EQ(idle.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<IdleClosed>(idle.get()));
}

TEST(IngressWait, BackgroundJobNotificationEndsTheIdleWait)
{
    Harness h;
    ingress::Notify jobs;
    jobs.notify();
    auto idle = wait_for_idle_input(*h.ingress, true, &jobs);
    EXPECT_TRUE(std::holds_alternative<IdleNotified>(idle));
}

TEST(IngressWait, FreezeStashesQueuedTurnsAndClosesTheQueue)
{
    Harness h;
    auto& queue = *h.ingress;
    auto [first, first_reply] = prompt("one");
    h.send(std::move(first));
    h.send(ingress::compaction_request_item(operator_source()));
    h.send(message("two", agent_source("bo-2")));

    ASSERT_TRUE(stash_inputs_on_freeze(std::nullopt, RunEnd {RunEnd::AwaitingHuman {}}, queue, *h.session).has_value());
    const auto events = h.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<schema::PromptReceived>(events[0].payload.value).body, "one");
    EXPECT_EQ(std::get<schema::PromptReceived>(events[1].payload.value).body, "two");
    EXPECT_EQ(std::get<schema::PromptReceived>(events[1].payload.value).source, agent_source("bo-2"));
    // The waiter is released without an answer, and later deliveries find the queue closed.
    EXPECT_EQ(first_reply.try_recv().error().kind, platform::WaitErrorKind::Closed);
    EXPECT_FALSE(h.sender->send(message("too late")).has_value());
}

schema::PromptSource zerudur_source(schema::ZerudurReason reason, std::optional<std::string> accountable = std::nullopt)
{
    return schema::PromptSource {schema::PromptSource::Zerudur {.reason = reason, .accountable_agent = std::move(accountable)}};
}

// How often `needle` appears in the texts of a model request's messages.
std::size_t occurrences_in(const model::ChatRequest& request, std::string_view needle)
{
    std::size_t count = 0;
    for (const auto& message : request.messages) {
        std::string text;
        if (const auto* plain = std::get_if<model::TextContent>(&message.content))
            text = plain->text;
        else
            for (const auto& block : std::get<model::BlocksContent>(message.content).blocks)
                text += block.text;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
            ++count;
    }
    return count;
}

// A session parks (hibernation or freeze) while a delivery that reported success still waits on its
// queue. Every turn input, whoever sent it, lands on the log once, in the form a dormant session's
// delivery writes, and the resumed run serves it with one turn whose frame holds it once.
TEST(IngressWait, EveryQueuedTurnIsOnTheLogOnceAfterAParkAndTheResumeServesIt)
{
    struct Case {
        const char* name;
        ingress::IngressKind kind;
        schema::PromptSource source;
        bool freeze;
    };
    const Case cases[] = {
        {"operator message", ingress::MessageKind {}, operator_source(), false},
        {"bus mail from a peer", ingress::MessageKind {}, agent_source("bo-2"), false},
        {"directive", ingress::MessageKind {}, zerudur_source(schema::ZerudurReason::Resume), false},
        {"new-message notice", ingress::MessageKind {}, zerudur_source(schema::ZerudurReason::Mail, "bo-2"), false},
        {"claim notice", ingress::MessageKind {}, zerudur_source(schema::ZerudurReason::ClaimGranted), false},
        {"steer set aside while idle", ingress::InterruptKind {}, operator_source(), false},
        {"mail at a freeze", ingress::MessageKind {}, agent_source("bo-2"), true},
        {"steer at a freeze", ingress::InterruptKind {}, operator_source(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.seed_run();
        const std::string body = std::string("queued before the park: ") + c.name;
        h.send(ingress::make_item(c.kind, c.source, body));
        // An idle wait sets a steer aside for the next turn's boundary; the park must still find it.
        if (std::holds_alternative<ingress::InterruptKind>(c.kind)) {
            h.send(message("taken by the idle wait"));
            auto taken = next_item(*h.ingress, false);
            ASSERT_TRUE(taken.has_value());
            ASSERT_EQ(h.ingress->interrupts().size(), 1u);
        }
        if (c.freeze)
            ASSERT_TRUE(stash_inputs_on_freeze(std::nullopt, RunEnd {RunEnd::AwaitingHuman {}}, *h.ingress, *h.session).has_value());
        else
            ASSERT_TRUE(stash_queued_inputs(std::nullopt, *h.ingress, *h.session).has_value());

        std::vector<schema::PromptReceived> stashed;
        for (const auto& event : h.events())
            if (const auto* received = std::get_if<schema::PromptReceived>(&event.payload.value))
                stashed.push_back(*received);
        ASSERT_EQ(stashed.size(), 1u);
        EXPECT_EQ(stashed[0].body, body);
        EXPECT_EQ(stashed[0].source, c.source);
        EXPECT_TRUE(h.ingress->take_all().empty());
        // A delivery after the park is refused, never accepted into a queue nobody reads again.
        EXPECT_FALSE(h.sender->send(message("after the park")).has_value());

        // The resume: a fresh queue, nothing waiting on it.
        auto [fresh_sender, fresh_ingress] = ingress::SessionIngress::create();
        {
            auto closed = std::move(fresh_sender);
        }
        h.model->script(text_reply("answered"));
        auto end = run_bracket(RunStart {RunStart::Resume {}}, *h.session, fresh_ingress, h.cancel, nullptr, nullptr);
        ASSERT_TRUE(end.has_value()) << end.error().to_string();
        const auto kinds = h.kinds();
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "prompt.received"), 1) << "the resume writes no second record";
        const auto requests = h.model->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(occurrences_in(requests[0], body), 1u);
    }
}

TEST(IngressWait, OtherRunEndsStashNothing)
{
    Harness h;
    h.send(message("kept"));
    ASSERT_TRUE(stash_inputs_on_freeze(message("leading"), RunEnd {RunEnd::Completed {}}, *h.ingress, *h.session).has_value());
    EXPECT_TRUE(h.events().empty());
    EXPECT_TRUE(h.sender->send(message("still open")).has_value());
    EXPECT_EQ(h.ingress->take_all().size(), 2u);
}

// A prompt whose stash append fails must not vanish: it stays queued, with its waiter, for the next wake.
TEST(IngressWait, APromptThatCouldNotBeStashedStaysQueued)
{
    Harness h;
    auto& queue = *h.ingress;
    auto [kept, kept_reply] = prompt("keep me");
    h.send(std::move(kept));
    h.send(ingress::compaction_request_item(operator_source()));
    h.send(message("me too"));
    replace_writer(h.session->components.writer, closed_writer(h.session->components.writer));

    ASSERT_TRUE(stash_queued_inputs(std::nullopt, queue, *h.session).has_value());
    ASSERT_EQ(queue.pending().size(), 2u);
    EXPECT_EQ(queue.pending()[0].text, "keep me");
    EXPECT_TRUE(queue.pending()[0].reply.has_value());
    EXPECT_EQ(queue.pending()[1].text, "me too");
    EXPECT_EQ(kept_reply.try_recv().error().kind, platform::WaitErrorKind::Empty);
}

} // namespace
} // namespace zerudur_core::run::test
