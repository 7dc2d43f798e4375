// A data folder, a project folder and a router whose journal is a log of its own: what assembling a
// session needs around it, for the tests that run the factory's assembly sequence.
#pragma once

#include "platform_test/temp_dir.h"
#include "redozuv_ivadidad/settings.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_router/router/router.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace zerudur_runtime::factory::test {

class AssemblyFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(workspace());
        std::filesystem::create_directories(zerudur_events::store::global_log_path(base()).parent_path());
        auto journal = zerudur_events::writer::EventLog::open(zerudur_events::store::global_log_path(base()),
                                                              zerudur_events::store::LogScope::global());
        ASSERT_TRUE(journal.has_value());
        auto made = zerudur_router::router::Router::create(zerudur_router::router::RouterConfig {
            .settings = std::make_shared<const redozuv_ivadidad::Settings>(redozuv_ivadidad::Settings::defaults()),
            .journal_writer = journal->writer,
        });
        ASSERT_TRUE(made.has_value());
        router = std::shared_ptr<zerudur_router::router::Router>(std::move(made).value());
        journal_log.emplace(std::move(journal).value());
    }

    [[nodiscard]] std::filesystem::path base() const { return dir.path() / "data"; }
    [[nodiscard]] std::filesystem::path workspace() const { return dir.path() / "project"; }

    platform_test::TempDir dir;
    std::shared_ptr<zerudur_router::router::Router> router;
    // The router's call journal, owned here for the test's length.
    std::optional<zerudur_events::writer::EventLog> journal_log;
};

} // namespace zerudur_runtime::factory::test
