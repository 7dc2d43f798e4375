// Standing a project's Orchestrator up through the registry and the factory's launcher, its role
// hook, its readiness stage, and the rebuilding of background subagents from their logs.
#include "session_fixture.h"

#include "zerudur_runtime/factory/entry_points.h"
#include "zerudur_runtime/factory/orchestrator_assembly.h"
#include "zerudur_runtime/factory/resumed_subagent.h"

#include <nlohmann/json.hpp>

namespace zerudur_runtime::factory::test {
namespace {

class NamedTool final : public vaziror_ururu::Tool {
public:
    explicit NamedTool(std::string name)
        : m_name(std::move(name))
    {
    }
    std::string_view name() const override { return m_name; }
    std::string_view description() const override { return "a test tool"; }
    const nlohmann::json& input_schema() const override { return m_schema; }
    vaziror_ururu::ToolResult execute(const nlohmann::json&, const vaziror_ururu::ToolContext&, const platform::CancellationToken&) const override
    {
        return vaziror_ururu::ToolOutput::plain("ok");
    }

private:
    std::string m_name;
    nlohmann::json m_schema = nlohmann::json::object();
};

// Hands out two tools and a readiness operation with a scripted result; remembers what it built.
class ScriptedToolProvider final : public OrchestratorToolProvider {
public:
    std::expected<void, StandupError> readiness_result {};
    std::weak_ptr<const vaziror_ururu::Tool> first_tool {};
    std::vector<std::filesystem::path> task_dirs {};

    OrchestratorExtras build(const std::filesystem::path& task_dir, const zerudur_events::writer::EventWriterHandle&,
                             const std::shared_ptr<SubagentHost>&) override
    {
        task_dirs.push_back(task_dir);
        auto alpha = std::make_shared<const NamedTool>("Alpha");
        first_tool = alpha;
        return OrchestratorExtras {
            .tools = {alpha, std::make_shared<const NamedTool>("Beta")},
            .readiness = [result = readiness_result](const platform::CancellationToken&) { return result; },
        };
    }
};

struct StandupHarness {
    platform_test::TempDir dir;
    zerudur_events::ProjectId project {zerudur_events::new_v7_uuid()};
    std::shared_ptr<TestBuilders> builders = std::make_shared<TestBuilders>();
    std::shared_ptr<ScriptedToolProvider> provider = std::make_shared<ScriptedToolProvider>();
    reg::OwnedRegistry registry;

    StandupHarness()
    {
        std::filesystem::create_directories(dir.path() / "demo");
        auto launcher = std::make_shared<FactorySessionLauncher>(FactorySessionLauncher::Parts {
            .builders = builders,
            .services = std::make_shared<const SessionRunServices>(SessionRunServices {.blocking_pool = builders->pool}),
            .orchestrator_tools = provider,
        });
        registry = reg::StandardCoordinatorRegistry::create(reg::RegistryInputs {
            .project_authority = std::make_shared<OneProject>(reg::ProjectEntry {.id = project, .name = "demo", .root = dir.path() / "demo"}),
            .data_dir = dir.path(),
            .launcher = launcher,
        });
    }
};

// The main road: the registry stands the project's Orchestrator up, the factory builds it with
// its extra tools, it becomes ready and answers the operator's prompt on its own log.
TEST(OrchestratorStandup, AnOrchestratorAssembledForAProjectAnswersAPrompt)
{
    StandupHarness harness;
    harness.builders->answer = "Hello from the Orchestrator.";
    auto changes = harness.registry->subscribe_changes();

    auto handle = harness.registry->stand_up_orchestrator(harness.project);
    ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
    const auto task = session_uuid_from_handle(*handle);
    ASSERT_TRUE(task.has_value());

    auto inbound = harness.registry->with_roster([&](const reg::Roster& roster) {
        const auto entry = roster.live.find(*handle);
        return entry == roster.live.end() ? std::nullopt : std::optional {entry->second.inbound};
    });
    ASSERT_TRUE(inbound.has_value());
    auto [reply, answered] = platform::make_oneshot<core::ingress::IngressReply>();
    auto prompt = core::ingress::make_item(core::ingress::MessageKind {},
                                           schema::PromptSource {schema::PromptSource::Operator {.channel = "desktop"}}, "Who are you?");
    prompt.reply = std::move(reply);
    ASSERT_TRUE(inbound->send(std::move(prompt)).has_value());
    auto answer = answered.recv_until(platform::Deadline::after(20s), {});
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, "Hello from the Orchestrator.");

    const auto builds = harness.builders->builds();
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds[0].role.agent_role, static_cast<std::uint8_t>(AgentRole::Orchestrator));
    EXPECT_EQ(builds[0].role.handle, *handle);
    EXPECT_EQ(builds[0].mode, StartMode::NewSession);
    EXPECT_EQ(builds[0].hook_tools, (std::vector<std::string> {"Alpha", "Beta"}));
    ASSERT_EQ(harness.provider->task_dirs.size(), 1u);
    EXPECT_EQ(harness.provider->task_dirs[0], zerudur_events::store::task_log_dir(harness.dir.path(), *task));
    const auto kinds = log_kinds(harness.dir.path(), *task);
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 2), (std::vector<std::string> {"run.started", "session.scope"}));
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "assistant.text.appended"), kinds.end());

    // Stopping it (its stop token, as a subtree stop does) suspends the run; it goes dormant.
    harness.registry->with_roster([&](const reg::Roster& roster) { roster.live.at(*handle).park_token.cancel(); });
    EXPECT_TRUE(await_change(changes, [&](const auto& change) {
                    const auto* dormant = std::get_if<reg::roster_change::WentDormant>(&change);
                    return dormant != nullptr && dormant->handle == *handle;
                }).has_value());
}

// A tool-readiness failure: the project is faulted with the failure, the fresh task folder goes, and
// the session never runs.
TEST(OrchestratorStandup, AReadinessFailureFaultsTheProjectAndRemovesTheFreshFolder)
{
    StandupHarness harness;
    harness.provider->readiness_result = std::unexpected(StandupError::mechanism("tools unavailable"));
    auto changes = harness.registry->subscribe_changes();

    auto handle = harness.registry->stand_up_orchestrator(harness.project);
    ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
    const auto task = session_uuid_from_handle(*handle);
    ASSERT_TRUE(task.has_value());
    ASSERT_TRUE(await_change(changes, [&](const auto& change) {
                    const auto* ended = std::get_if<reg::roster_change::Ended>(&change);
                    return ended != nullptr && ended->handle == *handle;
                }).has_value());

    const auto view = harness.registry->project_view(harness.project);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->fault, "could not launch the Leader: tools unavailable");
    // The residue clean-up follows the end report in the same task; joining the task waits for it.
    auto finished = harness.registry->with_roster([&](reg::Roster& roster) { return std::exchange(roster.tasks, {}); });
    for (auto& joined : finished)
        ASSERT_TRUE(joined.join().has_value());
    EXPECT_FALSE(std::filesystem::exists(zerudur_events::store::task_log_dir(harness.dir.path(), *task)));
    // The session never ran a turn, so no answer went home: its model was never called.
    EXPECT_EQ(harness.builders->model_calls->load(), 0u);
}

TEST(OrchestratorAssembly, TheRoleHookSendsReadinessBeforeTheEngineOrFailsOnAClosedSlot)
{
    struct Case {
        std::string_view name;
        bool close_slot;
        std::optional<std::string> error;
        std::vector<std::string> hook_tools;
    };
    const Case cases[] = {
        {"open slot", false, std::nullopt, {"Alpha", "Beta"}},
        {"closed slot", true, "spawn mechanism failed: the Orchestrator tool-readiness receiver closed during assembly", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::TempDir dir;
        TestBuilders builders;
        auto provider = std::make_shared<ScriptedToolProvider>();
        auto [sender, slot] = platform::make_oneshot<ToolReadinessOperation>();
        if (c.close_slot) {
            auto dropped = std::move(slot);
        }
        const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
        auto built = assemble_orchestrator(builders, OrchestratorAssemblyRequest {
                                                         .order = fresh_order(role_prompt_and_label(builders.prompts(), AgentRole::Orchestrator, task.value, false),
                                                                              task, dir.path()),
                                                         .provider = provider,
                                                         .readiness = std::move(sender),
                                                     });
        ASSERT_EQ(builders.builds().size(), 1u);
        const auto record = builders.builds()[0];
        EXPECT_TRUE(record.had_hook);
        EXPECT_EQ(record.hook_tools, c.hook_tools);
        if (c.error) {
            ASSERT_FALSE(built.has_value());
            EXPECT_EQ(built.error().to_string(), *c.error);
            EXPECT_FALSE(record.engine_assembled);
            EXPECT_TRUE(provider->first_tool.expired()); // the extra tools were released
        } else {
            ASSERT_TRUE(built.has_value());
            EXPECT_TRUE(record.engine_assembled);
            auto operation = slot.try_recv();
            ASSERT_TRUE(operation.has_value());
            EXPECT_TRUE((*operation)(platform::CancellationToken {}).has_value());
        }
    }
}

// Orchestrators get the two cadences over their workspace when an oversight loop is installed;
// without a workspace there is none, and without a project root the stand-up is a broken invariant.
TEST(EntryPoints, CadencesFollowTheWorkspaceAndAMissingProjectRootPanics)
{
    class CountingLoop final : public OversightLoop {
    public:
        void run(std::shared_ptr<const ChurnSource> churn, RegistryRef, zerudur_events::ProjectId, SessionHandle, platform::CancellationToken cancel,
                 CadenceKind kind) const override
        {
            EXPECT_EQ(churn->churn_value, 60u);
            {
                std::lock_guard lock(mutex);
                kinds.push_back(kind);
            }
            static_cast<void>(cancel.wait_until(platform::Deadline::after(20s), {}));
        }
        mutable std::mutex mutex;
        mutable std::vector<CadenceKind> kinds;
    };
    struct Case {
        std::string_view name;
        std::string working_folder;
        bool cadences;
    };
    const Case cases[] = {{"with a workspace", "/work/demo", true}, {"without a workspace", "", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::TempDir dir;
        auto loop = std::make_shared<CountingLoop>();
        auto [sender, ingress] = core::ingress::SessionIngress::create();
        platform::CancellationToken session_token;
        const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
        auto builders = std::make_shared<TestBuilders>();
        auto spawned = spawn_orchestrator_assembly(
            SessionSpawnRequest {
                .data_dir = dir.path(),
                .builders = builders,
                .context = SessionAssemblyContext {.working_folder = c.working_folder, .project_root = "/work/demo"},
                .ingress = std::move(ingress),
                .handle = "orchestrator-" + task.to_string(),
                .session_token = session_token,
                .task_id = task,
                .oversight = loop,
            },
            OrchestratorSpawn {.project = zerudur_events::ProjectId {zerudur_events::new_v7_uuid()}, .tools = std::make_shared<ScriptedToolProvider>()});
        EXPECT_EQ(spawned.companion_a.has_value(), c.cadences);
        EXPECT_EQ(spawned.companion_b.has_value(), c.cadences);
        // Cancelling the session token and closing its queue ends the stand-up and the cadences,
        // whichever stage they are in.
        session_token.cancel();
        {
            auto closed = std::move(sender);
        }
        EXPECT_TRUE(spawned.session_task.join().has_value());
        for (auto* cadence : {&spawned.companion_a, &spawned.companion_b}) {
            if (*cadence) {
                EXPECT_TRUE((*cadence)->join().has_value());
            }
        }
        EXPECT_EQ(loop->kinds.size(), c.cadences ? 2u : 0u);
    }

    auto [sender, ingress] = core::ingress::SessionIngress::create();
    EXPECT_THROW(static_cast<void>(spawn_orchestrator_assembly(SessionSpawnRequest {.ingress = std::move(ingress)}, OrchestratorSpawn {})),
                 std::exception);
}

// A background subagent resumed from its log: the identity a custom child wrote at its birth comes
// back, the verifiers keep one level of delegation, and a log that cannot be reopened fails first.
TEST(ResumedSubagent, ItsRoleRecordIsRebuiltFromItsLogAndItsParents)
{
    platform_test::TempDir dir;
    auto builders = std::make_shared<TestBuilders>();

    // The parent, a Leader of workflow "wf-7", and a custom child it started through `Agent`.
    const zerudur_events::TaskId parent_task {zerudur_events::new_v7_uuid()};
    auto parent_spec = role_prompt_and_label(builders->prompts(), AgentRole::Leader, parent_task.value, false);
    parent_spec.workflow = "wf-7";
    ASSERT_TRUE(builders->assemble(fresh_order(parent_spec, parent_task, dir.path()), RoleHook {}).has_value());
    const vaziror_ururu::collab::CustomAgent custom {.name = "linter", .instructions = "Lint every file.", .tools = std::vector<std::string> {"Read", "Agent"}};
    auto child = assemble_child_session(ChildSessionRequest {
        .builders = builders,
        .data_dir = dir.path(),
        .parent_handle = parent_spec.handle,
        .parent_depth = 1,
        .role = custom,
        .mission = "Lint src/.",
        .workflow = "wf-7",
    });
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    EXPECT_EQ(child->session.session.components.session_handle, child->child_handle);
    const auto child_task = child->task_id;
    {
        auto released = std::move(child).value();
    }
    EXPECT_EQ(log_kinds(dir.path(), child_task), (std::vector<std::string> {"run.started", "session.scope", "custom_subagent.identity"}));

    auto custom_spec = rebuild_resumed_subagent_spec(builders->prompts(), dir.path(), child_task, kNoBuiltInRole, parent_spec.handle);
    ASSERT_TRUE(custom_spec.has_value());
    EXPECT_EQ(custom_spec->custom_name, "linter");
    EXPECT_EQ(custom_spec->system_prompt, "[one-shot] Lint every file.");
    EXPECT_EQ(custom_spec->tool_allowlist, (std::vector<std::string> {"Read", "Agent"}));
    EXPECT_EQ(custom_spec->parent_handle, parent_spec.handle);
    EXPECT_EQ(custom_spec->workflow, "wf-7");
    EXPECT_EQ(custom_spec->delegation_depth, kDelegationDepthLimit);

    auto verifier = rebuild_resumed_subagent_spec(builders->prompts(), dir.path(), child_task, 11, parent_spec.handle);
    ASSERT_TRUE(verifier.has_value());
    EXPECT_EQ(verifier->label(), "plan-verifier-gaps");
    EXPECT_EQ(verifier->delegation_depth, 1);
    EXPECT_TRUE(verifier->one_shot);

    // A built-in child's log has no identity event: resuming it as a custom agent fails and writes nothing.
    const zerudur_events::TaskId plain_task {zerudur_events::new_v7_uuid()};
    ASSERT_TRUE(builders->assemble(fresh_order(role_prompt_and_label(builders->prompts(), AgentRole::Explorer, plain_task.value, true), plain_task, dir.path()),
                                   RoleHook {})
                    .has_value());
    const auto before = log_kinds(dir.path(), plain_task);
    auto missing = assemble_resumed_subagent(*builders, ResumedSubagentRequest {.log_base = dir.path(), .task = plain_task, .parent_handle = parent_spec.handle});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().context, kMissingCustomIdentity);
    EXPECT_EQ(log_kinds(dir.path(), plain_task), before);

    // A dormant log that is not there fails on reopening, before the role is looked at.
    const std::string missing_parent = "leader-" + zerudur_events::TaskId {zerudur_events::new_v7_uuid()}.to_string();
    auto no_log = assemble_resumed_subagent(
        *builders, ResumedSubagentRequest {.log_base = dir.path() / "nowhere", .task = plain_task, .parent_handle = missing_parent});
    ASSERT_FALSE(no_log.has_value());
    EXPECT_EQ(no_log.error().kind, SpawnErrorKind::ChildStore);
    EXPECT_EQ(no_log.error().context, kStepOpenDormantLogWriter);

    // The resume form reopens the log and appends nothing: no second genesis.
    const auto builds_before = builders->builds().size();
    auto resumed = assemble_resumed_subagent(*builders, ResumedSubagentRequest {.log_base = dir.path(), .task = plain_task,
                                                                               .stored_role = static_cast<std::uint8_t>(AgentRole::Explorer),
                                                                               .parent_handle = parent_spec.handle});
    ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
    EXPECT_EQ(builders->builds().size(), builds_before + 1);
    EXPECT_EQ(builders->builds().back().mode, StartMode::ContinueSession);
    {
        auto released = std::move(resumed).value();
    }
    EXPECT_EQ(log_kinds(dir.path(), plain_task), before);
}

TEST(ChildSession, AParentAtTheDepthLimitMayNotSpawnAndLeavesNothingOnDisk)
{
    platform_test::TempDir dir;
    auto builders = std::make_shared<TestBuilders>();
    struct Case {
        std::string_view name;
        std::uint8_t parent_depth;
        bool spawns;
    };
    const Case cases[] = {{"depth 2 spawns at depth 3", 2, true}, {"depth 3 is refused", 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = assemble_child_session(ChildSessionRequest {
            .builders = builders,
            .data_dir = dir.path(),
            .parent_handle = "leader-" + zerudur_events::TaskId {zerudur_events::new_v7_uuid()}.to_string(),
            .parent_depth = c.parent_depth,
            .role = AgentRole::Implementer,
            .mission = "Fix the bug.",
        });
        ASSERT_EQ(child.has_value(), c.spawns);
        if (c.spawns) {
            EXPECT_EQ(builders->builds().back().role.delegation_depth, 3);
        } else {
            EXPECT_EQ(child.error().to_string(), SpawnError::depth_limit(3).to_string());
        }
    }
    // Only the one child that spawned has a folder.
    std::size_t folders = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        folders += entry.is_directory() && entry.path().filename().string().starts_with("task-") ? 1 : 0;
    EXPECT_EQ(folders, 1u);
}

} // namespace
} // namespace zerudur_runtime::factory::test
