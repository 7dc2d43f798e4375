#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"
#include "platform/utf8.h"
#include "zerudur_events/io_error.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/role_catalogue.h"
#include "zerudur_runtime/registry/admission.h"

#include <system_error>

namespace zerudur_runtime::registry {

namespace schema = zerudur_events::schema;
namespace store = zerudur_events::store;
namespace writer = zerudur_events::writer;

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::registry";

std::expected<void, StandUpError> create_log_dir(const std::filesystem::path& log_path, std::string_view failure_prefix)
{
    std::error_code error;
    std::filesystem::create_directories(log_path.parent_path(), error);
    if (error) {
        auto io = zerudur_events::IoError::from_error_code(error, "create directory", log_path.parent_path());
        return std::unexpected(StandUpError::runtime(std::string(failure_prefix) + io.to_string(), platform::as_cause(io)));
    }
    return {};
}

} // namespace

RegistryConfig RegistryConfig::standard()
{
    RegistryConfig config;
    config.tool_names = {"Read",    "Write",     "Edit",      "Delete",   "Grep",      "Glob",    "Bash",
                         "TaskOutput", "TaskStop", "WebFetch", "WebSearch", "TodoWrite", "Skill",  "Escalate",
                         "ContextUsage", "Compact", "ScheduleWakeup", "CronCreate", "CronDelete", "CronList",
                         "Monitor", "Retrieve", "InspectLog", "ChangeManifest", "ReadDesign"};
    config.hibernate_idle_threshold = std::chrono::seconds(1800);
    return config;
}

StandardCoordinatorRegistry::StandardCoordinatorRegistry(RegistryInputs& inputs)
    : m_data_dir(std::move(inputs.data_dir))
    , m_config(std::move(inputs.config))
    , m_project_authority(std::move(inputs.project_authority))
    , m_launcher(std::move(inputs.launcher))
    , m_project_changes(platform::make_broadcast<ProjectChange>(kChangeChannelCapacity).first)
    , m_session_changes(platform::make_broadcast<RosterChange>(kChangeChannelCapacity).first)
    , m_pause_changes(platform::make_broadcast<PauseDecisionView>(kChangeChannelCapacity).first)
    , m_project_registrar(std::move(inputs.project_registrar))
    , m_memory_purge(std::move(inputs.memory_purge))
{
}

StandardCoordinatorRegistry::~StandardCoordinatorRegistry()
{
    shutdown();
}

void StandardCoordinatorRegistry::shutdown()
{
    // Every session is told to stop before its join handles go. The handles are dropped after the
    // lock is released, because dropping one waits for its task, and a task that is ending may still
    // want the lock. A session that was starting while the first round drained registers afterwards,
    // so the rounds go on until nothing is left to join.
    m_shutting_down.store(true);
    struct Drained {
        std::unordered_map<SessionHandle, LiveEntry> live;
        std::vector<platform::Task> tasks;
        std::vector<platform::Task> superseded;
    };
    for (;;) {
        auto drained = with_roster([](Roster& roster) {
            Drained taken {std::move(roster.live), std::move(roster.tasks), std::move(roster.superseded_tasks)};
            roster.live.clear();
            roster.tasks.clear();
            roster.superseded_tasks.clear();
            roster.root_session.reset();
            return taken;
        });
        if (drained.live.empty() && drained.tasks.empty() && drained.superseded.empty())
            return;
        for (auto& [handle, entry] : drained.live) {
            entry.ingress_token.cancel();
            entry.park_token.cancel();
            entry.session_token.cancel();
            entry.stop_switch.fire_stop();
            if (entry.companion_a)
                entry.companion_a->request_stop();
            if (entry.companion_b)
                entry.companion_b->request_stop();
        }
        // `drained` goes here: each task is joined on this thread.
    }
}

OwnedRegistry& OwnedRegistry::operator=(OwnedRegistry&& other) noexcept
{
    if (this != &other) {
        reset();
        m_registry = std::move(other.m_registry);
    }
    return *this;
}

OwnedRegistry::~OwnedRegistry()
{
    reset();
}

void OwnedRegistry::reset()
{
    if (!m_registry)
        return;
    m_registry->shutdown();
    m_registry.reset();
}

std::string project_memory_scope(const ProjectId& project)
{
    return "project:" + project.to_string();
}

OwnedRegistry StandardCoordinatorRegistry::create(RegistryInputs inputs)
{
    std::shared_ptr<StandardCoordinatorRegistry> registry(new StandardCoordinatorRegistry(inputs));
    // Nothing else can see the registry yet, so asking the authority while seeding is safe.
    registry->with_roster([&](Roster& roster) {
        for (const auto& found : inputs.orchestrators) {
            auto handle = factory::make_session_handle(factory::role_entry(schema::AgentRole::Orchestrator).label, found.task.value);
            auto entry = registry->m_project_authority ? registry->m_project_authority->project(found.project) : std::nullopt;
            SessionSummary summary {
                .name = entry ? entry->name : std::string(),
                .handle = handle,
                .project = found.project,
                .frozen = static_cast<std::uint8_t>(found.awaiting_ruling ? 1 : 0),
                .seeded = 1,
                .role = schema::AgentRole::Orchestrator,
            };
            roster.dormant.insert_or_assign(handle, DormantEntry {std::move(summary), entry ? entry->root.string() : std::string(), found.task});
            roster.orchestrators.insert_or_assign(found.project, handle);
        }
        for (auto& found : inputs.dormant) {
            if (found.rebind_owner)
                roster.rebind_owners.insert_or_assign(found.summary.handle, *found.rebind_owner);
            auto summary = std::move(found.summary);
            summary.frozen = 0;
            summary.seeded = 1;
            auto handle = summary.handle;
            roster.dormant.insert_or_assign(std::move(handle), DormantEntry {std::move(summary), std::move(found.working_folder), found.task});
        }
        propagate_rebind_owners(roster);
    });
    registry->adopt_live_sessions(bus::LiveSessionMap::create());
    return OwnedRegistry(std::move(registry));
}

// ---- Queries.

std::optional<SessionSummary> StandardCoordinatorRegistry::session_by_handle(std::string_view handle)
{
    return with_roster([&](const Roster& roster) -> std::optional<SessionSummary> {
        if (const auto* summary = summary_for(roster, handle))
            return *summary;
        return std::nullopt;
    });
}

std::vector<SessionSummary> StandardCoordinatorRegistry::list_sessions()
{
    return with_roster([](const Roster& roster) {
        std::vector<SessionSummary> sessions;
        sessions.reserve(roster.live.size() + roster.dormant.size());
        for (const auto& [handle, entry] : roster.live)
            sessions.push_back(entry.summary);
        for (const auto& [handle, entry] : roster.dormant)
            sessions.push_back(entry.summary);
        return sessions;
    });
}

std::optional<schema::AgentRole> StandardCoordinatorRegistry::session_role(std::string_view handle)
{
    return with_roster([&](const Roster& roster) -> std::optional<schema::AgentRole> {
        if (const auto* summary = summary_for(roster, handle))
            return summary->role;
        return std::nullopt;
    });
}

bool StandardCoordinatorRegistry::is_archived(std::string_view handle)
{
    return with_roster([&](const Roster& roster) { return archived_root(roster, handle).has_value(); });
}

std::optional<HoldKind> StandardCoordinatorRegistry::hold_for_scope(const PauseScope& scope)
{
    return with_roster([&](const Roster& roster) { return hold_for(roster, scope); });
}

std::optional<SessionHandle> StandardCoordinatorRegistry::root_session_handle()
{
    return with_roster([](const Roster& roster) { return roster.root_session; });
}

PauseDecisionView StandardCoordinatorRegistry::pause_decision_view()
{
    return with_roster([](const Roster& roster) { return build_pause_decision_view(roster); });
}

std::optional<ProjectView> StandardCoordinatorRegistry::project_view(const ProjectId& project)
{
    auto entry = m_project_authority ? m_project_authority->project(project) : std::nullopt;
    if (!entry)
        return std::nullopt;
    return with_roster([&](const Roster& roster) {
        ProjectView view {.entry = std::move(*entry)};
        if (auto orchestrator = roster.orchestrators.find(project); orchestrator != roster.orchestrators.end()) {
            if (auto live = roster.live.find(orchestrator->second); live != roster.live.end())
                view.orchestrator = live->second.inbound_closed ? OrchestratorState::LiveClosed : OrchestratorState::LiveOpen;
        }
        if (auto fault = roster.project_faults.find(project); fault != roster.project_faults.end()) {
            view.faulted = true;
            view.fault = fault->second;
        }
        view.hold = hold_for(roster, PauseScope::of_project(project));
        return view;
    });
}

std::expected<ProjectEntry, StandUpError> StandardCoordinatorRegistry::active_project(const ProjectId& project) const
{
    auto entry = m_project_authority ? m_project_authority->project(project) : std::nullopt;
    if (!entry)
        return std::unexpected(StandUpError::unknown_project(project));
    if (entry->status == ProjectStatus::Archived)
        return std::unexpected(StandUpError::project_archived(project));
    if (entry->status == ProjectStatus::FolderMissing)
        return std::unexpected(StandUpError::project_missing(project));
    return std::move(*entry);
}

// ---- Change channels. A send nobody listens to fails as Closed, which is not an error here.

platform::BroadcastReceiver<ProjectChange> StandardCoordinatorRegistry::subscribe_project_changes() const
{
    return m_project_changes.subscribe();
}

platform::BroadcastReceiver<RosterChange> StandardCoordinatorRegistry::subscribe_changes() const
{
    return m_session_changes.subscribe();
}

platform::BroadcastReceiver<PauseDecisionView> StandardCoordinatorRegistry::subscribe_pause_changes() const
{
    return m_pause_changes.subscribe();
}

void StandardCoordinatorRegistry::publish_project_change(ProjectChange change)
{
    (void)m_project_changes.send(change);
}

void StandardCoordinatorRegistry::publish_roster_change(RosterChange change)
{
    (void)m_session_changes.send(std::move(change));
}

void StandardCoordinatorRegistry::publish_pause_state()
{
    (void)m_pause_changes.send(pause_decision_view());
}

// ---- Admission and membership.

std::expected<void, StandUpError> StandardCoordinatorRegistry::validate_scope(const PauseScope& scope) const
{
    switch (scope.kind) {
    case PauseScope::Kind::Global:
        return {};
    case PauseScope::Kind::Project:
    case PauseScope::Kind::Workflow:
        if (!m_project_authority || !m_project_authority->project(*scope.project))
            return std::unexpected(StandUpError::unknown_project(*scope.project));
        return {};
    case PauseScope::Kind::Session: {
        const bool known = with_roster([&](const Roster& roster) { return summary_for(roster, *scope.session) != nullptr; });
        if (!known)
            return std::unexpected(StandUpError::no_such_session(*scope.session));
        return {};
    }
    }
    return {};
}

bool StandardCoordinatorRegistry::subtree_busy(std::string_view handle)
{
    return with_roster([&](const Roster& roster) {
        std::set<SessionHandle> subtree;
        if (roster.live.contains(SessionHandle(handle)))
            subtree.insert(SessionHandle(handle));
        close_over_live_descendants(roster, subtree);
        for (const auto& member : subtree) {
            const auto& entry = roster.live.at(member);
            // Oversight sessions work on their own cadence; they never keep a subtree awake.
            if (entry.summary.role == schema::AgentRole::Inspector || entry.summary.role == schema::AgentRole::Tester)
                continue;
            if (!entry.ingress_shared || !entry.ingress_shared->idle_for())
                return true;
        }
        return false;
    });
}

void StandardCoordinatorRegistry::park_live_descendants(std::string_view handle)
{
    auto tokens = with_roster([&](const Roster& roster) {
        std::set<SessionHandle> subtree {SessionHandle(handle)};
        close_over_live_descendants(roster, subtree);
        subtree.erase(SessionHandle(handle));
        std::vector<platform::CancellationToken> park;
        for (const auto& member : subtree) {
            const auto& entry = roster.live.at(member);
            if (entry.summary.frozen == 0 && !entry.inbound_closed)
                park.push_back(entry.park_token);
        }
        return park;
    });
    // Cancelling runs the tokens' callbacks, so it happens after the lock is released.
    for (auto& token : tokens)
        token.cancel();
}

// ---- The registry's logs.

std::expected<writer::EventWriterHandle, StandUpError> StandardCoordinatorRegistry::global_decision_log(Roster& roster)
{
    if (roster.global_log)
        return roster.global_log->writer;
    const auto path = store::global_log_path(m_data_dir);
    KV_TRY(create_log_dir(path, "failed to create the global log dir: "));
    auto log = writer::EventLog::open(path, store::LogScope::global());
    if (!log) {
        return std::unexpected(StandUpError::runtime("failed to open the global decision log: " + log.error().to_string(),
                                                     platform::as_cause(log.error())));
    }
    roster.global_log.emplace(std::move(log).value());
    return roster.global_log->writer;
}

std::expected<writer::EventWriterHandle, StandUpError> StandardCoordinatorRegistry::project_lifecycle_log(
    Roster&, ProjectServices& services, const ProjectId& project)
{
    if (services.lifecycle_log)
        return services.lifecycle_log->writer;
    const auto scope = store::LogScope::project(project);
    const auto path = store::events_db_path(m_data_dir, scope);
    KV_TRY(create_log_dir(path, "failed to create project log dir for " + project.to_string() + ": "));
    auto log = writer::EventLog::open(path, scope);
    if (!log) {
        return std::unexpected(StandUpError::runtime(
            "failed to open project lifecycle log for " + project.to_string() + ": " + log.error().to_string(),
            platform::as_cause(log.error())));
    }
    services.lifecycle_log.emplace(std::move(log).value());
    return services.lifecycle_log->writer;
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::append_project_event(const ProjectId& project,
                                                                                    schema::EventPayload payload,
                                                                                    std::string_view actor)
{
    // Through `services_for_project`: a record made here is the one every later stand-up of the
    // project finds, so it must be wired like any other.
    auto log = with_roster([&](Roster& roster) { return project_lifecycle_log(roster, *services_for_project(roster, project), project); });
    if (!log)
        return std::unexpected(std::move(log).error());
    auto appended = log->append(std::move(payload), std::string(actor));
    if (!appended) {
        return std::unexpected(StandUpError::runtime(
            "failed to persist project event for " + project.to_string() + ": " + appended.error().to_string(),
            platform::as_cause(appended.error())));
    }
    return {};
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::record_project_transition(const ProjectId& project,
                                                                                         RegistrationOutcome outcome,
                                                                                         const std::filesystem::path& folder,
                                                                                         std::string_view actor)
{
    schema::ProjectLifecycleTransition transition;
    switch (outcome) {
    case RegistrationOutcome::AlreadyActive:
        return {};
    case RegistrationOutcome::NewProject: {
        auto entry = m_project_authority ? m_project_authority->project(project) : std::nullopt;
        transition.value = schema::ProjectLifecycleTransition::Created {entry ? entry->name : std::string(),
                                                                        platform::utf8_lossy(folder.native())};
        break;
    }
    case RegistrationOutcome::Reactivated:
        transition.value = schema::ProjectLifecycleTransition::Unarchived {};
        break;
    }
    return append_project_event(project, schema::ProjectLifecycleChanged {std::move(transition)}, actor);
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::append_global(schema::EventPayload payload,
                                                                             std::string_view failure_prefix)
{
    auto log = with_roster([&](Roster& roster) { return global_decision_log(roster); });
    if (!log)
        return std::unexpected(std::move(log).error());
    auto appended = log->append(std::move(payload), std::string(kOperatorActor));
    if (!appended) {
        return std::unexpected(StandUpError::runtime(std::string(failure_prefix) + appended.error().to_string(),
                                                     platform::as_cause(appended.error())));
    }
    return {};
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::append_operator_decision(schema::EventPayload payload)
{
    return append_global(std::move(payload), "failed to persist a permission-posture decision: ");
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::record_session_permission_mode(
    std::string_view handle, std::string_view origin, std::optional<schema::PermissionMode> mode, bool subtree)
{
    return append_operator_decision(schema::SessionPermissionModeSet {std::string(handle), mode, subtree, std::string(origin)});
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::persist_pause_decision(const PauseScope& scope, bool paused)
{
    schema::PauseDecision decision;
    decision.paused = paused;
    switch (scope.kind) {
    case PauseScope::Kind::Global:
        break;
    case PauseScope::Kind::Project:
        decision.project = scope.project;
        break;
    case PauseScope::Kind::Workflow:
        decision.project = scope.project;
        decision.workflow = scope.workflow;
        break;
    case PauseScope::Kind::Session:
        decision.session = scope.session;
        break;
    }
    return append_global(std::move(decision), "failed to persist a pause decision: ");
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::persist_archive_decision(std::string_view handle, bool archived)
{
    return append_global(schema::SessionArchived {std::string(handle), archived}, "failed to persist an archive decision: ");
}

void StandardCoordinatorRegistry::snapshot_owed_wakes()
{
    std::lock_guard snapshot(m_snapshot_lock);
    struct Copy {
        std::expected<writer::EventWriterHandle, StandUpError> log;
        std::vector<std::string> handles;
    };
    auto copy = with_roster([&](Roster& roster) {
        Copy taken {global_decision_log(roster), {}};
        // The map is ordered by handle bytes, so the copy comes out sorted.
        for (const auto& [handle, mark] : roster.owed_wakes)
            taken.handles.push_back(handle);
        return taken;
    });
    if (!copy.log) {
        platform::log::warn(kLogTarget,
                            "could not open the global log to snapshot the owed-wake set; a restart before the next "
                            "snapshot forgets these wake debts",
                            {{"error", platform::render_chain(copy.log.error().to_string(), copy.log.error().cause)}});
        return;
    }
    auto appended = copy.log->append(schema::PauseParkedSessions {std::move(copy.handles)}, std::string(kOperatorActor));
    if (!appended) {
        platform::log::warn(kLogTarget,
                            "could not snapshot the owed-wake set; a restart before the next snapshot forgets these wake debts",
                            {{"error", appended.error().to_string()}});
    }
}

} // namespace zerudur_runtime::registry
