// The design route registry: the host's in-memory table of the live workflows whose design sessions
// (the `designer` and the `ui-designer`) route to a Leader, and of whether each such route is usable.
//
// A Leader's workflow driver installs a route when it starts driving (`install_route`, which hands
// back a lease token), marks it ready once its own link for design traffic is up
// (`mark_route_ready`) and retires it when it stops (`retire_route`). Both later calls present the
// token: once a newer installation of the same workflow has replaced the lease, an older driver's
// calls find another token and change nothing, so a stale driver can never take down its
// successor's route. The design commands, the mockup folder resolution and the workflow-phase tools
// read the routes; every change of a design session's availability is sent on the
// `RouteAvailabilityFeed`, from which the live stream tells the interface
// (`workflowRouteAvailabilityChanged`), and `list_workflow_route_availability` answers the full list.
//
// Built empty at boot, kept in the host state for the life of the process and never persisted: a
// route exists only while a driver has it installed. Any thread may call any operation. One mutex
// guards the seven tables and is held only for the map work of one call; the records to send are
// copied under it and sent after it is released, so no subscriber ever runs under the registry's
// lock. No operation fails for missing data: lookups find nothing and writers do nothing.
//
// The design documents themselves (their fold, pins and sign-off readiness) are not kept here; the
// registry stores the handles and records the driver supplies and answers lookups over them.
#pragma once

#include "vudivir_iduz/live_event.h"

#include "platform/broadcast.h"
#include "platform/codec/json_value.h"
#include "platform/guarded.h"
#include "platform/uuid.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_events/schema/workflow.h"
#include "zerudur_runtime/factory/session_handle.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vudivir_iduz::design_signoff {

using zerudur_events::ProjectId;
using zerudur_events::schema::AgentRole;
using zerudur_runtime::factory::SessionHandle;

// One live workflow. Two projects may run workflows with the same id; the pair is unique.
struct WorkflowKey {
    std::string workflow_id {};
    ProjectId project_id {};
    friend bool operator==(const WorkflowKey&, const WorkflowKey&) = default;
};

struct WorkflowKeyHash {
    [[nodiscard]] std::size_t operator()(const WorkflowKey& key) const;
};

// The workflow as its driver composed it (id, revision and phases), shared read-only by every
// reader of the route and never copied.
using WorkflowDefinitionRef = std::shared_ptr<const zerudur_events::schema::WorkflowComposed>;
// A phase's record, whose content the workflow driver defines; the registry only stores it and
// hands out copies.
using PhaseRecord = platform::codec::JsonValue;

// What the installer supplies for one workflow.
struct DesignRoute {
    std::string workspace {}; // the workflow's workspace as the driver recorded it
    SessionHandle leader {};
    WorkflowDefinitionRef definition {};
    std::unordered_map<std::string, PhaseRecord> phase_records {}; // by phase name
};

// One member of a workflow's roster. No role: a session outside the built-in roles (a custom
// agent), which is a plain member like every role other than the two design roles.
struct RosterMember {
    SessionHandle handle {};
    std::optional<AgentRole> role {};
};

struct RouteSpec {
    WorkflowKey key {};
    std::string workspace {};
    SessionHandle leader {};
    WorkflowDefinitionRef definition {};
    // In list order; a later record with the same phase name replaces an earlier one.
    std::vector<std::pair<std::string, PhaseRecord>> phase_records {};
    // In roster order: the design sessions' records are sent in this order.
    std::vector<RosterMember> roster {};
};

// One per workflow key, written at installation. It outlives a retired route until the Leader's
// session ends, so a late `attach_session` still finds the workflow (as unavailable).
struct RouteLease {
    platform::Uuid token {}; // version 7, new for every installation
    ProjectId project_id {};
    std::uint64_t generation = 0;
    std::string workflow_id {};
    SessionHandle leader {};
    bool available = false;
    bool active = true;
    friend bool operator==(const RouteLease&, const RouteLease&) = default;
};

// One per design session: the interface's record (`workflow_route_availability_list`, and the
// body of `workflowRouteAvailabilityChanged`).
struct WorkflowRouteAvailability {
    SessionHandle session_id {};
    ProjectId project_id {};
    std::string workflow_id {};
    SessionHandle leader_session_id {};
    std::uint64_t generation = 0; // of the installation that created the record
    bool available = false;       // the route to the Leader is usable now
    friend bool operator==(const WorkflowRouteAvailability&, const WorkflowRouteAvailability&) = default;
};

[[nodiscard]] live_event::WorkflowRouteAvailabilityChanged route_availability_event(const WorkflowRouteAvailability& record);

struct DesignBinding {
    WorkflowKey key {};
    bool is_ui_designer = false;
    friend bool operator==(const DesignBinding&, const DesignBinding&) = default;
};

struct DesignContext {
    WorkflowDefinitionRef definition {};
    WorkflowKey key {};
    SessionHandle leader {};
    bool is_ui_designer = false;
    bool available = false; // the session's availability record; false without one
};

struct WorkspaceAndDefinition {
    std::string workspace {};
    WorkflowDefinitionRef definition {};
};

// The broadcast of availability records, built with the registry. Its counter hands each
// installation one generation, from 1.
class RouteAvailabilityFeed {
public:
    static constexpr std::size_t kCapacity = 128;

    RouteAvailabilityFeed();
    RouteAvailabilityFeed(const RouteAvailabilityFeed&) = delete;
    RouteAvailabilityFeed& operator=(const RouteAvailabilityFeed&) = delete;

    // A receiver of every record sent from now on. One that falls more than kCapacity records
    // behind loses the oldest and learns it as Lagged; the full list stays readable.
    [[nodiscard]] platform::BroadcastReceiver<WorkflowRouteAvailability> subscribe() const;
    // Sends a record; with nobody subscribed it is dropped.
    void send(WorkflowRouteAvailability record) const;
    [[nodiscard]] std::uint64_t take_generation();

private:
    platform::BroadcastSender<WorkflowRouteAvailability> m_sender;
    std::atomic<std::uint64_t> m_next_generation {1};
};

class DesignRouteRegistry {
public:
    DesignRouteRegistry() = default;
    DesignRouteRegistry(const DesignRouteRegistry&) = delete;
    DesignRouteRegistry& operator=(const DesignRouteRegistry&) = delete;

    // Writers: the workflow driver's, except `forget_session` (called when any session ends).

    // Installs (or re-installs, starting over) the workflow's route and sends the design sessions'
    // records, unavailable. The lease token the driver presents later.
    [[nodiscard]] platform::Uuid install_route(RouteSpec spec);
    // Makes the route usable when `token` is the current, active lease; sends the records that
    // changed.
    void mark_route_ready(const WorkflowKey& key, const platform::Uuid& token);
    // Removes the route and its bindings when `token` is the current, active lease; the lease and
    // the records stay, unavailable, until the Leader's session ends. True when it retired.
    bool retire_route(const WorkflowKey& key, const platform::Uuid& token);
    // A session joining a live route after installation (a member the Leader spawned later).
    void attach_session(const SessionHandle& handle, const WorkflowKey& key, std::optional<AgentRole> role);
    // Drops what the ended session leaves: as a Leader, its routes, leases and records; otherwise its
    // own bindings and record. Sends nothing.
    void forget_session(const SessionHandle& handle);

    // Readers: copies, or shared references to definitions, taken under the lock.

    [[nodiscard]] std::optional<WorkflowKey> route_for_session(const SessionHandle& handle) const;
    // `route_for_session`, else the route of the workflow anchor recorded in the genesis of the
    // session's task log under `data_dir`. Reads the log (outside the lock): blocking.
    [[nodiscard]] std::optional<WorkflowKey> route_for_session_via_genesis(const std::filesystem::path& data_dir, const SessionHandle& handle) const;
    [[nodiscard]] std::optional<DesignBinding> design_binding(const SessionHandle& handle) const;
    [[nodiscard]] std::optional<SessionHandle> designer_of(const WorkflowKey& key) const;
    [[nodiscard]] std::optional<SessionHandle> ui_designer_of(const WorkflowKey& key) const;
    // The live designer (interface designer) of the one live workflow with that id; nothing when
    // none is live or the id is live in more than one project.
    [[nodiscard]] std::optional<SessionHandle> designer_for_workflow(std::string_view workflow_id) const;
    [[nodiscard]] std::optional<SessionHandle> ui_designer_for_workflow(std::string_view workflow_id) const;
    [[nodiscard]] WorkflowDefinitionRef definition(const WorkflowKey& key) const;
    [[nodiscard]] std::optional<SessionHandle> leader_of(const WorkflowKey& key) const;
    [[nodiscard]] std::optional<std::string> workspace_of(const SessionHandle& handle) const;
    [[nodiscard]] std::optional<WorkspaceAndDefinition> workspace_and_definition(const SessionHandle& handle) const;
    [[nodiscard]] std::optional<DesignContext> design_context(const SessionHandle& handle) const;
    // The route's "design" phase record, for a session bound as `designer` only.
    [[nodiscard]] std::optional<PhaseRecord> design_phase_record(const SessionHandle& handle) const;
    [[nodiscard]] bool is_available(const SessionHandle& handle) const;
    // The key of the one live workflow with that id (byte equality), or the text for the model
    // saying it is not live or ambiguous.
    [[nodiscard]] std::expected<WorkflowKey, std::string> resolve_live_workflow(std::string_view workflow_id) const;
    // Every availability record, in no particular order.
    [[nodiscard]] std::vector<WorkflowRouteAvailability> list_workflow_route_availability() const;
    [[nodiscard]] platform::BroadcastReceiver<WorkflowRouteAvailability> subscribe_availability() const;

    [[nodiscard]] RouteAvailabilityFeed& feed() { return m_feed; }

private:
    template <typename Value>
    using ByKey = std::unordered_map<WorkflowKey, Value, WorkflowKeyHash>;
    template <typename Value>
    using BySession = std::unordered_map<SessionHandle, Value>;

    // Maps 2 to 5 only hold keys whose route is in `routes`; leases and availability records may
    // outlive a retired route until its Leader's session ends.
    struct Tables {
        ByKey<DesignRoute> routes;                          // 1
        BySession<DesignBinding> design_bindings;           // 2: design sessions only
        BySession<WorkflowKey> session_routes;              // 3: Leader and every member
        ByKey<SessionHandle> designers;                     // 4
        ByKey<SessionHandle> ui_designers;                  // 5
        ByKey<RouteLease> leases;                           // 6
        BySession<WorkflowRouteAvailability> availability;  // 7: design sessions only
    };

    void send_all(std::vector<WorkflowRouteAvailability> records) const;

    platform::Guarded<Tables> m_tables;
    RouteAvailabilityFeed m_feed;
};

// The one lookup handed to components that only need a session's workflow: the data directory and
// a borrowed registry, which the host state keeps alive longer than any holder of this.
class DesignRouteLookup {
public:
    DesignRouteLookup(std::filesystem::path data_dir, const DesignRouteRegistry& registry)
        : m_data_dir(std::move(data_dir))
        , m_registry(&registry)
    {
    }

    [[nodiscard]] std::optional<WorkflowKey> route_for_session_via_genesis(const SessionHandle& handle) const
    {
        return m_registry->route_for_session_via_genesis(m_data_dir, handle);
    }

private:
    std::filesystem::path m_data_dir;
    const DesignRouteRegistry* m_registry;
};

} // namespace vudivir_iduz::design_signoff
