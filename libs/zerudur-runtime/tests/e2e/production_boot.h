// The host's boot as the end-to-end tests run it: `assemble_production` over a temporary data
// folder, with the real router against the fake OpenRouter over TLS. What the tests hand in beside
// the real parts is only what a later piece of the host will own (the role prompts and the project
// list), in their simplest form.
#pragma once

#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/factory/production_assembly.h"

#include "../factory/session_fixture.h"

#include "../../../zerudur-router/tests/router/fake_openrouter.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace zerudur_runtime::e2e {

// Settings with the given bindings and the accept-all posture: every gated call runs.
inline std::shared_ptr<const redozuv_ivadidad::Settings> accept_all_settings(redozuv_ivadidad::RoleBindings bindings,
                                                                              redozuv_ivadidad::PermissionMode mode
                                                                              = redozuv_ivadidad::PermissionMode::AcceptAll)
{
    auto settings = redozuv_ivadidad::Settings::defaults();
    settings.bindings = std::move(bindings);
    settings.permission_mode = mode;
    return std::make_shared<const redozuv_ivadidad::Settings>(std::move(settings));
}

// The router's call journal, a log of its own under `data/journal`: several sessions call through one
// router. Empty (with the test failed) when it cannot be opened.
inline std::optional<zerudur_events::writer::EventLog> open_router_journal(const std::filesystem::path& data)
{
    const zerudur_events::TaskId journal_task {zerudur_events::new_v7_uuid()};
    const auto journal_path = zerudur_events::store::task_events_db_path(data / "journal", journal_task);
    std::filesystem::create_directories(journal_path.parent_path());
    auto opened = zerudur_events::writer::EventLog::open(journal_path, zerudur_events::store::LogScope::task(journal_task));
    EXPECT_TRUE(opened.has_value());
    if (!opened)
        return std::nullopt;
    return std::move(*opened);
}

// The generation lookup the router makes after each call, answered with a small cost.
inline void answer_generation_lookups(zerudur_router::test::FakeOpenRouter& fake)
{
    fake.server.answer("GET", "/api/v1/generation",
                       platform_test::Reply {.status = 200, .headers = {}, .body = R"({"data":{"total_cost":0.0001}})",
                                             .content_type = "application/json"});
}

// The router the host builds at boot, pointed at the fake and journalling into `journal`.
inline std::shared_ptr<zerudur_router::router::Router> router_against(const zerudur_router::test::FakeOpenRouter& fake,
                                                                      std::shared_ptr<const redozuv_ivadidad::Settings> settings,
                                                                      zerudur_events::writer::EventWriterHandle journal)
{
    auto config = zerudur_router::router::RouterConfig {.settings = std::move(settings), .journal_writer = std::move(journal)};
    config.api_base_url = fake.server.url("");
    config.openrouter_key = redozuv_ivadidad::SecretString::copy_of("sk-test-key");
    config.client_options.ca_bundle_path = fake.server.ca_bundle_path();
    return zerudur_router::test::make_router(std::move(config));
}

class ProjectList final : public registry::ProjectAuthority {
public:
    explicit ProjectList(std::vector<registry::ProjectEntry> entries)
        : m_entries(std::move(entries))
    {
    }
    std::optional<registry::ProjectEntry> project(const zerudur_events::ProjectId& id) const override
    {
        for (const auto& entry : m_entries)
            if (entry.id == id)
                return entry;
        return std::nullopt;
    }
    std::vector<registry::ProjectEntry> projects() const override { return m_entries; }

private:
    std::vector<registry::ProjectEntry> m_entries;
};

// The inputs of one boot; tests add what they need before `assemble_production`.
inline factory::ProductionInputs boot_inputs(const std::filesystem::path& data_dir, std::shared_ptr<const redozuv_ivadidad::Settings> settings,
                                             std::shared_ptr<zerudur_router::router::Router> router, std::vector<registry::ProjectEntry> projects)
{
    factory::ProductionInputs inputs;
    inputs.data_dir = data_dir;
    inputs.settings = std::move(settings);
    inputs.router = std::move(router);
    inputs.prompts = std::make_shared<const factory::test::TestPrompts>();
    inputs.project_authority = std::make_shared<const ProjectList>(std::move(projects));
    return inputs;
}

} // namespace zerudur_runtime::e2e
