// The small settings commands through the real dispatcher over a booted host: saved setups
// replaced in place or appended and removed by trimmed name, the observer switch and provider
// fallback, each saved to settings.json before the live settings and the switch change.
#include "shell/dispatch_fixture.h"

#include <platform/codec/json_value.h>
#include <platform/codec/value_decode.h>
#include <redozuv_ivadidad/settings.h>
#include <vudivir_iduz/settings_access/settings_access.h>
#include <zerudur_runtime/registry/registry.h>

namespace dovuzuz_uza::shell {
namespace {

using test_support::DispatchFixture;

std::vector<std::string> setup_names(const redozuv_ivadidad::Settings& settings)
{
    std::vector<std::string> names;
    for (const auto& setup : settings.saved_setups)
        names.push_back(setup.name);
    return names;
}

TEST(SettingsChangeCommands, SetupsAndSwitchesAreSavedThenApplied)
{
    DispatchFixture fixture;
    fixture.boot_with_host();
    auto state = fixture.state();
    auto& settings = *state->settings;
    // Every role bound as the present settings bind it: a setup that validates.
    auto document = platform::codec::parse_json_value(redozuv_ivadidad::serialize_settings(settings.read_settings()).value()).value();
    const auto bindings = platform::codec::to_json_text(std::get<platform::codec::JsonValue::Object>(document.value).at("bindings"));
    auto setup = [&bindings](std::string_view name) { return R"({"setup":{"name":")" + std::string(name) + R"(","bindings":)" + bindings + "}}"; };
    const auto before = setup_names(settings.read_settings());

    struct Case {
        std::string_view name;
        std::string command, arguments;
        bool ok;
        std::vector<std::string> added; // the setups after the ones present at boot
    };
    const Case cases[] = {
        {"a new setup goes last, its name trimmed", "model_setup_upsert", setup("  Mine "), true, {"Mine"}},
        {"another", "model_setup_upsert", setup("Other"), true, {"Mine", "Other"}},
        {"the same name keeps its place", "model_setup_upsert", setup("Mine"), true, {"Mine", "Other"}},
        {"a setup without its roles is refused", "model_setup_upsert", R"({"setup":{"name":"Bad","bindings":{}}})", false, {"Mine", "Other"}},
        {"removed by its trimmed name", "model_setup_delete", R"({"name":"  Mine  "})", true, {"Other"}},
        {"a name nothing matches", "model_setup_delete", R"({"name":"nobody"})", true, {"Other"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = fixture.call(c.command, c.arguments);
        EXPECT_EQ(outcome.ok, c.ok) << outcome.json;
        if (!c.ok) {
            EXPECT_TRUE(outcome.json.starts_with(R"({"code":"validation","message":)")) << outcome.json;
        }
        auto expected = before;
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(setup_names(settings.read_settings()), expected);
        EXPECT_EQ(setup_names(redozuv_ivadidad::Settings::load(fixture.data_dir()).value().settings), expected);
    }

    EXPECT_EQ(fixture.call("observer_set_enabled", R"({"enabled":false})"), (CallOutcome {true, "null"}));
    EXPECT_FALSE(settings.read_settings().observer_enabled);
    EXPECT_FALSE(state->runtime.factory.registry->observer_switch()->load());
    EXPECT_EQ(fixture.call("observer_set_enabled", R"({"enabled":true})"), (CallOutcome {true, "null"}));
    EXPECT_TRUE(state->runtime.factory.registry->observer_switch()->load());
    EXPECT_EQ(fixture.call("provider_fallback_set", R"({"enabled":true})"), (CallOutcome {true, "null"}));
    EXPECT_TRUE(settings.read_settings().allow_provider_fallback);
    EXPECT_TRUE(redozuv_ivadidad::Settings::load(fixture.data_dir()).value().settings.allow_provider_fallback);
    EXPECT_FALSE(fixture.call("provider_fallback_set", R"({"enabled":"yes"})").ok);
}

} // namespace
} // namespace dovuzuz_uza::shell
