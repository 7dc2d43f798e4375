// Submit, stop and despawn against a real coordinator registry over a temporary data folder: each
// refusal the registry gives becomes the interface's code and text, quoting the id as given.
#include "vudivir_iduz/session_commands/session_channel.h"

#include "vudivir_iduz/live_stream.h"

#include "../support/live_registry.h"

#include "zerudur_events/schema/prompt_source.h"

#include <gtest/gtest.h>

namespace vudivir_iduz::session_commands {
namespace {

using zerudur_core::ingress::IngressItem;
using zerudur_core::ingress::make_item;
using zerudur_core::ingress::MessageKind;
using zerudur_events::schema::PromptSource;
using zerudur_runtime::registry::Roster;

IngressItem operator_text(std::string text)
{
    return make_item(MessageKind {}, PromptSource {PromptSource::Operator {"desktop"}}, std::move(text));
}

struct Registry : test_support::LiveRegistry {
    Registry()
    {
        add_live("implementer-live");
        add_live("orchestrator-frozen");
        add_live("implementer-closing");
        add_dormant("tav-dormant"); // no role: the registry never wakes it itself
        owned->with_roster([](Roster& roster) {
            roster.live.at("orchestrator-frozen").summary.frozen = 1;
            roster.live.at("implementer-closing").inbound_closed = true;
        });
    }
};

// Both submit roads refuse alike; only the operator's road is the awaited one.
TEST(SessionChannel, SubmitRefusalsCarryTheirCodeAndText)
{
    Registry registry;
    struct Case {
        std::string id;
        ChannelIpcCode code;
        std::string message;
    };
    const std::vector<Case> cases {
        {"implementer-gone", ChannelIpcCode::NoSuchSession, "no standing session 'implementer-gone' to submit to"},
        {"implementer-closing", ChannelIpcCode::Closed, "session 'implementer-closing' is shutting down; submit rejected"},
        {"orchestrator-frozen", ChannelIpcCode::Frozen,
         "session 'orchestrator-frozen' is frozen awaiting your ruling on an escalation — rule on it in the needs-you list to continue"},
    };
    for (const auto& c : cases) {
        for (const bool now : {false, true}) {
            auto answer = now ? submit_input_now(*registry.owned, c.id, operator_text("hello"))
                              : submit_to_session(*registry.owned, c.id, operator_text("hello"));
            ASSERT_FALSE(answer.has_value()) << c.id;
            EXPECT_EQ(answer.error(), (ChannelIpcError {c.code, c.message})) << c.id << (now ? " (now)" : " (submit)");
        }
    }
    // A dormant session the registry cannot resume is a wake failure whose cause is the resume's text.
    auto woken = submit_to_session(*registry.owned, "tav-dormant", operator_text("hello"));
    ASSERT_FALSE(woken.has_value());
    EXPECT_EQ(woken.error().code, ChannelIpcCode::WakeFailed);
    EXPECT_TRUE(woken.error().message.starts_with("session 'tav-dormant' could not be resumed: session tav-dormant is not wakeable"))
        << woken.error().message;
    EXPECT_TRUE(registry.received("orchestrator-frozen").empty());
    EXPECT_TRUE(registry.received("implementer-closing").empty());
}

TEST(SessionChannel, SubmitReachesALiveSessionsQueue)
{
    Registry registry;
    ASSERT_TRUE(submit_to_session(*registry.owned, "implementer-live", operator_text("first")).has_value());
    ASSERT_TRUE(submit_input_now(*registry.owned, "implementer-live", operator_text("second")).has_value());
    auto items = registry.received("implementer-live");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, "first");
    EXPECT_EQ(items[1].text, "second");
}

TEST(SessionChannel, StopFindsOnlyLiveSessions)
{
    Registry registry;
    for (const std::string id : {"implementer-gone", "tav-dormant"}) {
        auto stopped = stop_session(*registry.owned, id);
        ASSERT_FALSE(stopped.has_value()) << id;
        EXPECT_EQ(stopped.error(), (ChannelIpcError {ChannelIpcCode::NoSuchSession, "no standing session '" + id + "' to stop"}));
    }
    // Nothing was woken by the refused stop.
    EXPECT_TRUE(registry.owned->with_roster([](const Roster& roster) { return roster.dormant.contains("tav-dormant"); }));
    EXPECT_TRUE(stop_session(*registry.owned, "implementer-live").has_value());
}

TEST(SessionChannel, StopRefusalTable)
{
    using zerudur_runtime::registry::RegistryError;
    using zerudur_runtime::registry::StandUpError;
    struct Case {
        RegistryError error;
        ChannelIpcError expected;
    };
    const std::vector<Case> cases {
        {RegistryError::no_such_session("h"), {ChannelIpcCode::NoSuchSession, "no standing session 'x-1' to stop"}},
        {RegistryError::closed("h"), {ChannelIpcCode::Closed, "session 'x-1' is shutting down; nothing to stop"}},
        {RegistryError::frozen("h"), {ChannelIpcCode::Frozen, "session 'x-1' is frozen awaiting your ruling; nothing to stop"}},
        {RegistryError::wake_failed(StandUpError::runtime("disk gone"), "h"),
         {ChannelIpcCode::WakeFailed, "session 'x-1' could not be resumed to stop: disk gone"}},
        {RegistryError::refused("project p is paused by you"), {ChannelIpcCode::Refused, "project p is paused by you"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stop_error_message("x-1", c.error), c.expected);
    // The submit table keeps a refusal's own sentence too, and renders a wake failure's cause.
    EXPECT_EQ(submit_error_message("x-1", RegistryError::refused("project p is paused by you")),
              (ChannelIpcError {ChannelIpcCode::Refused, "project p is paused by you"}));
    EXPECT_EQ(submit_error_message("x-1", RegistryError::wake_failed(StandUpError::runtime("disk gone"), "h")),
              (ChannelIpcError {ChannelIpcCode::WakeFailed, "session 'x-1' could not be resumed: disk gone"}));
}

TEST(SessionChannel, DespawnRefusals)
{
    Registry registry;
    auto unknown = despawn_session(*registry.owned, "implementer-gone");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), (ChannelIpcError {ChannelIpcCode::NoSuchSession, "no live or dormant session 'implementer-gone' to despawn"}));
    EXPECT_EQ(registry_error_to_ipc("s-1", "pause", zerudur_runtime::registry::StandUpError::runtime("it is resident")),
              (ChannelIpcError {ChannelIpcCode::Refused, "it is resident"}));
}

TEST(SessionChannel, ResumePromptComesFromTheZerudurNotTheOperator)
{
    const auto prompt = resume_prompt();
    EXPECT_TRUE(prompt.is_message());
    EXPECT_EQ(prompt.text, kResumePromptText);
    EXPECT_EQ(prompt.source.to_actor_id(), "zerudur:resume");
    EXPECT_TRUE(prompt.references.empty());
}

TEST(SessionChannel, ErrorAndPresenceOnTheWire)
{
    EXPECT_EQ(encode_channel_ipc_error({ChannelIpcCode::WakeFailed, "w"}), R"({"code":"wake_failed","message":"w"})");
    live_stream::LiveStream live(live_event::Presence::Absent);
    EXPECT_EQ(read_presence(live), "absent");
    live.set_presence(live_event::Presence::Present);
    EXPECT_EQ(read_presence(live), "present");
}

} // namespace
} // namespace vudivir_iduz::session_commands
