#include "vudivir_iduz/state/bootstrap/host_bootstrap.h"

#include "vudivir_iduz/catalogs/router_endpoint_catalog.h"
#include "vudivir_iduz/memory_background/memory_background.h"
#include "memory_consolidation/consolidation_services.h"
#include "vudivir_iduz/claim_leases/claim_supervisor.h"
#include "vudivir_iduz/hibernate_sweep/hibernate_sweep.h"
#include "vudivir_iduz/snapshot_gc/snapshot_gc.h"
#include "vudivir_iduz/wake_bindings/wake_binding_sweep.h"
#include "zerudur_memory/consolidator/compaction_step.h"
#include "zerudur_memory/store/store.h"
#include "vudivir_iduz/desktop_notifier.h"
#include "vudivir_iduz/live_stream/live_projection.h"
#include "vudivir_iduz/live_tail/workflow_board.h"
#include "vudivir_iduz/question_timeout/question_timeouts.h"
#include "vudivir_iduz/safety_degrade/health.h"
#include "vudivir_iduz/state/bootstrap/recovery/boot_log_scan.h"
#include "vudivir_iduz/state/bootstrap/recovery/dormant.h"
#include "vudivir_iduz/state/bootstrap/recovery/in_flight.h"
#include "vudivir_iduz/state/bootstrap/recovery/open_questions.h"
#include "vudivir_iduz/state/bootstrap/recovery/project_lifecycle.h"
#include "vudivir_iduz/state/bootstrap/recovery/registry_roster.h"
#include "vudivir_iduz/state/bootstrap/recovery/scope_resume.h"
#include "vudivir_iduz/state/bootstrap/recovery/task_log_survey.h"
#include "vudivir_iduz/state/host_step.h"

#include "duridov_ezedidod/artifact/artifact_store.h"
#include "platform/log.h"
#include "platform/time.h"
#include "redozuv_ivadidad/catalog_cache/catalog_cache.h"
#include "redozuv_ivadidad/keyring/items.h"
#include "redozuv_ivadidad/startup_settings.h"
#include "vaziror_ururu/mcp/manager.h"
#include "zerudur_runtime/factory/embedded_role_prompts.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_snapshot/engine.h"

#include <utility>

namespace vudivir_iduz::state::bootstrap {

namespace {

namespace factory = zerudur_runtime::factory;
namespace recovery = vudivir_iduz::state::bootstrap::recovery;
using redozuv_ivadidad::Settings;

BootError store_error(HostErrorText text) { return BootError {.kind = BootErrorKind::Store, .error = std::move(text)}; }

// The data folder and the settings, through the settings layer's start-up load (it
// logs its own failed step). A folder that cannot be made is the operator's to fix: `DataDir`.
std::expected<redozuv_ivadidad::StartupSettings, BootError> load_settings(const std::filesystem::path& data_dir)
{
    auto loaded = redozuv_ivadidad::load_settings_at_startup(data_dir, platform::now_epoch_micros());
    if (loaded)
        return std::move(*loaded);
    const auto kind = loaded.error().step == "create data dir" ? BootErrorKind::DataDir : BootErrorKind::Store;
    return std::unexpected(BootError {.kind = kind, .error = std::move(loaded.error().message)});
}

std::vector<BootNotice> settings_notices(const redozuv_ivadidad::StartupSettings& startup)
{
    if (startup.reset)
        return {BootNotice {BootNotice::SettingsReset {.backup_path = startup.reset->backup_path.string(), .detail = startup.reset->detail}}};
    return load_notices(startup.loaded);
}

// No stored key is a first start, not a fault; the router then refuses OpenRouter calls until
// the operator stores one.
redozuv_ivadidad::SecretString read_openrouter_key_at_boot()
{
    auto key = redozuv_ivadidad::keyring::read_openrouter_key();
    if (key)
        return std::move(*key);
    if (!key.error().is_missing_item())
        platform::log::warn(kBootLogTarget, "openrouter key unavailable at boot; router will reject chat() until set",
                            {{"error", key.error().to_string()}});
    return redozuv_ivadidad::SecretString {};
}

// Restart the cost lookups of calls the previous run journalled but never priced. Only ever
// degrades: a stale zero-cost row is better than no boot.
void recover_unpriced_calls(zerudur_router::router::Router& router, const std::filesystem::path& data_dir, const zerudur_events::TaskId& task)
{
    auto reader = open_recovery_reader(data_dir, task);
    if (!reader) {
        platform::log::warn(kBootLogTarget, "could not open reader for cost-recovery; skipping", {{"error", reader.error()}});
        return;
    }
    auto spawned = router.recover_costs_at_boot(*reader);
    if (!spawned) {
        platform::log::warn(kBootLogTarget, "cost-recovery scan failed; ledger may have stale 0-cost rows",
                            {{"error", spawned.error().to_string()}});
        return;
    }
    if (*spawned > 0)
        platform::log::info(kBootLogTarget, "respawned cost resolvers for unresolved Pending rows", {{"spawned", *spawned}});
}

// The operator's home folder, for the sessions' global skill and agent folders.
std::optional<std::string> home_directory(const HostBootOptions& options)
{
    auto home = options.environment ? options.environment("HOME") : process_environment("HOME");
    if (home && home->empty())
        return std::nullopt;
    return home;
}

// The display label of the project a session works in, found from the session's task id through the
// coordinator's roster and the project registry. Both are held weakly: once either is gone there is
// no label.
notification::ProjectLabelLookup project_label_lookup(zerudur_runtime::registry::RegistryRef registry, std::weak_ptr<ProjectRegistry> projects)
{
    return [registry = std::move(registry), projects = std::move(projects)](const platform::Uuid& task) -> std::optional<std::string> {
        auto coordinator = registry.lock();
        auto index = projects.lock();
        if (!coordinator || !index)
            return std::nullopt;
        for (const auto& summary : coordinator->list_sessions()) {
            const auto session_task = factory::session_uuid_from_handle(summary.handle);
            if (!session_task || session_task->value != task)
                continue;
            if (!summary.project)
                return std::nullopt;
            auto entry = index->entry(*summary.project);
            if (!entry)
                return std::nullopt;
            return entry->name;
        }
        return std::nullopt;
    };
}

} // namespace

std::expected<AppState, BootError> host_bootstrap(const std::filesystem::path& data_dir, const HostBootOptions& options)
{
    // Data folder and settings.
    auto startup = KV_TRY(load_settings(data_dir));
    auto notices = settings_notices(startup);
    Settings loaded = std::move(startup.loaded.settings);
    loaded.data_dir = data_dir;

    // The egress policy of the desktop.
    auto egress = vaziror_ururu::egress::EgressPolicy::desktop();

    // Every prompt the role catalogue can ask for is assembled now, so one missing from the build
    // stops the boot instead of a session's stand-up.
    auto prompts = factory::EmbeddedRolePrompts::create();
    if (!prompts)
        return std::unexpected(store_error(step_failed("load role prompts", prompts.error())));

    // The two task pointers; the current task's log is the router's journal.
    auto current_task = KV_TRY_MAP(ensure_current_task_pointer(data_dir), store_error);
    platform::log::info(kBootLogTarget, "current task log opened", {{"task_id", current_task.task.to_string()}});
    auto canonical_tav = KV_TRY_MAP(ensure_canonical_tav_pointer(data_dir), store_error);

    // The Kimi device id the plan sign-in identifies this desktop with; a failed save only warns.
    (void)redozuv_ivadidad::ensure_kimi_device_id(loaded);
    auto settings = std::make_shared<settings_access::SettingsAccess>(std::move(loaded));
    auto boot_settings = settings->read_settings_shared();

    // The two health signals the router reports call outcomes to.
    auto credit_health = safety_degrade::CreditHealth::create();
    auto safety_screen_health = safety_degrade::SafetyScreenHealth::create();

    // The host's one set of OpenRouter catalogs: the settings save, the binding checks and the
    // router's context windows all read the same fetched lists.
    auto model_catalogs = std::make_shared<redozuv_ivadidad::catalog_cache::ModelCatalogs>(redozuv_ivadidad::catalog_cache::CatalogSource {
        .api_base = catalogs::catalog_api_base_for_router(options.openrouter_base_url),
        .client = platform::HttpClient(options.http_client_options),
    });

    // The router, journalling into the current task's log.
    zerudur_router::router::RouterConfig router_config {
        .settings = boot_settings,
        .journal_writer = current_task.log.writer,
        .openrouter_key = read_openrouter_key_at_boot(),
        .api_base_url = options.openrouter_base_url,
        .client_options = options.http_client_options,
        .endpoint_catalog = std::make_shared<catalogs::RouterEndpointCatalog>(model_catalogs),
    };
    auto created = zerudur_router::router::Router::create(std::move(router_config));
    if (!created)
        return std::unexpected(store_error(step_failed("build router", created.error())));
    (*created)->with_credit_observer(credit_health).with_safety_screen_observer(safety_screen_health);
    std::shared_ptr<zerudur_router::router::Router> router = std::move(*created);

    // Unpriced calls of the previous run.
    recover_unpriced_calls(*router, data_dir, current_task.task);

    // The agents' long-term memory, created private to the user. Sessions drain into it when they end.
    auto opened_memory = zerudur_memory::store::MemoryStore::open_or_rebuild(data_dir / "memory.db");
    if (!opened_memory)
        return std::unexpected(store_error(step_failed("open memory store", opened_memory.error())));
    // Consolidation work the previous run left interrupted goes back to the queue (or is charged
    // an attempt when its model call may have been billed), and orphaned archives go. Then the
    // dispatch every session drain and memory tail starts ticks through, and the project purge.
    memory_consolidation::recover_consolidation_at_boot(**opened_memory, data_dir);
    auto consolidation = memory_consolidation::make_consolidation_services(*opened_memory, router, data_dir);
    auto memory = std::make_shared<memory_background::MemoryBackground>(memory_background::MemoryServices {
        .store = *opened_memory,
        .router = router,
        // What follows each compaction for consolidation: claims, ageing, the consolidator's requests.
        .scheduler = zerudur_memory::consolidator::make_compaction_scheduler(*opened_memory),
        .consolidator = consolidation.dispatch,
    });

    // The live display firehose. Its first receiver goes: the live stream loop subscribes later.
    auto display_firehose = platform::make_broadcast<factory::DisplayEvent>(factory::kDisplayFirehoseCapacity).first;

    // Shadow-git snapshots of every project worktree, kept under the data folder.
    auto snapshot_engine = std::make_shared<zerudur_snapshot::SnapshotEngine>(data_dir);

    // Projects whose log says they were archived are archived in projects.json before it loads.
    recovery::restore_archived_projects(data_dir);

    // The project registry, revalidated once against the disk.
    auto projects = ProjectRegistry::open(data_dir);
    (void)projects->revalidate();

    // The global MCP manager: the parent every project's manager hangs from.
    auto global_mcp = std::make_shared<const vaziror_ururu::mcp::McpManager>();

    // What the previous run left unfinished, from the task and project logs: each project's
    // newest Orchestrator, the Leaders whose workflow was in flight (kept for their Orchestrator's
    // resume cascade) and the workers and observers that come back dormant. Deleted projects' work
    // stays where it is. The same pass over the task logs finds the questions still waiting for the
    // operator, so each log is opened once.
    auto scanned = KV_TRY_MAP(recovery::scan_task_logs_at_boot(data_dir), store_error);
    auto surveys = std::move(scanned.surveys);
    auto deleted = KV_TRY_MAP(recovery::collect_deleted_projects(data_dir), store_error);
    const auto latest = recovery::latest_orchestrators_by_project(surveys, deleted);
    const auto in_flight = recovery::recover_in_flight_leaders(surveys, latest, deleted);
    auto retained_batches = std::make_shared<recovery::RetainedBatchStore>(recovery::retained_batches(in_flight));
    const auto dormant = recovery::recover_dormant_sessions(surveys, latest, in_flight, deleted);
    auto roster = recovery::registry_roster(latest, dormant, in_flight, projects.get());

    auto live_projection = std::make_shared<live_stream::LiveProjection>();

    // The agent runtime and its coordinator registry, over everything above.
    factory::ProductionInputs inputs;
    inputs.data_dir = data_dir;
    inputs.settings = boot_settings;
    inputs.router = router;
    inputs.prompts = std::move(*prompts);
    inputs.project_authority = projects;
    inputs.project_registrar = projects;
    inputs.config.global_mcp_manager = global_mcp;
    // The registry's observer switch starts as the operator left `observer_enabled`.
    inputs.config.observer_switch->store(boot_settings->observer_enabled);
    inputs.snapshot_engine = snapshot_engine;
    inputs.home_directory = home_directory(options);
    inputs.orchestrators = std::move(roster.orchestrators);
    inputs.dormant = std::move(roster.dormant);
    // Every session gate asks the per-chat postures which mode governs it; the table is bound to the
    // registry (for subtree postures) and filled from the decision log once the registry exists.
    auto session_postures = std::make_shared<tav_policy::SessionPostureTable>();
    inputs.mode_service = session_postures;
    inputs.memory = std::make_shared<memory_background::MemorySessionDrain>(*opened_memory);
    inputs.consolidator = consolidation.dispatch;
    inputs.memory_purge = consolidation.purge;
    // Every session gate screens writes into a workflow's artifact folders by the kind's author.
    inputs.gate_service = std::make_shared<const duridov_ezedidod::artifact::WorkflowArtifactPolicy>();
    auto runtime = factory::assemble_production(std::move(inputs));
    // The registry's in-flight rescan (its late-bound slot 5): a resumed scope, and a rebind wait
    // before it starts a workflow's rebind, first bring the retained batch back in line with the logs.
    runtime.factory.registry->set_in_flight_rescan(std::make_shared<recovery::ScopeResumeRescan>(
        data_dir, runtime.factory.registry.ref(), projects, retained_batches));
    runtime.runtime_services->install_live_display(display_firehose);
    session_postures->restore(runtime.factory.registry->read_permission_postures());
    session_postures->bind_registry(runtime.factory.registry.ref());
    auto policy_cell = std::make_shared<tav_policy::TavPolicyCell>(runtime.rules);

    // The live projection as the logs left it, before any session's tail starts: a session
    // whose last turn failed is parked, not running (nothing is working on that turn any more); the
    // escalations still waiting for a ruling come back; the operator's renames are titles again.
    std::vector<std::pair<std::string, std::string>> renames;
    for (auto& [session, title] : runtime.factory.registry->read_session_titles())
        renames.emplace_back(session, std::move(title));
    live_stream::seed_live_projection(*live_projection, surveys, recovery::failed_turn_sessions(surveys),
                                      recovery::collect_parked_escalations(surveys), renames);

    // Questions the operator has not answered yet keep the deadline of their first asking.
    auto question_timeouts = std::make_shared<question_timeout::QuestionTimeouts>();
    for (const auto& question : scanned.open_questions)
        question_timeouts->arm(question.session_id, question.posed_at_epoch_micros, question.questions);

    // The time-out scheduler, now that the registry it wakes sessions through exists.
    auto supervisors = std::make_unique<supervise::Supervisors>();
    question_timeout::spawn_question_timeout_scheduler(*supervisors, question_timeouts, runtime.factory.registry.ref());

    return AppState {
        .data_dir = data_dir,
        .settings = std::move(settings),
        .boot_notices = std::move(notices),
        .egress = std::move(egress),
        .tav_scope_key = std::string(kTavScopeKey),
        .current_task = std::move(current_task),
        .canonical_tav = canonical_tav,
        .credit_health = std::move(credit_health),
        .safety_screen_health = std::move(safety_screen_health),
        .model_catalogs = std::move(model_catalogs),
        .router = std::move(router),
        .display_firehose = std::move(display_firehose),
        .snapshot_engine = std::move(snapshot_engine),
        .global_mcp = std::move(global_mcp),
        .projects = std::move(projects),
        .retained_batches = std::move(retained_batches),
        .live_projection = std::move(live_projection),
        .question_timeouts = std::move(question_timeouts),
        .tav_policy = std::move(policy_cell),
        .session_postures = std::move(session_postures),
        .runtime = std::move(runtime),
        .supervisors = std::move(supervisors),
        .memory = std::move(memory),
    };
}

namespace {

void spawn_background_duties(AppState& state)
{
    const auto& registry = state.runtime.factory.registry;
    wake_bindings::spawn_wake_binding_sweep(*state.supervisors,
                                            {state.settings, state.router, registry.ref(), state.conversations});
    claim_leases::spawn_claim_supervisor(*state.supervisors,
                                         {state.runtime.runtime_services->claim_tables(), registry.ref(), registry.ref()});
    snapshot_gc::spawn_snapshot_gc(
        *state.supervisors,
        {
            .data_dir = state.data_dir,
            .engine = state.snapshot_engine,
            .projects = [projects = std::weak_ptr<ProjectRegistry>(state.projects)] {
                std::vector<snapshot_gc::GcProject> listed;
                if (auto index = projects.lock()) {
                    for (const auto& project : index->list())
                        listed.push_back({project.id.to_string(), project.path});
                }
                return listed;
            },
            .blocking_pool = state.runtime.blocking_pool,
        });
    hibernate_sweep::spawn_hibernate_sweep(*state.supervisors, {
                                                                   .registry = registry.ref(),
                                                                   .tav_sessions = state.tav_sessions,
                                                                   .conversations = state.conversations,
                                                               });
}

} // namespace

AppState finish_host_state(AppState state)
{
    // The conversation index.
    state.conversations = ConversationRegistry::open(state.data_dir);

    // Conversations opened but never used are dropped; a failed save leaves them dropped in memory
    // and the registry retries the whole index with the next message.
    if (auto dropped = state.conversations->prune_pending(); !dropped)
        platform::log::warn(kBootLogTarget, "failed to persist the conversation index after dropping blank clones at boot",
                            {{"error", dropped.error()}});
    else if (*dropped > 0)
        platform::log::info(kBootLogTarget, "cleared abandoned blank Tav clones at boot", {{"dropped", *dropped}});

    // The canonical conversation is listed, titled and pinned, and the index saved, on every boot.
    const auto now_ms = platform::now_epoch_millis();
    if (auto ensured = state.conversations->ensure_canonical(state.canonical_tav, now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms)); !ensured)
        platform::log::warn(kBootLogTarget,
                            "could not persist the canonical Tav conversation entry at boot; it is live in memory and will be retried on the next message",
                            {{"error", ensured.error()}});

    // The live stream and the notification center over it, both empty.
    state.live_stream = std::make_shared<live_stream::LiveStream>();
    state.notifications = std::make_shared<notification::NotificationCenter>(
        *state.live_stream, project_label_lookup(state.runtime.factory.registry.ref(), state.projects));

    // The human edge's operator attention: `ask` notices in the center, desktop notices on the main loop.
    auto desktop = std::make_shared<live_stream::DesktopNotifier>(live_stream::main_loop_desktop_notifier());
    state.human_edge = std::make_shared<human_edge::HumanEdgeState>(human_edge::HumanEdgeState::Parts {
        .notifications = state.notifications,
        .project_names = [projects = std::weak_ptr<ProjectRegistry>(state.projects)](const zerudur_events::ProjectId& project) -> std::optional<std::string> {
            auto index = projects.lock();
            if (!index)
                return std::nullopt;
            auto entry = index->entry(project);
            if (!entry)
                return std::nullopt;
            return entry->name;
        },
        .desktop = [desktop](std::string title, std::string body) { (*desktop)(std::move(title), std::move(body)); },
        .clock = {},
    });

    // Every session that comes up from here on gets its live tail.
    state.session_tails = std::make_shared<live_tail::SessionTails>(live_tail::TailServices {
        .stream = state.live_stream,
        .projection = state.live_projection,
        .notifications = state.notifications,
        .question_timeouts = state.question_timeouts,
        .blocking_pool = state.runtime.blocking_pool,
        .projects = state.projects,
        .design = {},
        .board = live_tail::workflow_board_factory(),
    });
    // ... and, when it has a memory scope, its memory event tail.
    state.runtime.runtime_services->install_session_tail_launcher(
        memory_background::with_memory_tails(live_tail::session_tail_launcher(state.session_tails), state.memory));

    // The supervised background duties, in the start order of the host's loops: the stale
    // wake-directive sweep, the file-claim lease supervisor, the snapshot clean-up and the
    // hibernation supervisor.
    spawn_background_duties(state);
    // The embedding sweeper fills the vectors that rows were written without.
    if (state.memory)
        memory_background::spawn_memory_sweeper(*state.supervisors, state.memory->services());
    return state;
}

} // namespace vudivir_iduz::state::bootstrap
