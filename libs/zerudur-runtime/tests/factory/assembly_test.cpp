// Session genesis, engine assembly, the common builder sequence and the failure clean-up, over a
// real data folder with real event logs and a real router (which is never called).
#include "assembly_fixture.h"
#include "session_fixture.h"

#include "zerudur_runtime/factory/agent_factory_builders.h"
#include "zerudur_runtime/factory/assembly_failure.h"
#include "zerudur_runtime/factory/engine_assembly.h"
#include "zerudur_runtime/factory/genesis.h"
#include "zerudur_runtime/factory/agent_factory.h"

#include "platform_test/temp_dir.h"
#include "redozuv_ivadidad/settings.h"
#include "zerudur_automode/action_gate/automode_action_gate.h"
#include "zerudur_automode/deny_match/rule_set.h"
#include "zerudur_core/model/chat_message.h"
#include "zerudur_events/schema/json_bridge.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_router/router/router.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace zerudur_runtime::factory {
namespace {

namespace fs = std::filesystem;
using zerudur_events::TaskId;
using zerudur_events::reader::StoredEvent;
using zerudur_events::schema::AgentRole;
using zerudur_events::schema::SenderRole;

const std::string kProjectUuid = "0192f0a4-7b3c-7d2e-8f10-aabbccddeeff";

std::vector<StoredEvent> events_of(const fs::path& base, const TaskId& task)
{
    auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(base, task));
    EXPECT_TRUE(reader.has_value());
    if (!reader)
        return {};
    return reader->all_events().value_or(std::vector<StoredEvent> {});
}

std::vector<std::string> kinds_of(const std::vector<StoredEvent>& events)
{
    std::vector<std::string> kinds;
    for (const auto& event : events)
        kinds.push_back(event.kind);
    return kinds;
}

RoleSpec role_spec(AgentRole role, bool one_shot, const TaskId& task)
{
    const auto& entry = role_entry(role);
    return RoleSpec {
        .system_prompt = "You work in {workspace} on {os}; scratch {scratch}.\n{home-context}",
        .handle = make_session_handle(entry.label, task.value),
        .one_shot = one_shot,
        .sender_role = entry.sender_role,
        .model_role = entry.model_role,
        .agent_role = static_cast<std::uint8_t>(role),
    };
}

RoleSpec tav_spec(const TaskId& task)
{
    return RoleSpec {.system_prompt = "tav {home-context}", .handle = tav_session_handle(task), .sender_role = SenderRole::Tav,
                     .model_role = ModelRole::Tav};
}

// A data folder, a project folder and a router whose journal is a log of its own.
class AssemblyTest : public test::AssemblyFolders {
protected:

    std::shared_ptr<const AgentFactory> make_factory(std::optional<fs::path> root, std::optional<std::string> scope,
                                                     std::vector<std::string> default_tools = {"Read", "Write", "Edit", "Bash"})
    {
        return AgentFactory::create(AgentFactoryRequest {
            .base_dir = base(),
            .default_tools = std::move(default_tools),
            .workspace_root = std::move(root),
            .scope = std::move(scope),
            .router = router,
        });
    }

    SharedFactory shared_factory(std::optional<std::string> scope = "project:" + kProjectUuid)
    {
        return SharedFactory {.base_dir = base(), .project_scope = std::move(scope), .home_directory = "/home/op"};
    }

    platform::BlockingPool pool {"assembly-test", 1};
};

TEST_F(AssemblyTest, GenesisWritesRunStartedThenScope)
{
    struct Case {
        std::string_view name;
        bool has_root;
        std::optional<std::string> scope;
        RoleSpec (*spec)(const TaskId&);
        std::optional<std::string> project;
        std::optional<AgentRole> agent_type;
    };
    const auto leader = [](const TaskId& task) { return role_spec(AgentRole::Leader, false, task); };
    const auto custom = [](const TaskId& task) {
        return RoleSpec {.handle = make_session_handle("linter", task.value), .custom_name = "linter", .one_shot = true};
    };
    const Case cases[] = {
        {"project session", true, "project:" + kProjectUuid, +leader, kProjectUuid, AgentRole::Leader},
        {"no workspace root ignores the scope", false, "project:" + kProjectUuid, +leader, std::nullopt, AgentRole::Leader},
        {"root without scope", true, std::nullopt, +leader, std::nullopt, AgentRole::Leader},
        {"root assistant has no role", false, std::nullopt, +tav_spec, std::nullopt, std::nullopt},
        {"custom agent has no role", true, std::nullopt, +custom, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TaskId task {zerudur_events::new_v7_uuid()};
        auto spec = c.spec(task);
        spec.workflow = "wf-1";
        auto factory = make_factory(c.has_root ? std::optional<fs::path>(workspace()) : std::nullopt, c.scope);
        auto wiring = create_session_log(factory, spec, task);
        ASSERT_TRUE(wiring.has_value()) << wiring.error().to_string();

        const auto events = events_of(base(), task);
        ASSERT_EQ(kinds_of(events), (std::vector<std::string> {"run.started", "session.scope"}));
        const auto& started = std::get<zerudur_events::schema::RunStarted>(events[0].payload.value);
        EXPECT_EQ(wiring->run_id, started.run_id);
        EXPECT_EQ(events[0].actor_id, spec.handle);
        const auto& scope = std::get<zerudur_events::schema::SessionScope>(events[1].payload.value);
        EXPECT_EQ(scope.project_id ? std::optional(scope.project_id->to_string()) : std::nullopt, c.project);
        EXPECT_EQ(scope.agent_type, c.agent_type);
        EXPECT_EQ(scope.workflow, std::optional<std::string>("wf-1"));
        EXPECT_EQ(*wiring->task_dir, zerudur_events::store::task_log_dir(base(), task));
        EXPECT_EQ(wiring->subagent_host->factory(), factory);
    }
}

TEST_F(AssemblyTest, GenesisInAnExistingFolderAndResumeReadsTheRunBack)
{
    const TaskId task {zerudur_events::new_v7_uuid()};
    fs::create_directories(zerudur_events::store::task_log_dir(base(), task));
    const auto spec = role_spec(AgentRole::Planner, false, task);
    auto factory = make_factory(workspace(), std::nullopt);
    std::optional<zerudur_events::RunId> run_id;
    {
        auto wiring = create_session_log(factory, spec, task);
        ASSERT_TRUE(wiring.has_value()) << wiring.error().to_string();
        run_id = wiring->run_id;
    } // the wiring owns the log; dropping it closes the log

    auto log = open_dormant_log(base(), task);
    ASSERT_TRUE(log.has_value());
    auto resumed = reopen_session_log(factory, spec, task, std::move(*log));
    ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
    EXPECT_EQ(resumed->run_id, run_id);
    EXPECT_EQ(events_of(base(), task).size(), 2U) << "resume writes nothing";
}

TEST_F(AssemblyTest, ResumeOfALogWithoutRunHasNoRunId)
{
    const TaskId task {zerudur_events::new_v7_uuid()};
    fs::create_directories(zerudur_events::store::task_log_dir(base(), task));
    auto log = open_dormant_log(base(), task);
    ASSERT_TRUE(log.has_value());
    auto resumed = reopen_session_log(make_factory(std::nullopt, std::nullopt), role_spec(AgentRole::Tester, false, task), task, std::move(*log));
    ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
    EXPECT_FALSE(resumed->run_id.has_value());
}

TEST_F(AssemblyTest, StepFailuresNameTheirStep)
{
    const TaskId task {zerudur_events::new_v7_uuid()};
    const auto spec = role_spec(AgentRole::Planner, false, task);

    // A malformed scope fails after `run.started` is stored, before the scope is.
    auto malformed = create_session_log(make_factory(workspace(), "project:not-a-uuid\"x"), spec, task);
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error().kind, SpawnErrorKind::Mechanism);
    EXPECT_EQ(malformed.error().context, "resolving the typed session's project scope");
    EXPECT_EQ(malformed.error().cause->text, "malformed project scope \"project:not-a-uuid\\\"x\"; expected `project:<uuid>`");
    EXPECT_EQ(kinds_of(events_of(base(), task)), (std::vector<std::string> {"run.started"}));

    // A file where the task folder belongs.
    const TaskId blocked {zerudur_events::new_v7_uuid()};
    fs::create_directories(base());
    std::ofstream(zerudur_events::store::task_log_dir(base(), blocked)) << "in the way";
    auto not_created = create_session_log(make_factory(std::nullopt, std::nullopt), spec, blocked);
    ASSERT_FALSE(not_created.has_value());
    EXPECT_EQ(not_created.error().context, kStepCreateTaskDir);

    // Resume of a log that is not there.
    const TaskId missing {zerudur_events::new_v7_uuid()};
    auto log = open_dormant_log(base(), task);
    ASSERT_TRUE(log.has_value());
    auto not_reopened = reopen_session_log(make_factory(std::nullopt, std::nullopt), spec, missing, std::move(*log));
    ASSERT_FALSE(not_reopened.has_value());
    EXPECT_EQ(not_reopened.error().context, kStepOpenEventLogReader);
}

TEST(AllowList, FollowsTheRoleRules)
{
    const TaskId task {zerudur_events::new_v7_uuid()};
    const std::vector<std::string> kCommon {"McpSearchTools", "McpListResources", "McpReadResource", "SendMessage",
                                            "Ack",            "Calculator",       "CheckTime",       "SearchMemory"};
    const auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    auto custom = RoleSpec {.tool_allowlist = std::vector<std::string> {"Read", "Grep"}, .custom_name = "linter", .one_shot = true};
    auto tester = role_spec(AgentRole::Tester, false, task);
    auto verifier = role_spec(AgentRole::PlanVerifierGaps, true, task);
    auto deep_verifier = verifier;
    deep_verifier.delegation_depth = 3;
    auto implementer = role_spec(AgentRole::Implementer, true, task);
    auto leader = role_spec(AgentRole::Leader, false, task);
    auto observer = role_spec(AgentRole::Observer, false, task);
    auto tav = tav_spec(task);

    struct Case {
        std::string_view name;
        const RoleSpec* spec;
        std::vector<std::string> defaults;
        bool root;
        bool isolated;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"custom agent", &custom, {"Write"}, true, false,
         {"Read", "Grep", "GetOperatorMessages", "RecordMemorySummary", "ContextUsage", "Compact"}},
        {"persistent tester lists but does not spawn", &tester, {"Read"}, true, false,
         with(with({"Read", "GetOperatorMessages"}, kCommon), {"ListAgents"})},
        {"one-shot verifier spawns", &verifier, {"Read"}, true, false,
         with(with({"Read", "GetOperatorMessages"}, kCommon), {"Agent", "RecordMemorySummary", "ContextUsage", "Compact"})},
        {"depth limit removes Agent", &deep_verifier, {"Agent", "Read"}, true, false,
         with(with({"Read", "GetOperatorMessages"}, kCommon), {"RecordMemorySummary", "ContextUsage", "Compact"})},
        {"one-shot implementer gets no Agent but releases claims", &implementer, {"Edit"}, true, false,
         with(with({"Edit", "GetOperatorMessages"}, kCommon), {"RecordMemorySummary", "ContextUsage", "Compact", "ReleaseClaim"})},
        {"no workspace root, no ReleaseClaim", &implementer, {"Write"}, false, false,
         with(with({"Write", "GetOperatorMessages"}, kCommon), {"RecordMemorySummary", "ContextUsage", "Compact"})},
        {"leader in the project root", &leader, {"Read"}, true, false,
         with(with({"Read", "GetOperatorMessages", "AskUserQuestion"}, kCommon), {"Agent", "ListAgents"})},
        {"leader in a worktree", &leader, {"Read"}, true, true,
         with(with({"Read", "GetOperatorMessages", "AskUserQuestion", "Rewind"}, kCommon), {"Agent", "ListAgents"})},
        {"observer gets no common names, only its Nudge", &observer, {"Read"}, true, false, {"Read", "GetOperatorMessages", "Nudge"}},
        {"root assistant", &tav, {"Read"}, false, false, with(with({"Read", "GetOperatorMessages"}, kCommon), {"Agent", "ListAgents"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compose_allow_list(AllowListInputs {.spec = c.spec,
                                                      .default_tools = c.defaults,
                                                      .has_workspace_root = c.root,
                                                      .isolated_worktree = c.isolated,
                                                      .extra_tool_names = {}}),
                  c.expected);
    }
}

TEST(PromptPlaces, ScratchAndPlaceholders)
{
    EXPECT_EQ(scratch_directory("/data", std::nullopt, "wf"), fs::path("/data/scratch"));
    EXPECT_EQ(scratch_directory("/data", fs::path("/p"), "wf"), fs::path("/p/.kestrovin/workflows/wf/scratch"));
    EXPECT_EQ(scratch_directory("/data", fs::path("/p"), std::nullopt), fs::path("/p/.kestrovin/scratch"));
    EXPECT_EQ(fill_prompt_placeholders("{workspace}|{os}|{scratch}|{home-context}", "/p/{os}", "/s", "/home/op"),
              "/p/{os}|linux|/s|- Home directory: /home/op");
    EXPECT_EQ(fill_prompt_placeholders("[{home-context}]", "", "/s", std::nullopt), "[]");
}

TEST_F(AssemblyTest, EngineOffersTheRoleToolsAndItsGateRefusesWhatItMust)
{
    const TaskId task {zerudur_events::new_v7_uuid()};
    auto spec = role_spec(AgentRole::Implementer, false, task);
    auto shared = shared_factory();
    const auto rules = zerudur_automode::deny_match::compile_rule_set(
        {redozuv_ivadidad::PermissionRule {.tool = "Bash", .specifier = "git push --force:*", .reason = "no force pushes"}}, {},
        redozuv_ivadidad::PermissionMode::Auto);
    auto assembled = assemble_session(AssemblyRequest {
        .shared = &shared,
        .router = router,
        .rule_source = std::make_shared<const test::RuleSourceOf>(rules),
        .spec = spec,
        .task = task,
        .handle = spec.handle,
        .workspace_root = workspace(),
        .default_tools = {"Read", "Write", "Edit", "Bash"},
    });
    ASSERT_TRUE(assembled.has_value()) << assembled.error().to_string();
    const auto& components = assembled->builder.components;

    // Offered in the allow-list's order, skipping the names this build has no tool for.
    std::vector<std::string> offered;
    for (const auto& definition : components.tools->definitions(components.tool_names))
        offered.push_back(definition.name);
    EXPECT_EQ(offered, (std::vector<std::string> {"Read", "Write", "Edit", "Bash", "GetOperatorMessages", "Agent", "ListAgents", "ReleaseClaim"}));
    EXPECT_FALSE(components.tools->definitions({"AskUserQuestion"}).size()) << "an implementer may not ask the operator";

    EXPECT_EQ(components.base_system_text,
              fmt::format("You work in {} on linux; scratch {}.\n- Home directory: /home/op", workspace().string(),
                          (workspace() / ".kestrovin" / "scratch").string()));
    EXPECT_EQ(components.working_directory, workspace());
    EXPECT_EQ(components.project_id->to_string(), kProjectUuid);
    EXPECT_NE(components.frame_enricher, nullptr) << "a persistent session gets the self-compaction nudge";

    // The session's gate applies the operator's rules.
    vaziror_ururu::ToolContext context;
    context.cwd = workspace();
    context.workspace_root = workspace();
    context.session_handle = spec.handle;
    const std::string command = "git push --force origin main";
    const nlohmann::json arguments {{"command", command}};
    const vaziror_ururu::PermissionSubject subject =
        vaziror_ururu::subject::Described {.summary = command, .detail = vaziror_ururu::subject::CommandDetail {command, 0}};
    const std::vector<zerudur_core::model::ChatMessage> frame {zerudur_core::model::assistant_message(
        "", {{.id = "c1", .name = "Bash", .args = zerudur_events::schema::from_wire_json(arguments)}}, std::nullopt)};
    const zerudur_core::gate::GateCall call {.tool_name = "Bash", .subject = subject, .arguments = arguments, .context = context,
                                             .actor = components.gate_actor, .mcp_entry = nullptr,
                                             .source = zerudur_core::gate::pending_source::Transcript {.messages = frame, .call_id = "c1"}};
    const auto decision = components.gate->judge_call(call).wait({});
    ASSERT_TRUE(decision.has_value());
    const auto* deny = std::get_if<zerudur_core::gate::decision::Deny>(&*decision);
    ASSERT_NE(deny, nullptr);
    EXPECT_NE(deny->reason.find("no force pushes"), std::string::npos) << deny->reason;
}

TEST_F(AssemblyTest, MachineScopedSessionNeedsAHome)
{
    const TaskId task {zerudur_events::new_v7_uuid()};
    auto shared = shared_factory(std::nullopt);
    shared.home_directory = std::nullopt;
    const auto spec = tav_spec(task);
    auto assembled = assemble_session(AssemblyRequest {.shared = &shared, .router = router, .spec = spec, .task = task, .handle = spec.handle});
    ASSERT_FALSE(assembled.has_value());
    EXPECT_EQ(assembled.error().context, kMachineScopedHomeMessage);
}

TEST_F(AssemblyTest, ObserverSpawnEdgeIsAppendedOnceAfterGenesis)
{
    const TaskId task {zerudur_events::new_v7_uuid()};
    const TaskId observer {zerudur_events::new_v7_uuid()};
    auto shared = shared_factory();
    const auto spec = role_spec(AgentRole::Leader, false, task);
    auto assembled = assemble_session(AssemblyRequest {.shared = &shared,
                                                       .router = router,
                                                       .spec = spec,
                                                       .task = task,
                                                       .handle = spec.handle,
                                                       .workspace_root = workspace(),
                                                       .observer_child = observer});
    ASSERT_TRUE(assembled.has_value()) << assembled.error().to_string();
    const auto events = events_of(base(), task);
    ASSERT_EQ(kinds_of(events), (std::vector<std::string> {"run.started", "session.scope", "spawn"}));
    EXPECT_EQ(std::get<zerudur_events::schema::Spawn>(events[2].payload.value),
              (zerudur_events::schema::Spawn {.child_task_id = observer,
                                              .child_role = zerudur_events::schema::ChildRole::Observer,
                                              .spawn_method = "observer"}));
}

TEST_F(AssemblyTest, FailedFreshAssemblyLeavesNoFolderAndAFailedResumeKeepsIt)
{
    // A scope that does not parse: the gate simply has no project, genesis then refuses it.
    auto shared = shared_factory("project:nope");
    const TaskId task {zerudur_events::new_v7_uuid()};
    const auto spec = role_spec(AgentRole::Planner, false, task);
    auto failed = assemble_session(
        AssemblyRequest {.shared = &shared, .router = router, .spec = spec, .task = task, .handle = spec.handle, .workspace_root = workspace()});
    ASSERT_FALSE(failed.has_value());
    const auto task_dir = zerudur_events::store::task_log_dir(base(), task);
    ASSERT_TRUE(fs::exists(task_dir));

    const auto text = zerudur_events::error_chain_text(failed.error());
    struct Case {
        std::string_view name;
        FreshSession fresh;
        SessionEnd end;
        std::string expected_text;
        bool folder_stays;
    };
    const Case cases[] = {
        {"failed resume keeps its log", FreshSession::No, {SessionEnd::Failed {text}}, text, true},
        {"ended reports no text", FreshSession::No, {SessionEnd::Ended {{zerudur_core::run::RunEnd::Cancelled {}}}}, "", true},
        {"failed stand-up without a registry still cleans up", FreshSession::Yes, {SessionEnd::StandupFailed {text}}, text, false},
        {"a missing folder counts as removed", FreshSession::Yes, {SessionEnd::Fenced {"paused"}}, "paused", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report_failed_assembly(
                      FailedAssemblyReport {.end = c.end, .handle = spec.handle, .task_dir = task_dir, .task = task, .fresh = c.fresh},
                      pool),
                  c.expected_text);
        EXPECT_EQ(fs::exists(task_dir), c.folder_stays);
    }
}

TEST(SessionEnd, MapsToTheRegistryExit)
{
    namespace exit = registry::session_exit;
    using registry::ParkCause;
    using zerudur_core::run::RunEnd;
    struct Case {
        std::string_view name;
        SessionEnd end;
        registry::SessionExit expected;
    };
    const Case cases[] = {
        {"completed", {SessionEnd::Ended {{RunEnd::Completed {}}}}, exit::Finished {}},
        {"awaiting a ruling", {SessionEnd::Ended {{RunEnd::AwaitingHuman {}}}}, exit::Parked {ParkCause {ParkCause::Kind::AwaitingRuling}}},
        {"suspended", {SessionEnd::Ended {{RunEnd::Suspended {}}}}, exit::Parked {ParkCause {ParkCause::Kind::Other}}},
        {"failed resume", {SessionEnd::Failed {"boom"}}, exit::Faulted {"boom"}},
        {"failed stand-up", {SessionEnd::StandupFailed {"boom"}}, exit::Failed {"boom"}},
        {"fenced", {SessionEnd::Fenced {"paused"}}, exit::Failed {"paused"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(session_exit_of(c.end), c.expected);
    }
}

} // namespace
} // namespace zerudur_runtime::factory
