// The window's view state: the file read at start (missing, damaged, repeated keys), and the two
// commands through the real dispatcher over a booted host, with the file they leave behind.
#include "shell/dispatch_fixture.h"

#include "dovuzuz_uza/view_state/view_state.h"

#include <platform_test/log_capture.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace dovuzuz_uza::shell {
namespace {

using test_support::DispatchFixture;
using view_state::ViewState;

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ViewStateFile, DamagedOrMissingFilesStartFromTheDefault)
{
    struct Case {
        std::string_view name;
        std::optional<std::string> file; // none: no file at all
        ViewState expected;
        bool warned;
    };
    const std::vector<Case> cases {
        {"no file", std::nullopt, {}, false},
        {"a stored state", R"({"panelSizes":{"sidebar":280,"inspector":4294967295}})", {{{"inspector", 4294967295u}, {"sidebar", 280}}}, false},
        {"unknown keys beside it", R"({"panelSizes":{"a":1},"later":true})", {{{"a", 1}}}, false},
        {"an array", "[]", {}, true},
        {"random text", "not json at all", {}, true},
        {"a repeated key", R"({"panelSizes":{"a":1},"panelSizes":{"b":2}})", {}, true},
        {"a negative size", R"({"panelSizes":{"a":-1}})", {}, true},
        {"a size past 32 bits", R"({"panelSizes":{"a":4294967296}})", {}, true},
        {"a fractional size", R"({"panelSizes":{"a":1.5}})", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::TempDir dir;
        if (c.file)
            std::ofstream(dir.path() / "view-state.json", std::ios::binary) << *c.file;
        platform_test::LogCapture capture;
        EXPECT_EQ(view_state::load_view_state(dir.path()), c.expected);
        int warnings = 0;
        for (const auto& line : capture.lines())
            warnings += line.find("could not parse view-state.json; starting from default view state") != std::string::npos;
        EXPECT_EQ(warnings, c.warned ? 1 : 0);
        if (c.file) {
            EXPECT_EQ(read_file(dir.path() / "view-state.json"), *c.file) << "a damaged file is left for the next write to replace";
        }
    }
}

TEST(ViewStateCommands, PanelSizesThroughTheDispatcher)
{
    DispatchFixture fixture;
    fixture.boot_with_host();
    struct Case {
        std::string_view name;
        std::string command, arguments;
        bool ok;
        std::string expected;
    };
    const std::vector<Case> cases {
        {"nothing stored yet", "view_state_get", "", true, R"({"panelSizes":{}})"},
        {"a size", "view_state_panel_size", R"({"panel":"sidebar","size":300})", true, "null"},
        {"the same panel again", "view_state_panel_size", R"({"panel":"sidebar","size":280})", true, "null"},
        {"the largest size", "view_state_panel_size", R"({"panel":"inspector","size":4294967295})", true, "null"},
        {"past 32 bits", "view_state_panel_size", R"({"panel":"x","size":4294967296})", false,
            "\"invalid args `size` for command `view_state_panel_size`: invalid value: integer `4294967296`, expected u32\""},
        {"negative", "view_state_panel_size", R"({"panel":"x","size":-1})", false,
            "\"invalid args `size` for command `view_state_panel_size`: invalid value: integer `-1`, expected u32\""},
        {"no panel", "view_state_panel_size", R"({"size":1})", false,
            "\"invalid args `panel` for command `view_state_panel_size`: command view_state_panel_size missing required key panel\""},
        {"the last size of each", "view_state_get", "", true, R"({"panelSizes":{"inspector":4294967295,"sidebar":280}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = fixture.call(c.command, c.arguments);
        EXPECT_EQ(outcome.ok, c.ok) << outcome.json;
        EXPECT_EQ(outcome.json, c.expected);
    }
    EXPECT_EQ(read_file(fixture.data_dir() / "view-state.json"), "{\n  \"panelSizes\": {\n    \"inspector\": 4294967295,\n    \"sidebar\": 280\n  }\n}");
    // What the next start reads back.
    EXPECT_EQ(view_state::load_view_state(fixture.data_dir()), (ViewState {{{"inspector", 4294967295u}, {"sidebar", 280}}}));
}

// Many threads change sizes at once: every change is in memory and the file ends holding the map.
TEST(ViewStateStore, ConcurrentChangesAllReachTheFile)
{
    platform_test::TempDir dir;
    view_state::ViewStateStore store(dir.path(), {});
    std::vector<std::jthread> writers;
    for (int thread = 0; thread < 8; ++thread) {
        writers.emplace_back([&store, thread] {
            for (std::uint32_t size = 0; size < 20; ++size)
                EXPECT_TRUE(store.set_panel_size("panel-" + std::to_string(thread), size).has_value());
        });
    }
    writers.clear();
    const auto state = store.get();
    EXPECT_EQ(state.panel_sizes.size(), 8u);
    for (const auto& [panel, size] : state.panel_sizes)
        EXPECT_EQ(size, 19u) << panel;
    EXPECT_EQ(view_state::load_view_state(dir.path()), state);
}

// A write that cannot land keeps the size in memory and reports the failure; the old file stays.
TEST(ViewStateStore, AFailedWriteIsReportedAndTheOldFileKept)
{
    platform_test::TempDir dir;
    view_state::ViewStateStore store(dir.path(), {});
    ASSERT_TRUE(store.set_panel_size("a", 1).has_value());
    const auto before = read_file(dir.path() / "view-state.json");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (std::ofstream(dir.path() / "probe").is_open())
        GTEST_SKIP() << "the folder stays writable (running as root)";
    platform_test::LogCapture capture;
    auto written = store.set_panel_size("a", 2);
    const auto lines = capture.lines();
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(store.get().panel_sizes.at("a"), 2u);
    EXPECT_EQ(read_file(dir.path() / "view-state.json"), before);
    bool logged = false;
    for (const auto& line : lines)
        logged = logged || (line.find("operation failed") != std::string::npos && line.find("commit view state") != std::string::npos);
    EXPECT_TRUE(logged);
}

} // namespace
} // namespace dovuzuz_uza::shell
