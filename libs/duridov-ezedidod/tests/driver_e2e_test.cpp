// The driver end to end over a real Leader log, with harness threads playing the Leader and the
// Orchestrator on their real inbound queues. The workflow tools are not built yet, so the harnesses
// fill the driver's queues the way those tools' services will (a report, an approval with the kinds
// found in the artifact store, a return, a reviewed re-plan).
//
// Threads: the test's thread runs the driver; one thread reads the Leader's inbound queue, one the
// Orchestrator's. Each harness stops at the end of the test through its stop token.
#include "workflow_fixture.h"

#include "duridov_ezedidod/artifact/artifact_store.h"
#include "duridov_ezedidod/definition/checks.h"
#include "duridov_ezedidod/driver/deliveries.h"
#include "duridov_ezedidod/driver/workflow_driver.h"
#include "duridov_ezedidod/engine/board.h"

#include "platform_test/temp_dir.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

namespace duridov_ezedidod::driver {
namespace {

namespace schema = zerudur_events::schema;
namespace ingress = zerudur_core::ingress;
using engine::DriverExit;
using engine::PhaseOutcome;
using engine::PhaseReport;
using engine::PhaseVerdict;

constexpr std::string_view kLeader = "leader-1";

// A Leader's log, a project folder, the two inbound queues and an engine over them.
struct World {
    platform_test::TempDir dir {};
    std::filesystem::path project = dir.path() / "project";
    zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
    std::filesystem::path log_path = zerudur_events::store::task_events_db_path(dir.path() / "data", task);
    std::optional<zerudur_events::writer::EventLog> log {};

    World()
    {
        std::filesystem::create_directories(log_path.parent_path());
        std::filesystem::create_directories(project);
        auto opened = zerudur_events::writer::EventLog::open(log_path, zerudur_events::store::LogScope::task(task));
        EXPECT_TRUE(opened.has_value());
        log.emplace(std::move(*opened));
    }

    struct Run {
        engine::WorkflowEngine engine;
        engine::WorkflowEngineControls controls;
        ingress::SessionIngress leader;
        ingress::SessionIngress orchestrator;
    };

    Run engine_for(const definition::WorkflowDefinition& definition)
    {
        auto [leader_sender, leader] = ingress::SessionIngress::create();
        auto [orchestrator_sender, orchestrator] = ingress::SessionIngress::create();
        auto built = engine::build_workflow_engine(engine::WorkflowEngineParts {
            .definition = definition,
            .leader_handle = std::string(kLeader),
            .writer = log->writer,
            .orchestrator_accountable = "orchestrator-1",
            .leader_accountable = std::string(kLeader),
            .leader_ingress = leader_sender,
            .orchestrator_ingress = orchestrator_sender,
        });
        EXPECT_TRUE(built.has_value());
        return Run {std::move(built->first), std::move(built->second), std::move(leader), std::move(orchestrator)};
    }

    void write_product(std::string_view workflow, std::string_view kind, std::string_view file, std::string_view text) const
    {
        const auto folder = artifact::workflow_artifact_dir(project, workflow, kind);
        std::filesystem::create_directories(folder);
        std::ofstream(folder / file) << text;
    }

    // What the approving service finds in the store for a phase's products.
    std::set<std::string, std::less<>> kinds_in_place(std::string_view workflow, const definition::PhaseSpec& phase) const
    {
        std::set<std::string, std::less<>> kinds;
        for (const auto& kind : phase.produces) {
            const auto folder = artifact::workflow_artifact_dir(project, workflow, kind);
            if (std::filesystem::is_directory(folder) && !std::filesystem::is_empty(folder))
                kinds.insert(kind);
        }
        return kinds;
    }

    std::vector<std::string> workflow_events() const
    {
        auto reader = zerudur_events::reader::EventReader::open(log_path);
        EXPECT_TRUE(reader.has_value());
        auto events = reader->of_kinds_in_range(engine::workflow_event_kinds(), 1, std::numeric_limits<std::int64_t>::max());
        EXPECT_TRUE(events.has_value());
        std::vector<std::string> out;
        for (const auto& event : *events) {
            std::string line = event.kind;
            const auto& value = event.payload.value;
            if (const auto* entered = std::get_if<schema::WorkflowPhaseEntered>(&value))
                line += " " + entered->phase;
            else if (const auto* completed = std::get_if<schema::WorkflowPhaseCompleted>(&value))
                line += " " + completed->phase;
            else if (const auto* approved = std::get_if<schema::WorkflowPhaseApproved>(&value))
                line += " " + approved->phase;
            else if (const auto* returned = std::get_if<schema::WorkflowPhaseReturned>(&value))
                line += " " + returned->phase;
            else if (const auto* composed = std::get_if<schema::WorkflowComposed>(&value))
                line += " r" + std::to_string(composed->revision);
            out.push_back(std::move(line));
        }
        return out;
    }
};

// Texts seen by each harness, for the checks after the run.
struct Transcript {
    std::mutex mutex;
    std::vector<std::string> leader;
    std::vector<std::string> orchestrator;
    void to_leader(std::string text)
    {
        std::lock_guard lock(mutex);
        leader.push_back(std::move(text));
    }
    void to_orchestrator(std::string text)
    {
        std::lock_guard lock(mutex);
        orchestrator.push_back(std::move(text));
    }
};

std::string phase_of_hand_out(std::string_view text)
{
    const auto start = text.find("phase `") + 7;
    return std::string(text.substr(start, text.find('`', start) - start));
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// The eight-phase workflow decoded from a model's JSON, the way an Orchestrator's tool call sends it.
definition::WorkflowDefinition decoded_eight_phases()
{
    const auto json = definition::encode_workflow_definition(test::eight_phase_workflow()).value();
    auto decoded = definition::decode_workflow_definition(json);
    EXPECT_TRUE(decoded.has_value());
    EXPECT_TRUE(definition::validate_new_workflow(*decoded).has_value());
    return *decoded;
}

TEST(WorkflowDriverEndToEnd, DrivesEightPhasesThroughCorrectionsRefusalsReturnsEscalationsAndARePlan)
{
    World world;
    const auto definition = decoded_eight_phases();
    auto run = world.engine_for(definition);
    Transcript transcript;
    std::atomic<bool> stall_seen {false};
    const std::string workflow = definition.id;

    std::jthread leader([&, ingress = std::move(run.leader), reports = run.controls.reports](std::stop_token stop) mutable {
        std::map<std::string, int> hand_outs;
        while (auto item = ingress.receiver().recv(stop)) {
            transcript.to_leader(item->text);
            if (!item->outcome)
                continue; // a correction: the next report answers it
            const auto phase = phase_of_hand_out(item->text);
            const int attempt = ++hand_outs[phase];
            auto report = [&](PhaseOutcome outcome, std::optional<std::string> detail = std::nullopt) {
                (void)reports.send(PhaseReport {.outcome = std::move(outcome), .phase = phase, .detail = std::move(detail)}, stop);
            };
            auto answer = [&](zerudur_core::run::TurnOutcome outcome) { (void)std::move(*item->outcome).send(std::move(outcome)); };
            if (phase == "planning") {
                // Out of turn first: the driver corrects it and keeps waiting.
                (void)reports.send(PhaseReport {.outcome = {}, .phase = "implementation", .detail = std::nullopt}, stop);
                world.write_product(workflow, "plan", "plan.md", "1. build it\n");
                report({}, "plan written to plan/plan.md");
            } else if (phase == "verification") {
                // The turn ends on an open escalation; the report follows once it was ruled.
                answer(zerudur_core::run::TurnOutcome {zerudur_core::run::TurnOutcome::ParkedOnEscalation {.text = "need a ruling on the flaky test", .escalation_seq = 42}});
                while (!stall_seen.load() && !stop.stop_requested())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                report({});
                continue;
            } else if (phase == "audit") {
                world.write_product(workflow, "audit", "audit.md", "no findings\n");
                report({});
            } else if (phase == "integration") {
                world.write_product(workflow, "integration", "report.md", "works end to end\n");
                report({});
            } else if (phase == "implementation" && attempt == 2) {
                EXPECT_NE(item->text.find("This phase was RETURNED for rework"), std::string::npos);
                report({});
            } else {
                report({});
            }
            answer(zerudur_core::run::TurnOutcome {zerudur_core::run::TurnOutcome::Answered {"reported"}});
        }
    });

    std::jthread orchestrator([&, ingress = std::move(run.orchestrator), verdicts = run.controls.verdicts,
                               revisions = run.controls.revisions](std::stop_token stop) mutable {
        std::map<std::string, int> reviews;
        while (auto item = ingress.receiver().recv(stop)) {
            transcript.to_orchestrator(item->text);
            if (starts_with(item->text, "Your Leader `")) {
                stall_seen = true;
                continue;
            }
            if (starts_with(item->text, "Cannot approve phase `planning`")) {
                // The premature approval was refused; approve again with what the store holds.
                (void)verdicts.send(PhaseVerdict {PhaseVerdict::Approve {.phase = "planning", .kinds_in_place = world.kinds_in_place(workflow, definition.phases[0])}}, stop);
                continue;
            }
            if (!starts_with(item->text, "Workflow `"))
                continue;
            const auto phase = phase_of_hand_out(item->text);
            const int review = ++reviews[phase];
            const auto* spec = definition.phase(phase);
            if (phase == "planning") {
                (void)verdicts.send(PhaseVerdict {PhaseVerdict::Approve {.phase = phase, .kinds_in_place = {}}}, stop);
                continue;
            }
            if (phase == "implementation" && review == 1) {
                (void)verdicts.send(PhaseVerdict {PhaseVerdict::Return {.phase = phase, .reason = "add the missing error path"}}, stop);
                continue;
            }
            if (phase == "audit") {
                auto revised = definition;
                revised.phases.back().instruction = "document the new error path too";
                auto [reply, answer] = platform::make_oneshot<engine::RevisionReply>();
                (void)revisions.send(engine::RevisionRequest {.definition = std::move(revised), .reply = std::move(reply)}, stop);
                auto committed = answer.recv(stop);
                EXPECT_TRUE(committed.has_value() && !committed->has_value());
            }
            (void)verdicts.send(PhaseVerdict {PhaseVerdict::Approve {.phase = phase, .kinds_in_place = world.kinds_in_place(workflow, *spec)}}, stop);
        }
    });

    auto [notice, notice_receiver] = platform::make_oneshot<std::optional<std::string>>();
    auto exit = run_workflow_driver(run.engine, std::move(notice));
    leader.request_stop();
    orchestrator.request_stop();
    leader.join();
    orchestrator.join();

    ASSERT_TRUE(exit.has_value()) << exit.error().to_string();
    EXPECT_EQ(*exit, (DriverExit {DriverExit::Ended {engine::WorkflowEndState {}}}));
    EXPECT_EQ(notice_receiver.try_recv().value(), std::nullopt);

    EXPECT_EQ(world.workflow_events(), (std::vector<std::string> {
                                           "workflow.composed r0",
                                           "workflow.phase.entered planning", "workflow.phase.completed planning", "workflow.phase.approved planning",
                                           "workflow.phase.entered plan-review", "workflow.phase.completed plan-review", "workflow.phase.approved plan-review",
                                           "workflow.phase.entered implementation", "workflow.phase.completed implementation", "workflow.phase.returned implementation",
                                           "workflow.phase.entered implementation", "workflow.phase.completed implementation", "workflow.phase.approved implementation",
                                           "workflow.phase.entered verification", "workflow.phase.completed verification", "workflow.phase.approved verification",
                                           "workflow.phase.entered audit", "workflow.phase.completed audit", "workflow.composed r1", "workflow.phase.approved audit",
                                           "workflow.phase.entered integration", "workflow.phase.completed integration", "workflow.phase.approved integration",
                                           "workflow.phase.entered tests", "workflow.phase.completed tests", "workflow.phase.approved tests",
                                           "workflow.phase.entered documentation", "workflow.phase.completed documentation", "workflow.phase.approved documentation",
                                           "workflow.ended",
                                       }));

    // What each agent was told.
    auto contains = [](const std::vector<std::string>& texts, std::string_view needle) {
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) { return text.find(needle) != std::string::npos; });
    };
    EXPECT_TRUE(contains(transcript.leader, "That report named phase `implementation`, but the phase you are running is `planning`. Report `planning` with `ReportPhase` once its work is done."));
    EXPECT_TRUE(contains(transcript.leader, "This phase was RETURNED for rework \u2014 address this before reporting it complete again:\nadd the missing error path"));
    EXPECT_TRUE(contains(transcript.leader, "document the new error path too"));
    EXPECT_TRUE(contains(transcript.orchestrator, "Cannot approve phase `planning`: its product `plan` is not in place"));
    EXPECT_TRUE(contains(transcript.orchestrator,
                         "Your Leader `leader-1` ended its phase turn with an escalation still open (escalation seq 42), so the phase is stalled until it is ruled: need a ruling on the flaky test"));
    EXPECT_TRUE(contains(transcript.orchestrator, "\n\nLeader completion detail (a claim; verify it against the log):\nplan written to plan/plan.md\n Review it"));

    // The board folded from the log equals the engine's own view, every phase done.
    auto reader = zerudur_events::reader::EventReader::open(world.log_path);
    ASSERT_TRUE(reader.has_value());
    auto folded = engine::collect_workflow_board_events(*reader, workflow);
    ASSERT_TRUE(folded.has_value());
    EXPECT_EQ(folded->first, run.engine.state);
    EXPECT_EQ(folded->first.revision, 1u);
    const auto board = engine::build_workflow_board_entry(kLeader, folded->first).value();
    EXPECT_EQ(board, engine::build_workflow_board_entry(kLeader, run.engine.state).value());
    for (const auto& phase : board.phases)
        EXPECT_EQ(phase.state, engine::WorkflowPhaseState::Done) << phase.id;
    world.log->close();
}

// A run parked mid-phase leaves the workflow in flight; a new engine over the same log hands the
// phase out again without a second entry and finishes.
TEST(WorkflowDriverEndToEnd, AParkedRunResumesFromTheLogWithoutASecondEntry)
{
    World world;
    const auto definition = decoded_eight_phases();
    const std::string workflow = definition.id;
    {
        auto run = world.engine_for(definition);
        std::jthread leader([&, ingress = std::move(run.leader), reports = run.controls.reports, controls = run.controls](std::stop_token stop) mutable {
            while (auto item = ingress.receiver().recv(stop)) {
                if (!item->outcome)
                    continue;
                const auto phase = phase_of_hand_out(item->text);
                if (phase == "plan-review") {
                    // The Leader's run parks: the park signal first, then the stop.
                    controls.parked_signal.cancel();
                    controls.stop_signal.cancel();
                    continue;
                }
                if (phase == "planning")
                    world.write_product(workflow, "plan", "plan.md", "plan\n");
                (void)reports.send(PhaseReport {.outcome = {}, .phase = phase, .detail = std::nullopt}, stop);
            }
        });
        std::jthread orchestrator([&, ingress = std::move(run.orchestrator), verdicts = run.controls.verdicts](std::stop_token stop) mutable {
            while (auto item = ingress.receiver().recv(stop)) {
                if (!starts_with(item->text, "Workflow `"))
                    continue;
                const auto phase = phase_of_hand_out(item->text);
                (void)verdicts.send(PhaseVerdict {PhaseVerdict::Approve {.phase = phase, .kinds_in_place = world.kinds_in_place(workflow, *definition.phase(phase))}}, stop);
            }
        });
        auto [notice, notice_receiver] = platform::make_oneshot<std::optional<std::string>>();
        auto exit = run_workflow_driver(run.engine, std::move(notice));
        leader.request_stop();
        orchestrator.request_stop();
        ASSERT_TRUE(exit.has_value()) << exit.error().to_string();
        EXPECT_EQ(*exit, (DriverExit {DriverExit::Parked {"plan-review"}}));
    }
    auto events = world.workflow_events();
    EXPECT_EQ(events.back(), "workflow.phase.entered plan-review");
    EXPECT_EQ(std::count(events.begin(), events.end(), "workflow.ended"), 0);

    auto run = world.engine_for(definition);
    EXPECT_TRUE(run.engine.state.phase_statuses.at("plan-review").entered());
    std::vector<std::string> handed_out;
    std::jthread leader([&, ingress = std::move(run.leader), reports = run.controls.reports](std::stop_token stop) mutable {
        while (auto item = ingress.receiver().recv(stop)) {
            if (!item->outcome)
                continue;
            const auto phase = phase_of_hand_out(item->text);
            handed_out.push_back(phase);
            if (phase == "audit")
                world.write_product(workflow, "audit", "audit.md", "ok\n");
            if (phase == "integration")
                world.write_product(workflow, "integration", "report.md", "ok\n");
            (void)reports.send(PhaseReport {.outcome = {}, .phase = phase, .detail = std::nullopt}, stop);
        }
    });
    std::jthread orchestrator([&, ingress = std::move(run.orchestrator), verdicts = run.controls.verdicts](std::stop_token stop) mutable {
        while (auto item = ingress.receiver().recv(stop)) {
            if (!starts_with(item->text, "Workflow `"))
                continue;
            const auto phase = phase_of_hand_out(item->text);
            (void)verdicts.send(PhaseVerdict {PhaseVerdict::Approve {.phase = phase, .kinds_in_place = world.kinds_in_place(workflow, *definition.phase(phase))}}, stop);
        }
    });
    auto [notice, notice_receiver] = platform::make_oneshot<std::optional<std::string>>();
    auto exit = run_workflow_driver(run.engine, std::move(notice));
    leader.request_stop();
    orchestrator.request_stop();
    leader.join();
    ASSERT_TRUE(exit.has_value()) << exit.error().to_string();
    EXPECT_EQ(*exit, (DriverExit {DriverExit::Ended {engine::WorkflowEndState {}}}));
    EXPECT_EQ(handed_out.front(), "plan-review");
    events = world.workflow_events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "workflow.phase.entered plan-review"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "workflow.composed r0"), 1);
    EXPECT_EQ(events.back(), "workflow.ended");
    world.log->close();
}

} // namespace
} // namespace duridov_ezedidod::driver
