#include "vaziror_ururu/exec/bash_tool.h"

#include "exec_test_support.h"
#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <sstream>

namespace vaziror_ururu::exec {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A workspace in a temporary folder with a sub-folder and a file; the session works at its root.
class BashToolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::become_subreaper(); }

    void SetUp() override
    {
        root = fs::canonical(temp.path()) / "work";
        fs::create_directories(root / "sub");
        std::ofstream(root / "file.txt") << "x";
        context.cwd = root;
        context.workspace_root = root;
        context.staging_dir = fs::canonical(temp.path()) / "staging";
        sink = std::make_shared<test::RecordingSink>();
        context.output_sink = sink;
        tool = BashTool::create(jobs);
    }

    ToolResult run(const json& arguments) { return tool->execute(arguments, context, cancel); }

    platform_test::TempDir temp;
    fs::path root;
    ToolContext context;
    std::shared_ptr<test::RecordingSink> sink;
    platform::CancellationToken cancel;
    BackgroundJobs jobs;
    std::shared_ptr<const BashTool> tool;
};

TEST_F(BashToolTest, ArgumentReading)
{
    const std::string timeout_message
        = "invalid arguments for `Bash`: `timeout` must be a whole number of milliseconds from 1 to 600000";
    struct Case {
        std::string_view name;
        json arguments;
        std::uint64_t timeout_ms = kDefaultTimeoutMs;
        fs::path cwd {};
        std::optional<fs::path> new_cwd {};
        std::string error {}; // the call error's text, or the failed result's text
    };
    const Case cases[] = {
        {"defaults", {{"command", "ls"}}},
        {"null timeout", {{"command", "ls"}, {"timeout", nullptr}}},
        {"zero timeout", {{"command", "ls"}, {"timeout", 0}}, kDefaultTimeoutMs},
        {"negative timeout", {{"command", "ls"}, {"timeout", -5}}, kDefaultTimeoutMs},
        {"timeout above the cap", {{"command", "ls"}, {"timeout", 1'000'000}}, kMaxTimeoutMs},
        {"whole float timeout", {{"command", "ls"}, {"timeout", 2.0}}, 2},
        {"huge float timeout", {{"command", "ls"}, {"timeout", 1e300}}, kMaxTimeoutMs},
        {"fractional timeout", {{"command", "ls"}, {"timeout", 2.5}}, 0, {}, {}, timeout_message},
        {"string timeout", {{"command", "ls"}, {"timeout", "100"}}, 0, {}, {}, timeout_message},
        {"numeric cwd ignored", {{"command", "ls"}, {"cwd", 5}}},
        {"blank cwd ignored", {{"command", "ls"}, {"cwd", "   "}}},
        {"sub-folder", {{"command", "ls"}, {"cwd", " sub "}}, kDefaultTimeoutMs, "sub", "sub"},
        {"background sub-folder", {{"command", "ls"}, {"cwd", "sub"}, {"run_in_background", true}}, kDefaultTimeoutMs, "sub"},
        {"cwd is a file", {{"command", "ls"}, {"cwd", " file.txt"}}, 0, {}, {}, "cwd file.txt is not a directory"},
        {"cwd outside", {{"command", "ls"}, {"cwd", ".."}}, 0, {}, {}, "path `..` resolves outside the workspace root"},
        {"missing command", {{"cwd", "sub"}}, 0, {}, {}, "invalid arguments for `Bash`: missing required string `command`"},
        {"command not a string", {{"command", 3}}, 0, {}, {}, "invalid arguments for `Bash`: missing required string `command`"},
        {"blank command", {{"command", " \n\t"}}, 0, {}, {}, "invalid arguments for `Bash`: `command` is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = parse_bash_args(c.arguments, context);
        if (!c.error.empty()) {
            ASSERT_FALSE(args.has_value());
            const ToolResult& ended = args.error();
            const std::string text = ended ? ended->text : ended.error().to_string();
            EXPECT_TRUE(text.starts_with(c.error)) << text;
            if (ended) {
                EXPECT_EQ(ended->error, ended->text);
            }
            continue;
        }
        ASSERT_TRUE(args.has_value());
        EXPECT_EQ(args->timeout_ms, c.timeout_ms);
        EXPECT_EQ(args->cwd, c.cwd.empty() ? root : root / c.cwd);
        EXPECT_EQ(args->new_working_directory, c.new_cwd ? std::optional<fs::path>(root / *c.new_cwd) : std::nullopt);
    }
}

TEST_F(BashToolTest, PermissionSubject)
{
    const std::string long_line(130, 'x');
    struct Case {
        std::string_view name;
        json arguments;
        std::string summary;
        bool has_command;
    };
    const Case cases[] = {
        {"first line", {{"command", "  make test\r\nrm -rf build"}}, "run: make test", true},
        {"long line cut", {{"command", long_line}}, "run: " + std::string(120, 'x') + "\u2026", true},
        {"leading line feed", {{"command", "\nls"}}, "run a shell command", true},
        {"no command", json::object(), "run a shell command", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto subject = std::get<subject::Described>(tool->permission_subject(c.arguments));
        EXPECT_EQ(subject.summary, c.summary);
        if (c.has_command)
            EXPECT_EQ(std::get<subject::CommandDetail>(subject.detail).command, c.arguments["command"].get<std::string>());
        else
            EXPECT_TRUE(std::holds_alternative<std::monostate>(subject.detail));
    }
}

TEST_F(BashToolTest, ForegroundResults)
{
    struct Case {
        std::string_view name;
        json arguments;
        std::string text;
        std::optional<std::string> error;
        std::optional<std::string> shell_note;
    };
    const Case cases[] = {
        {"no output", {{"command", "true"}}, "(command produced no output)", std::nullopt, std::nullopt},
        {"no output, status 1", {{"command", "exit 1"}}, "\n\n[command exited with status 1]",
         "command exited with status 1", std::nullopt},
        {"moves even on failure", {{"command", "pwd; exit 2"}, {"cwd", "sub"}},
         (root / "sub").string() + "\n\n\n[command exited with status 2]", "command exited with status 2",
         (root / "sub").string()},
        {"time-out", {{"command", "echo started; sleep 30"}, {"timeout", 1500}},
         "started\n\n\n[timed out after 1s \u2014 process killed]", "timed out after 1s", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.arguments);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->text, c.text);
        EXPECT_EQ(result->error, c.error);
        EXPECT_EQ(result->shell_note, c.shell_note);
        EXPECT_EQ(new_working_directory(*result), c.shell_note ? std::optional<fs::path>(*c.shell_note) : std::nullopt);
        EXPECT_FALSE(result->text_value.has_value());
    }
}

TEST_F(BashToolTest, LargeOutputIsAFileResult)
{
    auto result = run({{"command", "head -c 70000 /dev/zero | tr '\\0' z"}});
    ASSERT_TRUE(result.has_value());
    auto file = spilled_output_file(*result);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->length, 70000U);
    EXPECT_EQ(fs::file_size(file->path), 70000U);
    EXPECT_EQ(file->path.parent_path(), context.staging_dir);
}

// The evidence that a stop ends a long command promptly: the call returns cancelled, and the group,
// including a child the command put in the background, is gone.
TEST_F(BashToolTest, StopDuringALongCommand)
{
    auto call = std::async(std::launch::async,
                           [&] { return run({{"command", "echo group=$$; sleep 600 & sleep 600"}, {"timeout", 600000}}); });
    auto group = sink->wait_for_line("group=");
    ASSERT_TRUE(group.has_value());
    cancel.cancel();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto result = call.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ToolCallError::cancelled("Bash"));
    EXPECT_TRUE(test::wait_group_gone(std::stoi(*group)));
}

TEST_F(BashToolTest, BackgroundStartRunsInCwdWithoutMovingTheSession)
{
    auto result = run({{"command", "  pwd; echo done  \nexit 0"}, {"cwd", "sub"}, {"run_in_background", true}});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "Started background job `bg_0` (`pwd; echo done`). Read its output with "
                            "TaskOutput(task_id=\"bg_0\") and stop it with TaskStop(task_id=\"bg_0\").");
    EXPECT_FALSE(result->error.has_value());
    EXPECT_FALSE(result->shell_note.has_value());

    ASSERT_TRUE(sink->wait_for_line("done").has_value());
    std::string output;
    const auto deadline = platform::Deadline::after(std::chrono::seconds(20));
    while (!deadline.has_passed()) {
        auto snapshot = jobs.read_output("bg_0");
        ASSERT_TRUE(snapshot.has_value());
        output += snapshot->standard_output;
        if (!is_running(snapshot->status))
            break;
        std::this_thread::yield();
    }
    EXPECT_EQ(output, (root / "sub").string() + "\ndone\n");
}

} // namespace
} // namespace vaziror_ururu::exec
