// The project marker and the project registry over real folders and a real `projects.json` in
// temporary folders. Runs on the test thread.
#include "vudivir_iduz/state/project_marker.h"
#include "vudivir_iduz/state/project_registry.h"

#include "platform_test/files.h"
#include "platform_test/log_capture.h"
#include "platform_test/temp_dir.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vudivir_iduz::state {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdText = "0190f5a2-7c3e-7b1d-8a2b-3c4d5e6f7a8b";

ProjectId project_id(const char* text) { return ProjectId {*platform::parse_uuid(text)}; }

ino_t inode_of(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A data folder and a folder of project folders, each made on demand.
struct Fixture {
    platform_test::TempDir temp;
    fs::path data = temp.path() / "data";
    fs::path projects = temp.path() / "projects";

    fs::path folder(const std::string& name)
    {
        fs::create_directories(projects / name);
        return fs::canonical(projects / name);
    }
};

ProjectOpened opened(const ProjectOpenResult& result)
{
    const auto* value = std::get_if<ProjectOpened>(&result);
    if (value == nullptr) {
        ADD_FAILURE() << "not opened";
        return {};
    }
    return *value;
}

TEST(ProjectMarker, ReadToleratesWhiteSpaceAndRefusesAnythingElseSilently)
{
    struct Case {
        std::optional<std::string> content; // none: no file
        bool readable;
    };
    const Case cases[] = {
        {std::string(kIdText) + "\n  ", true},
        {std::string("  ") + kIdText, true},
        {"not an id", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.value_or("<none>"));
        platform_test::TempDir root;
        if (c.content)
            platform_test::write_file(root.path() / ".kestrovin" / "project_id", *c.content);
        platform_test::LogCapture capture;
        EXPECT_EQ(read_project_marker(root.path()), c.readable ? std::optional(project_id(kIdText)) : std::nullopt);
        EXPECT_TRUE(capture.lines().empty());
        EXPECT_EQ(fs::exists(root.path() / ".kestrovin"), c.content.has_value());
    }
}

TEST(ProjectMarker, EnsureMintsOnceWritesTheGitignoreAndNeverReplacesAForeignMarker)
{
    platform_test::TempDir root;
    const auto first = ensure_project_marker(root.path());
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->value.version(), 7);
    EXPECT_EQ(platform_test::read_file(root.path() / ".kestrovin" / "project_id"), first->to_string());
    EXPECT_EQ(platform_test::read_file(root.path() / ".kestrovin" / ".gitignore"), "*\n");
    const auto marker_inode = inode_of(root.path() / ".kestrovin" / "project_id");
    EXPECT_EQ(ensure_project_marker(root.path()), first);
    EXPECT_EQ(inode_of(root.path() / ".kestrovin" / "project_id"), marker_inode);

    // A deleted .gitignore comes back; one with other content stays as it is.
    fs::remove(root.path() / ".kestrovin" / ".gitignore");
    ASSERT_TRUE(write_project_marker(root.path(), *first).has_value());
    EXPECT_EQ(platform_test::read_file(root.path() / ".kestrovin" / ".gitignore"), "*\n");
    platform_test::write_file(root.path() / ".kestrovin" / ".gitignore", "mine\n");
    EXPECT_TRUE(ensure_project_marker(root.path()).has_value());
    EXPECT_EQ(platform_test::read_file(root.path() / ".kestrovin" / ".gitignore"), "mine\n");

    platform_test::write_file(root.path() / ".kestrovin" / "project_id", "garbage");
    platform_test::LogCapture capture;
    EXPECT_FALSE(ensure_project_marker(root.path()).has_value());
    EXPECT_EQ(capture.matching({"context=\"parse project id\""}).size(), 1u);
    EXPECT_EQ(platform_test::read_file(root.path() / ".kestrovin" / "project_id"), "garbage");
}

TEST(ProjectRegistry, PathsNestByWholeComponents)
{
    struct Case {
        const char* left;
        const char* right;
        bool nest;
        bool same;
    };
    const Case cases[] = {
        {"/a/app", "/a/app/src", true, false},
        {"/a/app/src", "/a/app", true, false},
        {"/a/app/", "/a/app", true, true},
        {"/a//app", "/a/app", true, true},
        {"/a/app", "/a/application", false, false},
        {"/a/app", "/b/app", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.left, c.right));
        EXPECT_EQ(paths_nest(c.left, c.right), c.nest);
        EXPECT_EQ(same_path(c.left, c.right), c.same);
    }
}

TEST(ProjectRegistry, OpeningTwiceCreatesThenRefreshes)
{
    Fixture f;
    const auto app = f.folder("app");
    auto registry = ProjectRegistry::open(f.data);
    const auto first = opened(registry->open_project(app, "App"));
    EXPECT_EQ(first.outcome, OpenOutcome::Created);
    EXPECT_EQ(read_project_marker(app), first.id);
    EXPECT_EQ(registry->change_counter(), 1u);

    const auto before = registry->list().at(0);
    const auto second = opened(registry->open_project(f.projects / "app" / "", "Renamed"));
    EXPECT_EQ(second, (ProjectOpened {first.id, OpenOutcome::Existing}));
    const auto after = registry->list();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].name, "Renamed");
    EXPECT_EQ(after[0].path, app);
    EXPECT_GE(after[0].last_active_ms, before.last_active_ms);

    // What was saved reads back, and the authority sees the same project.
    EXPECT_EQ(ProjectRegistry::open(f.data)->list(), after);
    EXPECT_EQ(registry->project(first.id), (zerudur_runtime::registry::ProjectEntry {first.id, "Renamed", app, ProjectStatus::Active}));
    EXPECT_EQ(fs::status(f.data).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(f.data / "projects.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ProjectRegistry, ActiveProjectsNeverNest)
{
    Fixture f;
    const auto app = f.folder("app");
    auto registry = ProjectRegistry::open(f.data);
    const auto id = opened(registry->open_project(app, "App")).id;
    fs::create_directories(app / "sub");

    for (const auto& path : {app / "sub", f.projects}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(registry->open_project(path, "x"), ProjectOpenResult(ProjectOverlap {app, id}));
        EXPECT_FALSE(fs::exists(path / ".kestrovin"));
    }
    // A sibling whose name only starts the same does not overlap.
    EXPECT_EQ(opened(registry->open_project(f.folder("application"), "Other")).outcome, OpenOutcome::Created);

    // Archived or missing projects do not overlap.
    ASSERT_EQ(registry->edit([&](ProjectState& state) {
        state.entries[0].status = ProjectStatus::Archived;
        return true;
    }),
              true);
    EXPECT_EQ(opened(registry->open_project(app / "sub", "Sub")).outcome, OpenOutcome::Created);
    EXPECT_EQ(registry->list().size(), 3u);
}

TEST(ProjectRegistry, AMovedFolderKeepsItsIdAndAForeignMarkerIsAdopted)
{
    Fixture f;
    const auto app = f.folder("app");
    auto registry = ProjectRegistry::open(f.data);
    const auto id = opened(registry->open_project(app, "App")).id;

    fs::rename(app, f.projects / "moved");
    const auto moved = fs::canonical(f.projects / "moved");
    EXPECT_EQ(registry->open_project(moved, "App"), ProjectOpenResult(ProjectOpened {id, OpenOutcome::Existing}));
    EXPECT_EQ(registry->list().at(0).path, moved);
    EXPECT_EQ(registry->list().size(), 1u);

    const auto foreign = f.folder("foreign");
    ASSERT_TRUE(write_project_marker(foreign, project_id(kIdText)).has_value());
    EXPECT_EQ(registry->open_project(foreign, "Foreign"), ProjectOpenResult(ProjectOpened {project_id(kIdText), OpenOutcome::Created}));
}

TEST(ProjectRegistry, ADeletedMarkerIsRewrittenAndAnUnreadableOneFailsTheOpen)
{
    Fixture f;
    const auto app = f.folder("app");
    auto registry = ProjectRegistry::open(f.data);
    const auto id = opened(registry->open_project(app, "App")).id;
    fs::remove_all(app / ".kestrovin");
    EXPECT_EQ(opened(registry->open_project(app, "App")), (ProjectOpened {id, OpenOutcome::Existing}));
    EXPECT_EQ(read_project_marker(app), id);

    // A new folder whose marker is damaged is refused, never re-keyed.
    const auto damaged = f.folder("damaged");
    platform_test::write_file(damaged / ".kestrovin" / "project_id", "not an id");
    EXPECT_TRUE(std::holds_alternative<ProjectOpenFailed>(registry->open_project(damaged, "Damaged")));
    EXPECT_EQ(platform_test::read_file(damaged / ".kestrovin" / "project_id"), "not an id");
    EXPECT_EQ(registry->list().size(), 1u);
}

TEST(ProjectRegistry, AnArchivedProjectStaysArchivedWhenOpened)
{
    Fixture f;
    const auto app = f.folder("app");
    auto registry = ProjectRegistry::open(f.data);
    const auto id = opened(registry->open_project(app, "App")).id;
    ASSERT_EQ(registry->edit([](ProjectState& state) {
        state.entries[0].status = ProjectStatus::Archived;
        return true;
    }),
              true);
    const auto counter = registry->change_counter();
    fs::remove_all(app / ".kestrovin");
    EXPECT_EQ(opened(registry->open_project(app, "Other name")), (ProjectOpened {id, OpenOutcome::Existing}));
    EXPECT_EQ(registry->list().at(0).status, ProjectStatus::Archived);
    EXPECT_EQ(registry->list().at(0).name, "App");
    EXPECT_FALSE(fs::exists(app / ".kestrovin"));
    EXPECT_EQ(registry->change_counter(), counter);
}

// The coordinator registry's changes of the list: each outcome decides the lifecycle row it writes.
TEST(ProjectRegistrar, OutcomesOfOpenArchiveAndRestore)
{
    namespace reg = zerudur_runtime::registry;
    Fixture f;
    const auto app = f.folder("app");
    auto registry = ProjectRegistry::open(f.data);

    auto first = registry->open_folder(app);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->outcome, reg::RegistrationOutcome::NewProject);
    EXPECT_EQ(registry->entry(first->id)->name, "app");
    EXPECT_EQ(registry->open_folder(app)->outcome, reg::RegistrationOutcome::AlreadyActive);

    ASSERT_TRUE(registry->archive(first->id).has_value());
    EXPECT_EQ(registry->entry(first->id)->status, ProjectStatus::Archived);
    // Opening the folder of an archived project makes it active again.
    EXPECT_EQ(registry->create(app, "App")->outcome, reg::RegistrationOutcome::Reactivated);
    EXPECT_EQ(registry->entry(first->id)->status, ProjectStatus::Active);
    EXPECT_EQ(registry->restore(first->id), reg::RegistrationOutcome::AlreadyActive);

    // A restore whose folder nests with a project opened meanwhile is refused, and nothing changes.
    ASSERT_TRUE(registry->archive(first->id).has_value());
    fs::create_directories(app / "sub");
    auto inner = registry->open_folder(app / "sub");
    ASSERT_TRUE(inner.has_value());
    auto refused = registry->restore(first->id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), reg::AdmissionError::nested_project(fs::canonical(app / "sub"), inner->id));
    EXPECT_EQ(registry->entry(first->id)->status, ProjectStatus::Archived);

    auto nested = registry->open_folder(app / "sub" / ".." / "sub");
    EXPECT_EQ(nested->outcome, reg::RegistrationOutcome::AlreadyActive);
    EXPECT_EQ(registry->archive(project_id(kIdText)).error().kind, reg::AdmissionError::Kind::IndexIo);
}

TEST(ProjectRegistry, AFailedSaveKeepsARegistrationOutButAReopenIn)
{
    Fixture f;
    const auto app = f.folder("app");
    auto registry = ProjectRegistry::open(f.data);
    const auto id = opened(registry->open_project(app, "App")).id;
    // A non-empty folder in place of projects.json: no rename can replace it, even as root.
    fs::remove(f.data / "projects.json");
    platform_test::write_file(f.data / "projects.json" / "blocker", "x");

    platform_test::LogCapture capture;
    EXPECT_TRUE(std::holds_alternative<ProjectOpenFailed>(registry->open_project(f.folder("new"), "New")));
    EXPECT_EQ(registry->list().size(), 1u);
    EXPECT_EQ(opened(registry->open_project(app, "Again")), (ProjectOpened {id, OpenOutcome::Existing}));
    EXPECT_EQ(registry->list().at(0).name, "Again");
    EXPECT_EQ(capture.matching({"vudivir_iduz::project_registry", "opened project but failed to persist projects.json", id.to_string()}).size(), 1u);
    EXPECT_EQ(capture.matching({"context=\"commit project registry\""}).size(), 2u);
}

TEST(ProjectRegistry, RevalidationMarksMissingProjectsAndSavesOnlyOnChange)
{
    Fixture f;
    auto registry = ProjectRegistry::open(f.data);
    const auto kept = opened(registry->open_project(f.folder("kept"), "Kept")).id;
    const auto gone = opened(registry->open_project(f.folder("gone"), "Gone")).id;
    const auto other = opened(registry->open_project(f.folder("other"), "Other")).id;
    fs::remove_all(f.projects / "gone");
    ASSERT_TRUE(write_project_marker(f.projects / "other", project_id(kIdText)).has_value());

    const auto result = registry->revalidate();
    ASSERT_EQ(result.projects.size(), 3u);
    EXPECT_EQ(result.projects[0].status, ProjectStatus::Active);
    EXPECT_EQ(result.projects[1].status, ProjectStatus::FolderMissing);
    EXPECT_EQ(result.projects[2].status, ProjectStatus::FolderMissing);
    EXPECT_EQ(ProjectRegistry::open(f.data)->list(), result.projects);
    EXPECT_EQ(registry->project(gone)->status, ProjectStatus::FolderMissing);

    const auto written = inode_of(f.data / "projects.json");
    const auto again = registry->revalidate();
    EXPECT_EQ(again.change_counter, result.change_counter + 1);
    EXPECT_EQ(inode_of(f.data / "projects.json"), written);

    // The marker comes back: active again.
    ASSERT_TRUE(write_project_marker(f.projects / "other", other).has_value());
    EXPECT_EQ(registry->revalidate().projects[2].status, ProjectStatus::Active);
    (void)kept;
}

TEST(ProjectRegistry, AnObservationOvertakenByAnEditIsNotApplied)
{
    Fixture f;
    auto registry = ProjectRegistry::open(f.data);
    (void)opened(registry->open_project(f.folder("app"), "App"));
    fs::remove_all(f.projects / "app" / ".kestrovin");
    const auto observations = registry->status_snapshot();
    ASSERT_EQ(observations.size(), 1u);
    EXPECT_EQ(observations[0].current, ProjectStatus::FolderMissing);
    // Archived between the snapshot and the apply: the stale observation must not undo that.
    ASSERT_EQ(registry->edit([](ProjectState& state) {
        state.entries[0].status = ProjectStatus::Archived;
        return true;
    }),
              true);
    const auto [changed, summaries] = registry->apply_statuses(observations);
    EXPECT_FALSE(changed);
    EXPECT_EQ(summaries.at(0).status, ProjectStatus::Archived);
    EXPECT_TRUE(registry->status_snapshot().empty());
}

TEST(ProjectRegistryFile, ForeignEntriesArePreservedAndACorruptFileIsMovedAside)
{
    Fixture f;
    const auto app = f.folder("app");
    const auto good = fmt::format(R"({{"id":"{}","path":"{}","name":"App","last_active_ms":5,"status":"active","color":"red"}})", kIdText, app.string());
    const std::string foreign = R"({"id":"x","path":"/p","name":"n","last_active_ms":-1,"status":"active"})";
    platform_test::write_file(f.data / "projects.json", fmt::format(R"({{"projects":[{}, {}, "text"], "top": true}})", foreign, good));
    {
        platform_test::LogCapture capture;
        const auto state = ProjectRegistry::load(f.data);
        ASSERT_EQ(state.entries.size(), 1u);
        EXPECT_EQ(state.entries[0].extra_fields.at("color"), platform::codec::JsonValue("red"));
        EXPECT_EQ(state.preserved.size(), 2u);
        EXPECT_EQ(capture.matching({"projects.json carries an entry this build cannot read"}).size(), 2u);
        ASSERT_TRUE(ProjectRegistry::persist(state, f.data).has_value());
    }
    EXPECT_EQ(platform_test::read_file(f.data / "projects.json"), fmt::format(R"({{
  "projects": [
    {{
      "color": "red",
      "id": "{}",
      "last_active_ms": 5,
      "name": "App",
      "path": "{}",
      "status": "active"
    }},
    {{
      "id": "x",
      "last_active_ms": -1,
      "name": "n",
      "path": "/p",
      "status": "active"
    }},
    "text"
  ]
}})",
                                                                              kIdText, app.string()));

    for (const char* corrupt : {R"({"projects": [)", "null", R"({"projects": {}})"}) {
        SCOPED_TRACE(corrupt);
        Fixture g;
        platform_test::write_file(g.data / "projects.json", corrupt);
        platform_test::LogCapture capture;
        auto registry = ProjectRegistry::open(g.data);
        EXPECT_TRUE(registry->list().empty());
        EXPECT_EQ(capture.matching({"projects.json is corrupt; rebuilding an empty project registry", "preserved="}).size(), 1u);
        (void)opened(registry->open_project(g.folder("app"), "App"));
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(g.data))
            names.push_back(item.path().filename().string());
        std::sort(names.begin(), names.end());
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0], "projects.json");
        EXPECT_TRUE(names[1].starts_with("projects.json.corrupt-")) << names[1];
        EXPECT_EQ(platform_test::read_file(g.data / names[1]), corrupt);
    }
}

TEST(ProjectRegistryFile, AnUnreadableFileIsKeptAsideBeforeAnythingReplacesIt)
{
    Fixture f;
    platform_test::write_file(f.data / "projects.json" / "inside", "x");
    platform_test::LogCapture capture;
    auto registry = ProjectRegistry::open(f.data);
    EXPECT_TRUE(registry->list().empty());
    EXPECT_EQ(capture.matching({"could not read projects.json; starting from an empty project registry", "preserved="}).size(), 1u);
    (void)opened(registry->open_project(f.folder("app"), "App"));
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(f.data))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[1].starts_with("projects.json.corrupt-")) << names[1];
    EXPECT_EQ(platform_test::read_file(f.data / names[1] / "inside"), "x");
}

TEST(ProjectRegistryFile, APathThatIsNotUtf8CannotBeSaved)
{
    Fixture f;
    const auto odd = f.folder("caf\xE9");
    auto registry = ProjectRegistry::open(f.data);
    const auto result = registry->open_project(odd, "Odd");
    ASSERT_TRUE(std::holds_alternative<ProjectOpenFailed>(result));
    EXPECT_TRUE(std::get<ProjectOpenFailed>(result).error.starts_with("could not encode a project entry: ")) << std::get<ProjectOpenFailed>(result).error;
    EXPECT_TRUE(registry->list().empty());

    // Nor can a registered project move there: the move is refused and later saves still work.
    const auto app = f.folder("app");
    const auto id = opened(registry->open_project(app, "App")).id;
    fs::remove_all(odd);
    fs::rename(app, odd);
    EXPECT_TRUE(std::holds_alternative<ProjectOpenFailed>(registry->open_project(odd, "App")));
    EXPECT_EQ(registry->list().at(0).path, app);
    // A name that is not UTF-8 is mended rather than refused.
    EXPECT_EQ(opened(registry->open_project(f.folder("other"), "bad \xFF name")).outcome, OpenOutcome::Created);
    EXPECT_EQ(ProjectRegistry::open(f.data)->list().at(1).name, "bad \xEF\xBF\xBD name");
    EXPECT_EQ(registry->entry(id)->path, app);
}

} // namespace
} // namespace vudivir_iduz::state
