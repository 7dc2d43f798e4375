#include "vaziror_ururu/collab/list_agents_tool.h"

#include "platform/blocking_pool.h"
#include "zerudur_events/ids.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace vaziror_ururu::collab {
namespace {

using nlohmann::json;
using zerudur_events::schema::AgentRole;

constexpr std::string_view kCursor = "01890a5d-ac96-774b-bcce-b302099a8057";
constexpr std::string_view kProject = "01890a5d-ac96-774b-bcce-b302099a8058";

// Records the query it was asked and answers a fixed page or error.
class RecordingDirectory final : public AgentDirectory {
public:
    explicit RecordingDirectory(std::expected<AgentListPage, std::string> answer)
        : m_answer(std::move(answer))
    {
    }
    std::expected<AgentListPage, std::string> list(const AgentListQuery& query) const override
    {
        std::scoped_lock lock(m_mutex);
        m_queries.push_back(query);
        return m_answer;
    }
    std::vector<AgentListQuery> queries() const
    {
        std::scoped_lock lock(m_mutex);
        return m_queries;
    }

private:
    std::expected<AgentListPage, std::string> m_answer;
    mutable std::mutex m_mutex;
    mutable std::vector<AgentListQuery> m_queries;
};

TEST(ListAgentsArguments, ReadsDefaultsLimitsAndRefusalsAsTheTableSays)
{
    struct Case {
        std::string_view name;
        json arguments;
        std::optional<AgentListQuery> expected; // none: refused with `refusal`
        std::string_view refusal = "";
    };
    const auto query = [](auto change) {
        AgentListQuery value;
        change(value);
        return std::optional {value};
    };
    const Case cases[] = {
        {"no arguments", json::object(), query([](AgentListQuery&) {})},
        {"limit zero is the default", {{"limit", 0}}, query([](AgentListQuery&) {})},
        {"negative limit is the default", {{"limit", -5}}, query([](AgentListQuery&) {})},
        {"fractional limit is the default", {{"limit", 2.5}}, query([](AgentListQuery&) {})},
        {"limit as a string is the default", {{"limit", "7"}}, query([](AgentListQuery&) {})},
        {"limit 100 is accepted", {{"limit", 100}}, query([](AgentListQuery& q) { q.limit = 100; })},
        {"whole float limit counts", {{"limit", 7.0}}, query([](AgentListQuery& q) { q.limit = 7; })},
        {"limit 101 is refused", {{"limit", 101}}, std::nullopt, "`limit` must be an integer from 1 to 100"},
        {"limit 1e20 is refused", {{"limit", 1e20}}, std::nullopt, "`limit` must be an integer from 1 to 100"},
        {"state all with spaces", {{"state", "  all "}}, query([](AgentListQuery& q) { q.state = LivenessTier::All; })},
        {"state active", {{"state", "active"}}, query([](AgentListQuery& q) { q.state = LivenessTier::Active; })},
        {"state All is refused", {{"state", "All"}}, std::nullopt, "unknown state `All`; valid states are: active, standing, all"},
        {"agent_type tav is refused", {{"agent_type", "tav"}}, std::nullopt, "unknown agent_type `tav`"},
        {"agent_type slug", {{"agent_type", "ui-designer"}}, query([](AgentListQuery& q) { q.agent_type = AgentRole::UiDesigner; })},
        {"project not a uuid", {{"project", "abc"}}, std::nullopt, "`project` is not a UUID: `abc`"},
        {"project uuid",
         {{"project", kProject}},
         query([](AgentListQuery& q) { q.project = zerudur_events::ProjectId {*platform::parse_uuid(kProject)}; })},
        {"cursor not a uuid",
         {{"cursor", "page-2"}},
         std::nullopt,
         "`cursor` is not a cursor this tool issued: `page-2` — pass the exact value a prior page's footer reported"},
        {"empty cursor is a fresh listing", {{"cursor", "   "}}, query([](AgentListQuery&) {})},
        {"cursor uuid", {{"cursor", kCursor}}, query([](AgentListQuery& q) { q.cursor = *platform::parse_uuid(kCursor); })},
        {"messageable only needs true", {{"messageable_only", "true"}}, query([](AgentListQuery&) {})},
        {"messageable only", {{"messageable_only", true}}, query([](AgentListQuery& q) { q.messageable_only = true; })},
        {"workflow trimmed", {{"workflow", " leader-x "}}, query([](AgentListQuery& q) { q.workflow = "leader-x"; })},
        {"state is checked before limit", {{"state", "x"}, {"limit", 500}}, std::nullopt, "unknown state `x`; valid states are: active, standing, all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_list_agents_arguments(c.arguments);
        if (c.expected) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(*read, *c.expected);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.refusal);
        }
    }
}

TEST(ListAgentsRendering, RowsPagesAndFooters)
{
    const std::string handle = "implementer-01890a5d-ac96-774b-bcce-b302099a8057";
    const std::string name = zerudur_events::schema::derive_agent_handle(handle);
    AgentListRow bare {.handle = handle, .messageable = false, .state = AgentRowState::Dormant, .role = AgentRole::Implementer};
    EXPECT_EQ(render_agent_row(bare), name + " · " + handle + " · implementer · dormant · messageable: no");

    AgentListRow full = bare;
    full.project = zerudur_events::ProjectId {*platform::parse_uuid(kProject)};
    full.workflow = "leader-1";
    full.last_activity = 1'700'000'000'123'456;
    full.messageable = true;
    full.state = AgentRowState::Frozen;
    EXPECT_EQ(render_agent_row(full), name + " · " + handle + " · implementer · frozen · project 01890a5d · workflow leader-1 · last active "
                                          "2023-11-14T22:13:20Z · messageable: yes");

    const std::string tav = "tav-01890a5d-ac96-774b-bcce-b302099a8057";
    AgentListRow custom {.handle = tav, .state = AgentRowState::Ended};
    EXPECT_NE(render_agent_row(custom).find(" · tav · ended · "), std::string::npos);

    const auto cursor = *platform::parse_uuid(kCursor);
    EXPECT_EQ(render_agent_page(AgentListPage {}), "no agent sessions match this query.");
    EXPECT_EQ(render_agent_page(AgentListPage {.rows = {}, .next_cursor = cursor}),
              "no agent sessions match this query on this page — more remain; continue with cursor: \"" + std::string(kCursor) + "\"");
    EXPECT_EQ(render_agent_page(AgentListPage {.rows = {bare}}), "1 agent session:\n" + render_agent_row(bare) + "\n");
    EXPECT_EQ(render_agent_page(AgentListPage {.rows = {bare, full}, .next_cursor = cursor}),
              "2 agent sessions:\n" + render_agent_row(bare) + "\n" + render_agent_row(full)
                  + "\nmore sessions remain — continue with cursor: \"" + std::string(kCursor) + "\"");
}

TEST(ListAgentsTool, RunsTheQueryOnThePoolAndRelaysTheDirectory)
{
    auto pool = std::make_shared<platform::BlockingPool>("list-agents-test", 1);
    ToolContext context;
    platform::CancellationToken cancel;

    auto missing = ListAgentsTool::create(nullptr, pool)->execute(json::object(), context, cancel);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->error, "agent listing is not available in this session — no directory is wired");

    auto failing = std::make_shared<RecordingDirectory>(std::unexpected(std::string("cannot enumerate the session store: gone")));
    auto failed = ListAgentsTool::create(failing, pool)->execute(json::object(), context, cancel);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->error, "cannot enumerate the session store: gone");

    // A refused argument never reaches the directory.
    auto refused = ListAgentsTool::create(failing, pool)->execute({{"state", "x"}}, context, cancel);
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->is_error());
    EXPECT_EQ(failing->queries().size(), 1U);

    auto answering = std::make_shared<RecordingDirectory>(AgentListPage {});
    auto listed = ListAgentsTool::create(answering, pool)->execute({{"limit", 5}, {"state", "all"}}, context, cancel);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->text, "no agent sessions match this query.");
    ASSERT_EQ(answering->queries().size(), 1U);
    EXPECT_EQ(answering->queries()[0].limit, 5U);
    EXPECT_EQ(answering->queries()[0].state, LivenessTier::All);

    cancel.cancel();
    auto cancelled = ListAgentsTool::create(answering, pool)->execute(json::object(), context, cancel);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind, ToolCallErrorKind::Cancelled);
    EXPECT_EQ(answering->queries().size(), 1U);
}

} // namespace
} // namespace vaziror_ururu::collab
