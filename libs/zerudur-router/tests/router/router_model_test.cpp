#include "zerudur_router/router/router_model.h"

#include "router_fixture.h"

#include <gtest/gtest.h>

namespace zerudur_router::router {
namespace {

using redozuv_ivadidad::ModelRole;
using test::openrouter_binding;
using test::settings_with;

TEST(RouterModel, WithoutAnyBindingChatIsRefusedAndTheWindowIsUnknown)
{
    test::JournalLog log;
    auto router = test::make_router(test::config_for(log, settings_with({})));
    RouterModel model(router, "leader-1", std::nullopt, ModelRole::Leader, std::nullopt);

    zerudur_core::model::ChatRequest request;
    request.messages.push_back(zerudur_core::model::plain_message(zerudur_core::model::ChatRole::User, "hi"));
    const auto opened = model.chat(request, {});
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().to_string(), "configuration error: no model is bound for leader — pick one in Settings");
    EXPECT_EQ(model.context_window(), 0u);
    EXPECT_TRUE(log.events().empty());
}

TEST(RouterModel, BindingResolutionOrder)
{
    test::JournalLog log;
    auto router = test::make_router(test::config_for(log, settings_with({{ModelRole::Leader, openrouter_binding("role/m")}})));
    RouterModel model(router, "leader-1", std::nullopt, ModelRole::Leader, std::nullopt);

    EXPECT_EQ(model.resolve_binding(), openrouter_binding("role/m"));
    // The cache survives a change of the role's binding until refreshed or cleared.
    router->apply_bindings(settings_with({{ModelRole::Leader, openrouter_binding("role/new")}}));
    EXPECT_EQ(model.resolve_binding(), openrouter_binding("role/m"));
    EXPECT_EQ(model.role_binding(), openrouter_binding("role/new"));
    model.clear_cached_binding();
    EXPECT_EQ(model.resolve_binding(), openrouter_binding("role/new"));

    model.set_session_binding(openrouter_binding("own/m"));
    model.refresh_binding();
    EXPECT_EQ(model.resolve_binding(), openrouter_binding("own/m"));
    EXPECT_EQ(model.router_binding(), openrouter_binding("own/m"));
    model.set_session_binding(std::nullopt);
    model.refresh_binding();
    EXPECT_EQ(model.resolve_binding(), openrouter_binding("role/new"));
}

TEST(RouterModel, ScopesAndLifetime)
{
    test::JournalLog log;
    auto router = test::make_router(test::config_for(log, settings_with({})));
    const ScopeId first {1};
    const ScopeId second {2};
    {
        RouterModel model(router, "leader-1", std::nullopt, ModelRole::Leader, first);
        EXPECT_EQ(model.scope(), first);
        model.close_scope(second);
        EXPECT_EQ(model.scope(), first) << "only the open scope closes";
        model.close_scope(first);
        EXPECT_EQ(model.scope(), std::nullopt);
        model.open_scope(second);
        EXPECT_EQ(model.scope(), second);

        model.report_context_usage(10, 100);
        model.report_compaction_state(zerudur_core::model::CompactionState::Requested);
        EXPECT_EQ(router->request_compaction("leader-1"), kCompactionAlreadyPending);
        EXPECT_EQ(router->sessions_with_role(ModelRole::Leader), std::vector<std::string> {"leader-1"});
    }
    EXPECT_TRUE(router->sessions_with_role(ModelRole::Leader).empty()) << "dropping the model forgets the session";
}

TEST(RouterModel, ANewModelOfAKeyStartsFreshAndItsPredecessorCannotForgetIt)
{
    test::JournalLog log;
    auto router = test::make_router(test::config_for(log, settings_with({{ModelRole::Leader, openrouter_binding("role/m")}})));

    // Built one after the other: the second inherits none of the first's per-key state.
    {
        RouterModel first(router, "leader-1", std::nullopt, ModelRole::Leader, std::nullopt);
        first.set_session_binding(openrouter_binding("own/m"));
        first.report_context_usage(500, 1000);
        first.report_compaction_state(zerudur_core::model::CompactionState::Requested);
    }
    router->set_session_override("leader-1", openrouter_binding("stray/m")); // nothing to set: the key is gone
    RouterModel second(router, "leader-1", std::nullopt, ModelRole::Leader, std::nullopt);
    EXPECT_EQ(second.router_binding(), openrouter_binding("role/m"));
    auto state = router->session_model_state("leader-1");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->override_binding, std::nullopt);
    EXPECT_EQ(state->context_used, 0u);
    EXPECT_EQ(state->compaction_state, 0u);

    // Overlapping: the successor clears what its live predecessor set, and the predecessor's end
    // leaves the successor's entry in place.
    auto older = std::make_unique<RouterModel>(router, "leader-2", std::nullopt, ModelRole::Leader, std::nullopt);
    older->set_session_binding(openrouter_binding("own/m"));
    RouterModel newer(router, "leader-2", std::nullopt, ModelRole::Leader, std::nullopt);
    EXPECT_EQ(newer.router_binding(), openrouter_binding("role/m"));
    newer.set_session_binding(openrouter_binding("newer/m"));
    older.reset();
    EXPECT_EQ(newer.router_binding(), openrouter_binding("newer/m"));
    EXPECT_EQ(router->sessions_with_role(ModelRole::Leader), (std::vector<std::string> {"leader-1", "leader-2"}));
}

} // namespace
} // namespace zerudur_router::router
