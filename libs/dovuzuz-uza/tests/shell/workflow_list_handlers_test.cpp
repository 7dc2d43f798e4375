// `workflow_list` through the real dispatcher over a booted host: the boards of the workflows the
// roster's Leaders drive, each folded from the Leader's own task log, with Leaders whose log is
// missing, holds no composed workflow or is no log at all left out, and sessions of other roles
// never read.
#include "shell/dispatch_fixture.h"

#include <duridov_ezedidod/definition/workflow_definition.h>
#include <zerudur_events/schema/workflow.h>
#include <zerudur_runtime/registry/registry.h>

#include <fstream>

namespace dovuzuz_uza::shell {
namespace {

using test_support::DispatchFixture;
using test_support::TaskLog;
namespace schema = zerudur_events::schema;
namespace definition = duridov_ezedidod::definition;
using zerudur_events::schema::AgentRole;

definition::PhaseSpec phase(std::string name, definition::PhaseKind kind)
{
    return definition::PhaseSpec {.name = name, .kind = kind, .instruction = "do " + name};
}

// Composes "ship" (plan, build, check) and enters its first phase.
void compose_ship(TaskLog& log)
{
    const definition::WorkflowDefinition ship {.id = "ship", .phases = {
        phase("plan", definition::PhaseKind::Planning),
        phase("build", definition::PhaseKind::Implementation),
        phase("check", definition::PhaseKind::Exploration),
    }};
    log.append(schema::WorkflowComposed {.workflow_id = "ship", .revision = 0, .phases = definition::encode_workflow_definition_value(ship).value()});
    log.append(schema::WorkflowPhaseEntered {.workflow_id = "ship", .phase = "plan", .kind = ""});
}

// Puts a session of `role` on the roster as a dormant entry whose log is the task log of its handle.
void seat(vudivir_iduz::state::AppState& state, const TaskLog& log, AgentRole role)
{
    zerudur_runtime::registry::DormantEntry entry {
        .summary = {.name = log.session_id(), .handle = log.session_id(), .role = role},
        .working_folder = {},
        .task = log.task(),
    };
    state.runtime.factory.registry->with_roster([&](zerudur_runtime::registry::Roster& roster) { roster.dormant.insert_or_assign(log.session_id(), entry); });
}

TEST(WorkflowList, ListsTheBoardOfEveryLeadersWorkflow)
{
    struct Case {
        std::string name;
        // Seats the sessions of the case; answers the expected reply with the Leader's handle in "{leader}".
        std::function<std::string(DispatchFixture&)> arrange;
    };
    const std::vector<Case> cases = {
        {"no Leader on the roster", [](DispatchFixture&) { return std::string("[]"); }},
        {"a Leader whose log composed a workflow, beside Leaders with nothing to read and an Implementer with a workflow",
         [](DispatchFixture& fixture) {
             auto state = fixture.state();
             TaskLog leader(fixture.data_dir(), "leader");
             compose_ship(leader);
             leader.close();
             seat(*state, leader, AgentRole::Leader);

             // An Implementer's log is never read, whatever it holds.
             TaskLog implementer(fixture.data_dir(), "implementer");
             compose_ship(implementer);
             implementer.close();
             seat(*state, implementer, AgentRole::Implementer);

             // A Leader with no log, one whose log composed nothing, and one whose log is no database.
             TaskLog unwritten(fixture.data_dir(), "leader");
             unwritten.close();
             std::filesystem::remove_all(zerudur_events::store::task_log_dir(fixture.data_dir(), unwritten.task()));
             seat(*state, unwritten, AgentRole::Leader);
             TaskLog idle(fixture.data_dir(), "leader");
             idle.append(schema::WorkflowPhaseEntered {.workflow_id = "ship", .phase = "plan", .kind = ""});
             idle.close();
             seat(*state, idle, AgentRole::Leader);
             TaskLog torn(fixture.data_dir(), "leader");
             torn.close();
             const auto torn_path = zerudur_events::store::task_events_db_path(fixture.data_dir(), torn.task());
             for (const auto& sibling : std::filesystem::directory_iterator(torn_path.parent_path()))
                 std::filesystem::remove(sibling.path());
             std::ofstream(torn_path) << "this is not a database";
             seat(*state, torn, AgentRole::Leader);

             return R"([{"leaderSessionId":")" + leader.session_id()
                    + R"(","workflowId":"ship","currentPhaseId":"plan","phases":[)"
                      R"({"id":"plan","name":"plan","state":"current"},)"
                      R"({"id":"build","name":"build","state":"queued"},)"
                      R"({"id":"check","name":"check","state":"queued"}]}])";
         }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        DispatchFixture fixture;
        fixture.boot_with_host();
        const auto expected = row.arrange(fixture);
        EXPECT_EQ(fixture.call("workflow_list"), (CallOutcome {.ok = true, .json = expected}));
        EXPECT_EQ(fixture.call("workflow_list", "{}"), (CallOutcome {.ok = true, .json = expected}));
    }
}

} // namespace
} // namespace dovuzuz_uza::shell
