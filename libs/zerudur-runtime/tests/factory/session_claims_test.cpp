// File claims through the production assembly: sessions of one project built by the builders that
// `wire_session_factory` ties to the registry, judged by their own gates over the project's claim
// table and the registry's live table, told through the registry's notices into their real logs.
#include "session_fixture.h"

#include "redozuv_ivadidad/settings.h"
#include "zerudur_automode/deny_match/rule_set.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/child_starter.h"
#include "zerudur_runtime/factory/role_catalogue.h"
#include "zerudur_runtime/registry/live_members.h"
#include "zerudur_runtime/registry/registry.h"
#include "zerudur_router/router/router.h"

#include "platform_test/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <list>
#include <thread>

namespace zerudur_runtime::factory::test {
namespace {

namespace core = zerudur_core;
namespace schema = zerudur_events::schema;
namespace gate = zerudur_core::gate;
namespace fs = std::filesystem;

// One assembled session, made live in the registry the way its stand-up would.
struct Member {
    SessionHandle handle;
    zerudur_events::TaskId task;
    ReadySession ready;
    std::shared_ptr<core::ingress::IngressShared> shared;
};

struct Project {
    platform_test::TempDir dir;
    zerudur_events::ProjectId project {zerudur_events::new_v7_uuid()};
    fs::path root;
    std::optional<zerudur_events::writer::EventLog> journal;
    std::shared_ptr<zerudur_router::router::Router> router;
    std::optional<WiredSessionFactory> wired;
    // Released before the registry: each holds its log and its place on the live-session map.
    std::list<Member> members;

    Project()
    {
        fs::create_directories(dir.path() / "demo");
        root = fs::canonical(dir.path() / "demo");
        fs::create_directories(zerudur_events::store::global_log_path(dir.path() / "journal").parent_path());
        auto opened = zerudur_events::writer::EventLog::open(zerudur_events::store::global_log_path(dir.path() / "journal"),
                                                             zerudur_events::store::LogScope::global());
        EXPECT_TRUE(opened.has_value());
        journal.emplace(std::move(opened).value());
        auto made = zerudur_router::router::Router::create(zerudur_router::router::RouterConfig {
            .settings = std::make_shared<const redozuv_ivadidad::Settings>(redozuv_ivadidad::Settings::defaults()),
            .journal_writer = journal->writer,
        });
        EXPECT_TRUE(made.has_value());
        router = std::shared_ptr<zerudur_router::router::Router>(std::move(made).value());

        zerudur_automode::deny_match::RuleSet rules;
        rules.mode = redozuv_ivadidad::PermissionMode::AcceptAll;
        StandardBuilderParts parts {
            .router = router,
            .rule_source = std::make_shared<const RuleSourceOf>(std::move(rules)),
            .prompts = std::make_shared<const TestPrompts>(),
        };
        parts.shared.base_dir = dir.path();
        wired.emplace(wire_session_factory(
            reg::RegistryInputs {
                .project_authority = std::make_shared<OneProject>(reg::ProjectEntry {.id = project, .name = "demo", .root = root}),
                .data_dir = dir.path(),
            },
            std::move(parts),
            FactorySessionLauncher::Parts {
                .services = std::make_shared<const SessionRunServices>(
                    SessionRunServices {.blocking_pool = std::make_shared<platform::BlockingPool>("claims-test", 2)}),
                .orchestrator_tools = std::make_shared<ReadyTools>(),
            }));
    }

    ~Project()
    {
        members.clear();
        wired.reset();
    }

    reg::StandardCoordinatorRegistry& registry() { return *wired->registry; }

    Member& assemble_live(AgentRole role)
    {
        const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
        auto order = fresh_order(role_prompt_and_label(wired->builders->prompts(), role, task.value, false), task, dir.path());
        order.project = project;
        order.context.working_folder = root.string();
        order.context.project_root = root.string();
        order.context.tool_names = {"Read", "Write"};
        auto ready = wired->builders->assemble(std::move(order), RoleHook {});
        EXPECT_TRUE(ready.has_value()) << ready.error().to_string();
        const auto handle = ready->session.components.session_handle;
        auto shared = std::make_shared<core::ingress::IngressShared>();
        shared->mark_idle();
        registry().with_roster([&](reg::Roster& roster) {
            auto [sender, ingress] = core::ingress::SessionIngress::create();
            reg::LiveEntry entry {.inbound = sender};
            entry.summary = reg::SessionSummary {.name = handle, .handle = handle, .project = project, .role = role};
            entry.ingress_shared = shared;
            roster.live.insert_or_assign(handle, std::move(entry));
        });
        members.push_back(Member {handle, task, std::move(ready).value(), shared});
        return members.back();
    }

    // What the member's own gate says of a Write to `file` in the project.
    gate::GateDecision write(Member& member, const std::string& file)
    {
        const auto& components = member.ready.session.components;
        const nlohmann::json arguments {{"file_path", (root / file).string()}, {"content", "new text\n"}};
        const auto subject = components.tools->permission_subject("Write", arguments);
        vaziror_ururu::ToolContext context;
        context.cwd = root;
        context.workspace_root = root;
        context.session_handle = member.handle;
        const gate::GateCall call {.tool_name = "Write", .subject = subject, .arguments = arguments, .context = context,
                                   .actor = components.gate_actor, .mcp_entry = nullptr,
                                   .source = gate::pending_source::Transcript {}};
        return components.gate->judge_call(call).wait({}).value();
    }

    std::vector<schema::EventPayload> notices(const Member& member)
    {
        std::vector<schema::EventPayload> found;
        auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(dir.path(), member.task));
        EXPECT_TRUE(reader.has_value());
        const auto events = reader->all_events().value();
        for (const auto& event : events) {
            if (event.kind == "file.freed" || event.kind == "claim.contended")
                found.push_back(event.payload);
        }
        return found;
    }
};

const gate::GateDecision kAllow {gate::decision::Allow {}};

gate::GateDecision deferred(const SessionHandle& holder, std::string path)
{
    return gate::decision::Defer {.holder = holder, .path = std::move(path)};
}

// Two live sessions want one file: the second's write is deferred naming the holder, the holder is
// told once that a peer waits, and when the holder's run ends the file passes to the waiter, who is
// told it is now its own and may write.
TEST(SessionClaims, ALiveHolderDefersARivalAndItsEndHandsTheFileOn)
{
    Project p;
    auto& holder = p.assemble_live(AgentRole::Implementer);
    auto& rival = p.assemble_live(AgentRole::Implementer);

    EXPECT_EQ(p.write(holder, "notes.txt"), kAllow);
    EXPECT_EQ(p.write(rival, "notes.txt"), deferred(holder.handle, "notes.txt"));
    // The run loop's answer to the deferral, and a second try: the holder is not told again.
    rival.ready.session.components.claims_callback->wait_for_file(holder.handle, "notes.txt");
    EXPECT_EQ(p.write(rival, "notes.txt"), deferred(holder.handle, "notes.txt"));
    // The holder is told on a job of its own, so the deferred write did not wait for it.
    const auto within_bound = [](const auto& check) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!check()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    ASSERT_TRUE(within_bound([&] { return !p.notices(holder).empty() && holder.shared->mail_waiting(); })) << "the idle holder is nudged to read its log";
    EXPECT_EQ(p.notices(holder),
              std::vector<schema::EventPayload> {(schema::ClaimContended {.path = "notes.txt", .waiter = rival.handle})});
    EXPECT_TRUE(p.notices(rival).empty());

    p.registry().on_session_exit(holder.handle, holder.task, reg::SessionExit {reg::session_exit::Finished {}});
    EXPECT_EQ(p.notices(rival), std::vector<schema::EventPayload> {(schema::FileFreed {.path = "notes.txt"})});
    EXPECT_TRUE(rival.shared->mail_waiting());
    EXPECT_EQ(p.write(rival, "notes.txt"), kAllow);
}

// A claim counts only while its holder is live: a holder that is gone from the live table blocks
// nobody, and its file is simply taken over.
TEST(SessionClaims, AHolderThatIsGoneBlocksNobody)
{
    Project p;
    auto& gone = p.assemble_live(AgentRole::Implementer);
    auto& writer = p.assemble_live(AgentRole::Tester);
    EXPECT_EQ(p.write(gone, "draft.txt"), kAllow);
    p.registry().with_roster([&](reg::Roster& roster) { roster.live.erase(gone.handle); });

    EXPECT_EQ(p.write(writer, "draft.txt"), kAllow);
    const auto table = claims::ClaimTable::for_workspace(*p.registry().project_claim_tables(p.project), p.root);
    EXPECT_EQ(table->holder_of("draft.txt"), writer.handle);
    EXPECT_TRUE(p.notices(gone).empty());
}

// The file frees between the deferral and the run loop's callback: the waiter takes it at once and
// is told so.
TEST(SessionClaims, AFileThatFreedBeforeTheCallbackIsTheWaitersAtOnce)
{
    Project p;
    auto& holder = p.assemble_live(AgentRole::Implementer);
    auto& waiter = p.assemble_live(AgentRole::Implementer);
    EXPECT_EQ(p.write(holder, "a.txt"), kAllow);
    EXPECT_EQ(p.write(waiter, "a.txt"), deferred(holder.handle, "a.txt"));
    // Released straight in the table, without the notices a release through the registry sends.
    const auto table = claims::ClaimTable::for_workspace(*p.registry().project_claim_tables(p.project), p.root);
    static_cast<void>(table->release({"a.txt"}, holder.handle));

    waiter.ready.session.components.claims_callback->wait_for_file(holder.handle, "a.txt");
    EXPECT_EQ(p.notices(waiter), std::vector<schema::EventPayload> {(schema::FileFreed {.path = "a.txt"})});
    EXPECT_EQ(p.write(waiter, "a.txt"), kAllow);
}

// The gate's live table is the registry's: every live session with the structural role of its role,
// sorted, and nothing once the registry is gone.
TEST(RegistryLiveMembers, AreTheLiveSessionsWithTheirRoles)
{
    const struct {
        std::string_view name;
        reg::SessionSummary summary;
        schema::SenderRole structural;
    } cases[] = {
        {"orchestrator", {.handle = "orchestrator-1", .role = AgentRole::Orchestrator}, schema::SenderRole::Orchestrator},
        {"leader", {.handle = "leader-1", .role = AgentRole::Leader}, schema::SenderRole::Leader},
        {"implementer", {.handle = "implementer-1", .role = AgentRole::Implementer}, schema::SenderRole::Worker},
        {"root assistant", {.handle = "tav-1"}, schema::SenderRole::Tav},
        {"custom subagent", {.handle = "linter-1", .subagent = 1}, schema::SenderRole::Worker},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto member = reg::registry_member(c.summary);
        EXPECT_EQ(member.handle, c.summary.handle);
        EXPECT_EQ(member.role, c.summary.role);
        EXPECT_EQ(member.structural_role, c.structural);
    }

    Project p;
    auto& b = p.assemble_live(AgentRole::Implementer);
    auto& a = p.assemble_live(AgentRole::Planner);
    p.registry().with_roster([&](reg::Roster& roster) {
        roster.dormant.insert_or_assign("implementer-dormant", reg::DormantEntry {.summary = {.handle = "implementer-dormant"}});
    });
    const reg::RegistryLiveMembers members(p.wired->registry.ref());
    auto expected = std::vector {reg::registry_member(reg::SessionSummary {.handle = a.handle, .role = AgentRole::Planner}),
                                 reg::registry_member(reg::SessionSummary {.handle = b.handle, .role = AgentRole::Implementer})};
    std::ranges::sort(expected, {}, &zerudur_automode::gate::RegistryMember::handle);
    EXPECT_EQ(members.snapshot(), expected);
    EXPECT_TRUE(reg::RegistryLiveMembers(reg::RegistryRef {}).snapshot().empty());
}

} // namespace
} // namespace zerudur_runtime::factory::test
