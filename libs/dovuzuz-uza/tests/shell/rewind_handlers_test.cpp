// The rewind commands through the real dispatcher over a booted host, on a real git repository
// opened as a project: the timeline, a preview, an apply refused while a live agent holds a claim on
// a selected file and allowed once it let go, and the project's own `.git` left byte for byte.
#include "shell/dispatch_fixture.h"

#include <vudivir_iduz/state/project_registry.h>
#include <zerudur_runtime/claims/claim_table.h>
#include <zerudur_runtime/registry/registry.h>
#include <zerudur_snapshot/engine.h>

#include <fstream>
#include <map>
#include <sstream>

namespace dovuzuz_uza::shell {
namespace {

using test_support::DispatchFixture;
using test_support::without_times;

void write_file(const std::filesystem::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file under the folder with its bytes.
std::map<std::string, std::string> tree_of(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(folder).string()] = read_file(entry.path());
    }
    return files;
}

TEST(RewindCommands, HistoryPreviewAndApplyOnARealRepository)
{
    DispatchFixture fixture;
    fixture.boot_with_host();
    auto state = fixture.state();
    const auto root = fixture.home.path() / "repo";
    std::filesystem::create_directories(root);
    ASSERT_EQ(std::system(("git init -q " + root.string()).c_str()), 0);
    write_file(root / "a.txt", "one\n");
    write_file(root / "b.txt", "keep\n");
    auto opened = state->projects->open_project(root, "demo");
    ASSERT_TRUE(std::holds_alternative<vudivir_iduz::state::ProjectOpened>(opened));
    const auto project = std::get<vudivir_iduz::state::ProjectOpened>(opened).id;
    const std::string project_text = project.to_string();
    const auto git_before = tree_of(root / ".git");

    auto captured = state->snapshot_engine->capture(root, "implementer-x", {});
    ASSERT_TRUE(captured && *captured) << (captured ? "nothing captured" : captured.error().to_string());
    const std::string tree = **captured;
    write_file(root / "a.txt", "two\n");

    auto arguments = [&](std::string_view extra) { return R"({"projectId":")" + project_text + R"(","to":")" + tree + "\"" + std::string(extra) + "}"; };
    const std::string a_changed = R"([{"path":"a.txt","added":1,"removed":1,"change":"modified"}])";
    const std::string unknown = R"({"code":"unknown_project","message":"unknown project"})";
    struct Case {
        std::string_view name;
        std::string command, arguments;
        bool ok;
        std::string expected;
    };
    const Case cases[] = {
        {"history", "rewind_history", R"({"projectId":")" + project_text + "\"}", true,
            R"([{"kind":"snapshot","tree":")" + tree + R"(","actor":"implementer-x","atMicros":T,"paths":["a.txt","b.txt"]}])"},
        {"preview of the whole project", "rewind_preview", arguments(""), true, a_changed},
        {"an empty selection is the whole project", "rewind_preview", arguments(R"(,"paths":[])"), true, a_changed},
        {"a selection without changes", "rewind_preview", arguments(R"(,"paths":["b.txt"])"), true, "[]"},
        {"an unknown snapshot", "rewind_preview", R"({"projectId":")" + project_text + R"(","to":"0123456789abcdef0123456789abcdef01234567"})", false,
            R"({"code":"runtime","message":"no such snapshot: 0123456789abcdef0123456789abcdef01234567"})"},
        {"unknown project: history", "rewind_history", R"({"projectId":"0191c1a2-7b3c-7d4e-8f50-000000000009"})", false, unknown},
        {"unknown project: preview", "rewind_preview", R"({"projectId":"0191c1a2-7b3c-7d4e-8f50-000000000009","to":"x"})", false, unknown},
        {"unknown project: apply", "rewind_apply", R"({"projectId":"0191c1a2-7b3c-7d4e-8f50-000000000009","to":"x"})", false, unknown},
        {"a project id that is no UUID", "rewind_history", R"({"projectId":"demo"})", false,
            "\"invalid args `projectId` for command `rewind_history`: UUID parsing failed: invalid character: found `m` at 3\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = fixture.call(c.command, c.arguments);
        EXPECT_EQ(outcome.ok, c.ok) << outcome.json;
        EXPECT_EQ(without_times(outcome.json), c.expected);
    }

    // A live agent holds a claim on the file: the rewind is refused and the file stays as it is.
    auto& registry = *state->runtime.factory.registry;
    const std::string holder = "tav-" + state->canonical_tav.to_string();
    auto table = zerudur_runtime::claims::ClaimTable::for_workspace(*registry.project_claim_tables(project), root);
    ASSERT_TRUE(table->claim({"a.txt"}, holder, {holder}).is_granted());
    EXPECT_EQ(fixture.call("rewind_apply", arguments(R"(,"paths":["a.txt"])")),
        (CallOutcome {.ok = false, .json = R"({"code":"blocked","message":"Can't rewind a.txt: )" + holder + R"( is editing it"})"}));
    EXPECT_EQ(read_file(root / "a.txt"), "two\n");

    static_cast<void>(table->release({"a.txt"}, holder));
    EXPECT_EQ(fixture.call("rewind_apply", arguments(R"(,"paths":["a.txt"])")), (CallOutcome {.ok = true, .json = a_changed}));
    EXPECT_EQ(read_file(root / "a.txt"), "one\n");
    auto history = fixture.call("rewind_history", R"({"projectId":")" + project_text + "\"}");
    EXPECT_TRUE(without_times(history.json).ends_with(R"({"kind":"restore","tree":")" + tree + R"(","actor":"operator","atMicros":T,"paths":["a.txt"]}])"))
        << history.json;
    EXPECT_EQ(tree_of(root / ".git"), git_before);
}

} // namespace
} // namespace dovuzuz_uza::shell
