#include "vudivir_iduz/state/bootstrap/recovery/scope_resume.h"

#include "state/bootstrap/recovery/recovery_fixture.h"

#include "platform_test/log_capture.h"

#include <gtest/gtest.h>

namespace vudivir_iduz::state::bootstrap::recovery::test {
namespace {

namespace registry = zerudur_runtime::registry;

RetainedCandidate candidate_of(const Session& leader, std::string workflow)
{
    return RetainedCandidate {.leader = leader.handle, .workflow_id = std::move(workflow), .binding = std::nullopt, .task = leader.task};
}

registry::FoundSession listed(const Session& session)
{
    registry::SessionSummary summary;
    summary.name = session.handle;
    summary.handle = session.handle;
    summary.project = session.project;
    summary.role = session.role;
    return registry::FoundSession {.summary = std::move(summary), .working_folder = "/src", .task = session.task};
}

// A data folder with two projects, a registry listing the Leaders it is given, and a store.
struct World {
    DataDir dir;
    ProjectId project = new_project();
    ProjectId other = new_project();
    std::shared_ptr<Authority> authority = std::make_shared<Authority>();
    std::shared_ptr<RetainedBatchStore> store = std::make_shared<RetainedBatchStore>();
    registry::OwnedRegistry owned;

    World()
    {
        authority->entries[project] = {project, "alpha", "/src/alpha", registry::ProjectStatus::Active};
        authority->entries[other] = {other, "beta", "/src/beta", registry::ProjectStatus::Active};
    }
    void start_registry(std::vector<registry::FoundSession> sessions)
    {
        owned = registry::StandardCoordinatorRegistry::create(registry::RegistryInputs {
            .project_authority = authority,
            .data_dir = dir.path(),
            .dormant = std::move(sessions),
        });
    }
    [[nodiscard]] ScopeResumeRescan hook(std::optional<std::filesystem::path> data_dir = std::nullopt) const
    {
        return ScopeResumeRescan(data_dir.value_or(dir.path()), owned.ref(), authority, store);
    }
    [[nodiscard]] RetainedBatches batches() const
    {
        return store->with_lock([](const RetainedBatches& b) { return b; });
    }
};

// Main thread only: each row builds its own world, resumes one scope and compares the store.
TEST(ScopeResumeRescan, RewritesOnlyTheResumedProjectsFromTheLogs)
{
    enum class Scope { Everything, Project, ProjectSession, TavSession };
    struct Case {
        std::string_view name;
        Scope scope;
        bool authority_knows_projects = true;
        bool first_listed = true;
        bool second_listed = true;
        bool second_ended = false;
        bool stale_entry = true;      // the store starts with a stale candidate for the project
        std::size_t expected_kept = 0; // candidates of the resumed project afterwards (0: no entry)
        bool unchanged = false;        // the project's stale entry must survive as it was
    };
    const Case cases[] = {
        {"a session outside any project", Scope::TavSession, true, true, true, false, true, 0, true},
        {"everything while no project is registered", Scope::Everything, false, true, true, false, true, 0, true},
        {"everything", Scope::Everything, true, true, true, false, true, 2},
        {"one project", Scope::Project, true, true, true, false, true, 2},
        {"a session of the project", Scope::ProjectSession, true, true, true, false, true, 2},
        {"only some Leaders still listed", Scope::Project, true, true, false, false, true, 1},
        {"no Leader listed any more", Scope::Project, true, false, false, false, true, 0},
        {"the rescan finds no candidate", Scope::Project, true, false, true, true, true, 0},
        {"a project without an entry gains one", Scope::Project, true, true, true, false, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        if (!c.authority_knows_projects)
            w.authority->entries.clear();
        w.dir.session(Role::Orchestrator, w.project);
        auto first = w.dir.session(Role::Leader, w.project, {composed("wf-a")});
        auto second = c.second_ended && !c.first_listed ? w.dir.session(Role::Leader, w.project, {composed("wf-b"), ended("wf-b")})
                                                         : w.dir.session(Role::Leader, w.project, {composed("wf-b")});
        auto tav = w.dir.session(std::nullopt, std::nullopt);
        std::vector<registry::FoundSession> sessions {listed(tav)};
        if (c.first_listed)
            sessions.push_back(listed(first));
        if (c.second_listed)
            sessions.push_back(listed(second));
        w.start_registry(std::move(sessions));

        const auto stale = RetainedCandidate {.leader = "leader-gone", .workflow_id = "old", .binding = std::nullopt, .task = new_task()};
        const auto untouched = RetainedCandidate {.leader = "leader-other", .workflow_id = "x", .binding = std::nullopt, .task = new_task()};
        w.store->with_lock([&](RetainedBatches& b) {
            if (c.stale_entry)
                b[w.project] = {stale};
            b[w.other] = {untouched};
        });

        registry::PauseScope scope;
        switch (c.scope) {
        case Scope::Everything: scope = registry::PauseScope::global(); break;
        case Scope::Project: scope = registry::PauseScope::of_project(w.project); break;
        case Scope::ProjectSession: scope = registry::PauseScope::of_session(first.handle); break;
        case Scope::TavSession: scope = registry::PauseScope::of_session(tav.handle); break;
        }
        platform_test::LogCapture capture;
        w.hook().on_scope_resumed(scope);
        EXPECT_TRUE(capture.matching({"vudivir_iduz::resume"}).empty());

        auto batches = w.batches();
        // Another project is only touched when everything resumes, and then it has no candidates.
        if (c.scope == Scope::Everything && c.authority_knows_projects)
            EXPECT_FALSE(batches.contains(w.other));
        else
            EXPECT_EQ(batches.at(w.other), std::vector {untouched});
        if (c.unchanged) {
            EXPECT_EQ(batches.at(w.project), std::vector {stale});
            continue;
        }
        if (c.expected_kept == 0) {
            EXPECT_FALSE(batches.contains(w.project));
            continue;
        }
        ASSERT_TRUE(batches.contains(w.project));
        std::vector<RetainedCandidate> expected {candidate_of(first, "wf-a")};
        if (c.expected_kept == 2)
            expected.push_back(candidate_of(second, "wf-b"));
        auto kept = batches.at(w.project);
        std::sort(kept.begin(), kept.end(), [](const auto& l, const auto& r) { return l.task < r.task; });
        EXPECT_EQ(kept, expected);
    }
}

// Main thread only.
TEST(ScopeResumeRescan, AFailedRescanKeepsTheMapAndAGoneRegistryDoesNothing)
{
    World w;
    auto leader = w.dir.session(Role::Leader, w.project, {composed("wf")});
    w.start_registry({listed(leader)});
    const RetainedBatches seeded {{w.project, {candidate_of(leader, "stale")}}};
    w.store->with_lock([&](RetainedBatches& b) { b = seeded; });

    std::ofstream(w.dir.path() / "plain-file") << "x";
    {
        platform_test::LogCapture capture;
        w.hook(w.dir.path() / "plain-file").on_scope_resumed(registry::PauseScope::of_project(w.project));
        EXPECT_EQ(capture.matching({"WARN", "vudivir_iduz::resume", "resume: the in-flight rescan failed; the scope resumes with the retained map as-is"}).size(), 1U);
    }
    EXPECT_EQ(w.batches(), seeded);

    auto hook = w.hook();
    w.owned.reset();
    hook.on_scope_resumed(registry::PauseScope::of_project(w.project));
    EXPECT_EQ(w.batches(), seeded);
}

} // namespace
} // namespace vudivir_iduz::state::bootstrap::recovery::test
