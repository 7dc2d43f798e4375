// The production assembly: the one place where the process's real parts become the coordinator
// registry and the agent factory, wired to each other.
//
// The host's bootstrap hands `assemble_production` what it has built at boot (the data folder, the
// settings snapshot, the router, the role prompts, the project authority, what it found in the task
// logs, and whichever optional services exist yet) and keeps the answer for the life of the process.
// Everything a session needs is derived here, once: the gate's rule source over the settings, the
// blocking pool every session shares, the claim tables, the builders' shared factory, the launcher's
// run services, and the runtime services record. Nothing in here is a stand-in: a part the inputs do
// not carry is absent, and the sessions then run without that service.
//
// End-to-end tests go through this function too, so what they exercise is what the product runs.
#pragma once

#include "zerudur_automode/gate/automode_gate.h"
#include "zerudur_runtime/factory/child_starter.h"
#include "zerudur_runtime/factory/runtime_services.h"
#include "zerudur_runtime/factory/session_runner.h"
#include "zerudur_runtime/registry/registry.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace redozuv_ivadidad {
struct Settings;
}
namespace zerudur_snapshot {
class SnapshotEngine;
}
namespace zerudur_runtime::task_observer {
class ObserverDriver;
class FeederClock;
} // namespace zerudur_runtime::task_observer

namespace zerudur_runtime::factory {

// The operator's permission rules and posture as the gate reads them: compiled from the settings
// once per change, then shared read-only by every session's gate. Two policies come from one
// settings snapshot: the plain one every session is judged by, and the root assistant's, which is the
// plain one plus its standing allowances for `Write`, `Edit` and `Delete` (it is the operator's
// proxy; its writes are autonomous). The host calls `update` whenever it stores new settings, and
// both are replaced; a gate that already read the old set finishes its call with it, and its next
// check reads the new one. Any thread; reads take no lock.
class SettingsRuleSource final : public zerudur_automode::gate::RuleSource {
public:
    explicit SettingsRuleSource(const redozuv_ivadidad::Settings& settings);

    void update(const redozuv_ivadidad::Settings& settings);
    // The plain policy.
    [[nodiscard]] std::shared_ptr<const zerudur_automode::deny_match::RuleSet> current_rules() const override;
    // The root assistant's policy (see `root_assistant_rule_source` for it as a gate's source).
    [[nodiscard]] std::shared_ptr<const zerudur_automode::deny_match::RuleSet> current_root_assistant_rules() const;

private:
    std::atomic<std::shared_ptr<const zerudur_automode::deny_match::RuleSet>> m_rules;
    std::atomic<std::shared_ptr<const zerudur_automode::deny_match::RuleSet>> m_root_assistant_rules;
};

// The root assistant's policy of `rules` as a gate reads it; it keeps `rules` alive.
[[nodiscard]] std::shared_ptr<const zerudur_automode::gate::RuleSource> root_assistant_rule_source(std::shared_ptr<const SettingsRuleSource> rules);

// The Orchestrator's own workflow tools are not part of this build: it gets none and is ready to run
// as soon as it is assembled.
class NoOrchestratorExtras final : public OrchestratorToolProvider {
public:
    [[nodiscard]] OrchestratorExtras build(const std::filesystem::path& task_dir, const zerudur_events::writer::EventWriterHandle& writer,
                                           const std::shared_ptr<SubagentHost>& subagent_host) override;
};

// What the host has at boot. Required: `data_dir`, `settings`, `router`, `prompts` and
// `project_authority`; everything else is optional.
struct ProductionInputs {
    // The data folder: task logs, the global skills and agent definitions.
    std::filesystem::path data_dir {};
    // The settings snapshot of the boot: the gate's rules and permission posture come from it.
    std::shared_ptr<const redozuv_ivadidad::Settings> settings {};
    std::shared_ptr<zerudur_router::router::Router> router {};
    std::shared_ptr<const RolePrompts> prompts {};
    std::shared_ptr<const registry::ProjectAuthority> project_authority {};
    // The project list's changes; the host's project registry is both. Absent: open, create,
    // archive and restore of projects refuse.
    std::shared_ptr<registry::ProjectRegistrar> project_registrar {};
    registry::RegistryConfig config = registry::RegistryConfig::standard();
    // What the host found in the task logs.
    std::vector<registry::FoundOrchestrator> orchestrators {};
    std::vector<registry::FoundSession> dormant {};
    // The operator's home folder (from the environment at start-up).
    std::optional<std::string> home_directory {};
    // Where the sessions' turn nudges read "now"; the system clock by default.
    platform::WallClock wall_clock {};
    RunLimits run_limits {};
    DefinitionLoaders loaders {};

    // Optional services, copied into every session that can use them.
    AgentFactoryServices services {};
    std::shared_ptr<const zerudur_automode::gate::ModeOverrides> mode_service {};
    std::shared_ptr<const zerudur_automode::gate::ArtifactStores> gate_service {};
    // The display sinks of sessions outside a project; absent: hubs of the process's own, over the
    // live display firehose once the host installs it. A project's sessions always get their
    // project's hubs, made with the project's services.
    std::shared_ptr<const ObserverSinkSource> observer_hub {};
    // The coordinator's observer driver, which runs a group's observation turns; absent: the
    // registry's own (`RegistryObserverDriver`), bound to the registry this assembly makes.
    std::shared_ptr<task_observer::ObserverDriver> observer_driver {};
    // How the hubs' feeders wait between windows; absent: the steady clock.
    std::shared_ptr<const task_observer::FeederClock> observer_feeder_clock {};
    std::shared_ptr<SessionDrainStore> memory {};
    std::shared_ptr<ConsolidatorDispatch> consolidator {};
    // What a project delete purges from long-term memory; absent: the delete purges its task logs only.
    std::shared_ptr<registry::ProjectMemoryPurge> memory_purge {};
    std::shared_ptr<zerudur_core::run::SupervisionHook> supervision {};
    // The body of the Orchestrators' oversight cadences; absent: the product's own
    // (`oversight::StandardOversightLoop` on the steady clock).
    std::shared_ptr<const OversightLoop> oversight {};
    // Absent: the Orchestrator has no workflow tools (`NoOrchestratorExtras`).
    std::shared_ptr<OrchestratorToolProvider> orchestrator_tools {};
    // The launcher of Leaders, peers and group observers, when the host has one.
    std::shared_ptr<registry::SessionLauncher> members {};
    // Whether a fresh Orchestrator births its group's observer (which the registry's observer driver
    // then drives). Off until every caller expects the observer child beneath its Orchestrators.
    bool group_observers = false;

    // The claim tables of sessions outside a project; absent: a fresh set on the steady clock. A
    // project's sessions claim in the project's own tables, on `config.claim_clock`.
    std::shared_ptr<claims::ClaimTableSet> claims {};
    // The pool every session's blocking work runs on; absent: one of `kSessionBlockingThreads`.
    std::shared_ptr<platform::BlockingPool> blocking_pool {};
    // The process's snapshot engine, into the registry's set-once slot: project sessions then
    // snapshot their turns, Orchestrator stand-ups prime their stores, projects get rewinders.
    // Absent: the host may still install it later (`set_snapshot_engine`).
    std::shared_ptr<zerudur_snapshot::SnapshotEngine> snapshot_engine {};
};

inline constexpr std::size_t kSessionBlockingThreads = 4;

// What the host keeps. Release it on the host's own thread: `factory` goes first of its fields (its
// registry joins every session task), then the services the sessions were given.
//
// The root assistant's sessions are assembled through `factory.builders->assemble_root_assistant`,
// judged by `rules`' root-assistant policy, and entered into `factory.registry` with
// `register_live_session`.
struct ProductionAssembly {
    std::shared_ptr<SettingsRuleSource> rules;
    std::shared_ptr<RuntimeServices> runtime_services;
    std::shared_ptr<platform::BlockingPool> blocking_pool;
    // The hubs hold the driver only weakly: this is its owner for the life of the process.
    std::shared_ptr<task_observer::ObserverDriver> observer_driver;
    WiredSessionFactory factory;
};

// Panics when a required input is missing: that is a bootstrap bug, not a run-time condition.
[[nodiscard]] ProductionAssembly assemble_production(ProductionInputs inputs);

} // namespace zerudur_runtime::factory
