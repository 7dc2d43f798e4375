#include "vudivir_iduz/design_signoff/design_route_registry.h"

#include "fmt/format.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"

#include <algorithm>
#include <system_error>

namespace vudivir_iduz::design_signoff {

namespace {

bool is_design_role(const std::optional<AgentRole>& role)
{
    return role == AgentRole::Designer || role == AgentRole::UiDesigner;
}

template <typename Map, typename Predicate>
void erase_where(Map& map, Predicate&& predicate)
{
    std::erase_if(map, [&](const auto& entry) { return predicate(entry); });
}

// The workflow anchor recorded in the first `session.scope` row of the session's own task log:
// the handle of the Leader or Orchestrator whose workflow the session belongs to. Nothing when the
// handle does not end in a task id, the log does not open or holds no scope row. The id is parsed
// before it becomes a path, so a handle can only ever name a "task-<uuid>" folder.
std::optional<SessionHandle> read_session_genesis(const std::filesystem::path& data_dir, const SessionHandle& handle)
{
    const auto split = zerudur_events::split_uuid_suffix(handle);
    if (!split)
        return std::nullopt;
    const auto path = zerudur_events::store::task_events_db_path(data_dir, zerudur_events::TaskId {split->uuid});
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return std::nullopt;
    auto reader = zerudur_events::reader::EventReader::open(path);
    if (!reader)
        return std::nullopt;
    auto scope_row = reader->first_of_kind("session.scope");
    if (!scope_row || !*scope_row)
        return std::nullopt;
    const auto* scope = std::get_if<zerudur_events::schema::SessionScope>(&(*scope_row)->payload.value);
    if (scope == nullptr)
        return std::nullopt;
    return scope->workflow;
}

} // namespace

std::size_t WorkflowKeyHash::operator()(const WorkflowKey& key) const
{
    std::size_t seed = std::hash<std::string> {}(key.workflow_id);
    for (const auto byte : key.project_id.value.bytes)
        seed = seed * 131 + byte;
    return seed;
}

live_event::WorkflowRouteAvailabilityChanged route_availability_event(const WorkflowRouteAvailability& record)
{
    return {
        .session_id = record.session_id,
        .project_id = record.project_id.value,
        .workflow_id = record.workflow_id,
        .leader_session_id = record.leader_session_id,
        .generation = record.generation,
        .available = record.available,
    };
}

RouteAvailabilityFeed::RouteAvailabilityFeed()
    : m_sender(platform::make_broadcast<WorkflowRouteAvailability>(kCapacity).first)
{
    // The channel's first receiver went with the pair: until someone subscribes, records are
    // dropped rather than kept for nobody.
}

platform::BroadcastReceiver<WorkflowRouteAvailability> RouteAvailabilityFeed::subscribe() const
{
    return m_sender.subscribe();
}

void RouteAvailabilityFeed::send(WorkflowRouteAvailability record) const
{
    // A handle of the channel serves one thread at a time, and any thread may send here: each send
    // goes through a copy of its own.
    auto sender = m_sender;
    (void)sender.send(std::move(record));
}

std::uint64_t RouteAvailabilityFeed::take_generation()
{
    return m_next_generation.fetch_add(1, std::memory_order_relaxed);
}

// The helpers below work on the registry's tables (a private type, hence the template) with the
// lock held.
namespace {

template <typename TablesType>
void bind_by_role(TablesType& tables, const SessionHandle& handle, const WorkflowKey& key, const std::optional<AgentRole>& role)
{
    if (!tables.routes.contains(key))
        return;
    tables.session_routes[handle] = key;
    if (!is_design_role(role))
        return;
    const bool is_ui_designer = role == AgentRole::UiDesigner;
    tables.design_bindings[handle] = DesignBinding {key, is_ui_designer};
    (is_ui_designer ? tables.ui_designers : tables.designers)[key] = handle;
}

template <typename TablesType>
std::optional<WorkflowRouteAvailability> availability_record(const TablesType& tables, const SessionHandle& handle, const WorkflowKey& key, bool available)
{
    const auto lease = tables.leases.find(key);
    if (lease == tables.leases.end())
        return std::nullopt;
    return WorkflowRouteAvailability {
        .session_id = handle,
        .project_id = lease->second.project_id,
        .workflow_id = lease->second.workflow_id,
        .leader_session_id = lease->second.leader,
        .generation = lease->second.generation,
        .available = available,
    };
}

// Every binding that points at the key, and the key's designer entries.
template <typename TablesType>
void unbind_key(TablesType& tables, const WorkflowKey& key)
{
    erase_where(tables.design_bindings, [&](const auto& entry) { return entry.second.key == key; });
    erase_where(tables.session_routes, [&](const auto& entry) { return entry.second == key; });
    tables.designers.erase(key);
    tables.ui_designers.erase(key);
}

// Sets the availability of every design session bound to the key, keeping a copy of each record
// that changed.
template <typename TablesType>
std::vector<WorkflowRouteAvailability> set_bound_availability(TablesType& tables, const WorkflowKey& key, bool available)
{
    std::vector<WorkflowRouteAvailability> changed;
    for (const auto& [handle, binding] : tables.design_bindings) {
        if (binding.key != key)
            continue;
        const auto record = tables.availability.find(handle);
        if (record == tables.availability.end() || record->second.available == available)
            continue;
        record->second.available = available;
        changed.push_back(record->second);
    }
    return changed;
}

template <typename TablesType>
bool lease_matches(const TablesType& tables, const WorkflowKey& key, const platform::Uuid& token)
{
    const auto lease = tables.leases.find(key);
    return lease != tables.leases.end() && lease->second.active && lease->second.token == token;
}

} // namespace

void DesignRouteRegistry::send_all(std::vector<WorkflowRouteAvailability> records) const
{
    for (auto& record : records)
        m_feed.send(std::move(record));
}

platform::Uuid DesignRouteRegistry::install_route(RouteSpec spec)
{
    const auto token = platform::new_uuid_v7();
    DesignRoute route {
        .workspace = std::move(spec.workspace),
        .leader = spec.leader,
        .definition = std::move(spec.definition),
        .phase_records = {},
    };
    for (auto& [name, record] : spec.phase_records)
        route.phase_records.insert_or_assign(std::move(name), std::move(record));

    auto records = m_tables.with_lock([&](Tables& tables) {
        // The generation is taken under the lock so that installations and their generations come
        // in one order.
        const auto generation = m_feed.take_generation();
        const auto& key = spec.key;

        // A re-installation starts over: the sessions of the previous one lose their records and
        // bindings, and only the new roster gets them back.
        for (const auto& [handle, binding] : tables.design_bindings) {
            if (binding.key == key)
                tables.availability.erase(handle);
        }
        unbind_key(tables, key);

        tables.session_routes[spec.leader] = key;
        tables.routes.insert_or_assign(key, std::move(route));
        tables.leases.insert_or_assign(key, RouteLease {
            .token = token,
            .project_id = key.project_id,
            .generation = generation,
            .workflow_id = key.workflow_id,
            .leader = spec.leader,
            .available = false,
            .active = true,
        });

        std::vector<WorkflowRouteAvailability> created;
        for (const auto& member : spec.roster) {
            bind_by_role(tables, member.handle, key, member.role);
            if (!is_design_role(member.role))
                continue;
            auto record = availability_record(tables, member.handle, key, false);
            if (!record)
                continue;
            tables.availability.insert_or_assign(member.handle, *record);
            created.push_back(std::move(*record));
        }
        return created;
    });
    send_all(std::move(records));
    return token;
}

void DesignRouteRegistry::mark_route_ready(const WorkflowKey& key, const platform::Uuid& token)
{
    auto records = m_tables.with_lock([&](Tables& tables) -> std::vector<WorkflowRouteAvailability> {
        if (!lease_matches(tables, key, token))
            return {};
        tables.leases.at(key).available = true;
        return set_bound_availability(tables, key, true);
    });
    send_all(std::move(records));
}

bool DesignRouteRegistry::retire_route(const WorkflowKey& key, const platform::Uuid& token)
{
    std::optional<std::vector<WorkflowRouteAvailability>> records = m_tables.with_lock(
        [&](Tables& tables) -> std::optional<std::vector<WorkflowRouteAvailability>> {
            if (!lease_matches(tables, key, token))
                return std::nullopt;
            auto& lease = tables.leases.at(key);
            lease.available = false;
            lease.active = false;
            auto changed = set_bound_availability(tables, key, false);
            tables.routes.erase(key);
            unbind_key(tables, key);
            return changed;
        });
    if (!records)
        return false;
    send_all(std::move(*records));
    return true;
}

void DesignRouteRegistry::attach_session(const SessionHandle& handle, const WorkflowKey& key, std::optional<AgentRole> role)
{
    auto record = m_tables.with_lock([&](Tables& tables) -> std::optional<WorkflowRouteAvailability> {
        bind_by_role(tables, handle, key, role);
        if (!is_design_role(role))
            return std::nullopt;
        const auto lease = tables.leases.find(key);
        if (lease == tables.leases.end())
            return std::nullopt;
        const bool available = lease->second.active && lease->second.available;
        auto built = availability_record(tables, handle, key, available);
        if (built)
            tables.availability.insert_or_assign(handle, *built);
        return built;
    });
    if (record)
        m_feed.send(std::move(*record));
}

void DesignRouteRegistry::forget_session(const SessionHandle& handle)
{
    m_tables.with_lock([&](Tables& tables) {
        std::vector<WorkflowKey> led;
        for (const auto& [key, lease] : tables.leases) {
            if (lease.leader == handle)
                led.push_back(key);
        }
        if (!led.empty()) {
            for (const auto& key : led) {
                tables.leases.erase(key);
                tables.routes.erase(key);
                unbind_key(tables, key);
            }
            erase_where(tables.availability, [&](const auto& entry) { return entry.second.leader_session_id == handle; });
            return;
        }
        tables.design_bindings.erase(handle);
        tables.session_routes.erase(handle);
        erase_where(tables.designers, [&](const auto& entry) { return entry.second == handle; });
        erase_where(tables.ui_designers, [&](const auto& entry) { return entry.second == handle; });
        tables.availability.erase(handle);
    });
}

std::optional<WorkflowKey> DesignRouteRegistry::route_for_session(const SessionHandle& handle) const
{
    return m_tables.with_lock([&](const Tables& tables) -> std::optional<WorkflowKey> {
        const auto found = tables.session_routes.find(handle);
        if (found == tables.session_routes.end())
            return std::nullopt;
        return found->second;
    });
}

std::optional<WorkflowKey> DesignRouteRegistry::route_for_session_via_genesis(const std::filesystem::path& data_dir, const SessionHandle& handle) const
{
    if (auto key = route_for_session(handle))
        return key;
    const auto anchor = read_session_genesis(data_dir, handle);
    if (!anchor)
        return std::nullopt;
    return route_for_session(*anchor);
}

std::optional<DesignBinding> DesignRouteRegistry::design_binding(const SessionHandle& handle) const
{
    return m_tables.with_lock([&](const Tables& tables) -> std::optional<DesignBinding> {
        const auto found = tables.design_bindings.find(handle);
        if (found == tables.design_bindings.end())
            return std::nullopt;
        return found->second;
    });
}

std::optional<SessionHandle> DesignRouteRegistry::designer_of(const WorkflowKey& key) const
{
    return m_tables.with_lock([&](const Tables& tables) -> std::optional<SessionHandle> {
        const auto found = tables.designers.find(key);
        if (found == tables.designers.end())
            return std::nullopt;
        return found->second;
    });
}

std::optional<SessionHandle> DesignRouteRegistry::ui_designer_of(const WorkflowKey& key) const
{
    return m_tables.with_lock([&](const Tables& tables) -> std::optional<SessionHandle> {
        const auto found = tables.ui_designers.find(key);
        if (found == tables.ui_designers.end())
            return std::nullopt;
        return found->second;
    });
}

std::optional<SessionHandle> DesignRouteRegistry::designer_for_workflow(std::string_view workflow_id) const
{
    const auto key = resolve_live_workflow(workflow_id);
    if (!key)
        return std::nullopt;
    return designer_of(*key);
}

std::optional<SessionHandle> DesignRouteRegistry::ui_designer_for_workflow(std::string_view workflow_id) const
{
    const auto key = resolve_live_workflow(workflow_id);
    if (!key)
        return std::nullopt;
    return ui_designer_of(*key);
}

WorkflowDefinitionRef DesignRouteRegistry::definition(const WorkflowKey& key) const
{
    return m_tables.with_lock([&](const Tables& tables) -> WorkflowDefinitionRef {
        const auto found = tables.routes.find(key);
        if (found == tables.routes.end())
            return nullptr;
        return found->second.definition;
    });
}

std::optional<SessionHandle> DesignRouteRegistry::leader_of(const WorkflowKey& key) const
{
    return m_tables.with_lock([&](const Tables& tables) -> std::optional<SessionHandle> {
        const auto found = tables.routes.find(key);
        if (found == tables.routes.end())
            return std::nullopt;
        return found->second.leader;
    });
}

std::optional<std::string> DesignRouteRegistry::workspace_of(const SessionHandle& handle) const
{
    auto both = workspace_and_definition(handle);
    if (!both)
        return std::nullopt;
    return std::move(both->workspace);
}

std::optional<WorkspaceAndDefinition> DesignRouteRegistry::workspace_and_definition(const SessionHandle& handle) const
{
    return m_tables.with_lock([&](const Tables& tables) -> std::optional<WorkspaceAndDefinition> {
        const auto key = tables.session_routes.find(handle);
        if (key == tables.session_routes.end())
            return std::nullopt;
        const auto route = tables.routes.find(key->second);
        if (route == tables.routes.end())
            return std::nullopt;
        return WorkspaceAndDefinition {route->second.workspace, route->second.definition};
    });
}

std::optional<DesignContext> DesignRouteRegistry::design_context(const SessionHandle& handle) const
{
    return m_tables.with_lock([&](const Tables& tables) -> std::optional<DesignContext> {
        const auto binding = tables.design_bindings.find(handle);
        if (binding == tables.design_bindings.end())
            return std::nullopt;
        const auto route = tables.routes.find(binding->second.key);
        if (route == tables.routes.end())
            return std::nullopt;
        const auto record = tables.availability.find(handle);
        return DesignContext {
            .definition = route->second.definition,
            .key = binding->second.key,
            .leader = route->second.leader,
            .is_ui_designer = binding->second.is_ui_designer,
            .available = record != tables.availability.end() && record->second.available,
        };
    });
}

std::optional<PhaseRecord> DesignRouteRegistry::design_phase_record(const SessionHandle& handle) const
{
    return m_tables.with_lock([&](const Tables& tables) -> std::optional<PhaseRecord> {
        const auto binding = tables.design_bindings.find(handle);
        if (binding == tables.design_bindings.end() || binding->second.is_ui_designer)
            return std::nullopt;
        const auto route = tables.routes.find(binding->second.key);
        if (route == tables.routes.end())
            return std::nullopt;
        const auto record = route->second.phase_records.find("design");
        if (record == route->second.phase_records.end())
            return std::nullopt;
        return record->second;
    });
}

bool DesignRouteRegistry::is_available(const SessionHandle& handle) const
{
    return m_tables.with_lock([&](const Tables& tables) {
        if (!tables.design_bindings.contains(handle))
            return false;
        const auto record = tables.availability.find(handle);
        return record != tables.availability.end() && record->second.available;
    });
}

std::expected<WorkflowKey, std::string> DesignRouteRegistry::resolve_live_workflow(std::string_view workflow_id) const
{
    std::vector<WorkflowKey> matches = m_tables.with_lock([&](const Tables& tables) {
        std::vector<WorkflowKey> found;
        for (const auto& [key, route] : tables.routes) {
            if (key.workflow_id == workflow_id)
                found.push_back(key);
        }
        return found;
    });
    if (matches.size() == 1)
        return std::move(matches.front());
    if (matches.empty()) {
        return std::unexpected(fmt::format(
            "workflow `{}` is not live in any project here — no leader is registered for it. Read a specific design with "
            "designer=<session> (and seq=<design_seq> for a pinned document).",
            workflow_id));
    }
    return std::unexpected(fmt::format(
        "workflow id `{}` is ambiguous — more than one project has a live workflow with that id. Read the intended one "
        "with designer=<session> (a session id is globally unique).",
        workflow_id));
}

std::vector<WorkflowRouteAvailability> DesignRouteRegistry::list_workflow_route_availability() const
{
    return m_tables.with_lock([](const Tables& tables) {
        std::vector<WorkflowRouteAvailability> records;
        records.reserve(tables.availability.size());
        for (const auto& [handle, record] : tables.availability)
            records.push_back(record);
        return records;
    });
}

platform::BroadcastReceiver<WorkflowRouteAvailability> DesignRouteRegistry::subscribe_availability() const
{
    return m_feed.subscribe();
}

} // namespace vudivir_iduz::design_signoff
