// The design route registry: installation, readiness and retirement under the lease-token rule,
// what each step sends on the availability feed, the lookups, and the genesis fallback over a real
// task log. Single-threaded cases first; the race of two drivers over one workflow last.
#include "vudivir_iduz/design_signoff/design_route_registry.h"

#include "platform_test/temp_dir.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/factory/session_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace vudivir_iduz::design_signoff {
namespace {

using zerudur_runtime::factory::make_session_handle;

SessionHandle new_handle(std::string_view label)
{
    return make_session_handle(label, platform::new_uuid_v7());
}

ProjectId new_project()
{
    return ProjectId {platform::new_uuid_v7()};
}

// One workflow's cast: a Leader, its designer, its interface designer and an implementer.
struct Cast {
    WorkflowKey key;
    SessionHandle leader = new_handle("leader");
    SessionHandle designer = new_handle("designer");
    SessionHandle ui_designer = new_handle("ui-designer");
    SessionHandle implementer = new_handle("implementer");

    explicit Cast(std::string workflow_id, ProjectId project = new_project())
        : key {std::move(workflow_id), project}
    {
    }

    [[nodiscard]] RouteSpec spec() const
    {
        return RouteSpec {
            .key = key,
            .workspace = "/work/" + key.workflow_id,
            .leader = leader,
            .definition = std::make_shared<const zerudur_events::schema::WorkflowComposed>(
                zerudur_events::schema::WorkflowComposed {.workflow_id = key.workflow_id, .revision = 1, .phases = {}}),
            .phase_records = {{"design", PhaseRecord {"first"}}, {"plan", PhaseRecord {"p"}}, {"design", PhaseRecord {"second"}}},
            .roster = {{designer, AgentRole::Designer}, {ui_designer, AgentRole::UiDesigner}, {implementer, AgentRole::Implementer}},
        };
    }
};

// Everything the receiver holds now, without waiting.
std::vector<WorkflowRouteAvailability> drain(platform::BroadcastReceiver<WorkflowRouteAvailability>& receiver)
{
    std::vector<WorkflowRouteAvailability> records;
    while (auto record = receiver.try_recv())
        records.push_back(std::move(*record));
    return records;
}

std::vector<std::pair<SessionHandle, bool>> sessions_and_flags(const std::vector<WorkflowRouteAvailability>& records)
{
    std::vector<std::pair<SessionHandle, bool>> out;
    for (const auto& record : records)
        out.emplace_back(record.session_id, record.available);
    return out;
}

// Readiness and retirement send the changed records in no particular order.
std::set<std::pair<SessionHandle, bool>> unordered(const std::vector<WorkflowRouteAvailability>& records)
{
    const auto pairs = sessions_and_flags(records);
    return {pairs.begin(), pairs.end()};
}

TEST(DesignRouteRegistry, InstallSendsUnavailableRecordsOfOneGenerationAndReadinessSendsEachOnce)
{
    DesignRouteRegistry registry;
    auto feed = registry.subscribe_availability();
    const Cast cast("wf");

    const auto token = registry.install_route(cast.spec());
    const auto installed = drain(feed);
    ASSERT_EQ(installed.size(), 2U);
    EXPECT_EQ(sessions_and_flags(installed),
              (std::vector<std::pair<SessionHandle, bool>> {{cast.designer, false}, {cast.ui_designer, false}}));
    for (const auto& record : installed) {
        EXPECT_EQ(record.generation, 1U);
        EXPECT_EQ(record.leader_session_id, cast.leader);
        EXPECT_EQ(record.workflow_id, "wf");
        EXPECT_EQ(record.project_id, cast.key.project_id);
    }
    EXPECT_FALSE(registry.is_available(cast.designer));

    registry.mark_route_ready(cast.key, token);
    EXPECT_EQ(unordered(drain(feed)), (std::set<std::pair<SessionHandle, bool>> {{cast.designer, true}, {cast.ui_designer, true}}));
    EXPECT_TRUE(registry.is_available(cast.designer));
    EXPECT_TRUE(registry.is_available(cast.ui_designer));
    EXPECT_FALSE(registry.is_available(cast.implementer)) << "only design sessions have records";

    registry.mark_route_ready(cast.key, token);
    EXPECT_TRUE(drain(feed).empty()) << "records already available are not sent again";

    const Cast other("other");
    (void)registry.install_route(other.spec());
    const auto second = drain(feed);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front().generation, 2U);
}

TEST(DesignRouteRegistry, LookupsFollowTheBindings)
{
    DesignRouteRegistry registry;
    const Cast cast("wf");
    (void)registry.install_route(cast.spec());

    for (const auto& session : {cast.leader, cast.designer, cast.ui_designer, cast.implementer}) {
        SCOPED_TRACE(session);
        EXPECT_EQ(registry.route_for_session(session), cast.key);
        EXPECT_EQ(registry.workspace_of(session), "/work/wf");
    }
    EXPECT_EQ(registry.design_binding(cast.designer), (DesignBinding {cast.key, false}));
    EXPECT_EQ(registry.design_binding(cast.ui_designer), (DesignBinding {cast.key, true}));
    EXPECT_FALSE(registry.design_binding(cast.implementer));
    EXPECT_EQ(registry.designer_of(cast.key), cast.designer);
    EXPECT_EQ(registry.ui_designer_of(cast.key), cast.ui_designer);
    EXPECT_EQ(registry.designer_for_workflow("wf"), cast.designer);
    EXPECT_EQ(registry.ui_designer_for_workflow("wf"), cast.ui_designer);
    EXPECT_EQ(registry.leader_of(cast.key), cast.leader);

    const auto definition = registry.definition(cast.key);
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition.get(), registry.workspace_and_definition(cast.designer)->definition.get()) << "shared, never copied";

    // The later of two records with one phase name wins; the interface designer gets no design record.
    EXPECT_EQ(registry.design_phase_record(cast.designer), PhaseRecord {"second"});
    EXPECT_FALSE(registry.design_phase_record(cast.ui_designer));
    EXPECT_FALSE(registry.design_phase_record(cast.implementer));

    const auto context = registry.design_context(cast.ui_designer);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->key, cast.key);
    EXPECT_EQ(context->leader, cast.leader);
    EXPECT_TRUE(context->is_ui_designer);
    EXPECT_FALSE(context->available);
    EXPECT_FALSE(registry.design_context(cast.implementer));

    const auto stranger = new_handle("designer");
    EXPECT_FALSE(registry.route_for_session(stranger));
    EXPECT_FALSE(registry.workspace_of(stranger));
    EXPECT_FALSE(registry.is_available(stranger));
    EXPECT_FALSE(registry.definition(WorkflowKey {"wf", new_project()}));
}

// A driver keeps its lease token in a guard and presents it when it marks the route ready and when
// it stops. Each row installs the same workflow twice (an older and a newer driver) and then lets
// the drivers act in the row's order; only the newer token may change anything.
TEST(DesignRouteRegistry, AStaleLeaseCannotActivateOrReleaseANewerRoute)
{
    enum class Step { ReadyOld, ReadyNew, RetireOld, RetireNew };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<bool> retired; // per retire step, in order
        bool route_live;
        bool designer_available;
    };
    const Case cases[] = {
        {"stale retire leaves the new route", {Step::RetireOld}, {false}, true, false},
        {"stale ready does not make the new route usable", {Step::ReadyOld}, {}, true, false},
        {"stale retire after the new ready", {Step::ReadyNew, Step::RetireOld}, {false}, true, true},
        {"new retire works after a stale one", {Step::RetireOld, Step::RetireNew}, {false, true}, false, false},
        {"a retired lease cannot be retired again", {Step::RetireNew, Step::RetireNew}, {true, false}, false, false},
        {"a retired lease cannot be made ready", {Step::RetireNew, Step::ReadyNew}, {true}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesignRouteRegistry registry;
        const Cast cast("wf");
        const auto old_token = registry.install_route(cast.spec());
        const auto new_token = registry.install_route(cast.spec());
        ASSERT_NE(old_token, new_token);

        std::vector<bool> retired;
        for (const auto step : c.steps) {
            switch (step) {
            case Step::ReadyOld: registry.mark_route_ready(cast.key, old_token); break;
            case Step::ReadyNew: registry.mark_route_ready(cast.key, new_token); break;
            case Step::RetireOld: retired.push_back(registry.retire_route(cast.key, old_token)); break;
            case Step::RetireNew: retired.push_back(registry.retire_route(cast.key, new_token)); break;
            }
        }
        EXPECT_EQ(retired, c.retired);
        EXPECT_EQ(registry.route_for_session(cast.designer).has_value(), c.route_live);
        EXPECT_EQ(registry.resolve_live_workflow("wf").has_value(), c.route_live);
        EXPECT_EQ(registry.is_available(cast.designer), c.designer_available);
        // Whatever happened, the records are those of the newer installation.
        for (const auto& record : registry.list_workflow_route_availability())
            EXPECT_EQ(record.generation, 2U);
    }
}

TEST(DesignRouteRegistry, ReinstallingWithoutASessionDropsItsRecord)
{
    DesignRouteRegistry registry;
    const Cast cast("wf");
    (void)registry.install_route(cast.spec());
    auto spec = cast.spec();
    spec.roster = {{cast.designer, AgentRole::Designer}};
    (void)registry.install_route(std::move(spec));

    const auto records = registry.list_workflow_route_availability();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records.front().session_id, cast.designer);
    EXPECT_FALSE(registry.ui_designer_of(cast.key));
    EXPECT_FALSE(registry.route_for_session(cast.ui_designer));
}

TEST(DesignRouteRegistry, RetiredRouteKeepsUnavailableRecordsUntilItsLeaderEnds)
{
    DesignRouteRegistry registry;
    auto feed = registry.subscribe_availability();
    const Cast cast("wf");
    const auto token = registry.install_route(cast.spec());
    registry.mark_route_ready(cast.key, token);
    (void)drain(feed);

    EXPECT_TRUE(registry.retire_route(cast.key, token));
    EXPECT_EQ(unordered(drain(feed)), (std::set<std::pair<SessionHandle, bool>> {{cast.designer, false}, {cast.ui_designer, false}}));
    for (const auto& session : {cast.leader, cast.designer, cast.ui_designer, cast.implementer})
        EXPECT_FALSE(registry.route_for_session(session));
    EXPECT_FALSE(registry.designer_of(cast.key));
    EXPECT_FALSE(registry.definition(cast.key));
    auto records = registry.list_workflow_route_availability();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_TRUE(std::none_of(records.begin(), records.end(), [](const auto& record) { return record.available; }));

    registry.forget_session(cast.leader);
    EXPECT_TRUE(registry.list_workflow_route_availability().empty());
    EXPECT_TRUE(drain(feed).empty()) << "forgetting sends nothing";
}

TEST(DesignRouteRegistry, ForgettingAMemberDropsOnlyItsOwnEntries)
{
    DesignRouteRegistry registry;
    const Cast cast("wf");
    (void)registry.install_route(cast.spec());

    registry.forget_session(cast.designer);
    EXPECT_FALSE(registry.route_for_session(cast.designer));
    EXPECT_FALSE(registry.designer_of(cast.key));
    EXPECT_FALSE(registry.design_binding(cast.designer));
    EXPECT_EQ(registry.list_workflow_route_availability().size(), 1U);
    EXPECT_EQ(registry.route_for_session(cast.leader), cast.key);
    EXPECT_EQ(registry.ui_designer_of(cast.key), cast.ui_designer);
}

TEST(DesignRouteRegistry, AttachedDesignerTakesTheLeaseState)
{
    enum class Route { Ready, Installed, Retired, None };
    struct Case {
        const char* name;
        Route route;
        std::optional<bool> record; // the attached designer's record flag; none: no record
        bool bound;
    };
    const Case cases[] = {
        {"ready route", Route::Ready, true, true},
        {"installed route", Route::Installed, false, true},
        {"retired route", Route::Retired, false, false},
        {"no lease", Route::None, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesignRouteRegistry registry;
        const Cast cast("wf");
        if (c.route != Route::None) {
            const auto token = registry.install_route(cast.spec());
            if (c.route == Route::Ready)
                registry.mark_route_ready(cast.key, token);
            if (c.route == Route::Retired) {
                ASSERT_TRUE(registry.retire_route(cast.key, token));
            }
        }
        auto feed = registry.subscribe_availability();
        const auto late = new_handle("designer");
        registry.attach_session(late, cast.key, AgentRole::Designer);

        const auto sent = drain(feed);
        if (c.record) {
            ASSERT_EQ(sent.size(), 1U);
            EXPECT_EQ(sent.front().session_id, late);
            EXPECT_EQ(sent.front().available, *c.record);
        } else {
            EXPECT_TRUE(sent.empty());
        }
        EXPECT_EQ(registry.route_for_session(late).has_value(), c.bound);
        EXPECT_EQ(registry.designer_of(cast.key) == late, c.bound);
    }
}

TEST(DesignRouteRegistry, AttachedPlainMemberIsBoundWithoutARecord)
{
    DesignRouteRegistry registry;
    auto feed = registry.subscribe_availability();
    const Cast cast("wf");
    (void)registry.install_route(cast.spec());
    (void)drain(feed);

    const auto custom = new_handle("reviewer-of-things");
    registry.attach_session(custom, cast.key, std::nullopt);
    EXPECT_EQ(registry.route_for_session(custom), cast.key);
    EXPECT_TRUE(drain(feed).empty());
}

TEST(DesignRouteRegistry, ResolvesALiveWorkflowIdAcrossProjects)
{
    DesignRouteRegistry registry;
    const Cast first("shared");
    const Cast second("shared");
    const auto first_token = registry.install_route(first.spec());
    (void)registry.install_route(second.spec());

    const auto ambiguous = registry.resolve_live_workflow("shared");
    ASSERT_FALSE(ambiguous);
    EXPECT_EQ(ambiguous.error(), "workflow id `shared` is ambiguous — more than one project has a live workflow with that id. "
                                 "Read the intended one with designer=<session> (a session id is globally unique).");
    EXPECT_FALSE(registry.designer_for_workflow("shared"));

    ASSERT_TRUE(registry.retire_route(first.key, first_token));
    EXPECT_EQ(registry.resolve_live_workflow("shared"), second.key);
    EXPECT_EQ(registry.designer_for_workflow("shared"), second.designer);

    const auto missing = registry.resolve_live_workflow("Shared");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "workflow `Shared` is not live in any project here — no leader is registered for it. Read a specific "
                               "design with designer=<session> (and seq=<design_seq> for a pinned document).");
}

TEST(DesignRouteRegistry, FindsTheRouteThroughTheSessionsGenesisAnchor)
{
    platform_test::TempDir data;
    DesignRouteRegistry registry;
    const Cast cast("wf");
    (void)registry.install_route(cast.spec());
    const DesignRouteLookup lookup(data.path(), registry);

    // A worker the Leader started whose own handle is not bound: its log's genesis names the Leader.
    const auto worker_id = platform::new_uuid_v7();
    const auto worker = make_session_handle("planner", worker_id);
    {
        const zerudur_events::TaskId task {worker_id};
        std::filesystem::create_directories(zerudur_events::store::task_log_dir(data.path(), task));
        auto log = zerudur_events::writer::EventLog::open(zerudur_events::store::task_events_db_path(data.path(), task),
                                                          zerudur_events::store::LogScope::task(task));
        ASSERT_TRUE(log) << log.error().to_string();
        zerudur_events::schema::SessionScope scope {.project_id = cast.key.project_id, .agent_type = AgentRole::Planner, .workflow = cast.leader};
        ASSERT_TRUE(log->writer.append(scope, worker));
        log->close();
    }

    EXPECT_EQ(lookup.route_for_session_via_genesis(worker), cast.key);
    EXPECT_EQ(lookup.route_for_session_via_genesis(cast.designer), cast.key) << "a bound session needs no log";
    EXPECT_FALSE(lookup.route_for_session_via_genesis(new_handle("planner"))) << "no log";
    EXPECT_FALSE(lookup.route_for_session_via_genesis("planner-../../etc")) << "not a task handle";

    registry.forget_session(cast.leader);
    EXPECT_FALSE(lookup.route_for_session_via_genesis(worker));
}

TEST(DesignRouteRegistry, RecordsBecomeLiveEvents)
{
    const Cast cast("wf");
    const WorkflowRouteAvailability record {cast.designer, cast.key.project_id, "wf", cast.leader, 7, true};
    const auto text = live_event::serialize_live_event(route_availability_event(record));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"type":"workflowRouteAvailabilityChanged","sessionId":")" + cast.designer + R"(","projectId":")" +
                         cast.key.project_id.to_string() + R"(","workflowId":"wf","leaderSessionId":")" + cast.leader +
                         R"(","generation":7,"available":true})");
}

// Threads: two drivers of one workflow, each installing, marking ready and retiring with its own
// token over and over, while a reader looks the route up. Whatever the interleaving, a driver's
// retirement only ever takes down its own installation, every installation has its own
// generation, and once both have stopped nothing is left live or available.
TEST(DesignRouteRegistry, TwoDriversRacingOverOneWorkflow)
{
    DesignRouteRegistry registry;
    auto feed = registry.subscribe_availability();
    const Cast cast("wf");
    constexpr int kRounds = 200;
    std::atomic<bool> stop_reader {false};
    std::atomic<int> retired {0};
    std::mutex tokens_mutex;
    std::set<platform::Uuid> tokens;

    auto driver = [&] {
        for (int round = 0; round < kRounds; ++round) {
            const auto token = registry.install_route(cast.spec());
            {
                std::lock_guard lock(tokens_mutex);
                tokens.insert(token);
            }
            registry.mark_route_ready(cast.key, token);
            if (registry.retire_route(cast.key, token))
                retired.fetch_add(1);
        }
    };
    std::thread reader([&] {
        while (!stop_reader.load()) {
            if (const auto context = registry.design_context(cast.designer)) {
                EXPECT_EQ(context->key, cast.key);
            }
            (void)registry.resolve_live_workflow("wf");
        }
    });
    std::thread first(driver);
    std::thread second(driver);
    first.join();
    second.join();
    stop_reader.store(true);
    reader.join();

    EXPECT_EQ(tokens.size(), 2U * kRounds);
    EXPECT_GE(retired.load(), 1);
    EXPECT_FALSE(registry.resolve_live_workflow("wf"));
    EXPECT_FALSE(registry.route_for_session(cast.leader));
    for (const auto& record : registry.list_workflow_route_availability())
        EXPECT_FALSE(record.available) << record.session_id;

    // Each installation took the next generation: the last one sent is the 2 x kRounds-th.
    std::uint64_t highest = 0;
    for (;;) {
        auto record = feed.try_recv();
        if (!record) {
            if (record.error().kind == platform::WaitErrorKind::Lagged)
                continue;
            break;
        }
        highest = std::max(highest, record->generation);
    }
    EXPECT_EQ(highest, 2U * kRounds);
}

} // namespace
} // namespace vudivir_iduz::design_signoff
