#include "zerudur_runtime/factory/engine_assembly.h"

#include "platform/try.h"
#include "vaziror_ururu/collab/agent_tool.h"
#include "vaziror_ururu/collab/inspect_log_tool.h"
#include "vaziror_ururu/collab/nudge_tool.h"
#include "vaziror_ururu/files/release_claim_tool.h"
#include "zerudur_core/model/transcript.h"
#include "zerudur_runtime/factory/todo_nudge.h"
#include "zerudur_runtime/task_observer/hub.h"
#include "zerudur_runtime/task_observer/nudger.h"
#include "vaziror_ururu/collab/list_agents_tool.h"
#include "vaziror_ururu/collab/operator_messages_tool.h"
#include "zerudur_runtime/directory/agent_directory.h"
#include "zerudur_runtime/directory/operator_message_reader.h"
#include "vaziror_ururu/registry/catalogue.h"
#include "zerudur_automode/action_gate/automode_action_gate.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_router/router/router_model.h"
#include "zerudur_runtime/bus/session_bus.h"
#include "zerudur_runtime/factory/compaction_nudge.h"
#include "zerudur_runtime/factory/display_sink.h"
#include "zerudur_runtime/factory/agent_factory.h"

#include <algorithm>
#include <array>
#include <set>

namespace zerudur_runtime::factory {

namespace {

constexpr std::uint8_t role_number(AgentRole role)
{
    return static_cast<std::uint8_t>(role);
}

bool plays(const RoleSpec& spec, AgentRole role)
{
    return spec.agent_role == role_number(role);
}

bool is_observer(const RoleSpec& spec)
{
    return plays(spec, AgentRole::Observer);
}

bool is_verifier(const RoleSpec& spec)
{
    constexpr std::array kVerifiers {AgentRole::PlanVerifierGaps, AgentRole::PlanVerifierScopeCreep,
                                     AgentRole::DesignVerifierGaps, AgentRole::DesignVerifierScopeCreep};
    return std::ranges::any_of(kVerifiers, [&](AgentRole role) { return plays(spec, role); });
}

bool contains(const std::vector<std::string>& names, std::string_view name)
{
    return std::ranges::find(names, name) != names.end();
}

void append_new(std::vector<std::string>& names, std::string_view name)
{
    if (!contains(names, name))
        names.emplace_back(name);
}

} // namespace

std::optional<SessionIdentityRecord> session_identity_of(const RoleSpec& spec)
{
    if (is_observer(spec))
        return std::nullopt;
    return SessionIdentityRecord {
        .parent_handle = spec.sender_role == SenderRole::Tav ? std::nullopt : spec.parent_handle,
        .handle = spec.handle,
        .agent_role = spec.agent_role,
        .sender_role = spec.sender_role,
        .one_shot = spec.one_shot,
    };
}

std::vector<std::string> role_extra_tool_names(const RoleSpec& spec, bool isolated_worktree)
{
    if (spec.agent_role == kNoBuiltInRole)
        return {};
    switch (static_cast<AgentRole>(spec.agent_role)) {
    case AgentRole::Orchestrator:
        return {"AskUserQuestion", "Rewind"};
    case AgentRole::Leader:
        // Rewinding is offered only where it cannot touch the project's own checkout.
        if (isolated_worktree)
            return {"AskUserQuestion", "Rewind"};
        return {"AskUserQuestion"};
    case AgentRole::Designer:
    case AgentRole::UiDesigner:
        return {"DesignAuthor", "RevealDesignNode", "OpenDesignDocument", "AskUserQuestion"};
    case AgentRole::Planner:
    case AgentRole::AllRounder:
        return {"AskUserQuestion"};
    case AgentRole::WorkflowReviewer:
        return {"WorkflowVerdict"};
    case AgentRole::Observer:
        return {"Nudge"};
    default:
        return {};
    }
}

std::vector<std::string> common_tool_names(const RoleSpec& spec)
{
    std::vector<std::string> names {"McpSearchTools", "McpListResources", "McpReadResource", "SendMessage",
                                    "Ack",            "Calculator",       "CheckTime",       "SearchMemory"};
    if (spec.one_shot) {
        if (is_verifier(spec))
            names.emplace_back("Agent");
        return names;
    }
    if (!plays(spec, AgentRole::Tester))
        names.emplace_back("Agent");
    names.emplace_back("ListAgents");
    return names;
}

std::vector<std::string> compose_allow_list(const AllowListInputs& inputs)
{
    const RoleSpec& spec = *inputs.spec;
    std::vector<std::string> names = spec.tool_allowlist ? *spec.tool_allowlist : inputs.default_tools;
    const bool writes_files = contains(names, "Edit") || contains(names, "Write");

    append_new(names, "GetOperatorMessages");
    for (const auto& name : role_extra_tool_names(spec, inputs.isolated_worktree))
        append_new(names, name);
    if (!is_observer(spec) && !spec.tool_allowlist) {
        for (const auto& name : common_tool_names(spec))
            append_new(names, name);
    }
    for (const auto& name : inputs.extra_tool_names)
        append_new(names, name);
    if (spec.one_shot) {
        append_new(names, "RecordMemorySummary");
        append_new(names, "ContextUsage");
        append_new(names, "Compact");
    }
    if (inputs.has_workspace_root && writes_files)
        append_new(names, "ReleaseClaim");
    if (spec.delegation_depth >= kDelegationDepthLimit)
        std::erase(names, "Agent");
    return names;
}

std::filesystem::path scratch_directory(const std::filesystem::path& base_dir,
                                        const std::optional<std::filesystem::path>& workspace_root,
                                        const std::optional<std::string>& workflow)
{
    if (!workspace_root)
        return base_dir / "scratch";
    if (workflow)
        return *workspace_root / ".kestrovin" / "workflows" / *workflow / "scratch";
    return *workspace_root / ".kestrovin" / "scratch";
}

std::string fill_prompt_placeholders(std::string_view prompt, std::string_view workspace, std::string_view scratch,
                                     const std::optional<std::string>& home)
{
    const std::string home_context = home ? "- Home directory: " + *home : std::string {};
    const std::array<std::pair<std::string_view, std::string_view>, 4> values {{
        {"{workspace}", workspace},
        {"{os}", "linux"},
        {"{scratch}", scratch},
        {"{home-context}", home_context},
    }};
    // One pass over the prompt, so a value that happens to contain a placeholder stays as it is.
    std::string text;
    text.reserve(prompt.size());
    std::size_t at = 0;
    while (at < prompt.size()) {
        const auto match = std::ranges::find_if(values, [&](const auto& entry) { return prompt.substr(at).starts_with(entry.first); });
        if (match != values.end()) {
            text += match->second;
            at += match->first.size();
        } else {
            text += prompt[at++];
        }
    }
    return text;
}

SessionBuilder SessionBuilder::with_component(std::shared_ptr<SessionService> installed) &&
{
    if (installed)
        component = std::move(installed);
    return std::move(*this);
}

std::expected<RoleToolset, SpawnError> build_role_toolset(const std::shared_ptr<const AgentFactory>& factory,
                                                         const RoleSpec& spec, const zerudur_events::TaskId& task,
                                                         SessionWiring wiring, EngineInputs inputs)
{
    const auto& services = factory->services();
    const std::string label = spec.label();
    const std::optional<AgentRole> agent_type =
        spec.agent_role == kNoBuiltInRole ? std::nullopt : std::optional<AgentRole> {static_cast<AgentRole>(spec.agent_role)};

    // Enrichers: the outside source's first, then the self-compaction nudge of a persistent session.
    std::vector<std::shared_ptr<ContextEnricher>> enrichers;
    if (services.enricher_source) {
        const EnrichmentRequest request {
            .task = task,
            .observation_group = spec.observation_group,
            .role_label = label,
            .handle = spec.handle,
            .log_appender = std::make_shared<const SessionLogAppender>(wiring.writer, spec.handle),
            .agent_role = spec.agent_role,
            .one_shot = spec.one_shot,
        };
        if (auto enricher = services.enricher_source->enricher_for(request))
            enrichers.push_back(std::move(enricher));
    }
    // The observer hub's input: a watched session's nudges at its boundaries, an observer's updates.
    if (const auto& source = factory->observer_sink_source()) {
        if (auto input = source->observer_input_for(spec.agent_role, spec.one_shot, spec.handle, spec.observation_group, wiring.writer))
            enrichers.push_back(std::move(input));
    }
    if (!spec.one_shot)
        enrichers.push_back(std::make_shared<SelfCompactNudge>());

    // Observer sink.
    std::shared_ptr<SessionDisplaySink> sink;
    if (const auto& source = factory->observer_sink_source())
        sink = source->sink_for(spec.agent_role, spec.one_shot, spec.handle, task, spec.observation_group);

    // Project.
    const auto project = KV_TRY(resolve_project_scope(*factory));

    // Model, keyed by the session handle, in the log's open run.
    std::optional<zerudur_core::model::ScopeId> run_scope;
    if (wiring.run_id)
        run_scope = wiring.run_id->value.bytes;
    auto model = std::make_unique<zerudur_router::router::RouterModel>(factory->router(), spec.handle, project, spec.model_role,
                                                                        run_scope, zerudur_router::router::ReasoningFrom::Binding);

    // The session owns its model; its binding view borrows the same object.
    zerudur_core::model::BindingControl* const binding = model.get();

    // Identity on the bus. A session with an identity gets its bus sender over the live-session
    // map; its registration there lasts exactly as long as the sender, which the session's two bus
    // tools hold for the session's life.
    const auto identity = session_identity_of(spec);
    std::shared_ptr<bus::SessionBus> bus_sender;
    if (identity && inputs.live_sessions) {
        auto bus_reader = zerudur_events::reader::EventReader::open(wiring.log_path);
        if (!bus_reader)
            return std::unexpected(SpawnError::child_store(kStepOpenBusReader, platform::as_cause(bus_reader.error())));
        bus_sender = bus::SessionBus::create(bus::SessionBusParts {
            .identity = bus::BusIdentity {
                .label = label,
                .handle = identity->handle,
                .parent = identity->parent_handle,
                .agent_role = agent_type,
                .sender_role = identity->sender_role,
                .one_shot = identity->one_shot,
                .project = project,
            },
            .map = inputs.live_sessions,
            .writer = wiring.writer,
            .reader = std::move(bus_reader).value(),
        });
    }

    // Log inspection: a read connection of its own, also the gate's view of the log.
    auto inspection_reader = zerudur_events::reader::EventReader::open(wiring.log_path);
    if (!inspection_reader)
        return std::unexpected(SpawnError::child_store(kStepOpenLogInspectionReader, platform::as_cause(inspection_reader.error())));
    auto log_inspection = std::make_shared<zerudur_core::model::SessionLogReader>(std::move(inspection_reader).value());

    // Tool registry.
    auto jobs = vaziror_ururu::exec::BackgroundJobs::create();
    auto registry = vaziror_ururu::registry::new_standard_registry(*jobs);
    jobs->set_completion_sink(std::make_shared<BackgroundJobNotifier>(spec.handle, inputs.notice_route));
    auto subagent_notifier = std::make_shared<const BackgroundSubagentNotifier>(spec.handle, inputs.notice_route);
    registry = std::move(registry).register_tool(vaziror_ururu::collab::AgentTool::create(
        wiring.subagent_host, factory->agent_catalogue(), label, std::make_shared<SubagentNoticePath>(subagent_notifier)));
    const auto role_extras = role_extra_tool_names(spec, factory->isolated_worktree());
    const bool asks_operator = spec.sender_role == SenderRole::Tav || contains(role_extras, "AskUserQuestion");
    registry = vaziror_ururu::registry::with_ask_user_question(std::move(registry), asks_operator);
    if (bus_sender)
        registry = vaziror_ururu::registry::with_send_message(std::move(registry), bus_sender);
    // The directory services, fixed to this session's visibility scope.
    std::optional<std::string> viewer_workflow = spec.workflow;
    if (!viewer_workflow && services.workflow_lookup)
        viewer_workflow = services.workflow_lookup->workflow_of(spec.handle);
    const bool root_assistant = spec.sender_role == SenderRole::Tav;
    std::optional<zerudur_runtime::registry::DirectoryRow> bus_row;
    if (bus_sender && identity)
        bus_row = zerudur_runtime::registry::DirectoryRow {.parent = identity->parent_handle,
                                          .handle = identity->handle,
                                          .role = agent_type,
                                          .sender_role = identity->sender_role,
                                          .subagent = false};
    auto agent_directory = std::make_shared<const zerudur_runtime::directory::StandardAgentDirectory>(zerudur_runtime::directory::DirectoryParts {
        .data_dir = factory->base_dir(),
        .viewer = zerudur_runtime::directory::ViewerScope {.workflow = viewer_workflow, .agent_type = agent_type, .project = project, .sees_all = root_assistant},
        .registry = inputs.registry,
        .bus_identity = std::move(bus_row),
        .bus_scope = project,
    });
    registry = std::move(registry).register_tool(vaziror_ururu::collab::ListAgentsTool::create(std::move(agent_directory), inputs.blocking_pool));
    // A project's session reads its own project; an Orchestrator also the machine tier.
    auto operator_reader = std::make_shared<const zerudur_runtime::directory::OperatorMessageReader>(
        factory->base_dir(), root_assistant, agent_type != AgentRole::Orchestrator, project);
    registry = std::move(registry).register_tool(
        vaziror_ururu::collab::GetOperatorMessagesTool::create(std::move(operator_reader), inputs.blocking_pool));
    // Log inspection: the session's own log by path, others' through the inspector of its scope.
    auto log_inspector = std::make_shared<const zerudur_runtime::directory::LogInspector>(
        factory->base_dir(),
        zerudur_runtime::directory::ViewerScope {.workflow = viewer_workflow, .agent_type = agent_type, .project = project, .sees_all = root_assistant});
    registry = std::move(registry).register_tool(vaziror_ururu::collab::InspectLogTool::create(
        vaziror_ururu::collab::OwnLog {.events_db = wiring.log_path, .folder = *wiring.task_dir}, std::move(log_inspector), inputs.blocking_pool));
    if (inputs.claim_releaser)
        registry = std::move(registry).register_tool(vaziror_ururu::files::ReleaseClaimTool::create(inputs.claim_releaser));
    // An observer steers its group through the group's hub; the hubs are held weakly.
    if (is_observer(spec)) {
        if (auto hubs = std::dynamic_pointer_cast<const task_observer::ObserverHubRegistry>(factory->observer_sink_source())) {
            auto port = std::make_shared<const task_observer::ObserverNudgePort>(
                spec.observation_group ? *spec.observation_group : spec.handle,
                zerudur_events::schema::PromptSource {zerudur_events::schema::PromptSource::Agent {spec.handle, spec.sender_role}}.to_actor_id(),
                hubs, wiring.writer);
            registry = std::move(registry).register_tool(vaziror_ururu::collab::NudgeTool::create(std::move(port)));
        }
    }
    std::vector<std::string> extra_names;
    for (auto& tool : inputs.extra_tools) {
        extra_names.emplace_back(tool->name());
        registry = std::move(registry).register_tool(std::move(tool));
    }

    // Allow-list.
    auto allow_list = compose_allow_list(AllowListInputs {
        .spec = &spec,
        .default_tools = factory->default_tools(),
        .has_workspace_root = factory->workspace_root().has_value(),
        .isolated_worktree = factory->isolated_worktree(),
        .extra_tool_names = extra_names,
    });
    registry = std::move(registry).with_enabled(std::set<std::string, std::less<>>(allow_list.begin(), allow_list.end()));
    auto shared_registry = std::make_shared<const vaziror_ururu::registry::ToolRegistry>(std::move(registry));

    // The todo nudge, beside the self-compaction nudge, for a persistent session that can write its
    // todo list: its record starts from the session's own log, and every call that writes a list
    // keeps it current.
    std::shared_ptr<const vaziror_ururu::registry::ToolDispatch> dispatch = shared_registry;
    if (!spec.one_shot && wants_todo_nudge(*shared_registry, allow_list)) {
        auto todo_reader = zerudur_events::reader::EventReader::open(wiring.log_path);
        if (!todo_reader)
            return std::unexpected(SpawnError::child_store(kStepSeedTodoActivity, platform::as_cause(todo_reader.error())));
        auto seed = zerudur_core::model::read_latest_todo_status(*todo_reader);
        if (!seed)
            return std::unexpected(SpawnError::child_store(kStepSeedTodoActivity, platform::as_cause(seed.error())));
        auto activity = std::make_shared<TodoActivity>(seed->written_at, seed->empty);
        enrichers.push_back(std::make_shared<TodoNudge>(activity, inputs.wall_clock));
        dispatch = std::make_shared<const TodoTrackingDispatch>(shared_registry, std::move(activity), inputs.wall_clock);
    }
    auto enricher = combine_enrichers(std::move(enrichers));

    // Prompt and places.
    const auto& workspace_root = factory->workspace_root();
    std::optional<std::string> workflow;
    if (const auto& lookup = services.workflow_lookup) {
        workflow = lookup->workflow_of(spec.handle);
        if (!workflow && spec.parent_handle)
            workflow = lookup->workflow_of(*spec.parent_handle);
    }
    const auto scratch = scratch_directory(factory->base_dir(), workspace_root, workflow);
    std::optional<std::string> home = inputs.home_directory;
    if (home && home->empty())
        home.reset();
    const auto system_prompt =
        fill_prompt_placeholders(spec.system_prompt, workspace_root ? workspace_root->string() : std::string {}, scratch.string(), home);
    std::filesystem::path working_directory;
    if (workspace_root)
        working_directory = *workspace_root;
    else if (home)
        working_directory = *home;
    else
        return std::unexpected(SpawnError::mechanism(std::string(kMachineScopedHomeMessage)));

    // The session record. The gate is the factory's, bound to this session's filled prompt;
    // a gate that does not classify binds to nothing and serves as it is.
    std::shared_ptr<const zerudur_core::gate::ActionGate> gate;
    auto phase_table = std::make_shared<const PhaseTable>();
    if (const auto& shared_gate = factory->action_gate()) {
        if (auto bound = shared_gate->bind_session(system_prompt, nullptr, phase_table))
            gate = std::move(bound);
        else
            gate = shared_gate;
    }

    // A session an agent supervises tells its supervisor of every escalation it parks and of how a
    // ruled one turned out.
    std::shared_ptr<zerudur_core::run::SessionNotifier> notifier;
    if (spec.parent_handle) {
        const auto supervisor_role = inputs.live_sessions ? bus::live_session_role(*inputs.live_sessions, *spec.parent_handle) : std::nullopt;
        notifier = std::make_shared<SupervisorSessionNotifier>(ChildNotifier(
            spec.handle, *spec.parent_handle, inputs.notice_route, supervisor_kind_of_handle(*spec.parent_handle, supervisor_role)));
    }

    SessionBuilder builder {
        .components = zerudur_core::run::SessionComponents {
            .actor_id = zerudur_events::schema::PromptSource {zerudur_events::schema::PromptSource::Agent {spec.handle, spec.sender_role}}
                            .to_actor_id(),
            .session_handle = spec.handle,
            .writer = wiring.writer,
            .reader = std::move(wiring.log_reader),
            .log = std::move(wiring.log),
            .gate_reader = log_inspection,
            .model = std::move(model),
            .binding = binding,
            .tools = dispatch,
            .tool_names = allow_list,
            .gate = gate,
            .gate_actor = zerudur_core::gate::GateActor {.structural_role = spec.sender_role, .agent_type = agent_type},
            .hooks = services.tool_hooks,
            .observer_sink = sink,
            .frame_enricher = enricher,
            .notifier = std::move(notifier),
            .inbox = bus_sender,
            .worktree = workspace_root,
            .base_system_text = system_prompt,
            .working_directory = working_directory,
            .workspace_root = workspace_root,
            .project_id = project,
            .workflow = workflow,
            .agent_type = agent_type,
        },
        .registry = shared_registry,
        .allow_list = std::move(allow_list),
        .engine_switch = inputs.engine_switch,
        .gate_actor = zerudur_core::gate::GateActor {.structural_role = spec.sender_role, .agent_type = agent_type},
        .agent_role = spec.agent_role,
        .sender_role = spec.sender_role,
        .task_dir = *wiring.task_dir,
        .subagent_host = std::move(wiring.subagent_host),
        .run_id = wiring.run_id,
        .log_inspection = std::move(log_inspection),
        .coordinator_link = services.coordinator_link,
        .phase_table = std::move(phase_table),
        .extra_service_a = services.extra_service_a,
        .extra_service_b = services.extra_service_b,
        .enricher = enricher,
        .identity = identity,
        .bus_sender = bus_sender,
    };
    return RoleToolset {.builder = std::move(builder), .jobs = std::move(jobs)};
}

} // namespace zerudur_runtime::factory
