// `project_file_list` through the real dispatcher over a booted host: a project created on a real
// folder, listed as its Orchestrator may see it (ignored files left out uncounted, a file an
// operator rule on `Glob` denies withheld and counted), and the refusals for a project, a session
// or a pairing that does not check out.
#include "shell/dispatch_fixture.h"

#include <zerudur_runtime/registry/registry.h>

#include <fstream>

namespace dovuzuz_uza::shell {
namespace {

using test_support::DispatchFixture;

std::string as_json_string(std::string_view text) { return "\"" + std::string(text) + "\""; }

TEST(ProjectFileList, ListsWhatASessionMaySee)
{
    DispatchFixture fixture;
    fixture.boot_with_host();
    auto state = fixture.state();
    const auto folder = fixture.home.path() / "files";
    std::filesystem::create_directories(folder / "src");
    for (const auto* name : {"src/main.cpp", "notes.txt", "build.log", "keys.secret"})
        std::ofstream(folder / name) << name;
    std::ofstream(folder / ".gitignore") << "*.log\n";

    auto created = fixture.call("project_create", R"({"path":")" + folder.string() + R"(","name":"files"})");
    ASSERT_TRUE(created.ok) << created.json;
    const std::string id = created.json.substr(1, created.json.size() - 2);
    std::string orchestrator;
    for (const auto& summary : state->runtime.factory.registry->list_sessions()) {
        if (summary.project && summary.project->to_string() == id)
            orchestrator = summary.handle;
    }
    ASSERT_FALSE(orchestrator.empty());
    auto listing = [&](std::string project, std::string session) {
        return fixture.call("project_file_list", R"({"projectId":")" + project + R"(","sessionId":")" + session + "\"}");
    };

    auto everything = listing(id, orchestrator);
    ASSERT_TRUE(everything.ok) << everything.json;
    for (const auto* listed : {"\"src/main.cpp\"", "\"notes.txt\"", "\".gitignore\"", "\"keys.secret\""})
        EXPECT_NE(everything.json.find(listed), std::string::npos) << listed << " in " << everything.json;
    EXPECT_EQ(everything.json.find("build.log"), std::string::npos) << "an ignored file is not listed";
    EXPECT_NE(everything.json.find(R"("truncated":false,"unreadable":0,"withheld":0)"), std::string::npos) << everything.json;

    ASSERT_EQ(fixture.call("permission_rule_upsert", R"({"rule":{"id":"no-secrets","tool":"Glob","specifier":"**/*.secret","enabled":true,"mode":"deny","reason":"keys"}})").json,
        "null");
    auto withheld = listing(id, orchestrator);
    EXPECT_EQ(withheld.json.find("keys.secret"), std::string::npos) << withheld.json;
    EXPECT_NE(withheld.json.find(R"("withheld":1)"), std::string::npos) << withheld.json;

    const std::string stranger = "0191c1a2-7b3c-7d4e-8f50-000000000009";
    EXPECT_EQ(listing(stranger, orchestrator), (CallOutcome {.ok = false, .json = as_json_string("no project " + stranger)}));
    EXPECT_EQ(listing(id, "implementer-ghost"), (CallOutcome {.ok = false, .json = as_json_string("no session implementer-ghost")}));
    const auto root = fixture.call("root_session_id").json;
    const std::string root_handle = root.substr(1, root.size() - 2);
    EXPECT_EQ(listing(id, root_handle),
        (CallOutcome {.ok = false, .json = as_json_string("session " + root_handle + " does not belong to project " + id)}));
    EXPECT_EQ(listing("abc", orchestrator).ok, false);
}

} // namespace
} // namespace dovuzuz_uza::shell
