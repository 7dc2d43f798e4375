// The settings save against the real parts: settings.json in a temporary data folder, a real router
// and coordinator registry, and catalogs served by the fake OpenRouter over TLS. The OpenRouter key
// goes through the keychain layer over its in-memory store: the test keyring's one OpenRouter item
// is also written and deleted by the keychain's own tests, which run in parallel.
#include "vudivir_iduz/commands/settings_save.h"

#include "vudivir_iduz/settings_access/settings_access.h"

#include "platform_test/log_capture.h"
#include "platform_test/temp_dir.h"
#include "redozuv_ivadidad/catalog_cache/catalog_cache.h"
#include "redozuv_ivadidad/keyring/items.h"
#include "redozuv_ivadidad/keyring/memory_store.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_router/router/router.h"
#include "zerudur_runtime/registry/registry.h"

#include "../../../zerudur-router/tests/router/fake_openrouter.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vudivir_iduz::commands {
namespace {

using redozuv_ivadidad::make_model_binding;
using redozuv_ivadidad::Settings;
using redozuv_ivadidad::WakePin;
using redozuv_ivadidad::WakeSet;

constexpr std::string_view kKey = "sk-or-v1-settingssavetestkey0123456789";

std::string endpoints_body(std::string_view tag)
{
    return fmt::format(
        R"({{"data":{{"endpoints":[{{"tag":"{}","provider_name":"P","context_length":100000,"supported_parameters":["tools","reasoning"]}}]}}}})",
        tag);
}

class SettingsSave : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)redozuv_ivadidad::keyring::install_default_credential_store(std::make_shared<redozuv_ivadidad::keyring::MemoryCredentialStore>());
        ASSERT_TRUE(redozuv_ivadidad::keyring::store_openrouter_key(kKey).has_value());

        auto initial = Settings::defaults();
        initial.data_dir = data();
        initial.fill_unset_role_bindings();
        ASSERT_TRUE(initial.save().has_value());
        present_planner = initial.bindings.at(ModelRole::Planner);

        auto journal_path = zerudur_events::store::global_log_path(dir.path() / "journal");
        std::filesystem::create_directories(journal_path.parent_path());
        auto journal = zerudur_events::writer::EventLog::open(journal_path, zerudur_events::store::LogScope::global());
        ASSERT_TRUE(journal.has_value());
        auto made = zerudur_router::router::Router::create(zerudur_router::router::RouterConfig {
            .settings = std::make_shared<const Settings>(initial),
            .journal_writer = journal->writer,
        });
        ASSERT_TRUE(made.has_value());
        router = std::shared_ptr<zerudur_router::router::Router>(std::move(made).value());
        journal_log.emplace(std::move(journal).value());

        settings.emplace(initial);
        auto options = platform::general_client_options();
        options.ca_bundle_path = fake.server.ca_bundle_path();
        catalogs.emplace(redozuv_ivadidad::catalog_cache::CatalogSource {.api_base = fake.server.url("/api/v1"),
                                                                          .client = platform::HttpClient(options)});
        open_registry({});
    }

    void TearDown() override
    {
        registry.reset();
        router.reset();
    }

    // A registry whose dormant table holds one parked session per given handle and role.
    void open_registry(std::vector<std::pair<std::string, zerudur_events::schema::AgentRole>> parked)
    {
        zerudur_runtime::registry::RegistryInputs inputs {.data_dir = data()};
        for (auto& [handle, role] : parked) {
            inputs.dormant.push_back(zerudur_runtime::registry::FoundSession {
                .summary = {.name = handle, .handle = handle, .role = role},
                .working_folder = dir.path().string(),
                .task = zerudur_events::TaskId {zerudur_events::new_v7_uuid()},
            });
        }
        registry.reset();
        registry = zerudur_runtime::registry::StandardCoordinatorRegistry::create(std::move(inputs));
    }

    [[nodiscard]] std::filesystem::path data() const { return dir.path() / "data"; }
    [[nodiscard]] SettingsSaveServices services() { return {*settings, *router, *registry, *catalogs, nullptr}; }
    [[nodiscard]] Settings on_disk() const
    {
        auto loaded = Settings::load(data());
        EXPECT_TRUE(loaded.has_value());
        return loaded ? loaded->settings : Settings {};
    }
    // The present settings with one role rebound.
    [[nodiscard]] Settings edited_with(ModelRole role, redozuv_ivadidad::ModelBinding binding) const
    {
        auto edited = settings->read_settings();
        edited.bindings.insert_or_assign(role, std::move(binding));
        return edited;
    }

    platform_test::TempDir dir;
    zerudur_router::test::FakeOpenRouter fake;
    std::optional<zerudur_events::writer::EventLog> journal_log;
    std::shared_ptr<zerudur_router::router::Router> router;
    std::optional<settings_access::SettingsAccess> settings;
    std::optional<redozuv_ivadidad::catalog_cache::ModelCatalogs> catalogs;
    zerudur_runtime::registry::OwnedRegistry registry;
    redozuv_ivadidad::ModelBinding present_planner;
};

TEST_F(SettingsSave, EqualBindingsSaveWithoutCatalogsAndKeepEveryOtherFieldPresent)
{
    // No key at all: an unchanged save reads none.
    ASSERT_TRUE(redozuv_ivadidad::keyring::delete_openrouter_key().has_value());
    auto edited = settings->read_settings();
    edited.observer_enabled = !edited.observer_enabled; // not the save's to change
    edited.allow_provider_fallback = !edited.allow_provider_fallback;

    auto outcome = save_settings(services(), edited, std::nullopt, "desktop");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(std::get<SettingsSaved>(*outcome), (SettingsSaved {0, 0}));
    EXPECT_EQ(encode_settings_save_outcome(*outcome), R"({"status":"saved","affectedChats":0,"deferredChats":0})");
    EXPECT_TRUE(fake.server.requests().empty());
    EXPECT_EQ(settings->read_settings().observer_enabled, !edited.observer_enabled);
    EXPECT_EQ(on_disk().allow_provider_fallback, !edited.allow_provider_fallback);
}

TEST_F(SettingsSave, IncompleteBindingsAreRefusedBeforeAnyRequest)
{
    struct Case {
        std::string_view name;
        redozuv_ivadidad::ModelBinding binding;
        std::string message;
    };
    const Case cases[] = {
        {"no model", make_model_binding("", "novita/fp8"), "this role needs a model"},
        {"a model without an upstream", make_model_binding("p/new", ""), "this role needs a provider"},
    };
    const auto before = on_disk();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = save_settings(services(), edited_with(ModelRole::Tester, c.binding), std::nullopt, "desktop");
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), (SettingsIpcError {.code = SettingsIpcCode::Validation, .message = c.message, .role = "tester"}));
        EXPECT_EQ(encode_settings_ipc_error(outcome.error()), fmt::format(R"({{"code":"validation","message":"{}","role":"tester"}})", c.message));
    }
    EXPECT_TRUE(fake.server.requests().empty());
    EXPECT_EQ(on_disk(), before);
}

TEST_F(SettingsSave, AChangedRoleWithSessionsAsksFirstThenSavesTheChoice)
{
    open_registry({{"planner-parked-0d7e", zerudur_events::schema::AgentRole::Planner},
                   {"tester-parked-11aa", zerudur_events::schema::AgentRole::Tester}});
    router->register_session("planner-live-one", ModelRole::Planner);
    router->register_session("planner-live-two", ModelRole::Planner);
    fake.server.answer("GET", "/api/v1/models/p/new/endpoints", {.body = endpoints_body("Fast/FP8")});
    const auto before = on_disk();
    auto edited = edited_with(ModelRole::Planner, make_model_binding("p/new", "fast/fp8"));

    auto asked = save_settings(services(), edited, std::nullopt, "desktop");
    ASSERT_TRUE(asked.has_value()) << asked.error().message;
    const RoleChangeDecision decision {.role = "planner", .current_model = present_planner.model, .new_model = "p/new", .live_agents = 2, .parked_agents = 1};
    EXPECT_EQ(std::get<DecisionNeeded>(*asked).decisions, std::vector<RoleChangeDecision> {decision});
    EXPECT_EQ(encode_settings_save_outcome(*asked),
              fmt::format(R"({{"status":"decisionNeeded","decisions":[{{"role":"planner","currentModel":"{}","newModel":"p/new","liveAgents":2,"parkedAgents":1}}]}})",
                          present_planner.model));
    EXPECT_EQ(on_disk(), before);
    EXPECT_TRUE(fake.server.requests().empty());

    platform_test::LogCapture logs;
    auto saved = save_settings(services(), edited, RoleChangeChoices {{ModelRole::Planner, RoleChangeChoice::MoveAll}}, "desktop");
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(std::get<SettingsSaved>(*saved), (SettingsSaved {3, 3}));

    // The upstream as the catalog spells it, in the file, in memory and in the router.
    auto expected_binding = make_model_binding("p/new", "Fast/FP8");
    auto stored = on_disk();
    EXPECT_EQ(stored.bindings.at(ModelRole::Planner), expected_binding);
    EXPECT_EQ(settings->read_settings(), stored);
    EXPECT_EQ(router->role_binding(ModelRole::Planner), expected_binding);
    // One directive per session of the role, written with the bindings.
    const WakeSet directive {.binding = expected_binding, .outgoing = present_planner};
    EXPECT_EQ(stored.pending_wake_bindings,
              (redozuv_ivadidad::PendingWakeBindings {{"planner-live-one", directive}, {"planner-live-two", directive}, {"planner-parked-0d7e", directive}}));
    EXPECT_EQ(fake.requests_to("/api/v1/models/p/new/endpoints"), 1u);
    EXPECT_EQ(fake.server.requests().front().header("authorization"), fmt::format("Bearer {}", kKey));
    // Every session that got a directive is handed on to the nudge.
    auto lines = logs.lines();
    for (std::string_view session : {"planner-live-one", "planner-live-two", "planner-parked-0d7e"}) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("binding-consult nudge undelivered") != std::string::npos && line.find(session) != std::string::npos;
        })) << session;
    }

    // Keeping the chats on their model pins the binding they are on: the earlier move has not
    // settled yet, so that is still the one before it.
    fake.server.answer("GET", "/api/v1/models/p/newer/endpoints", {.body = endpoints_body("fast/fp8")});
    auto kept = save_settings(services(), edited_with(ModelRole::Planner, make_model_binding("p/newer", "fast/fp8")),
                              RoleChangeChoices {{ModelRole::Planner, RoleChangeChoice::KeepExisting}}, "phone");
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    EXPECT_EQ(std::get<WakePin>(on_disk().pending_wake_bindings.at("planner-live-one")).binding, present_planner);
}

TEST_F(SettingsSave, ABindingSavedDuringTheCatalogFetchIsNotLost)
{
    auto other_writer_binding = make_model_binding("q/meanwhile", "somewhere/fp8");
    fake.server.handle("GET", "/api/v1/models/p/new/endpoints", [&](const platform_test::RecordedRequest&) {
        // Another settings writer commits while the save validates without the lock.
        auto guard = settings->settings_write_lock();
        auto changed = settings->read_settings();
        changed.bindings.insert_or_assign(ModelRole::Tester, other_writer_binding);
        EXPECT_TRUE(changed.save().has_value());
        settings->replace_settings(guard, std::move(changed));
        return platform_test::Reply {.body = endpoints_body("fast/fp8")};
    });
    auto saved = save_settings(services(), edited_with(ModelRole::Planner, make_model_binding("p/new", "fast/fp8")), std::nullopt, "desktop");
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    auto stored = on_disk();
    EXPECT_EQ(stored.bindings.at(ModelRole::Planner).model, "p/new");
    EXPECT_EQ(stored.bindings.at(ModelRole::Tester), other_writer_binding);
    EXPECT_EQ(settings->read_settings(), stored);
    EXPECT_EQ(router->role_binding(ModelRole::Tester), other_writer_binding);
}

TEST_F(SettingsSave, CatalogAndPlanFailuresSaveNothing)
{
    fake.server.answer("GET", "/api/v1/models/p/new/endpoints", {.status = 401, .body = fmt::format("bad key {}", kKey)});
    auto plan_binding = make_model_binding("gpt-9", "chatgpt");
    plan_binding.kind = redozuv_ivadidad::EndpointKind::OpenaiPlan;
    struct Case {
        std::string_view name;
        ModelRole role;
        redozuv_ivadidad::ModelBinding binding;
        SettingsIpcError expected;
    };
    const Case cases[] = {
        {"the key refused",
         ModelRole::Planner,
         make_model_binding("p/new", "fast/fp8"),
         {.code = SettingsIpcCode::Catalog, .message = "Invalid or unauthorized OpenRouter API key.", .role = "planner",
          .binding_code = "catalog_unauthorized"}},
        {"a plan without an account",
         ModelRole::Tav,
         plan_binding,
         {.code = SettingsIpcCode::Validation, .message = "no ChatGPT account is connected", .provider = "chatgpt"}},
    };
    const auto before = on_disk();
    platform_test::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = save_settings(services(), edited_with(c.role, c.binding), std::nullopt, "desktop");
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), c.expected);
    }
    EXPECT_EQ(on_disk(), before);
    EXPECT_EQ(settings->read_settings(), before);
    EXPECT_EQ(fake.server.requests().size(), 1u) << "the plan binding fails before any request";
    // The catalog failure is logged with its status, and never with the key.
    auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("OpenRouter catalog HTTP error") != std::string::npos && line.find("status=401") != std::string::npos;
    }));
    for (const auto& line : lines)
        EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST(SettingsIpc, PlanErrorsBecomeSettingsErrors)
{
    using redozuv_ivadidad::plan::PlanError;
    using redozuv_ivadidad::plan::PlanErrorKind;
    struct Case {
        std::string_view name;
        PlanError error;
        SettingsIpcCode code;
    };
    const Case cases[] = {
        {"network", PlanError::simple(PlanErrorKind::Network, "reset"), SettingsIpcCode::Catalog},
        {"pass-through", PlanError::status_error("quota", std::nullopt, 429), SettingsIpcCode::Catalog},
        {"listener", PlanError::simple(PlanErrorKind::Listen, "busy"), SettingsIpcCode::Catalog},
        {"keychain", PlanError::simple(PlanErrorKind::KeychainUnavailable, "locked"), SettingsIpcCode::Keychain},
        {"too large", PlanError {.kind = PlanErrorKind::CredentialsTooLarge, .size = 9000, .limit = 4096}, SettingsIpcCode::Keychain},
        {"expired", PlanError::simple(PlanErrorKind::Expired), SettingsIpcCode::Validation},
        {"cancelled is a validation failure", PlanError::simple(PlanErrorKind::Cancelled), SettingsIpcCode::Validation},
        {"port in use", PlanError {.kind = PlanErrorKind::PortInUse, .port = 1455}, SettingsIpcCode::Validation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ipc = plan_error_to_ipc("xai", c.error);
        EXPECT_EQ(ipc.code, c.code);
        EXPECT_EQ(ipc.message, c.error.to_string());
        EXPECT_EQ(ipc.provider, "xai");
        EXPECT_FALSE(ipc.role.has_value());
    }
    auto without = plan_error_to_ipc(std::nullopt, PlanError::simple(PlanErrorKind::Network, "reset"));
    EXPECT_EQ(encode_settings_ipc_error(without),
              R"({"code":"catalog","message":"network error reaching the plan endpoint: reset"})");
}

} // namespace
} // namespace vudivir_iduz::commands
