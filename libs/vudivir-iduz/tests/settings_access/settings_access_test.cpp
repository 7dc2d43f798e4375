// Settings access: copies that later changes do not touch, the write lock that serialises writers,
// replacement only under that lock, and the hand-over of changed settings to a real router.
#include "vudivir_iduz/settings_access/settings_access.h"

#include "platform_test/temp_dir.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_router/router/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace vudivir_iduz::settings_access {
namespace {

using redozuv_ivadidad::make_model_binding;
using redozuv_ivadidad::ModelRole;
using redozuv_ivadidad::Settings;
using namespace std::chrono_literals;

Settings settings_binding_planner(std::string model)
{
    auto settings = Settings::defaults();
    settings.fill_unset_role_bindings();
    settings.bindings[ModelRole::Planner] = make_model_binding(std::move(model), "novita/fp8");
    return settings;
}

TEST(SettingsAccess, ReadersTakeCopiesThatLaterChangesLeaveAlone)
{
    SettingsAccess access(settings_binding_planner("a/one"));
    auto first = access.read_settings();
    auto second = access.read_settings();
    EXPECT_EQ(first, second);

    {
        auto guard = access.settings_write_lock();
        access.replace_settings(guard, settings_binding_planner("b/two"));
    }
    EXPECT_EQ(first.bindings.at(ModelRole::Planner).model, "a/one");
    EXPECT_EQ(access.read_settings().bindings.at(ModelRole::Planner).model, "b/two");
}

TEST(SettingsAccess, WriteLockSerialisesWritersButNotReaders)
{
    SettingsAccess access(settings_binding_planner("a/one"));
    auto held = access.settings_write_lock();

    std::atomic<bool> second_writer_in {false};
    std::promise<void> attempted;
    std::thread writer([&] {
        attempted.set_value();
        auto guard = access.settings_write_lock();
        second_writer_in = true;
        // The first writer's change is what this writer reads back: no interleaving.
        EXPECT_EQ(access.read_settings().bindings.at(ModelRole::Planner).model, "b/two");
    });
    attempted.get_future().wait();
    // Readers go on while a writer holds the lock.
    EXPECT_EQ(access.read_settings().bindings.at(ModelRole::Planner).model, "a/one");
    EXPECT_FALSE(second_writer_in.load());
    access.replace_settings(held, settings_binding_planner("b/two"));
    held.release();
    writer.join();
    EXPECT_TRUE(second_writer_in.load());
}

TEST(SettingsAccess, ReplacingWithoutTheLockIsRefused)
{
    SettingsAccess access(settings_binding_planner("a/one"));
    SettingsAccess other(settings_binding_planner("a/one"));
    auto guard = access.settings_write_lock();
    // Another host's lock proves nothing here.
    auto foreign = other.settings_write_lock();
    EXPECT_ANY_THROW(access.replace_settings(foreign, settings_binding_planner("x/y")));
    guard.release();
    EXPECT_ANY_THROW(access.replace_settings(guard, settings_binding_planner("x/y")));
    EXPECT_EQ(access.read_settings().bindings.at(ModelRole::Planner).model, "a/one");
}

TEST(SettingsAccess, RefreshHandsTheCurrentSettingsToTheRouter)
{
    platform_test::TempDir dir;
    auto journal_path = zerudur_events::store::global_log_path(dir.path());
    std::filesystem::create_directories(journal_path.parent_path());
    auto journal = zerudur_events::writer::EventLog::open(journal_path, zerudur_events::store::LogScope::global());
    ASSERT_TRUE(journal.has_value());
    auto initial = settings_binding_planner("a/one");
    auto router = zerudur_router::router::Router::create(zerudur_router::router::RouterConfig {
        .settings = std::make_shared<const Settings>(initial),
        .journal_writer = journal->writer,
    });
    ASSERT_TRUE(router.has_value());

    SettingsAccess access(initial);
    {
        auto guard = access.settings_write_lock();
        access.replace_settings(guard, settings_binding_planner("b/two"));
        // Still the old snapshot: the router learns of the change only through the refresh.
        EXPECT_EQ((*router)->role_binding(ModelRole::Planner)->model, "a/one");
        access.refresh_router_bindings(**router);
    }
    EXPECT_EQ((*router)->role_binding(ModelRole::Planner)->model, "b/two");
    EXPECT_EQ(*(*router)->settings(), access.read_settings());
}

} // namespace
} // namespace vudivir_iduz::settings_access
