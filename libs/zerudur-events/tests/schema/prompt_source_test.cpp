// Actor ids, labels, role slugs and agent handles. Single-threaded.
#include "zerudur_events/schema/prompt_source.h"

#include <gtest/gtest.h>

namespace zerudur_events::schema::test {
namespace {

using Operator = PromptSource::Operator;
using Agent = PromptSource::Agent;
using Zerudur = PromptSource::Zerudur;

TEST(PromptSourceText, ParseActorId)
{
    struct Case {
        std::string_view name;
        std::string_view text;
        std::optional<PromptSource> expected;
    };
    const Case cases[] = {
        { "operator with empty channel", "operator:", PromptSource { Operator { "" } } },
        { "operator channel", "operator:desktop", PromptSource { Operator { "desktop" } } },
        { "operator without colon", "operator", std::nullopt },
        { "short text", "agent", std::nullopt },
        { "agent", "agent:esme-11030:leader", PromptSource { Agent { "esme-11030", SenderRole::Leader } } },
        { "agent with agent-role slug", "agent:alice:implementer", std::nullopt },
        { "agent handle with colon", "agent:a:b:leader", std::nullopt },
        { "agent empty handle", "agent::tav", PromptSource { Agent { "", SenderRole::Tav } } },
        { "agent role capitalised", "agent:h:Leader", std::nullopt },
        { "agent without role", "agent:h", std::nullopt },
        { "zerudur", "zerudur:interrupt", PromptSource { Zerudur { ZerudurReason::Interrupt, std::nullopt } } },
        { "zerudur for agent", "zerudur:claim-granted:for:kai-00001", PromptSource { Zerudur { ZerudurReason::ClaimGranted, "kai-00001" } } },
        { "zerudur for nobody", "zerudur:mail:for:", PromptSource { Zerudur { ZerudurReason::Mail, "" } } },
        { "zerudur for with marker inside", "zerudur:mail:for:a:for:b", PromptSource { Zerudur { ZerudurReason::Mail, "a:for:b" } } },
        { "zerudur unknown reason", "zerudur:nap", std::nullopt },
        { "zerudur unknown reason with for", "zerudur:nap:for:a", std::nullopt },
        { "zerudur json name", "zerudur:ClaimGranted", std::nullopt },
        { "other", "system:x", std::nullopt },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto parsed = PromptSource::parse_actor_id(row.text);
        EXPECT_EQ(parsed, row.expected);
        if (parsed) {
            EXPECT_EQ(parsed->to_actor_id(), row.text);
        }
    }
}

TEST(PromptSourceText, Labels)
{
    EXPECT_EQ((PromptSource { Agent { "esme-11030", SenderRole::Leader } }.label()), "esme-11030 (leader)");
    EXPECT_EQ((PromptSource { Operator { std::string(kDesktopChannel) } }.label()), "operator (desktop)");
    EXPECT_EQ((PromptSource { Zerudur { ZerudurReason::ClaimGranted, "kai-00001" } }.label()), "zerudur (claim-granted, for kai-00001)");
    EXPECT_EQ((PromptSource { Zerudur { ZerudurReason::CompactionDue, std::nullopt } }.from_line()), "From: zerudur (compaction-due)");
    EXPECT_EQ(actor_label("agent:alice:implementer"), "agent:alice:implementer");
    EXPECT_EQ(actor_label("agent:alice:worker"), "alice (worker)");
}

TEST(PromptSourceText, RoleSlugs)
{
    EXPECT_EQ(agent_role_from_slug("ui-designer"), AgentRole::UiDesigner);
    EXPECT_EQ(agent_role_from_slug("all-rounder"), AgentRole::AllRounder);
    EXPECT_EQ(agent_role_from_slug("tav"), std::nullopt);
    EXPECT_EQ(agent_role_from_slug("UiDesigner"), std::nullopt);
    EXPECT_TRUE(is_agent_role_slug("tav"));
    EXPECT_FALSE(is_agent_role_slug("worker"));
    EXPECT_TRUE(is_role_name("worker"));
    EXPECT_TRUE(is_role_name("operator"));
    EXPECT_FALSE(is_role_name("boss"));
    EXPECT_EQ(sender_role_from_slug("tav"), SenderRole::Tav);
    EXPECT_EQ(sender_role_from_slug("Tav"), std::nullopt);
    for (std::size_t i = 0; i < kAgentRoleCount; ++i)
        EXPECT_EQ(agent_role_from_slug(slug(static_cast<AgentRole>(i))), static_cast<AgentRole>(i));
    EXPECT_EQ(json_name(ZerudurReason::QuestionTimeout), "QuestionTimeout");
    EXPECT_EQ(slug(ZerudurReason::QuestionTimeout), "question-timeout");
}

TEST(PromptSourceText, DerivedHandles)
{
    struct Case {
        std::string_view input;
        std::string_view handle;
    };
    const Case cases[] = { { "abc", "esme-11030" }, { "", "elia-74277" } };
    for (const auto& row : cases)
        EXPECT_EQ(derive_agent_handle(row.input), row.handle);
    EXPECT_EQ(kHandleNames.front(), "ada");
    EXPECT_EQ(kHandleNames[31], "esme");
    EXPECT_EQ(kHandleNames.back(), "zoe");
    // Five digits always, leading zeros kept.
    bool saw_leading_zero = false;
    for (int i = 0; i < 2000 && !saw_leading_zero; ++i) {
        std::string handle = derive_agent_handle("leader-" + std::to_string(i));
        std::string digits = handle.substr(handle.find('-') + 1);
        ASSERT_EQ(digits.size(), 5U) << handle;
        saw_leading_zero = digits.front() == '0';
    }
    EXPECT_TRUE(saw_leading_zero);
}

} // namespace
} // namespace zerudur_events::schema::test
