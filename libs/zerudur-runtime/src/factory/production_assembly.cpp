#include "zerudur_runtime/factory/production_assembly.h"

#include "platform/try.h"
#include "redozuv_ivadidad/settings.h"
#include "zerudur_automode/deny_match/rule_set.h"
#include "zerudur_automode/gate/automode_gate.h"
#include "zerudur_runtime/oversight/cadence.h"
#include "zerudur_runtime/registry/observer_driver.h"
#include "zerudur_runtime/task_observer/hub.h"
#include "zerudur_snapshot/engine.h"

#include <utility>

namespace zerudur_runtime::factory {

namespace {

std::shared_ptr<const zerudur_automode::deny_match::RuleSet> compile_rules(const redozuv_ivadidad::Settings& settings)
{
    return std::make_shared<const zerudur_automode::deny_match::RuleSet>(
        zerudur_automode::deny_match::compile_rule_set(settings.permission_rules, {}, settings.permission_mode));
}

std::shared_ptr<const zerudur_automode::deny_match::RuleSet> compile_root_assistant_rules(const redozuv_ivadidad::Settings& settings)
{
    return std::make_shared<const zerudur_automode::deny_match::RuleSet>(zerudur_automode::deny_match::compile_rule_set(
        settings.permission_rules, zerudur_automode::deny_match::root_assistant_allow_rules(), settings.permission_mode));
}

// The root assistant's view of the settings' rules: the second cell of the same source.
class RootAssistantRuleView final : public zerudur_automode::gate::RuleSource {
public:
    explicit RootAssistantRuleView(std::shared_ptr<const SettingsRuleSource> source)
        : m_source(std::move(source))
    {
    }
    [[nodiscard]] std::shared_ptr<const zerudur_automode::deny_match::RuleSet> current_rules() const override
    {
        return m_source->current_root_assistant_rules();
    }

private:
    std::shared_ptr<const SettingsRuleSource> m_source;
};

void require(bool present, std::string_view what)
{
    if (!present)
        platform::panic(std::string("the production assembly was given no ") + std::string(what));
}

} // namespace

SettingsRuleSource::SettingsRuleSource(const redozuv_ivadidad::Settings& settings)
    : m_rules(compile_rules(settings))
    , m_root_assistant_rules(compile_root_assistant_rules(settings))
{
}

void SettingsRuleSource::update(const redozuv_ivadidad::Settings& settings)
{
    m_rules.store(compile_rules(settings));
    m_root_assistant_rules.store(compile_root_assistant_rules(settings));
}

std::shared_ptr<const zerudur_automode::deny_match::RuleSet> SettingsRuleSource::current_rules() const { return m_rules.load(); }

std::shared_ptr<const zerudur_automode::deny_match::RuleSet> SettingsRuleSource::current_root_assistant_rules() const
{
    return m_root_assistant_rules.load();
}

std::shared_ptr<const zerudur_automode::gate::RuleSource> root_assistant_rule_source(std::shared_ptr<const SettingsRuleSource> rules)
{
    return std::make_shared<const RootAssistantRuleView>(std::move(rules));
}

OrchestratorExtras NoOrchestratorExtras::build(const std::filesystem::path&, const zerudur_events::writer::EventWriterHandle&,
                                               const std::shared_ptr<SubagentHost>&)
{
    return OrchestratorExtras {
        .tools = {},
        .readiness = [](const platform::CancellationToken&) { return std::expected<void, StandupError> {}; },
    };
}

ProductionAssembly assemble_production(ProductionInputs inputs)
{
    require(!inputs.data_dir.empty(), "data folder");
    require(inputs.settings != nullptr, "settings");
    require(inputs.router != nullptr, "router");
    require(inputs.prompts != nullptr, "role prompts");
    require(inputs.project_authority != nullptr, "project authority");

    auto rules = std::make_shared<SettingsRuleSource>(*inputs.settings);
    auto pool = inputs.blocking_pool ? std::move(inputs.blocking_pool)
                                     : std::make_shared<platform::BlockingPool>("session-blocking", kSessionBlockingThreads);
    auto runtime_services = std::make_shared<RuntimeServices>(std::move(inputs.claims));

    // The builders' shared factory: one pool, one set of claim tables and one set of services for
    // every session the process assembles.
    StandardBuilderParts parts {
        .router = inputs.router,
        .rule_source = rules,
        .mode_service = std::move(inputs.mode_service),
        .gate_service = std::move(inputs.gate_service),
        .prompts = std::move(inputs.prompts),
        .root_assistant_rules = root_assistant_rule_source(rules),
    };
    parts.shared.base_dir = inputs.data_dir;
    parts.shared.claims = runtime_services->claim_tables();
    // The task observer hubs: every session's display sink comes from them, so its streamed text
    // reaches the live display and, for a watched session, its group's observer.
    std::weak_ptr<RuntimeServices> display_owner = runtime_services;
    // The registry drives every group's observer; it exists only after the hubs' parts are fixed,
    // so the driver is made now and bound to it below.
    std::shared_ptr<registry::RegistryObserverDriver> registry_driver;
    if (!inputs.observer_driver) {
        registry_driver = std::make_shared<registry::RegistryObserverDriver>();
        inputs.observer_driver = registry_driver;
    }
    // The operator's observer setting as the boot found it; the settings command keeps it current.
    inputs.config.observer_switch->store(inputs.settings->observer_enabled);
    const task_observer::ObserverHubsParts hub_parts {
        .firehose = [display_owner]() -> std::optional<DisplayFirehose> {
            auto owner = display_owner.lock();
            return owner ? owner->live_display() : std::nullopt;
        },
        .driver = inputs.observer_driver,
        .feeder_clock = inputs.observer_feeder_clock ? inputs.observer_feeder_clock : std::make_shared<task_observer::SystemFeederClock>(),
        .wall_clock = {},
    };
    inputs.config.observer_hubs = [hub_parts](const zerudur_events::ProjectId&) { return task_observer::ObserverHubRegistry::create(hub_parts); };
    parts.shared.observer_hub = inputs.observer_hub ? std::move(inputs.observer_hub) : task_observer::ObserverHubRegistry::create(hub_parts);
    parts.shared.services = std::make_shared<const AgentFactoryServices>(std::move(inputs.services));
    parts.shared.run_limits = inputs.run_limits;
    parts.shared.loaders = std::move(inputs.loaders);
    parts.shared.home_directory = std::move(inputs.home_directory);
    parts.shared.wall_clock = inputs.wall_clock;
    parts.shared.blocking_pool = pool;

    // The launcher's run services: the same pool, the memory drain and the supervision hook.
    FactorySessionLauncher::Parts launcher_parts {
        .services = std::make_shared<const SessionRunServices>(SessionRunServices {
            .blocking_pool = pool,
            .memory = std::move(inputs.memory),
            .consolidator = std::move(inputs.consolidator),
            .supervision = std::move(inputs.supervision),
            .tail_launcher = [display_owner]() -> std::shared_ptr<SessionTailLauncher> {
                auto owner = display_owner.lock();
                return owner ? owner->session_tail_launcher() : nullptr;
            },
        }),
        .orchestrator_tools = inputs.orchestrator_tools ? std::move(inputs.orchestrator_tools) : std::make_shared<NoOrchestratorExtras>(),
        // The oversight cadences of every Orchestrator: the product's own unless the inputs bring one.
        .oversight = inputs.oversight ? std::move(inputs.oversight)
                                      : std::make_shared<const oversight::StandardOversightLoop>(std::make_shared<oversight::SteadyOversightClock>(),
                                                                                                  inputs.wall_clock),
        .members = std::move(inputs.members),
        .group_observers = inputs.group_observers,
    };

    auto wired = wire_session_factory(
        registry::RegistryInputs {
            .project_authority = std::move(inputs.project_authority),
            .data_dir = inputs.data_dir,
            .config = std::move(inputs.config),
            .orchestrators = std::move(inputs.orchestrators),
            .dormant = std::move(inputs.dormant),
            .project_registrar = std::move(inputs.project_registrar),
            .memory_purge = std::move(inputs.memory_purge),
        },
        std::move(parts), std::move(launcher_parts));

    // What the operator decided before the restart, and the wakes still owed: only the global
    // decision log survives a stop, so a pause or archive in force then is in force now, before any
    // session can start.
    if (registry_driver)
        registry_driver->bind(wired.registry.ref());
    wired.registry->restore_pause_fence();
    wired.registry->restore_archived_sessions();
    runtime_services->install_registry(wired.registry.ref(), wired.registry->live_sessions());
    if (inputs.snapshot_engine) {
        wired.registry->set_snapshot_engine(std::move(inputs.snapshot_engine));
        runtime_services->install_snapshotter(wired.registry->turn_snapshotter());
    }
    return ProductionAssembly {
        .rules = std::move(rules),
        .runtime_services = std::move(runtime_services),
        .blocking_pool = std::move(pool),
        .observer_driver = std::move(inputs.observer_driver),
        .factory = std::move(wired),
    };
}

} // namespace zerudur_runtime::factory
