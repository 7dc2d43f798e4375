#include "vaziror_ururu/collab/list_agents_tool.h"

#include "blocking_call.h"
#include "platform/utf8.h"
#include "zerudur_events/offload/time_stamp.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace vaziror_ururu::collab {

namespace {

using nlohmann::json;
using zerudur_events::schema::AgentRole;

constexpr std::string_view kToolName = "ListAgents";

constexpr std::string_view kDescription
    = "List the agent sessions you can see — who exists, their state, and whether a message from you would reach them. "
      "Your listing scope is the same as InspectLog's: any agent sees its whole workflow; a Leader also sees sibling "
      "Leaders and its Orchestrator; an Orchestrator sees its whole project, Tav, and other Orchestrators; Tav sees every "
      "session. Each row shows: name, handle, type, state (active | frozen [awaiting an operator ruling — sends refuse] | "
      "dormant [parked; a send lands and wakes it] | ended), project, workflow anchor, last activity, and `messageable` — "
      "whether a SendMessage from YOU would land durably on it (visibility and reachability differ: you may be able to "
      "read a session you cannot message; ended sessions are never messageable). The NAME (like \"bob-18423\") is what "
      "the operator sees and what their instructions will call an agent; the handle is what SendMessage and InspectLog "
      "take. Use this tool to translate between them — an operator asking for \"bob-18423\" means the row with that "
      "name. Flow: ListAgents finds a handle -> InspectLog reads its history -> SendMessage reaches it. Filters: `state` "
      "(\"active\" = live turn-capable only; \"standing\" = active + dormant + frozen [default]; \"all\" = standing + "
      "ended sessions from the durable store), `messageable_only` (keep only rows you can reach), `agent_type` (a "
      "kebab-case type like \"implementer\"), `workflow` (an anchor handle — a Leader/Orchestrator hub's own handle), "
      "`project` (a project UUID; only narrows), `limit` (default 30, max 100), `cursor` (from a prior page's footer — "
      "continues the walk). Ordering: standing rows precede ended rows, each newest-activity-first, but pages advance by "
      "session CREATION time (newest first), so a long-lived session surfaces on the page its creation falls in. A page "
      "may return fewer rows than `limit` while more remain — the footer's cursor is the honest \"searched this far\" "
      "marker; repeat the call with it to continue.";

json build_schema()
{
    // Keys serialize in byte order whatever order they are added in.
    return {
        {"type", "object"},
        {"required", json::array()},
        {"properties",
         {
             {"state",
              {{"type", "string"},
               {"enum", {"active", "standing", "all"}},
               {"description",
                "Which liveness tier to list: \"active\" = live turn-capable sessions only; \"standing\" = the whole "
                "standing roster (active + dormant + frozen) — the default; \"all\" = standing + ended sessions from the "
                "durable store (paged — expect a cursor)."}}},
             {"messageable_only",
              {{"type", "boolean"}, {"description", "Keep only rows a SendMessage from you would land on (default false)."}}},
             {"agent_type",
              {{"type", "string"},
               {"description",
                "Keep only sessions of this built-in type, kebab-case (e.g. \"implementer\", \"leader\", \"orchestrator\"). "
                "Tav and custom-named agents have no built-in type and never match this filter."}}},
             {"workflow",
              {{"type", "string"},
               {"description",
                "Keep only sessions anchored to this workflow — the anchor is the workflow's Leader/Orchestrator hub handle "
                "(e.g. \"leader-<uuid>\")."}}},
             {"project",
              {{"type", "string"},
               {"description", "Keep only sessions of this project (a project UUID). Only ever narrows — it never widens your scope."}}},
             {"limit",
              {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxListLimit}, {"description", "Max rows per page (default 30, max 100)."}}},
             {"cursor",
              {{"type", "string"},
               {"description", "The cursor a prior page's footer reported — continues that walk. Omit for a fresh listing."}}},
         }},
    };
}

// The trimmed text of a string argument; absent for another JSON type or an all-blank string.
std::optional<std::string> text_argument(const json& arguments, std::string_view key)
{
    if (!arguments.is_object())
        return std::nullopt;
    auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string())
        return std::nullopt;
    auto trimmed = platform::trim_unicode_whitespace(found->get_ref<const std::string&>());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// A JSON number as a whole signed value, saturated; none for fractions and non-numbers.
std::optional<std::int64_t> whole_number(const json& value)
{
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto unsigned_value = value.get<std::uint64_t>();
            return unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                ? std::numeric_limits<std::int64_t>::max()
                : static_cast<std::int64_t>(unsigned_value);
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number)
            return std::nullopt;
        if (number >= 9.2233720368547758e18)
            return std::numeric_limits<std::int64_t>::max();
        if (number <= -9.2233720368547758e18)
            return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::string_view state_word(AgentRowState state)
{
    switch (state) {
    case AgentRowState::Active:
        return "active";
    case AgentRowState::Frozen:
        return "frozen";
    case AgentRowState::Dormant:
        return "dormant";
    case AgentRowState::Ended:
        return "ended";
    }
    return "active";
}

} // namespace

std::expected<AgentListQuery, std::string> read_list_agents_arguments(const json& arguments)
{
    AgentListQuery query;
    if (auto state = text_argument(arguments, "state")) {
        if (*state == "active")
            query.state = LivenessTier::Active;
        else if (*state == "standing")
            query.state = LivenessTier::Standing;
        else if (*state == "all")
            query.state = LivenessTier::All;
        else
            return std::unexpected(fmt::format("unknown state `{}`; valid states are: active, standing, all", *state));
    }
    if (auto type = text_argument(arguments, "agent_type")) {
        auto role = zerudur_events::schema::agent_role_from_slug(*type);
        if (!role)
            return std::unexpected(fmt::format("unknown agent_type `{}`", *type));
        query.agent_type = *role;
    }
    if (auto project = text_argument(arguments, "project")) {
        auto parsed = platform::parse_uuid(*project);
        if (!parsed)
            return std::unexpected(fmt::format("`project` is not a UUID: `{}`", *project));
        query.project = zerudur_events::ProjectId {*parsed};
    }
    if (auto cursor = text_argument(arguments, "cursor")) {
        auto parsed = platform::parse_uuid(*cursor);
        if (!parsed)
            return std::unexpected(fmt::format(
                "`cursor` is not a cursor this tool issued: `{}` — pass the exact value a prior page's footer reported", *cursor));
        query.cursor = *parsed;
    }
    if (arguments.is_object()) {
        if (auto found = arguments.find("limit"); found != arguments.end()) {
            if (auto limit = whole_number(*found)) {
                if (*limit > static_cast<std::int64_t>(kMaxListLimit))
                    return std::unexpected(fmt::format("`limit` must be an integer from 1 to {}", kMaxListLimit));
                if (*limit >= 1)
                    query.limit = static_cast<std::uint32_t>(*limit);
            }
        }
        if (auto found = arguments.find("messageable_only"); found != arguments.end())
            query.messageable_only = found->is_boolean() && found->get<bool>();
    }
    query.workflow = text_argument(arguments, "workflow");
    return query;
}

std::string render_agent_row(const AgentListRow& row)
{
    std::string type;
    if (row.role) {
        type = std::string(zerudur_events::schema::slug(*row.role));
    } else if (auto split = zerudur_events::split_uuid_suffix(row.handle)) {
        type = split->prefix;
    } else {
        type = row.handle;
    }
    std::string text = zerudur_events::schema::derive_agent_handle(row.handle);
    const auto piece = [&](std::string_view value) {
        text += " · ";
        text += value;
    };
    piece(row.handle);
    piece(type);
    piece(state_word(row.state));
    if (row.project)
        piece("project " + row.project->to_string().substr(0, 8));
    if (row.workflow)
        piece("workflow " + *row.workflow);
    if (row.last_activity)
        piece("last active " + zerudur_events::offload::rfc3339_from_epoch_micros(*row.last_activity));
    piece(row.messageable ? "messageable: yes" : "messageable: no");
    return text;
}

std::string render_agent_page(const AgentListPage& page)
{
    if (page.rows.empty()) {
        if (page.next_cursor)
            return fmt::format("no agent sessions match this query on this page — more remain; continue with cursor: \"{}\"",
                               page.next_cursor->to_string());
        return "no agent sessions match this query.";
    }
    std::string text = fmt::format("{} agent session{}:\n", page.rows.size(), page.rows.size() == 1 ? "" : "s");
    for (const auto& row : page.rows) {
        text += render_agent_row(row);
        text += '\n';
    }
    if (page.next_cursor)
        text += fmt::format("more sessions remain — continue with cursor: \"{}\"", page.next_cursor->to_string());
    return text;
}

std::shared_ptr<const ListAgentsTool> ListAgentsTool::create(std::shared_ptr<const AgentDirectory> directory,
                                                             std::shared_ptr<platform::BlockingPool> pool)
{
    return std::make_shared<const ListAgentsTool>(std::move(directory), std::move(pool));
}

ListAgentsTool::ListAgentsTool(std::shared_ptr<const AgentDirectory> directory, std::shared_ptr<platform::BlockingPool> pool)
    : m_schema(std::make_unique<const json>(build_schema()))
    , m_directory(std::move(directory))
    , m_pool(std::move(pool))
{
}

ListAgentsTool::~ListAgentsTool() = default;

std::string_view ListAgentsTool::name() const { return kToolName; }

std::string_view ListAgentsTool::description() const { return kDescription; }

ToolResult ListAgentsTool::execute(const json& arguments, const ToolContext&, const platform::CancellationToken& cancel) const
{
    if (cancel.is_cancelled())
        return std::unexpected(ToolCallError::cancelled(std::string(kToolName)));
    if (!m_directory)
        return ToolOutput::failure("agent listing is not available in this session — no directory is wired");
    auto query = read_list_agents_arguments(arguments);
    if (!query)
        return ToolOutput::failure(std::move(query).error());

    auto outcome = detail::run_blocking(m_pool.get(), "list-agents",
                                        [directory = m_directory, query = *query] { return directory->list(query); }, cancel);
    if (std::holds_alternative<detail::BlockingCancelled>(outcome))
        return std::unexpected(ToolCallError::cancelled(std::string(kToolName)));
    if (auto* failed = std::get_if<detail::BlockingFailed>(&outcome))
        return std::unexpected(ToolCallError::dispatch_failed(std::string(kToolName), "agent listing task failed: " + failed->message));
    auto& page = std::get<0>(outcome);
    if (!page)
        return ToolOutput::failure(std::move(page).error());
    return ToolOutput::plain(render_agent_page(*page));
}

} // namespace vaziror_ururu::collab
