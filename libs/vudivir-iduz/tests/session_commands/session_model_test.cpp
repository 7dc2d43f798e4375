// The session model commands over the host the production boot builds (`start_host` with the router
// pointed at the fake OpenRouter): dormant state read from a conversation's own log, the compaction
// request against the router's session table and the real registry, and binding changes that reach
// the router and the settings file.
#include "vudivir_iduz/session_commands/session_model.h"

#include "vudivir_iduz/catalogs/router_endpoint_catalog.h"
#include "vudivir_iduz/settings_access/settings_access.h"
#include "vudivir_iduz/state/app_state.h"
#include "vudivir_iduz/state/conversation_registry.h"

#include "../state/boot_fixture.h"

#include "redozuv_ivadidad/keyring/items.h"
#include "redozuv_ivadidad/keyring/memory_store.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include "../../../zerudur-router/tests/router/fake_openrouter.h"

#include <gtest/gtest.h>

namespace vudivir_iduz::session_commands {
namespace {

namespace schema = zerudur_events::schema;
using redozuv_ivadidad::make_model_binding;
using zerudur_runtime::registry::Roster;

struct Host {
    zerudur_router::test::FakeOpenRouter fake;
    state::test::BootFolder folder;
    std::optional<state::AppState> state;
    std::map<std::string, zerudur_core::ingress::SessionIngress> queues;

    Host()
    {
        (void)redozuv_ivadidad::keyring::install_default_credential_store(std::make_shared<redozuv_ivadidad::keyring::MemoryCredentialStore>());
        EXPECT_TRUE(redozuv_ivadidad::keyring::store_openrouter_key("sk-or-v1-sessionmodeltestkey0000000000").has_value());
        fake.server.answer("GET", "/api/v1/models/p/next/endpoints",
                           {.body = R"({"data":{"endpoints":[{"tag":"fast/fp8","provider_name":"F","context_length":90000,"supported_parameters":["tools","reasoning"]}]}})"});
        fake.server.answer("GET", "/api/v1/models", {.body = R"({"data":[{"id":"p/next","name":"n"}]})"});
        auto options = folder.options();
        options.openrouter_base_url = fake.server.url("");
        options.http_client_options.ca_bundle_path = fake.server.ca_bundle_path();
        auto booted = state::start_host(options);
        EXPECT_TRUE(booted.has_value()) << (booted ? "" : booted.error().error);
        if (booted)
            state.emplace(std::move(*booted));
    }

    SessionModelServices services() { return session_model_services(*state); }
    zerudur_runtime::registry::StandardCoordinatorRegistry& registry() { return *state->runtime.factory.registry; }

    // A live entry in the real registry whose queue the test reads, as a running session's would be.
    void add_live(const std::string& handle, bool frozen = false)
    {
        auto [sender, ingress] = zerudur_core::ingress::SessionIngress::create();
        zerudur_runtime::registry::LiveEntry entry {.inbound = sender};
        entry.summary.handle = handle;
        entry.summary.name = handle;
        entry.summary.frozen = frozen ? 1 : 0;
        entry.ingress_shared = ingress.shared();
        registry().with_roster([&](Roster& roster) { roster.live.insert_or_assign(handle, std::move(entry)); });
        queues.emplace(handle, std::move(ingress));
    }

    void append_to(const zerudur_events::TaskId& task, const std::vector<schema::EventPayload>& payloads)
    {
        const auto path = zerudur_events::store::task_events_db_path(folder.data, task);
        std::filesystem::create_directories(path.parent_path());
        auto log = zerudur_events::writer::EventLog::open(path, zerudur_events::store::LogScope::task(task));
        ASSERT_TRUE(log) << log.error().to_string();
        for (const auto& payload : payloads)
            ASSERT_TRUE(log->writer.append(payload, "agent:tav"));
    }
};

schema::EventPayload usage(std::uint32_t tokens) { return schema::EventPayload {schema::SessionContextUsageUpdated {tokens}}; }

TEST(SessionModel, ADormantConversationIsReadFromItsOwnLog)
{
    Host host;
    ASSERT_TRUE(host.state);
    const auto tav_default = *host.state->router->role_binding(ModelRole::Tav);

    // A second conversation the operator wrote in: listed and active, yet with no session standing (the
    // boot stands up only the canonical one) and no log, so only its log is missing.
    const zerudur_events::TaskId dormant {platform::new_uuid_v7()};
    host.state->conversations->create_blank_clone(dormant, 1);
    host.state->conversations->touch_and_persist(dormant, "hello", 2);
    const auto handle = zerudur_runtime::factory::tav_session_handle(dormant);
    auto unreadable = read_session_model_state(host.services(), handle);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().code, SessionModelIpcCode::Persistence);
    EXPECT_TRUE(unreadable.error().message.starts_with("could not read model state for dormant session '" + handle + "': "));

    host.append_to(dormant, {usage(1200)});
    auto fresh = read_session_model_state(host.services(), handle);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
    EXPECT_EQ(fresh->role, ModelRole::Tav);
    EXPECT_FALSE(fresh->override_binding.has_value());
    EXPECT_EQ(fresh->default_binding, tav_default);
    EXPECT_EQ(fresh->effective_binding, tav_default);
    EXPECT_EQ(fresh->context_tokens, 1200u);
    EXPECT_EQ(fresh->compaction_status, CompactionStatus::Normal);

    // A compaction newer than the last usage figure empties the context; a binding change overrides.
    host.append_to(dormant,
                   {schema::EventPayload {schema::Compaction {}},
                    schema::EventPayload {schema::SessionModelBindingChanged {.model = "p/next", .upstream = "fast/fp8", .effort = {}, .kind = {}}}});
    auto compacted = read_session_model_state(host.services(), handle);
    ASSERT_TRUE(compacted.has_value()) << compacted.error().message;
    EXPECT_EQ(compacted->context_tokens, 0u);
    EXPECT_EQ(compacted->override_binding, make_model_binding("p/next", "fast/fp8"));
    EXPECT_EQ(compacted->effective_binding, make_model_binding("p/next", "fast/fp8"));
    EXPECT_TRUE(encode_session_model_state(*compacted).starts_with(R"({"role":"tav","defaultBinding":)")) << encode_session_model_state(*compacted);

    host.append_to(dormant, {schema::EventPayload {schema::SessionModelBindingChanged {.model = "p/next", .upstream = {}, .effort = {}, .kind = {}}}});
    auto broken = read_session_model_state(host.services(), handle);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), (SessionModelIpcError {SessionModelIpcCode::Persistence, "the latest session model binding event is structurally invalid"}));
}

TEST(SessionModel, SessionsWithoutModelStateAreNoLongerAvailable)
{
    Host host;
    ASSERT_TRUE(host.state);
    const zerudur_events::TaskId clone {platform::new_uuid_v7()};
    host.state->conversations->create_blank_clone(clone, 1);
    const zerudur_events::TaskId project_task {platform::new_uuid_v7()};
    for (const auto& id : {zerudur_runtime::factory::tav_session_handle(clone),
                           zerudur_runtime::factory::make_session_handle("implementer", project_task.value), std::string("not-a-handle")}) {
        auto read = read_session_model_state(host.services(), id);
        ASSERT_FALSE(read.has_value()) << id;
        EXPECT_EQ(read.error(), (SessionModelIpcError {SessionModelIpcCode::NoSuchSession, "session '" + id + "' is no longer available"}));
        // The compaction request answers the failed read unchanged.
        auto compaction = request_session_compaction(host.services(), id, "desktop");
        ASSERT_FALSE(compaction.has_value());
        EXPECT_EQ(compaction.error(), read.error());
    }
}

TEST(SessionModel, CompactionRequests)
{
    Host host;
    ASSERT_TRUE(host.state);
    auto& router = *host.state->router;
    const std::string live = "implementer-" + platform::new_uuid_v7().to_string();
    const std::string gone = "implementer-" + platform::new_uuid_v7().to_string();
    for (const auto& key : {live, gone})
        router.register_session(key, ModelRole::Implementer);

    // The window is not known yet.
    auto early = request_session_compaction(host.services(), live, "desktop");
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error(), (SessionModelIpcError {SessionModelIpcCode::Activation, "the context window is still resolving; compaction is not available yet"}));

    for (const auto& key : {live, gone})
        router.set_context_usage(key, 5000, 90000);
    host.add_live(live);
    auto queued = request_session_compaction(host.services(), live, "desktop");
    ASSERT_TRUE(queued.has_value()) << queued.error().message;
    EXPECT_EQ(queued->compaction_status, CompactionStatus::Queued);
    // A second request while the first waits reads the state and sends nothing more.
    auto again = request_session_compaction(host.services(), live, "desktop");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->compaction_status, CompactionStatus::Queued);
    auto items = host.queues.at(live).take_all();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<zerudur_core::ingress::CompactionRequestKind>(items[0].kind));
    EXPECT_EQ(items[0].source.to_actor_id(), "operator:desktop");

    // The router knows the session but the registry has nobody to hand the request to.
    auto refused = request_session_compaction(host.services(), gone, "phone");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (SessionModelIpcError {SessionModelIpcCode::Delivery, "no standing session '" + gone + "' to submit to"}));
    EXPECT_EQ(read_session_model_state(host.services(), gone)->compaction_status, CompactionStatus::Error);
}

TEST(SessionModel, BindingChangesReachTheRouterAndTheSettingsFile)
{
    Host host;
    ASSERT_TRUE(host.state);
    auto& router = *host.state->router;
    const std::string fenced = "implementer-" + platform::new_uuid_v7().to_string();
    router.register_session(fenced, ModelRole::Implementer);
    host.add_live(fenced, /*frozen=*/true);
    const auto before = router.session_state(fenced);
    ASSERT_TRUE(before.has_value());

    // Bad input is refused before anything is sent or saved.
    auto bad = set_session_model_binding(host.services(), fenced, make_model_binding("p/next", "nowhere/x"), "desktop");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, SessionModelIpcCode::Validation);

    // A frozen session cannot take the change now: it is kept as a durable directive.
    auto kept = set_session_model_binding(host.services(), fenced, make_model_binding("p/next", "FAST/fp8"), "desktop");
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    const auto checked = make_model_binding("p/next", "fast/fp8");
    auto stored = redozuv_ivadidad::Settings::load(host.folder.data);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->settings.pending_wake_bindings.at(fenced),
              (redozuv_ivadidad::WakeBindingDirective {redozuv_ivadidad::WakeSet {.binding = checked, .outgoing = *before}}));
    EXPECT_TRUE(host.queues.at(fenced).take_all().empty());

    // The role change moves the role in settings.json and in the router: the next call of every
    // session of the role is made with it.
    auto moved = set_session_role_binding(host.services(), fenced, make_model_binding("p/next", "fast/fp8"), "desktop");
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(moved->default_binding, checked);
    EXPECT_EQ(router.role_binding(ModelRole::Implementer), checked);
    EXPECT_EQ(router.session_state(fenced), checked);
    stored = redozuv_ivadidad::Settings::load(host.folder.data);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->settings.bindings.at(ModelRole::Implementer), checked);
    EXPECT_EQ(host.state->settings->read_settings(), stored->settings);
}

} // namespace
} // namespace vudivir_iduz::session_commands
