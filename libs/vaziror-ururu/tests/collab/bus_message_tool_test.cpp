#include "collab/bus_message_tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <utility>

namespace vaziror_ururu::collab {
namespace {

using nlohmann::json;

struct Peer {
    std::string handle;
    SenderRole sender_role = SenderRole::Worker;
    std::optional<AgentRole> agent_role {};
};

// A bus over a fixed set of reachable peers. It records what the tools append; every answer can be
// replaced by a failure.
class FakeBus final : public BusSender {
public:
    SessionIdentity self {.handle = "leader-1", .agent_role = AgentRole::Leader, .sender_role = SenderRole::Leader};
    std::vector<Peer> peers;
    InboxSnapshot held_messages;
    std::map<std::int64_t, std::string> inbound; // seq -> sender of a directed message addressed here
    std::optional<BusError> inbox_error;
    std::optional<BusError> find_error;
    std::optional<BusError> append_error;
    std::vector<std::pair<BusRecordKind, BusMessage>> appended;

    SessionIdentity identity() const override { return self; }

    std::vector<std::string> resolve_audience(const std::vector<AudienceSelector>& selectors) const override
    {
        std::vector<std::string> reached;
        for (const auto& peer : peers) {
            bool hit = std::any_of(selectors.begin(), selectors.end(), [&](const AudienceSelector& selector) {
                return std::visit(
                    [&](const auto& kind) {
                        using Kind = std::decay_t<decltype(kind)>;
                        if constexpr (std::is_same_v<Kind, AudienceSelector::Handle>)
                            return kind.handle == peer.handle;
                        else if constexpr (std::is_same_v<Kind, AudienceSelector::Role>)
                            return kind.role == peer.sender_role;
                        else if constexpr (std::is_same_v<Kind, AudienceSelector::Type>)
                            return peer.agent_role == kind.role;
                        else if constexpr (std::is_same_v<Kind, AudienceSelector::All>)
                            return true;
                        else
                            return false;
                    },
                    selector.value);
            });
            if (hit)
                reached.push_back(peer.handle);
        }
        return reached;
    }

    std::expected<InboxSnapshot, BusError> inbox() const override
    {
        if (inbox_error)
            return std::unexpected(*inbox_error);
        return held_messages;
    }

    std::expected<std::optional<std::string>, BusError> find_inbound(std::int64_t seq) const override
    {
        if (find_error)
            return std::unexpected(*find_error);
        auto found = inbound.find(seq);
        if (found == inbound.end())
            return std::optional<std::string> {};
        return std::optional<std::string> {found->second};
    }

    std::expected<std::int64_t, BusError> append(BusRecordKind kind, BusMessage message) override
    {
        if (append_error)
            return std::unexpected(*append_error);
        appended.emplace_back(kind, std::move(message));
        return 100 + static_cast<std::int64_t>(appended.size()) - 1;
    }
};

class BusMessageToolTest : public ::testing::Test {
protected:
    ToolResult send(const json& arguments) const
    {
        return BusMessageTool::new_send(bus)->execute(arguments, context, cancel);
    }
    ToolResult ack(const json& arguments) const
    {
        return BusMessageTool::new_ack(bus)->execute(arguments, context, cancel);
    }

    std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
    ToolContext context;
    platform::CancellationToken cancel;
};

json message_to(json audience)
{
    return {{"audience", std::move(audience)}, {"body", "hello"}, {"expected", {{"kind", "none"}}}};
}

json with(json arguments, std::string_view key, json value)
{
    arguments[std::string(key)] = std::move(value);
    return arguments;
}

json without(json arguments, std::string_view key)
{
    arguments.erase(std::string(key));
    return arguments;
}

// Every argument problem ends the call before anything is appended: malformed arguments as the
// call error, well-formed but unacceptable ones as a refusal the model reads.
TEST_F(BusMessageToolTest, SendRefusesBadArgumentsWithoutAppending)
{
    bus->peers = {{.handle = "ann-1"}};
    const json base = message_to(json::array({{{"kind", "handle"}, {"value", "ann-1"}}}));
    struct Case {
        std::string_view name;
        json arguments;
        bool call_error;
        std::string_view text;
    };
    const Case cases[] = {
        {"no body", without(base, "body"), true, "invalid arguments for `SendMessage`: missing required string `body`"},
        {"body not text", with(base, "body", 3), true,
         "invalid arguments for `SendMessage`: missing required string `body`"},
        {"blank body", with(base, "body", " \t\u3000"), false,
         "SendMessage requires a non-empty `body` — the message content"},
        {"no audience", without(base, "audience"), true,
         "invalid arguments for `SendMessage`: missing required array `audience`"},
        {"audience object", with(base, "audience", {{"kind", "all"}}), true,
         "invalid arguments for `SendMessage`: `audience` must be an array of {kind, value?} selectors"},
        {"empty audience", with(base, "audience", json::array()), false,
         "`audience` must name at least one recipient selector"},
        {"selector not object", with(base, "audience", {"all"}), true,
         "invalid arguments for `SendMessage`: each `audience` selector needs a string `kind`"},
        {"selector kind number", with(base, "audience", json::array({{{"kind", 1}}})), true,
         "invalid arguments for `SendMessage`: each `audience` selector needs a string `kind`"},
        {"role without value", with(base, "audience", json::array({{{"kind", "role"}, {"value", 3}}})), false,
         "audience selector `role` requires `value` (the role name)"},
        {"role in wrong case", with(base, "audience", json::array({{{"kind", "role"}, {"value", "Leader"}}})), false,
         "unknown role `Leader`; valid roles are: orchestrator, leader, planner, worker"},
        {"type without value", with(base, "audience", json::array({{{"kind", "type"}}})), false,
         "audience selector `type` requires `value` (the agent-type)"},
        {"type tav", with(base, "audience", json::array({{{"kind", "type"}, {"value", "tav"}}})), false,
         "unknown agent_type `tav`"},
        {"handle without value", with(base, "audience", json::array({{{"kind", "handle"}}})), false,
         "audience selector `handle` requires `value` (the target handle)"},
        {"unknown kind", with(base, "audience", json::array({{{"kind", "team"}}})), false,
         "unknown audience kind `team`; valid kinds are: handle, role, type, all, orchestrators, human"},
        {"no expected", without(base, "expected"), true,
         "invalid arguments for `SendMessage`: missing required object `expected`"},
        {"expected text", with(base, "expected", "ack"), true,
         "invalid arguments for `SendMessage`: `expected.kind` must be a string"},
        {"expected kind unknown", with(base, "expected", {{"kind", "reply"}}), false,
         "unknown expected.kind `reply`; valid kinds are: none, ack, answer"},
        {"references object", with(base, "references", {{"a", "b"}}), true,
         "invalid arguments for `SendMessage`: `references` must be an array"},
        {"reference number", with(base, "references", {"a.md", 4}), false,
         "each item in `references` must be a workspace file path (string)"},
        {"nobody matches", with(base, "audience", json::array({{{"kind", "handle"}, {"value", "ghost-9"}},
                                                               {{"kind", "role"}, {"value", "planner"}},
                                                               {{"kind", "type"}, {"value", "tester"}}})),
         false,
         "no active agent matches ghost-9, role:planner, type:tester — check the handle/role/type, broadcast with "
         "audience kind `all`, or address the operator with `human`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = send(c.arguments);
        if (c.call_error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().to_string(), c.text);
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->text, c.text);
            EXPECT_EQ(result->error, std::string(c.text));
        }
    }
    EXPECT_TRUE(bus->appended.empty());
}

TEST_F(BusMessageToolTest, SendBuildsTheMessageAndNamesEachRecipientOnce)
{
    bus->peers = {{.handle = "ann-1", .agent_role = AgentRole::Planner}, {.handle = "bob-2"}};
    auto arguments = message_to(json::array({{{"kind", "handle"}, {"value", "ann-1"}},
                                             {{"kind", "handle"}, {"value", "ann-1"}},
                                             {{"kind", "handle"}, {"value", "bob-2"}, {"extra", true}}}));
    arguments["body"] = "  see the diff  ";
    arguments["expected"] = {{"kind", "answer"}, {"detail", "yes or no"}};
    arguments["references"] = {"b.diff", "a.md"};

    auto result = send(arguments);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "Sent to ann-1, bob-2 (seq 100).");
    EXPECT_FALSE(result->is_error());

    ASSERT_EQ(bus->appended.size(), 1u);
    const auto& [kind, message] = bus->appended[0];
    EXPECT_EQ(kind, BusRecordKind::AgentMessage);
    BusMessage expected {
        .audience = {AudienceSelector {AudienceSelector::Handle {"ann-1"}},
                     AudienceSelector {AudienceSelector::Handle {"bob-2"}}},
        .body = "  see the diff  ",
        .expected = Expected {ExpectedKind::Answer, "yes or no"},
        .references = {"b.diff", "a.md"},
        .reply_to = std::nullopt,
    };
    EXPECT_EQ(message, expected);
}

// A broadcast or a message for the operator is recorded even when no agent receives it; a message
// only for the operator needs a sender cleared to address it.
TEST_F(BusMessageToolTest, BroadcastsAndOperatorMessagesFollowClearance)
{
    struct Case {
        std::string_view name;
        SenderRole sender_role;
        std::optional<AgentRole> agent_role;
        std::string_view kind;
        bool sent;
    };
    const Case cases[] = {
        {"orchestrator to human", SenderRole::Orchestrator, AgentRole::Orchestrator, "human", true},
        {"tav to human", SenderRole::Tav, std::nullopt, "human", true},
        {"implementer to human", SenderRole::Worker, AgentRole::Implementer, "human", false},
        {"tester to human", SenderRole::Worker, AgentRole::Tester, "human", true},
        {"adjudicator to human", SenderRole::Worker, AgentRole::Adjudicator, "human", true},
        {"custom worker to human", SenderRole::Worker, std::nullopt, "human", false},
        {"implementer to all", SenderRole::Worker, AgentRole::Implementer, "all", true},
        {"implementer to orchestrators", SenderRole::Worker, AgentRole::Implementer, "orchestrators", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus->appended.clear();
        bus->self = {.handle = "me-1", .agent_role = c.agent_role, .sender_role = c.sender_role};
        auto result = send(message_to(json::array({{{"kind", c.kind}, {"value", "ignored"}}})));
        ASSERT_TRUE(result.has_value());
        if (c.sent) {
            EXPECT_EQ(result->text, "Sent to no active peers (broadcast recorded) (seq 100).");
            EXPECT_EQ(bus->appended.size(), 1u);
        } else {
            EXPECT_EQ(result->text, "you are not cleared to message the human directly — only Tav, an orchestrator, "
                                    "leader, planner, designer, inspector, or adjudicator may; report up your "
                                    "supervisor chain instead");
            EXPECT_TRUE(result->is_error());
            EXPECT_TRUE(bus->appended.empty());
        }
    }
}

TEST_F(BusMessageToolTest, ReplyToCorrelatesOnlyASingleReplyToTheSender)
{
    bus->peers = {{.handle = "ann-1"}, {.handle = "bob-2"}};
    bus->held_messages = {.pending = {{.seq = 7, .sender_handle = "ann-1"}}, .held = {{.seq = 9, .sender_handle = "bob-2"}}};
    const auto to_ann = json::array({{{"kind", "handle"}, {"value", "ann-1"}}});
    const auto to_bob = json::array({{{"kind", "handle"}, {"value", "bob-2"}}});
    const auto to_both = json::array({{{"kind", "handle"}, {"value", "ann-1"}}, {{"kind", "handle"}, {"value", "bob-2"}}});
    struct Case {
        std::string_view name;
        json audience;
        json reply_to;
        std::optional<std::int64_t> correlated;
        std::string_view note;
    };
    const Case cases[] = {
        {"pending message", to_ann, 7, 7, ""},
        {"held message", to_bob, 9, 9, ""},
        {"zero", to_ann, 0, std::nullopt, ""},
        {"negative", to_ann, -7, std::nullopt, ""},
        {"text", to_ann, "7", std::nullopt, ""},
        {"fraction", to_ann, 7.5, std::nullopt, ""},
        {"not held", to_ann, 8, std::nullopt,
         "`reply_to` 8 names no message in your current inbox, so this was sent as a fresh message with no reply "
         "correlation. You can only reply to a message addressed to you that you currently hold."},
        {"second recipient", to_both, 7, std::nullopt,
         "`reply_to` 7 is ann-1's message, but this was not addressed to ann-1 alone, so it was sent with no reply "
         "correlation. A reply goes back to its sender only — address it to the single handle `ann-1`."},
        {"someone else's message", to_bob, 7, std::nullopt,
         "`reply_to` 7 is ann-1's message, but this was not addressed to ann-1 alone, so it was sent with no reply "
         "correlation. A reply goes back to its sender only — address it to the single handle `ann-1`."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus->appended.clear();
        auto result = send(with(message_to(c.audience), "reply_to", c.reply_to));
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(bus->appended.size(), 1u);
        EXPECT_EQ(bus->appended[0].second.reply_to, c.correlated);
        auto text = result->text;
        auto note_at = text.find("\n\n");
        EXPECT_EQ(note_at == std::string::npos ? std::string() : text.substr(note_at + 2), c.note);
        EXPECT_FALSE(result->is_error());
    }
}

TEST_F(BusMessageToolTest, BusFailuresAreDispatchFailures)
{
    bus->peers = {{.handle = "ann-1"}};
    const auto arguments = message_to(json::array({{{"kind", "all"}}}));

    bus->inbox_error = BusError {BusErrorKind::ProjectInbox, "log closed"};
    auto result = send(arguments);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "tool `SendMessage` failed to dispatch: projecting the inbox: log closed");

    bus->inbox_error.reset();
    bus->append_error = BusError {BusErrorKind::Append, "disk full"};
    result = send(arguments);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "tool `SendMessage` failed to dispatch: appending the bus event: disk full");

    bus->find_error = BusError {BusErrorKind::ReadInbound, "no such table"};
    result = ack({{"reply_to", 5}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "tool `Ack` failed to dispatch: reading an inbound bus message: no such table");
}

TEST_F(BusMessageToolTest, AckRoutesABodylessAcknowledgementToTheSender)
{
    bus->inbound = {{5, "ann-1"}};
    auto result = ack({{"reply_to", 5}, {"body", "ignored"}});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "Acknowledged ann-1's message (seq 5) — ack recorded (seq 100).");

    ASSERT_EQ(bus->appended.size(), 1u);
    EXPECT_EQ(bus->appended[0].first, BusRecordKind::Ack);
    BusMessage expected {
        .audience = {AudienceSelector {AudienceSelector::Handle {"ann-1"}}},
        .body = "acked",
        .expected = Expected {},
        .references = {},
        .reply_to = 5,
    };
    EXPECT_EQ(bus->appended[0].second, expected);
}

TEST_F(BusMessageToolTest, AckNeedsASignedIntegerNamingADirectedInboundMessage)
{
    constexpr std::string_view kInvalid
        = "invalid arguments for `Ack`: missing required integer `reply_to` (the seq of the message to acknowledge)";
    struct Case {
        std::string_view name;
        json arguments;
        std::string_view text;
        bool call_error;
    };
    const Case cases[] = {
        {"missing", json::object(), kInvalid, true},
        {"whole fraction", {{"reply_to", 7.0}}, kInvalid, true},
        {"text", {{"reply_to", "7"}}, kInvalid, true},
        {"past signed range", {{"reply_to", 18446744073709551615ull}}, kInvalid, true},
        {"negative is looked up", {{"reply_to", -3}}, "seq -3 is not a directed inbound message in your durable session log",
         false},
        {"unknown seq", {{"reply_to", 6}}, "seq 6 is not a directed inbound message in your durable session log", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = ack(c.arguments);
        if (c.call_error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().to_string(), c.text);
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->error, std::string(c.text));
        }
    }
    EXPECT_TRUE(bus->appended.empty());
}

} // namespace
} // namespace vaziror_ururu::collab
