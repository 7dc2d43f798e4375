// The project, workflow and global pause commands through the real dispatcher over a booted host:
// argument refusals before anything is touched, a project created on a fresh folder (made, turned
// into a git repository, registered with its Orchestrator), a folder nested in it refused with the
// other project's id, and pause, resume, archive, restore and delete as `project_list` and
// `pause_state` show them.
#include "shell/dispatch_fixture.h"

#include <zerudur_runtime/registry/registry.h>

#include <regex>

namespace dovuzuz_uza::shell {
namespace {

using test_support::DispatchFixture;

using Case = test_support::CommandCase;

std::string as_json_string(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The `lastActive` stamp depends on the clock.
std::string without_last_active(std::string text)
{
    static const std::regex kStamp(R"re("lastActive":[0-9]+)re");
    return std::regex_replace(text, kStamp, "\"lastActive\":T");
}

TEST(ProjectCommands, ArgumentsAreCheckedBeforeAnythingIsTouched)
{
    DispatchFixture fixture;
    fixture.boot_with_host();
    const std::string bad_id = R"({"code":"bad_id","message":"'abc' is not a valid project id"})";
    const std::vector<Case> cases {
        {"an empty folder text", "project_open", R"({"path":""})", false, R"({"code":"bad_path","message":"'' is not an absolute folder path"})"},
        {"a relative folder", "project_open", R"({"path":"relative/dir"})", false,
            R"({"code":"bad_path","message":"'relative/dir' is not an absolute folder path"})"},
        {"a relative folder to create", "project_create", R"({"path":"new","name":"n"})", false,
            R"({"code":"bad_path","message":"'new' is not an absolute folder path"})"},
        {"a folder of the wrong type", "project_open", R"({"path":5})", false,
            as_json_string("invalid args `path` for command `project_open`: invalid type: integer `5`, expected a string")},
        {"no name", "project_create", R"({"path":"/tmp/x"})", false, as_json_string("invalid args `name` for command `project_create`: command project_create missing required key name")},
        {"pause: no UUID", "project_pause", R"({"projectId":"abc"})", false, bad_id},
        {"resume: no UUID", "project_resume", R"({"projectId":"abc"})", false, bad_id},
        {"archive: no UUID", "project_archive", R"({"projectId":"abc"})", false, bad_id},
        {"restore: no UUID", "project_restore", R"({"projectId":"abc"})", false, bad_id},
        {"delete: no UUID", "project_delete", R"({"projectId":"abc"})", false, bad_id},
        {"workflow: no UUID", "workflow_pause", R"({"projectId":"abc","workflowId":"w"})", false, bad_id},
        {"workflow: id of the wrong type", "workflow_resume", R"({"projectId":5,"workflowId":"w"})", false,
            as_json_string("invalid args `projectId` for command `workflow_resume`: invalid type: integer `5`, expected a string")},
        {"an unknown project", "project_pause", R"({"projectId":"0191c1a2-7b3c-7d4e-8f50-000000000009"})", false,
            R"({"code":"unknown","message":"no project tracked under 0191c1a2-7b3c-7d4e-8f50-000000000009"})"},
        {"no projects yet", "project_list", "", true, "[]"},
    };
    test_support::run_command_cases(fixture, cases);
}

TEST(ProjectCommands, CreateOpenPauseArchiveAndDeleteAsTheListShowsThem)
{
    DispatchFixture fixture;
    fixture.boot_with_host();
    auto state = fixture.state();
    const auto folder = fixture.home.path() / "work" / "kestrel";

    // Created on a folder that does not exist yet: made with its parents and turned into a repository.
    auto created = fixture.call("project_create", R"({"path":")" + folder.string() + R"(","name":"kestrel"})");
    ASSERT_TRUE(created.ok) << created.json;
    const std::string id = created.json.substr(1, created.json.size() - 2);
    EXPECT_TRUE(std::filesystem::is_directory(folder / ".git"));
    bool orchestrator = false;
    for (const auto& summary : state->runtime.factory.registry->list_sessions()) {
        if (summary.project && summary.project->to_string() == id && summary.role == zerudur_events::schema::AgentRole::Orchestrator)
            orchestrator = true;
    }
    EXPECT_TRUE(orchestrator) << "the new project's Orchestrator is in the roster";

    const std::string path = std::filesystem::canonical(folder).string();
    auto listed = [&](std::string_view lifecycle, std::string_view paused) {
        return R"([{"id":")" + id + R"(","name":"kestrel","path":")" + path + R"(","lifecycle":")" + std::string(lifecycle)
            + R"(","health":"healthy","fault":null,"phase":null,"lastActive":T,"paused":)" + std::string(paused) + "}]";
    };
    auto list = [&] { return without_last_active(fixture.call("project_list").json); };
    EXPECT_EQ(list(), listed("active", "null"));

    // Opening the same folder again answers the same project; a folder inside it is refused.
    EXPECT_EQ(fixture.call("project_open", R"({"path":")" + folder.string() + "\"}").json, as_json_string(id));
    std::filesystem::create_directories(folder / "inner");
    EXPECT_EQ(fixture.call("project_open", R"({"path":")" + (folder / "inner").string() + "\"}"),
        (CallOutcome {.ok = false, .json = R"({"code":"nested","conflicting_project_id":")" + id + R"(","message":"folder nests with project )" + id
                                                   + " at " + path + "\"}"}));

    const std::string project = R"({"projectId":")" + id + "\"}";
    EXPECT_EQ(fixture.call("project_pause", project).json, "null");
    EXPECT_EQ(list(), listed("active", R"({"kind":"operator"})"));
    EXPECT_NE(fixture.call("pause_state").json.find(id), std::string::npos);
    EXPECT_EQ(fixture.call("project_resume", project).json, "null");
    EXPECT_EQ(list(), listed("active", "null"));

    EXPECT_EQ(fixture.call("workflow_pause", R"({"projectId":")" + id + R"(","workflowId":"wf-1"})").json, "null");
    EXPECT_NE(fixture.call("pause_state").json.find("wf-1"), std::string::npos);
    EXPECT_EQ(fixture.call("workflow_resume", R"({"projectId":")" + id + R"(","workflowId":"wf-1"})").json, "null");

    EXPECT_EQ(fixture.call("global_pause").json, "null");
    EXPECT_NE(fixture.call("pause_state").json.find("\"admissionDenied\":true"), std::string::npos) << fixture.call("pause_state").json;
    EXPECT_EQ(fixture.call("global_resume").json, "null");
    EXPECT_NE(fixture.call("pause_state").json.find("\"admissionDenied\":false"), std::string::npos);

    EXPECT_EQ(fixture.call("project_archive", project).json, "null");
    EXPECT_EQ(list(), listed("archived", "null"));
    EXPECT_EQ(fixture.call("project_restore", project).json, "null");
    EXPECT_EQ(list(), listed("active", "null"));

    EXPECT_EQ(fixture.call("project_delete", project).json, R"({"leftoverLogDirs":0})");
    EXPECT_EQ(fixture.call("project_list").json, "[]");
    EXPECT_TRUE(std::filesystem::is_directory(folder / ".git")) << "deleting a project leaves the operator's folder alone";
}

} // namespace
} // namespace dovuzuz_uza::shell
