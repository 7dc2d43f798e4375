#include "redozuv_ivadidad/settings.h"
#include "redozuv_ivadidad/startup_settings.h"

#include <platform_test/files.h>
#include <platform_test/temp_dir.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

namespace redozuv_ivadidad {
namespace {

using platform_test::read_file;
using platform_test::write_file;

namespace fs = std::filesystem;

std::expected<LoadedSettings, SettingsError> load_document(const platform_test::TempDir& dir, std::string_view document)
{
    write_file(settings_file_path(dir.path()), document);
    return Settings::load(dir.path());
}

TEST(DataDir, ResolutionInItsOrderOfFallbacks)
{
    using Env = std::map<std::string, std::string>;
    struct Case {
        std::string name;
        Env env;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"explicit, trimmed", {{"ZODOROR_EVOR_ODE", "  /data/kv dir \t"}, {"HOME", "/home/op"}}, "/data/kv dir"},
        {"explicit relative", {{"ZODOROR_EVOR_ODE", "rel/dir"}}, "rel/dir"},
        {"explicit blank falls through", {{"ZODOROR_EVOR_ODE", "   "}, {"XDG_DATA_HOME", "/xdg"}}, "/xdg/Kestrovin"},
        {"xdg", {{"XDG_DATA_HOME", "/xdg/"}, {"HOME", "/home/op"}}, "/xdg/Kestrovin"},
        {"xdg empty falls through", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/op"}}, "/home/op/.local/share/Kestrovin"},
        {"home only", {{"HOME", "/home/op"}}, "/home/op/.local/share/Kestrovin"},
        {"explicit not UTF-8 counts as unset", {{"ZODOROR_EVOR_ODE", "/bad\xFF"}, {"HOME", "/h"}}, "/h/.local/share/Kestrovin"},
        {"nothing", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = resolve_data_dir([&](std::string_view name) -> std::optional<std::string> {
            auto found = c.env.find(std::string(name));
            return found == c.env.end() ? std::nullopt : std::optional(found->second);
        });
        if (c.expected)
            EXPECT_EQ(result.value(), fs::path(*c.expected));
        else
            EXPECT_EQ(result.error().to_string(),
                      "Kestrovin could not work out where to keep your data: this system has no XDG_DATA_HOME or HOME set. Set ZODOROR_EVOR_ODE "
                      "to a folder you can write to and start Kestrovin again.");
    }
}

TEST(Settings, MissingFileGivesDefaultsAndWritesNothing)
{
    platform_test::TempDir dir;
    auto loaded = Settings::load(dir.path());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->settings.permission_rules_seeded);
    EXPECT_TRUE(loaded->settings.observer_enabled);
    EXPECT_EQ(loaded->settings.permission_rules.size(), 51u);
    EXPECT_EQ(loaded->settings.applied_preset->id, PresetId::Cheaper);
    EXPECT_EQ(loaded->settings.data_dir, dir.path());
    EXPECT_FALSE(fs::exists(settings_file_path(dir.path())));
}

TEST(Settings, EmptyObjectLoadsWithFilledDefaults)
{
    platform_test::TempDir dir;
    auto loaded = load_document(dir, "{}");
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    const Settings& s = loaded->settings;
    EXPECT_EQ(s.bindings, setup_preset_bindings(kDefaultPresetIndex));
    EXPECT_EQ(s.permission_rules.size(), 51u);
    EXPECT_TRUE(s.permission_rules_seeded);
    ASSERT_TRUE(s.applied_preset);
    EXPECT_EQ(s.applied_preset->id, PresetId::Cheaper);
    EXPECT_FALSE(s.allow_provider_fallback);
    EXPECT_TRUE(s.observer_enabled);
    EXPECT_EQ(s.permission_mode, PermissionMode::Auto);
    EXPECT_FALSE(s.kimi_device_id);
    EXPECT_TRUE(s.extra.empty());
}

TEST(Settings, DocumentsThatFailTheWholeLoad)
{
    struct Case {
        std::string name, document;
        SettingsErrorKind kind;
        std::string fragment; // part of the display text
    };
    const Case cases[] = {
        {"array", "[]", SettingsErrorKind::Parse, "struct Settings"},
        {"two objects", "{} {}", SettingsErrorKind::Parse, "failed to parse settings JSON: "},
        {"empty file", "", SettingsErrorKind::Parse, "failed to parse settings JSON: "},
        {"byte-order mark", "\xEF\xBB\xBF{}", SettingsErrorKind::Parse, "byte-order mark"},
        {"not UTF-8", "{\"extra\": \"\xFF\"}", SettingsErrorKind::Read, "failed to read settings: "},
        {"observer null", R"({"observer_enabled": null})", SettingsErrorKind::Parse, "expected a boolean"},
        {"fallback as number", R"({"allow_provider_fallback": 1})", SettingsErrorKind::Parse, "expected a boolean"},
        {"fallback as string", R"({"allow_provider_fallback": "true"})", SettingsErrorKind::Parse, "expected a boolean"},
        {"mode capitalised", R"({"permission_mode": "Auto"})", SettingsErrorKind::Parse, "`auto`, `rules_only`, `accept_all`"},
        {"kimi id number", R"({"kimi_device_id": 7})", SettingsErrorKind::Parse, "expected a string"},
        {"partial binding", R"({"bindings": {"planner": {"model": "a/b", "upstream": ""}}})", SettingsErrorKind::InvalidBinding,
         "invalid model binding for planner: binding is partially configured — upstream is empty."},
        {"bad slug", R"({"bindings": {"tester": {"model": "a//b", "upstream": "x"}}})", SettingsErrorKind::InvalidBinding,
         "invalid model binding for tester: model slug must be"},
        {"duplicate MCP names",
         R"({"mcp_servers": [{"name": "a", "transport": {"kind": "stdio", "command": "x"}}, {"name": "a", "transport": {"kind": "stdio", "command": "y"}}]})",
         SettingsErrorKind::InvalidMcp, "invalid MCP server configuration: duplicate MCP server name `a`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::TempDir dir;
        auto loaded = load_document(dir, c.document);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind, c.kind);
        EXPECT_NE(loaded.error().to_string().find(c.fragment), std::string::npos) << loaded.error().to_string();
    }
}

// A settings file nested deeper than outside JSON may be is refused as unparsable wherever the depth
// sits (an unknown key the file keeps, a repeated key, a known record), instead of running the
// loading thread out of stack while the document is copied or walked; within the limit it loads.
TEST(Settings, DeepNestingIsRefusedWhereverItSits)
{
    auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); };
    auto deep_objects = [](int depth) {
        std::string text;
        for (int level = 0; level < depth; ++level)
            text += R"({"k":)";
        return text + "1" + std::string(static_cast<std::size_t>(depth), '}');
    };
    struct Place {
        std::string name;
        std::string (*document)(const std::string& value);
    };
    const Place places[] = {
        {"unknown key", [](const std::string& value) { return R"({"extra": )" + value + "}"; }},
        {"repeated unknown key", [](const std::string& value) { return R"({"extra": 1, "extra": )" + value + R"(, "extra": )" + value + "}"; }},
        {"repeated known key", [](const std::string& value) { return R"({"bindings": {}, "bindings": {"x": )" + value + "}}"; }},
        {"unknown key of an MCP server",
         [](const std::string& value) { return R"({"mcp_servers": [{"name": "a", "transport": {"kind": "stdio", "command": "x"}, "extra": )" + value + "}]}"; }},
    };
    for (const auto& place : places) {
        for (const int depth : {200, 58000, 87000}) {
            for (const bool objects : {false, true}) {
                SCOPED_TRACE(place.name + " depth " + std::to_string(depth) + (objects ? " objects" : " arrays"));
                platform_test::TempDir dir;
                auto loaded = load_document(dir, place.document(objects ? deep_objects(depth) : nested(depth)));
                ASSERT_FALSE(loaded);
                EXPECT_EQ(loaded.error().kind, SettingsErrorKind::Parse);
                EXPECT_NE(loaded.error().to_string().find("nests deeper than allowed"), std::string::npos) << loaded.error().to_string();
            }
        }
    }
    // Within the limit the same kind of document loads.
    platform_test::TempDir dir;
    const std::string kept = nested(100);
    auto loaded = load_document(dir, R"({"extra": )" + kept + "}");
    ASSERT_TRUE(loaded) << loaded.error().to_string();
}

TEST(Settings, LenientEntriesAreDroppedWithNotes)
{
    platform_test::TempDir dir;
    auto loaded = load_document(dir, R"({
        "bindings": {"Planner": {"model": "a/b", "upstream": "c"}, "tester": {"model": "a/b"}, "tav": {"model": "x/y", "upstream": "z", "model": "q/r"},
                     "leader": ["v/leader", "up", " high ", "kimi_plan"], "auditor": {"model": "", "upstream": "novita/fp8"}},
        "permission_rules": [{"tool": "Bash", "specifier": "ls", "reason": "mine"}, 7, {"tool": "Bash", "specifier": "   ", "reason": "r"}],
        "permission_rules_seeded": true,
        "pending_wake_bindings": [1],
        "committed_role_binding_transactions": {"tav": ["t1", "t2"], "leader": ["t3", 4], "nobody": ["t5"]},
        "applied_preset": {"id": "premium", "bindings": {}},
        "saved_setups": ["just text", {"name": " Fast ", "bindings": {"planner": {"model": "a/b"}}},
                         {"name": "Kept", "bindings": {"tav": {"model": "m/n", "upstream": "u"}, "not_a_role": 5}, "color": "red"}],
        "mcp_servers": "nope",
        "project_mcp_servers": {"p1": {"name": "x"}, "p2": [{"transport": {"kind": "ftp"}}, {"name": "ok", "transport": {"kind": "http", "url": "u"}}]},
        "Bindings": {"kept": true}
    })");
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    const Settings& s = loaded->settings;

    ASSERT_EQ(loaded->binding_notes.size(), 3u);
    EXPECT_EQ(loaded->binding_notes[0], (LoadNote{"Planner", "not a role this build knows"}));
    EXPECT_EQ(loaded->binding_notes[1], (LoadNote{"tav", "duplicate field `model`"}));
    EXPECT_EQ(loaded->binding_notes[2], (LoadNote{"tester", "missing field `upstream`"}));
    EXPECT_EQ(s.bindings.at(ModelRole::Leader), (ModelBinding{"v/leader", "up", "high", EndpointKind::KimiPlan}));
    EXPECT_EQ(s.bindings.at(ModelRole::Auditor), setup_preset_bindings(kDefaultPresetIndex).at(ModelRole::Auditor));
    EXPECT_EQ(s.bindings.size(), kModelRoleCount);

    ASSERT_EQ(s.permission_rules.size(), 1u) << "seeded flag on: no built-in rules merged";
    EXPECT_EQ(s.permission_rules[0].id.size(), 36u);
    ASSERT_EQ(loaded->rule_notes.size(), 2u);
    EXPECT_EQ(loaded->rule_notes[0].subject, "7");
    EXPECT_EQ(loaded->rule_notes[1], (LoadNote{"Bash(   )", "a permission rule specifier cannot be empty; leave it unset for a whole-tool rule"}));

    EXPECT_TRUE(s.pending_wake_bindings.empty());
    EXPECT_EQ(s.committed_role_binding_transactions, (CommittedTransactions{{ModelRole::Tav, {"t1", "t2"}}}));
    EXPECT_FALSE(s.applied_preset) << "a present key is never inferred";

    ASSERT_EQ(loaded->setup_notes.size(), 2u);
    EXPECT_EQ(loaded->setup_notes[0].subject, "\"just text\"");
    EXPECT_EQ(loaded->setup_notes[1].subject, "Fast");
    EXPECT_EQ(loaded->setup_notes[1].message, "binding for planner: missing field `upstream`");
    ASSERT_EQ(s.saved_setups.size(), 1u);
    EXPECT_EQ(s.saved_setups[0].bindings.size(), kModelRoleCount);
    EXPECT_EQ(s.saved_setups[0].extra.at("color"), "\"red\"");

    ASSERT_EQ(loaded->mcp_notes.size(), 3u);
    EXPECT_EQ(loaded->mcp_notes[0], (LoadNote{"\"nope\"", "mcp_servers must be a list of servers"}));
    EXPECT_EQ(loaded->mcp_notes[1], (LoadNote{R"(p1: {"name":"x"})", "project entry must be a list of servers"}));
    EXPECT_EQ(loaded->mcp_notes[2].subject, R"(p2: {"transport":{"kind":"ftp"}})");
    ASSERT_EQ(s.project_mcp_servers.at("p2").size(), 1u);
    EXPECT_FALSE(s.project_mcp_servers.contains("p1"));

    EXPECT_EQ(s.extra.at("Bindings"), R"({"kept":true})");
}

TEST(Settings, RoundTripKeepsEverythingAndWritesTheFixedLayout)
{
    platform_test::TempDir dir;
    auto loaded = load_document(dir, R"({
        "zeta": [1, 2.5, "x"], "alpha": {"b": 1, "a": null},
        "pending_wake_bindings": {"k": {"kind": "set", "binding": {"model": "a/b", "upstream": "u"}, "outgoing": {"model": "c/d", "upstream": "v", "effort": "max"}}},
        "mcp_servers": [{"name": "web", "transport": {"kind": "http", "url": "https://x"}, "future": {"n": 1}}],
        "permission_mode": {"rules_only": null},
        "kimi_device_id": null
    })");
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    Settings settings = loaded->settings;
    EXPECT_EQ(settings.permission_mode, PermissionMode::RulesOnly);
    ASSERT_TRUE(settings.save());

    std::string written = read_file(settings_file_path(dir.path()));
    EXPECT_TRUE(written.ends_with("}")) << "no line break after the final brace";
    auto document = nlohmann::ordered_json::parse(written);
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items())
        keys.push_back(key);
    const std::vector<std::string> expected_keys = {"bindings",        "pending_wake_bindings",   "applied_preset",  "saved_setups",
                                                    "mcp_servers",     "project_mcp_servers",     "permission_rules", "permission_rules_seeded",
                                                    "permission_mode", "allow_provider_fallback", "observer_enabled", "alpha",
                                                    "zeta"};
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(document["mcp_servers"][0].dump(),
              R"({"name":"web","enabled":true,"transport":{"kind":"http","url":"https://x","auth":{"mode":"none"}},"undeferred_roles":[],"future":{"n":1}})");
    EXPECT_EQ(document["bindings"].begin().key(), "tav");
    EXPECT_EQ(document["bindings"]["tav"].dump(), R"({"model":"~deepseek/deepseek-v4-flash-latest","upstream":"novita/fp8","effort":"high"})");
    EXPECT_NE(written.find("\n  \"pending_wake_bindings\": {\n"), std::string::npos) << "two-space indentation";

    auto reloaded = Settings::load(dir.path());
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->settings, settings);
    EXPECT_EQ(reloaded->settings.extra.at("alpha"), R"({"a":null,"b":1})");

    // Only the final document is left in the folder, private to the user.
    std::vector<fs::path> entries(fs::directory_iterator(dir.path()), fs::directory_iterator());
    EXPECT_EQ(entries.size(), 1u);
    struct stat metadata {};
    ASSERT_EQ(::stat(settings_file_path(dir.path()).c_str(), &metadata), 0);
    EXPECT_EQ(metadata.st_mode & 0777, 0600u);
}

TEST(Settings, SaveRefusesInvalidValuesAndWritesNothing)
{
    platform_test::TempDir dir;
    Settings settings = Settings::defaults();
    settings.data_dir = dir.path() / "data";
    settings.permission_rules.push_back(PermissionRule{.tool = "*", .reason = "everything"});
    EXPECT_EQ(settings.save().error().to_string(),
              "invalid permission rule: a permission rule needs a tool — a name like Bash or Write, or an mcp glob; a rule never targets every tool (it must never stop reads)");
    settings.permission_rules.pop_back();
    settings.saved_setups.push_back(SavedSetup{.name = "", .bindings = setup_preset_bindings(0)});
    EXPECT_EQ(settings.save().error().to_string(), "invalid saved setup: a saved setup needs a name");
    settings.saved_setups.clear();
    settings.project_mcp_servers["p"] = {McpServerSetting{.name = "a__b", .transport = StdioTransport{.command = "x"}}};
    EXPECT_EQ(settings.save().error().kind, SettingsErrorKind::InvalidMcp);
    EXPECT_FALSE(fs::exists(settings.data_dir));

    settings.project_mcp_servers.clear();
    ASSERT_TRUE(settings.save());
    struct stat metadata {};
    ASSERT_EQ(::stat(settings.data_dir.c_str(), &metadata), 0);
    EXPECT_EQ(metadata.st_mode & 0777, 0700u) << "the data directory is private to the user";
}

TEST(Settings, SaveIntoAnUnwritablePlaceIsReadErrorAndKeepsTheOldDocument)
{
    platform_test::TempDir dir;
    Settings settings = Settings::defaults();
    settings.data_dir = dir.path();
    ASSERT_TRUE(settings.save());
    std::string before = read_file(settings_file_path(dir.path()));
    // A folder where the staging file would go cannot be replaced by a file.
    settings.data_dir = dir.path() / "settings.json" / "nested";
    auto failed = settings.save();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, SettingsErrorKind::Read);
    EXPECT_EQ(read_file(settings_file_path(dir.path())), before);
}

TEST(Settings, KimiDeviceId)
{
    platform_test::TempDir dir;
    Settings settings = Settings::defaults();
    settings.data_dir = dir.path();
    settings.kimi_device_id = "   ";
    std::string minted = ensure_kimi_device_id(settings);
    EXPECT_EQ(minted.size(), 32u);
    EXPECT_EQ(minted.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(Settings::load(dir.path())->settings.kimi_device_id, minted) << "minting saves";

    Settings kept = Settings::defaults();
    kept.data_dir = dir.path() / "never-created";
    kept.kimi_device_id = " id ";
    EXPECT_EQ(ensure_kimi_device_id(kept), " id ");
    EXPECT_FALSE(fs::exists(kept.data_dir)) << "an existing id saves nothing";
}

TEST(StartupSettings, CorruptDocumentIsKeptAsideAndReplacedByDefaults)
{
    platform_test::TempDir dir;
    const std::string corrupt = R"({"mcp_servers": [{"name": "a", "transport": {"kind": "stdio", "command": "x"}}, {"name": "a", "transport": {"kind": "stdio", "command": "y"}}]})";
    write_file(settings_file_path(dir.path()), corrupt);
    auto started = load_settings_at_startup(dir.path(), 1700000000123456);
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_TRUE(started->reset);
    EXPECT_EQ(started->reset->backup_path, dir.path() / "settings.corrupt-1700000000123456.json");
    EXPECT_EQ(started->reset->detail, "invalid MCP server configuration: duplicate MCP server name `a`");
    EXPECT_EQ(read_file(started->reset->backup_path), corrupt);
    EXPECT_FALSE(fs::exists(settings_file_path(dir.path())));
    EXPECT_EQ(started->loaded.settings.data_dir, dir.path());
    EXPECT_EQ(started->loaded.settings.permission_rules.size(), 51u);

    auto again = load_settings_at_startup(dir.path(), -5);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->reset) << "no document left: a plain first start";
}

TEST(StartupSettings, UnreadableDocumentStopsStartUpAndIsLeftAlone)
{
    platform_test::TempDir dir;
    write_file(settings_file_path(dir.path()), "{\"x\": \"\xFF\"}");
    auto started = load_settings_at_startup(dir.path(), 1);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().step, "load settings");
    EXPECT_TRUE(started.error().message.starts_with("failed to read settings: "));
    EXPECT_TRUE(fs::exists(settings_file_path(dir.path())));

    platform_test::TempDir other;
    write_file(other.path() / "file", "x");
    auto blocked = load_settings_at_startup(other.path() / "file" / "data", 1);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().step, "create data dir");
    EXPECT_TRUE(blocked.error().message.starts_with("Kestrovin could not create or open its data folder at ")) << blocked.error().message;
}

} // namespace
} // namespace redozuv_ivadidad
