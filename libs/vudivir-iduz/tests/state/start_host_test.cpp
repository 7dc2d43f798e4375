// The boot from a data folder to the host state, on real files: a fresh folder, a second boot over
// the same folder, folders and files the boot cannot use, and a boot killed half-way.
#include "vudivir_iduz/state/app_state.h"
#include "vudivir_iduz/state/bootstrap/task_pointers.h"

#include "boot_fixture.h"

#include "platform/log.h"
#include "platform/process.h"
#include "platform/sleep.h"
#include "platform_test/files.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_events/store/scope.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vudivir_iduz::state::test {
namespace {

namespace fs = std::filesystem;
using platform_test::read_file;

unsigned permissions_of(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

void write_text(const fs::path& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

fs::path pointer_file(const fs::path& data, std::string_view folder) { return data / folder / bootstrap::kTaskIdFile; }

TEST(StartHost, AFreshDataFolderBootsPrivatelyAndASecondBootReusesBothTasks)
{
    BootFolder folder;
    std::string current_task;
    std::string canonical_tav;
    {
        auto state = start_host(folder.options());
        ASSERT_TRUE(state.has_value()) << state.error().error;
        EXPECT_EQ(state->data_dir, folder.data);
        EXPECT_TRUE(state->boot_notices.empty());
        EXPECT_EQ(state->tav_scope_key, "role:tav");
        ASSERT_TRUE(state->router);
        // The router reports to the host's two health signals.
        EXPECT_EQ(state->router->safety_screen_observer(), state->safety_screen_health);
        EXPECT_TRUE(state->runtime.factory.registry);
        ASSERT_TRUE(state->projects);
        ASSERT_TRUE(state->settings);
        EXPECT_TRUE(state->settings->read_settings().kimi_device_id.has_value());

        current_task = read_file(pointer_file(folder.data, "current-task"));
        canonical_tav = read_file(pointer_file(folder.data, "canonical-tav"));
        EXPECT_EQ(current_task.size(), 36u);
        EXPECT_EQ(canonical_tav.size(), 36u);
        EXPECT_NE(current_task, canonical_tav);
        EXPECT_EQ(state->current_task.task.to_string(), current_task);
        EXPECT_EQ(state->canonical_tav.to_string(), canonical_tav);
        // The router journals into the current task's log.
        EXPECT_TRUE(fs::is_regular_file(zerudur_events::store::task_events_db_path(folder.data, state->current_task.task)));

        // Everything the boot made is the operator's alone.
        for (const auto& made : {folder.data, folder.data / "current-task", folder.data / "canonical-tav",
                                 zerudur_events::store::task_log_dir(folder.data, state->current_task.task)})
            EXPECT_EQ(permissions_of(made), 0700u) << made;
        for (const auto& made : {pointer_file(folder.data, "current-task"), pointer_file(folder.data, "canonical-tav")})
            EXPECT_EQ(permissions_of(made), 0600u) << made;
    }

    auto again = start_host(folder.options());
    ASSERT_TRUE(again.has_value()) << again.error().error;
    EXPECT_EQ(again->current_task.task.to_string(), current_task);
    EXPECT_EQ(again->canonical_tav.to_string(), canonical_tav);
}

TEST(StartHost, ADataFolderItCannotResolveOrCreateIsTheOperatorsToFix)
{
    BootFolder folder;
    write_text(folder.root.path() / "plain-file", "not a folder");
    const auto under_a_file = folder.root.path() / "plain-file" / "data";
    struct Case {
        std::string_view name;
        HostBootOptions options;
        std::string expected;
    };
    const Case cases[] = {
        {"no variable names a folder", BootFolder::options_with({}),
         "Kestrovin could not work out where to keep your data: this system has no XDG_DATA_HOME or HOME set. Set ZODOROR_EVOR_ODE to a "
         "folder you can write to and start Kestrovin again."},
        {"the folder's parent is a file", BootFolder::options_with({{"ZODOROR_EVOR_ODE", under_a_file.string()}}),
         "Kestrovin could not create or open its data folder at " + under_a_file.string() + " ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = start_host(c.options);
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error().kind, BootErrorKind::DataDir);
        EXPECT_TRUE(state.error().error.starts_with(c.expected)) << state.error().error;
    }
    EXPECT_EQ(display_text(BootErrorKind::DataDir), "DataDir");
    EXPECT_EQ(display_text(BootErrorKind::Store), "Store");
}

TEST(StartHost, SettingsThatCannotBeParsedAreKeptBesideTheDefaultsAndUnreadableOnesStopTheBoot)
{
    {
        BootFolder folder;
        write_text(folder.data / "settings.json", "{ this is not json");
        auto state = start_host(folder.options());
        ASSERT_TRUE(state.has_value()) << state.error().error;
        ASSERT_EQ(state->boot_notices.size(), 1u);
        const auto* reset = std::get_if<BootNotice::SettingsReset>(&state->boot_notices[0].value);
        ASSERT_NE(reset, nullptr);
        EXPECT_TRUE(fs::path(reset->backup_path).filename().string().starts_with("settings.corrupt-")) << reset->backup_path;
        EXPECT_EQ(fs::path(reset->backup_path).parent_path(), folder.data);
        EXPECT_EQ(read_file(reset->backup_path), "{ this is not json");
        EXPECT_FALSE(reset->detail.empty());
        EXPECT_EQ(state->settings->read_settings().permission_mode, redozuv_ivadidad::Settings::defaults().permission_mode);
    }
    {
        // A folder where the file belongs cannot be read at all: moving it aside would hide what the
        // operator can fix, so the boot stops and leaves it.
        BootFolder folder;
        fs::create_directories(folder.data / "settings.json");
        auto state = start_host(folder.options());
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error().kind, BootErrorKind::Store);
        EXPECT_TRUE(fs::is_directory(folder.data / "settings.json"));
        EXPECT_FALSE(fs::exists(folder.data / "current-task"));
    }
}

TEST(StartHost, APointerThatHoldsNoIdStopsTheBootAndIsLeftAsItIs)
{
    for (const std::string_view pointer : {"current-task", "canonical-tav"}) {
        SCOPED_TRACE(pointer);
        BootFolder folder;
        write_text(pointer_file(folder.data, pointer), "not-a-task-id");
        auto state = start_host(folder.options());
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error().kind, BootErrorKind::Store);
        EXPECT_FALSE(state.error().error.empty());
        EXPECT_EQ(state.error().error.find("parse task id"), std::string::npos) << "the step's label stays in the log";
        EXPECT_EQ(read_file(pointer_file(folder.data, pointer)), "not-a-task-id");
    }
    // A pointer edited by hand with a line end still names its task.
    BootFolder folder;
    const std::string id = "0190a5d2-7c3e-7a01-8b2c-3d4e5f607182";
    write_text(pointer_file(folder.data, "current-task"), id + "\n");
    auto state = start_host(folder.options());
    ASSERT_TRUE(state.has_value()) << state.error().error;
    EXPECT_EQ(state->current_task.task.to_string(), id);
}

TEST(StartHost, TheBootedRegistryStandsUpTheOrchestratorOfARegisteredProjectAndReleasingTheStateJoinsIt)
{
    BootFolder folder;
    const auto project_root = folder.root.path() / "greeting";
    fs::create_directories(project_root);
    zerudur_events::ProjectId project {};
    {
        auto state = start_host(folder.options());
        ASSERT_TRUE(state.has_value()) << state.error().error;
        auto opened = state->projects->open_project(project_root, "greeting");
        const auto* created = std::get_if<ProjectOpened>(&opened);
        ASSERT_NE(created, nullptr);
        project = created->id;
    }
    // A second boot knows the project from projects.json and hands it to the registry it builds.
    auto state = start_host(folder.options());
    ASSERT_TRUE(state.has_value()) << state.error().error;
    ASSERT_TRUE(state->runtime.factory.registry->project_view(project).has_value());
    auto handle = state->runtime.factory.registry->stand_up_orchestrator(project);
    ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
    const auto summary = state->runtime.factory.registry->session_by_handle(*handle);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->project, project);
    // The notification center labels what the session raises with its project's name.
    const auto task = zerudur_runtime::factory::session_uuid_from_handle(*handle);
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(state->notifications->call_id_hook(task->value), std::optional<std::string>("greeting"));
    EXPECT_EQ(state->notifications->call_id_hook(zerudur_events::new_v7_uuid()), std::nullopt);
    // The state goes on this thread with the session still live: the registry stops and joins it
    // before the router and the logs it used are let go.
    state = std::unexpected(BootError {});
}

TEST(StartHost, ACorruptProjectIndexIsKeptAsideAndTheBootGoesOnWithoutProjects)
{
    BootFolder folder;
    write_text(folder.data / "projects.json", R"({"projects": [)");
    auto state = start_host(folder.options());
    ASSERT_TRUE(state.has_value()) << state.error().error;
    EXPECT_TRUE(state->projects->list().empty());
    std::vector<fs::path> kept;
    for (const auto& file : fs::directory_iterator(folder.data))
        if (file.path().filename().string().starts_with("projects.json.corrupt-"))
            kept.push_back(file.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), R"({"projects": [)");
}

// The child half of the kill test: boots over the folder the parent names and, once the current
// task's log is open (its pointer written), says so on its standard output and waits to be killed.
TEST(StartHostChild, BootsUntilTheCurrentTaskIsOpenThenWaits)
{
    const char* data = std::getenv("KESTROVIN_BOOT_CHILD_DATA");
    if (data == nullptr)
        GTEST_SKIP() << "runs only as the child of the kill test";
    platform::log::set_text_filter([](std::string_view text) {
        if (text == "current task log opened") {
            (void)!::write(STDOUT_FILENO, "ready\n", 6);
            for (;;)
                ::pause();
        }
        return std::string(text);
    });
    auto options = BootFolder::options_with({{"ZODOROR_EVOR_ODE", data}});
    (void)start_host(options);
    FAIL() << "the boot went past the point the parent kills it at";
}

TEST(StartHost, ABootKilledRightAfterThePointerWriteDoesNotStopTheNext)
{
    BootFolder folder;
    platform::ProcessOptions options {
        .program = fs::read_symlink("/proc/self/exe").string(),
        .args = {"--gtest_filter=StartHostChild.BootsUntilTheCurrentTaskIsOpenThenWaits"},
        .environment = {.set = {{"KESTROVIN_BOOT_CHILD_DATA", folder.data.string()}}},
        .stderr_mode = platform::StreamMode::Null,
        .grouping = platform::Grouping::NewProcessGroup,
    };
    auto child = platform::spawn_process(options);
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    auto out = child->take_stdout();
    std::string seen;
    char buffer[64];
    while (seen.find("ready\n") == std::string::npos) {
        const auto count = ::read(out.get(), buffer, sizeof buffer);
        ASSERT_GT(count, 0) << "the child ended before it signalled: " << seen;
        seen.append(buffer, static_cast<std::size_t>(count));
    }
    auto killed = child->kill_group();
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(killed->signal(), SIGKILL);
    const auto written = read_file(pointer_file(folder.data, "current-task"));
    ASSERT_EQ(written.size(), 36u);

    auto state = start_host(folder.options());
    ASSERT_TRUE(state.has_value()) << state.error().error;
    EXPECT_EQ(state->current_task.task.to_string(), written);
}

} // namespace
} // namespace vudivir_iduz::state::test
