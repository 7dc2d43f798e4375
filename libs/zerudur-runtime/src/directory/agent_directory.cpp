#include "zerudur_runtime/directory/agent_directory.h"

#include "platform/utf8.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/schema/session.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/bus/audience_rules.h"
#include "zerudur_runtime/registry/registry.h"
#include "zerudur_runtime/registry/roster.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace zerudur_runtime::directory {

namespace {

namespace schema = zerudur_events::schema;
using vaziror_ururu::collab::AgentListPage;
using vaziror_ururu::collab::AgentListQuery;
using vaziror_ururu::collab::AgentListRow;
using vaziror_ururu::collab::AgentRowState;
using vaziror_ururu::collab::LivenessTier;

// Candidates the listing opens at most, and the window that keeps the newest of them.
constexpr std::size_t kCandidateWindow = 256;

struct UuidHash {
    std::size_t operator()(const platform::Uuid& uuid) const
    {
        std::size_t hash = 0;
        for (auto byte : uuid.bytes)
            hash = hash * 131 + byte;
        return hash;
    }
};

// One session of the registry's roster, copied out under the roster lock.
struct RosterRow {
    registry::SessionSummary summary {};
    bool dormant = false;
};

std::vector<RosterRow> roster_rows(const registry::RegistryRef& reference)
{
    auto registry = reference.lock();
    if (!registry)
        return {};
    return registry->with_roster([](const registry::Roster& roster) {
        std::vector<RosterRow> rows;
        rows.reserve(roster.live.size() + roster.dormant.size());
        for (const auto& [handle, entry] : roster.live)
            rows.push_back(RosterRow {.summary = entry.summary, .dormant = false});
        for (const auto& [handle, entry] : roster.dormant)
            rows.push_back(RosterRow {.summary = entry.summary, .dormant = true});
        return rows;
    });
}

std::optional<std::string> actor_handle(std::string_view actor_id)
{
    if (actor_id.empty())
        return std::nullopt;
    if (auto source = schema::PromptSource::parse_actor_id(actor_id)) {
        if (const auto* agent = std::get_if<schema::PromptSource::Agent>(&source->value))
            return agent->handle;
    }
    return std::string(actor_id);
}

std::optional<zerudur_events::reader::EventReader> open_task_log(const std::filesystem::path& data_dir, const platform::Uuid& session)
{
    auto reader = zerudur_events::reader::EventReader::open(
        zerudur_events::store::task_events_db_path(data_dir, zerudur_events::TaskId {session}));
    if (!reader)
        return std::nullopt;
    return std::move(reader).value();
}

std::optional<std::int64_t> last_activity(zerudur_events::reader::EventReader& reader)
{
    auto last = reader.max_seq();
    if (!last || !*last)
        return std::nullopt;
    auto event = reader.event_at(**last);
    if (!event || !*event)
        return std::nullopt;
    return (*event)->created_at;
}

} // namespace

bool is_root_assistant(const std::optional<schema::AgentRole>& type, const std::optional<std::string>& workflow,
                       const std::optional<zerudur_events::ProjectId>& project, std::string_view handle)
{
    if (type || workflow || project)
        return false;
    auto split = zerudur_events::split_uuid_suffix(handle);
    return split && split->prefix == "tav";
}

bool can_view(const ViewerScope& viewer, const GenesisScope& target, std::string_view target_handle)
{
    if (viewer.sees_all)
        return true;
    if (viewer.workflow && target.workflow && *viewer.workflow == *target.workflow)
        return true;
    const bool same_project = viewer.project && target.project && *viewer.project == *target.project;
    if (!viewer.agent_type)
        return false;
    switch (*viewer.agent_type) {
    case schema::AgentRole::Orchestrator:
        return target.agent_type == schema::AgentRole::Orchestrator || same_project
            || is_root_assistant(target.agent_type, target.workflow, target.project, target_handle);
    case schema::AgentRole::Leader:
        return same_project && (target.agent_type == schema::AgentRole::Orchestrator || target.agent_type == schema::AgentRole::Leader);
    case schema::AgentRole::Tester:
        return same_project;
    default:
        return false;
    }
}

std::optional<GenesisScope> read_genesis_scope(zerudur_events::reader::EventReader& reader)
{
    auto last = reader.max_seq();
    if (!last || !*last)
        return std::nullopt;
    auto rows = reader.of_kind_in_range("session.scope", 1, **last);
    if (!rows)
        return std::nullopt;
    std::optional<GenesisScope> genesis;
    for (const auto& row : *rows) {
        const auto* scope = std::get_if<schema::SessionScope>(&row.payload.value);
        if (!scope)
            continue;
        if (!genesis) {
            genesis = GenesisScope {.handle = {}, .workflow = scope->workflow, .agent_type = scope->agent_type, .project = scope->project_id};
        }
        if (auto handle = actor_handle(row.actor_id)) {
            genesis->handle = std::move(*handle);
            return genesis;
        }
    }
    // Scope rows without an actor cannot be placed.
    return std::nullopt;
}

std::optional<std::string> read_session_genesis(const std::filesystem::path& data_dir, std::string_view handle)
{
    auto split = zerudur_events::split_uuid_suffix(handle);
    if (!split)
        return std::nullopt;
    auto reader = open_task_log(data_dir, split->uuid);
    if (!reader)
        return std::nullopt;
    auto genesis = read_genesis_scope(*reader);
    if (!genesis)
        return std::nullopt;
    return genesis->workflow;
}

std::optional<schema::CustomSubagentIdentity> read_custom_subagent_identity(const std::filesystem::path& data_dir, const platform::Uuid& session)
{
    auto reader = open_task_log(data_dir, session);
    if (!reader)
        return std::nullopt;
    auto row = reader->first_of_kind("custom_subagent.identity");
    if (!row || !*row)
        return std::nullopt;
    if (const auto* identity = std::get_if<schema::CustomSubagentIdentity>(&(*row)->payload.value))
        return *identity;
    return std::nullopt;
}

StandardAgentDirectory::StandardAgentDirectory(DirectoryParts parts)
    : m_parts(std::move(parts))
{
}

std::expected<AgentListPage, std::string> StandardAgentDirectory::list(const AgentListQuery& query) const
{
    const ViewerScope& viewer = m_parts.viewer;
    const bool viewer_is_orchestrator = viewer.agent_type == schema::AgentRole::Orchestrator;

    const auto messageable = [&](const registry::SessionSummary& summary) {
        if (!m_parts.bus_identity || summary.frozen != 0)
            return false;
        if (!bus::within_bus_scope(summary.project, summary.role, m_parts.bus_scope))
            return false;
        return bus::audience_matches(registry::directory_row(summary), schema::BusAudience {schema::BusAudience::Handle {summary.handle}},
                                     *m_parts.bus_identity);
    };

    // Roster phase.
    std::unordered_set<platform::Uuid, UuidHash> roster_ids;
    std::unordered_map<platform::Uuid, RosterRow, UuidHash> candidates;
    std::vector<platform::Uuid> candidate_ids;
    for (auto& row : roster_rows(m_parts.registry)) {
        auto split = zerudur_events::split_uuid_suffix(row.summary.handle);
        if (!split)
            continue;
        const platform::Uuid id = split->uuid;
        roster_ids.insert(id);
        if (query.state == LivenessTier::Active && (row.dormant || row.summary.frozen != 0))
            continue;
        const bool in_reach = viewer.sees_all || (viewer.project && row.summary.project == viewer.project)
            || (viewer_is_orchestrator
                && (row.summary.role == schema::AgentRole::Orchestrator
                    || is_root_assistant(row.summary.role, std::nullopt, row.summary.project, row.summary.handle)));
        // Members of the caller's own workflow are visible whatever their project; the genesis check
        // below has the last word for every row.
        const bool own_workflow = viewer.workflow && row.summary.workflow == viewer.workflow;
        if (!in_reach && !own_workflow)
            continue;
        if (query.messageable_only && !messageable(row.summary))
            continue;
        if (query.cursor && !(id < *query.cursor))
            continue;
        if (candidates.emplace(id, std::move(row)).second)
            candidate_ids.push_back(id);
    }

    // Store phase: ended sessions exist only as task folders.
    std::unordered_set<platform::Uuid, UuidHash> store_only;
    if (query.state == LivenessTier::All && !query.messageable_only) {
        std::error_code error;
        std::filesystem::directory_iterator entries(m_parts.data_dir, error);
        if (error)
            return std::unexpected("cannot enumerate the session store: " + error.message());
        for (std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
            if (error)
                return std::unexpected("cannot enumerate the session store: " + error.message());
            const std::string name = entries->path().filename().string();
            if (!platform::is_valid_utf8(name) || !name.starts_with("task-"))
                continue;
            auto parsed = platform::parse_uuid(std::string_view(name).substr(5));
            if (!parsed)
                continue;
            if (query.cursor && !(*parsed < *query.cursor))
                continue;
            if (roster_ids.contains(*parsed) || !store_only.insert(*parsed).second)
                continue;
            candidate_ids.push_back(*parsed);
        }
    }

    // Window: the newest 256 ids, newest first.
    std::priority_queue<platform::Uuid, std::vector<platform::Uuid>, std::greater<>> window;
    bool window_dropped = false;
    for (const auto& id : candidate_ids) {
        window.push(id);
        if (window.size() > kCandidateWindow) {
            window.pop();
            window_dropped = true;
        }
    }
    std::vector<platform::Uuid> ordered;
    ordered.reserve(window.size());
    while (!window.empty()) {
        ordered.push_back(window.top());
        window.pop();
    }
    std::ranges::reverse(ordered);

    // Rows.
    AgentListPage page;
    std::optional<platform::Uuid> last_visited;
    bool page_full = false;
    for (const auto& id : ordered) {
        last_visited = id;
        auto reader = open_task_log(m_parts.data_dir, id);
        if (!reader)
            continue;
        auto genesis = read_genesis_scope(*reader);
        if (!genesis || !can_view(viewer, *genesis, genesis->handle))
            continue;
        if (query.agent_type && genesis->agent_type != query.agent_type)
            continue;
        if (query.workflow && genesis->workflow != query.workflow)
            continue;
        if (query.project && genesis->project != query.project)
            continue;

        AgentListRow row {
            .last_activity = last_activity(*reader),
            .handle = genesis->handle,
            .workflow = genesis->workflow,
            .project = genesis->project,
            .messageable = false,
            .state = AgentRowState::Ended,
            .role = genesis->agent_type,
        };
        if (auto found = candidates.find(id); found != candidates.end()) {
            const auto& summary = found->second.summary;
            row.handle = summary.handle;
            row.state = summary.frozen != 0 ? AgentRowState::Frozen : (found->second.dormant ? AgentRowState::Dormant : AgentRowState::Active);
            row.messageable = messageable(summary);
        }
        page.rows.push_back(std::move(row));
        if (page.rows.size() >= query.limit) {
            page_full = true;
            break;
        }
    }
    if (page_full)
        page.next_cursor = last_visited;
    else if (window_dropped)
        page.next_cursor = last_visited;

    // Standing rows before ended ones; within each, rows with an activity time first, newest first.
    std::ranges::stable_sort(page.rows, [](const AgentListRow& left, const AgentListRow& right) {
        const bool left_ended = left.state == AgentRowState::Ended;
        const bool right_ended = right.state == AgentRowState::Ended;
        if (left_ended != right_ended)
            return !left_ended;
        if (left.last_activity.has_value() != right.last_activity.has_value())
            return left.last_activity.has_value();
        if (left.last_activity && right.last_activity)
            return *left.last_activity > *right.last_activity;
        return false;
    });
    return page;
}

LogInspector::LogInspector(std::filesystem::path data_dir, ViewerScope viewer)
    : m_data_dir(std::move(data_dir))
    , m_viewer(std::move(viewer))
{
}

std::expected<InspectedLog, std::string> LogInspector::open_for_inspection(std::string_view handle) const
{
    auto split = zerudur_events::split_uuid_suffix(handle);
    if (!split)
        return std::unexpected("'" + std::string(handle) + "' is not a session handle");
    const std::string missing = "no session " + std::string(handle) + " to inspect";
    const zerudur_events::TaskId task {split->uuid};
    const auto path = zerudur_events::store::task_events_db_path(m_data_dir, task);
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return std::unexpected(missing);
    auto reader = zerudur_events::reader::EventReader::open(path);
    if (!reader)
        return std::unexpected(missing);
    auto genesis = read_genesis_scope(*reader);
    if (!genesis)
        return std::unexpected(missing);
    // The log's own record of whose it is decides, so a label written in front of another session's
    // UUID ("tav-<uuid>") cannot borrow the reach that label would have.
    if (!can_view(m_viewer, *genesis, genesis->handle))
        return std::unexpected(std::string(handle) + " is outside your inspection scope");
    return InspectedLog {
        .lock = std::make_shared<std::mutex>(),
        .reader = std::make_shared<zerudur_events::reader::EventReader>(std::move(reader).value()),
        .task_dir = zerudur_events::store::task_log_dir(m_data_dir, task),
        .handle = std::string(handle),
    };
}

std::expected<vaziror_ururu::collab::InspectableLog, std::string> LogInspector::open_log(std::string_view handle) const
{
    auto opened = open_for_inspection(handle);
    if (!opened)
        return std::unexpected(std::move(opened).error());
    return vaziror_ururu::collab::InspectableLog {.lock = std::move(opened->lock), .reader = std::move(opened->reader), .offload_dir = std::move(opened->task_dir)};
}

} // namespace zerudur_runtime::directory
