// The session runner over a real registry and real task logs: a session runs to its end, then its
// end-of-session duties follow in their fixed order, and how the run ended decides which of them run.
// Every test runs the session on its own task thread and waits for the registry's end record (or
// the session token) with a deadline.
#include "session_fixture.h"

#include "zerudur_events/schema/memory.h"
#include "zerudur_runtime/factory/session_runner.h"

#include "vaziror_ururu/exec/shell_exec.h"

#include <cerrno>
#include <csignal>

namespace zerudur_runtime::factory::test {
namespace {

// The memory store's side of the drain: records what it saw at the moment it was asked.
class RecordingDrain final : public SessionDrainStore {
public:
    std::function<void()> on_project = [] {};
    Projection projection {.claim_ids = {"claim-a", "claim-b"}, .consolidator_ticks = 2};

    std::expected<zerudur_events::EventSeq, std::string> compaction_cursor(std::string_view) override { return cursor; }
    std::expected<Projection, std::string> project_session_events(std::string_view scope, std::string_view source_log,
                                                                  std::vector<zerudur_events::reader::StoredEvent> events) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back({std::string(scope), std::string(source_log), events.size()});
        }
        on_project();
        return projection;
    }

    struct Call {
        std::string scope;
        std::string source_log;
        std::size_t events = 0;
    };
    [[nodiscard]] std::vector<Call> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    zerudur_events::EventSeq cursor = 0;

private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

class CountingConsolidator final : public ConsolidatorDispatch {
public:
    void start_tick(std::string project_scope) override
    {
        std::lock_guard lock(m_mutex);
        m_scopes.push_back(std::move(project_scope));
    }
    [[nodiscard]] std::vector<std::string> scopes() const
    {
        std::lock_guard lock(m_mutex);
        return m_scopes;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_scopes;
};

// A registry, one project, and one session ready to run as that project's Orchestrator.
struct RunnerHarness {
    platform_test::TempDir dir;
    zerudur_events::ProjectId project {zerudur_events::new_v7_uuid()};
    reg::OwnedRegistry registry;
    std::shared_ptr<TestBuilders> builders = std::make_shared<TestBuilders>();
    std::shared_ptr<RecordingDrain> drain = std::make_shared<RecordingDrain>();
    std::shared_ptr<CountingConsolidator> consolidator = std::make_shared<CountingConsolidator>();
    zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
    SessionHandle handle = "orchestrator-" + task.to_string();
    platform::CancellationToken session_token;

    explicit RunnerHarness(ScriptedModel::Fault fault = ScriptedModel::Fault::None)
    {
        builders->fault = fault;
        registry = reg::StandardCoordinatorRegistry::create(reg::RegistryInputs {
            .project_authority = std::make_shared<OneProject>(reg::ProjectEntry {.id = project, .name = "demo", .root = dir.path() / "demo"}),
            .data_dir = dir.path(),
        });
        // The session is the project's Orchestrator in the roster, as a stand-up leaves it.
        auto [inbound, unused_ingress] = core::ingress::SessionIngress::create();
        registry->with_roster([&](reg::Roster& roster) {
            roster.live.emplace(handle, reg::LiveEntry {
                                            .working_folder = (dir.path() / "demo").string(),
                                            .summary = reg::SessionSummary {.name = "demo", .handle = handle, .project = project,
                                                                            .role = schema::AgentRole::Orchestrator},
                                            .inbound = inbound,
                                            .session_token = session_token,
                                        });
            roster.orchestrators[project] = handle;
        });
    }

    [[nodiscard]] std::shared_ptr<const SessionRunServices> services() const
    {
        return std::make_shared<const SessionRunServices>(
            SessionRunServices {.blocking_pool = builders->pool, .memory = drain, .consolidator = consolidator});
    }

    // Builds the session the way a stand-up does and hands it to the runner on its own task.
    struct Started {
        platform::Task task;
        std::optional<core::ingress::IngressSender> sender;
        platform::CancellationToken stop_token;
    };
    // `with_jobs` sees the session's background-jobs table before the task takes it over.
    Started start(std::string_view label, std::optional<std::string> project_scope, RegistryRef registry_ref,
                  const std::function<void(core::ingress::IngressSender&, core::ingress::SessionIngress&)>& before_run = {},
                  const std::function<void(vaziror_ururu::exec::BackgroundJobs&)>& with_jobs = {})
    {
        SessionBuildOrder order;
        order.role = role_prompt_and_label(builders->prompts(), AgentRole::Orchestrator, task.value, false);
        order.task_id = task;
        order.log_base = dir.path();
        order.project = project;
        auto ready = builders->assemble(std::move(order), RoleHook {});
        EXPECT_TRUE(ready.has_value());
        auto [sender, ingress] = core::ingress::SessionIngress::create();
        if (before_run)
            before_run(sender, ingress);
        auto stop_token = ingress.clone_token_b();
        if (with_jobs && ready->jobs)
            with_jobs(*ready->jobs);
        auto session_task = run_session_task(SessionRunInput {
            .session = std::move(ready->session),
            .jobs = std::move(ready->jobs),
            .run_start = run::RunStart {run::RunStart::Standup {}},
            .ingress = std::move(ingress),
            .task_id = task,
            .services = services(),
            .label = label,
            .registry = std::move(registry_ref),
            .project_scope = std::move(project_scope),
            .handle = handle,
            .project = project,
            .session_token = session_token,
        });
        return Started {.task = std::move(session_task), .sender = std::move(sender), .stop_token = std::move(stop_token)};
    }
};

core::ingress::IngressItem operator_prompt(std::string text)
{
    return core::ingress::make_item(core::ingress::MessageKind {}, schema::PromptSource {schema::PromptSource::Operator {.channel = "desktop"}},
                                    std::move(text));
}

bool is_end_of(const reg::RosterChange& change, const SessionHandle& handle)
{
    if (const auto* ended = std::get_if<reg::roster_change::Ended>(&change))
        return ended->handle == handle;
    if (const auto* dormant = std::get_if<reg::roster_change::WentDormant>(&change))
        return dormant->handle == handle;
    if (const auto* frozen = std::get_if<reg::roster_change::Frozen>(&change))
        return frozen->handle == handle;
    return false;
}

// A completed run: the session token is cancelled before the drain, the session's background jobs
// still run at the drain and are killed and joined by the session's task after it, the drain
// projects the session's log and queues its claims on the log itself, and only then, with the log
// written, does the registry hear that the session ended.
TEST(SessionRunner, EndOfSessionDutiesFollowInTheirFixedOrder)
{
    RunnerHarness harness;
    auto changes = harness.registry->subscribe_changes();

    struct AtDrain {
        bool session_token_cancelled = false;
        bool still_live = false;
        bool job_running = false;
    };
    std::optional<AtDrain> at_drain;
    // A job the session started: a shell leading its own process group, sleeping far past the test.
    std::optional<pid_t> job_group;
    harness.drain->on_project = [&] {
        at_drain = AtDrain {.session_token_cancelled = harness.session_token.is_cancelled()};
        harness.registry->with_roster([&](const reg::Roster& roster) {
            at_drain->still_live = roster.live.contains(harness.handle);
        });
        // The group answers a null signal only while a member of it lives.
        at_drain->job_running = job_group && ::kill(-*job_group, 0) == 0;
    };

    const std::string scope = "project:" + harness.project.to_string();
    // The operator holds the prompt's reply: the answer comes home on it.
    std::optional<core::ingress::ReplyReceiver> answered;
    auto started = harness.start(kLabelOrchestrator, scope, harness.registry.ref(), [&](auto& sender, auto&) {
        auto [reply, receiver] = platform::make_oneshot<core::ingress::IngressReply>();
        auto prompt = operator_prompt("Say hello.");
        prompt.reply = std::move(reply);
        answered.emplace(std::move(receiver));
        ASSERT_TRUE(sender.send(std::move(prompt)).has_value());
    }, [&](vaziror_ururu::exec::BackgroundJobs& jobs) {
        auto child = vaziror_ururu::exec::spawn_shell("exec sleep 300", harness.dir.path());
        ASSERT_TRUE(child.has_value());
        job_group = child->process_group();
        ASSERT_TRUE(jobs.register_job("sleep 300", std::move(*child), vaziror_ururu::ToolContext {}).has_value());
    });
    started.sender.reset(); // the queue ends after the prompt, so the run completes

    auto end = await_change(changes, [&](const auto& change) { return is_end_of(change, harness.handle); });
    ASSERT_TRUE(end.has_value());
    // The log is complete on disk when the end is recorded: the run, then the drain's claims.
    const auto kinds = log_kinds(harness.dir.path(), harness.task);
    ASSERT_GE(kinds.size(), 4u);
    EXPECT_EQ(kinds.front(), "run.started");
    EXPECT_EQ(std::vector<std::string>(kinds.end() - 3, kinds.end()),
              (std::vector<std::string> {"run.finished", "memory.consolidation.requested", "memory.consolidation.requested"}));
    ASSERT_TRUE(started.task.join().has_value());

    ASSERT_TRUE(at_drain.has_value());
    EXPECT_TRUE(at_drain->session_token_cancelled);
    EXPECT_TRUE(at_drain->still_live);
    EXPECT_TRUE(at_drain->job_running);
    // The task ended only after killing the job's group and reaping it.
    ASSERT_TRUE(job_group.has_value());
    EXPECT_EQ(::kill(-*job_group, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(started.stop_token.is_cancelled()); // a quiet end stops no subtree

    const auto calls = harness.drain->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].scope, scope);
    EXPECT_EQ(calls[0].source_log, harness.task.to_string());
    EXPECT_EQ(calls[0].events, kinds.size() - 2); // everything up to the run's end, read from seq 1
    EXPECT_EQ(harness.consolidator->scopes(), (std::vector<std::string> {scope, scope}));
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->try_recv().value(), core::ingress::IngressReply("Ready when you are."));

    // The claims in list order, as `Pre` requests of the session's scope, under the session's handle.
    auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(harness.dir.path(), harness.task));
    ASSERT_TRUE(reader.has_value());
    auto requested = reader->of_kind_in_range("memory.consolidation.requested", 1, 1000);
    ASSERT_TRUE(requested.has_value());
    ASSERT_EQ(requested->size(), 2u);
    for (std::size_t index = 0; index < 2; ++index) {
        const auto& payload = std::get<schema::ConsolidationRequested>((*requested)[index].payload.value);
        EXPECT_EQ(payload.kind, schema::ConsolidationKind::Pre);
        EXPECT_EQ(payload.project_scope, scope);
        EXPECT_EQ(payload.claim_id, index == 0 ? "claim-a" : "claim-b");
        EXPECT_EQ((*requested)[index].actor_id, harness.handle);
    }
}

// How the run ended decides which duties run. Each row is one fresh session of the project's
// Orchestrator.
TEST(SessionRunner, TheRunsEndDecidesStopDrainTokensAndTheRecordedEnd)
{
    enum class Before : std::uint8_t { PromptThenClose, CancelSessionToken, CancelStopToken };
    enum class Recorded : std::uint8_t { Ended, WentDormant };
    struct Case {
        std::string_view name;
        Before before;
        ScriptedModel::Fault fault;
        bool with_scope;
        Recorded recorded;
        bool drained;
        bool stop_cancelled;
        std::optional<std::string> fault_text;
    };
    const Case cases[] = {
        {"completed", Before::PromptThenClose, ScriptedModel::Fault::None, true, Recorded::Ended, true, false, std::nullopt},
        {"completed without a project scope", Before::PromptThenClose, ScriptedModel::Fault::None, false, Recorded::Ended, false, false,
         std::nullopt},
        {"cancelled by its session token", Before::CancelSessionToken, ScriptedModel::Fault::None, true, Recorded::WentDormant, true, false,
         std::nullopt},
        // Stopped from outside: a suspension drains only while the registry shuts down.
        {"suspended by a stop from outside", Before::CancelStopToken, ScriptedModel::Fault::None, true, Recorded::WentDormant, false, true,
         std::nullopt},
        {"panic without text", Before::PromptThenClose, ScriptedModel::Fault::ThrowNonText, true, Recorded::WentDormant, false, true,
         "the Orchestrator session task panicked: non-string panic payload"},
        {"panic with text", Before::PromptThenClose, ScriptedModel::Fault::ThrowText, true, Recorded::WentDormant, false, true,
         "the Orchestrator session task panicked: the model exploded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerHarness harness(c.fault);
        auto changes = harness.registry->subscribe_changes();
        std::optional<std::string> scope;
        if (c.with_scope)
            scope = "project:" + harness.project.to_string();
        if (c.before == Before::CancelSessionToken)
            harness.session_token.cancel();
        auto started = harness.start(kLabelOrchestrator, scope, harness.registry.ref(), [&](auto& sender, auto& ingress) {
            if (c.before == Before::PromptThenClose) {
                ASSERT_TRUE(sender.send(operator_prompt("Say hello.")).has_value());
            }
            if (c.before == Before::CancelStopToken)
                ingress.clone_token_b().cancel();
        });
        started.sender.reset();

        auto end = await_change(changes, [&](const auto& change) { return is_end_of(change, harness.handle); });
        ASSERT_TRUE(end.has_value());
        ASSERT_TRUE(started.task.join().has_value());
        EXPECT_EQ(std::holds_alternative<reg::roster_change::WentDormant>(*end), c.recorded == Recorded::WentDormant);
        EXPECT_EQ(std::holds_alternative<reg::roster_change::Ended>(*end), c.recorded == Recorded::Ended);
        EXPECT_EQ(!harness.drain->calls().empty(), c.drained);
        EXPECT_EQ(started.stop_token.is_cancelled(), c.stop_cancelled);
        EXPECT_TRUE(harness.session_token.is_cancelled());
        const auto view = harness.registry->project_view(harness.project);
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->fault, c.fault_text);
    }
}

// With the registry gone, every registry step is skipped, and the run and the writer drain still
// happen: the log is complete once the session token has been cancelled and the task has ended.
TEST(SessionRunner, AGoneRegistrySkipsItsStepsButTheRunAndWriterDrainHappen)
{
    RunnerHarness harness;
    const RegistryRef gone {};
    auto started = harness.start(kLabelSubagent, "project:" + harness.project.to_string(), gone, [&](auto& sender, auto&) {
        ASSERT_TRUE(sender.send(operator_prompt("Say hello.")).has_value());
    });
    started.sender.reset();
    ASSERT_TRUE(harness.session_token.wait_until(platform::Deadline::after(20s), {}).has_value());
    ASSERT_TRUE(started.task.join().has_value());

    EXPECT_TRUE(harness.drain->calls().empty());
    EXPECT_EQ(log_kinds(harness.dir.path(), harness.task).back(), "run.finished");
    // The registry this session could not reach never heard of its end.
    EXPECT_TRUE(harness.registry->with_roster([&](const reg::Roster& roster) { return roster.live.contains(harness.handle); }));
}

TEST(SessionRunner, FailureTextsNameTheKindAndThePanic)
{
    struct Case {
        std::string_view name;
        RunResult result;
        std::string_view label;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"clean end", RunResult {run::RunEnd {run::RunEnd::Completed {}}}, kLabelSubagent, std::nullopt},
        {"non-text panic", RunResult {RunResult::Panicked {"non-string panic payload"}}, "peer",
         "the peer session task panicked: non-string panic payload"},
        {"infrastructure failure", RunResult {run::RunError::cannot_resume("loop-invariant violation")}, kLabelOrchestrator,
         "cannot resume session: loop-invariant violation"},
        {"log failure", RunResult {run::RunError::from_event_log(zerudur_events::EventStoreError::writer_channel_closed())}, kLabelOrchestrator,
         "event log error: writer-actor channel closed unexpectedly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_failure_text(c.result, c.label), c.expected);
    }
}

} // namespace
} // namespace zerudur_runtime::factory::test
