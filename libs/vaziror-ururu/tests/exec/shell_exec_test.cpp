#include "exec/login_shell.h"
#include "vaziror_ururu/exec/shell_exec.h"

#include "exec_test_support.h"
#include "platform_test/files.h"
#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace vaziror_ururu::exec {
namespace {

using platform_test::read_file;

namespace fs = std::filesystem;

CaptureResult in_memory(std::string bytes, std::uint64_t lost = 0)
{
    return CaptureResult {.content = std::move(bytes), .lost_bytes = lost};
}

std::size_t files_in(const fs::path& folder)
{
    if (!fs::exists(folder))
        return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(AssembleOutput, InMemoryCombinations)
{
    struct Case {
        std::string_view name;
        std::string out, err;
        std::uint64_t out_lost = 0, err_lost = 0;
        std::string_view suffix;
        std::string expected;
    };
    const Case cases[] = {
        {"no final line feed", "a", "b", 0, 0, "", "a\n[stderr]\nb"},
        {"final line feed", "a\n", "b", 0, 0, "", "a\n[stderr]\nb"},
        {"empty stdout", "", "x", 0, 0, "", "[stderr]\nx"},
        {"blank stderr left out", "out", " \n \n", 0, 0, "", "out"},
        {"stderr kept untrimmed", "", " x \n", 0, 0, "", "[stderr]\n x \n"},
        {"invalid utf-8", "a\xff", "", 0, 0, "", "a\xEF\xBF\xBD"},
        {"suffix", "a", "", 0, 0, "\n\n[command exited with status 3]", "a\n\n[command exited with status 3]"},
        {"loss note before suffix", "a", "", 5, 7, "!",
         "a\n\n[capture incomplete: 5 bytes of stdout and 7 bytes of stderr could not be persisted (spill failure)]!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = assemble_output(in_memory(c.out, c.out_lost), in_memory(c.err, c.err_lost), c.suffix);
        ASSERT_TRUE(output.has_value());
        EXPECT_EQ(std::get<std::string>(*output), c.expected);
    }
}

TEST(OutputCapture, SpillsPastTheMemoryLimitOnlyWithAStagingFolder)
{
    platform_test::TempDir temp;
    const fs::path staging = temp.path() / "staging";
    const std::string at_limit(kMemoryLimitBytes, 'a');

    OutputCapture exact(staging);
    exact.push(at_limit.substr(0, kReadChunkBytes));
    exact.push(at_limit.substr(kReadChunkBytes));
    EXPECT_TRUE(std::holds_alternative<std::string>(std::move(exact).finish().content));

    OutputCapture over(staging);
    over.push(at_limit);
    over.push("b\xff");
    auto spilled = std::move(over).finish();
    const auto& file = std::get<SpilledCapture>(spilled.content);
    EXPECT_EQ(file.length, kMemoryLimitBytes + 2);
    EXPECT_EQ(file.last_byte, '\xff');
    EXPECT_EQ(read_file(file.path), at_limit + "b\xff"); // raw bytes, no replacement in files

    OutputCapture unstaged(fs::path {});
    for (int i = 0; i < 10; ++i)
        unstaged.push(at_limit);
    EXPECT_EQ(std::get<std::string>(std::move(unstaged).finish().content).size(), 10 * kMemoryLimitBytes);
}

TEST(OutputCapture, SpillFailureKeepsWhatWasCapturedAndCountsTheRest)
{
    platform_test::TempDir temp;
    const fs::path not_a_folder = temp.path() / "file";
    std::ofstream(not_a_folder) << "x";

    OutputCapture capture(not_a_folder);
    capture.push("kept");
    capture.push(std::string(kMemoryLimitBytes, 'x')); // spilling fails: lost
    capture.push("after");                             // nothing more is stored
    auto result = std::move(capture).finish();
    EXPECT_EQ(std::get<std::string>(result.content), "kept");
    EXPECT_EQ(result.lost_bytes, kMemoryLimitBytes + 5);

    auto output = assemble_output(std::move(result), in_memory(""), "");
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(std::get<std::string>(*output), "kept\n\n[capture incomplete: " + std::to_string(kMemoryLimitBytes + 5)
                                                  + " bytes of stdout and 0 bytes of stderr could not be persisted "
                                                    "(spill failure)]");
}

TEST(AssembleOutput, SpilledCombinationsAreJoinedOnDisk)
{
    platform_test::TempDir temp;
    const fs::path staging = temp.path() / "staging";
    const std::string big(kMemoryLimitBytes + 1, 'o');
    auto spill = [&](const std::string& bytes) {
        OutputCapture capture(staging);
        capture.push(bytes);
        return std::move(capture).finish();
    };
    struct Case {
        std::string_view name;
        std::string out, err;
        std::string expected;
    };
    const std::string big_err(kMemoryLimitBytes + 1, 'e');
    const Case cases[] = {
        {"stdout spilled, stderr in memory", big, "warn", big + "\n[stderr]\nwarn!"},
        {"stdout spilled, blank stderr", big, " \n", big + "!"},
        {"both spilled", big + "\n", big_err, big + "\n[stderr]\n" + big_err + "!"},
        {"stdout in memory, stderr spilled", "out", big_err, "out\n[stderr]\n" + big_err + "!"},
        {"empty stdout, stderr spilled", "", big_err, "[stderr]\n" + big_err + "!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = assemble_output(spill(c.out), spill(c.err), "!");
        ASSERT_TRUE(output.has_value());
        const auto& file = std::get<OutputFile>(*output);
        EXPECT_EQ(read_file(file.path), c.expected);
        EXPECT_EQ(file.length, c.expected.size());
        EXPECT_EQ(files_in(staging), 1U); // a merged spill file is deleted
        fs::remove(file.path);
    }
}

TEST(ShellTexts, StatusSentencesAndStartErrors)
{
    struct Case {
        std::string_view name;
        int raw_wait_status;
        std::string_view expected;
    };
    const Case cases[] = {
        {"exit code", 3 << 8, "command exited with status 3"},
        {"signal", SIGKILL, "command terminated by signal 9"},
        {"stopped", (SIGSTOP << 8) | 0x7f, "command terminated without an exit code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exit_status_text(platform::ExitStatus {c.raw_wait_status}), c.expected);
    }

    const platform::ProcessError missing {.kind = platform::ProcessErrorKind::NotFound, .detail = "bash"};
    EXPECT_EQ(spawn_failure_hint(missing).size(), 39U);
    EXPECT_EQ(shell_start_error(missing),
              "could not start shell `bash`: program not found: bash \u2014 install Git for Windows (git-bash)");
    const platform::ProcessError refused {.kind = platform::ProcessErrorKind::SpawnFailed, .detail = "x"};
    EXPECT_EQ(spawn_failure_hint(refused), "");
}

TEST(LoginShell, ProbeOutputAndShellChoice)
{
    const std::string output = std::string("banner\0A=1\0B=x=y\0=nameless\0C=\0", 30);
    const EnvironmentMap expected {{"A", "1"}, {"B", "x=y"}, {"C", ""}};
    EXPECT_EQ(parse_probe_output(output), expected);
    EXPECT_TRUE(parse_probe_output("no marker").empty());

    for (std::string_view shell : {"", "/usr/bin/nu", "/opt/NU"}) {
        SCOPED_TRACE(shell);
        EXPECT_FALSE(capture_login_shell_environment(shell).has_value());
    }
    EXPECT_FALSE(capture_login_shell_environment(std::nullopt).has_value());

    // A real login shell, but over an empty home folder: the machine's own start-up files (which may
    // be slow or take locks) are not what this test is about.
    platform_test::TempDir home;
    const char* saved_home = std::getenv("HOME");
    const std::string restore = saved_home != nullptr ? saved_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    auto captured = capture_login_shell_environment("/bin/bash");
    ::setenv("HOME", restore.c_str(), 1);
    ASSERT_TRUE(captured.has_value());
    EXPECT_TRUE(captured->contains("PATH"));
    EXPECT_FALSE(probe_login_shell("/bin/false", "-l").has_value());
}

// Foreground runs of real shells in a temporary working directory.
class ForegroundRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::become_subreaper(); }

    void SetUp() override
    {
        root = fs::canonical(temp.path());
        context.cwd = root;
        context.staging_dir = root / ".staging";
        sink = std::make_shared<test::RecordingSink>();
        context.output_sink = sink;
    }

    ForegroundOutcome run(std::string_view command, std::uint64_t timeout_ms = kDefaultTimeoutMs)
    {
        return run_foreground(command, root, timeout_ms, context, cancel);
    }

    platform_test::TempDir temp;
    fs::path root;
    ToolContext context;
    std::shared_ptr<test::RecordingSink> sink;
    platform::CancellationToken cancel;
};

TEST_F(ForegroundRun, OutputsStatusesAndIsolation)
{
    struct Case {
        std::string_view name;
        std::string_view command;
        std::string expected_text;
        std::optional<std::string> expected_failure;
    };
    const Case cases[] = {
        {"both streams", "printf a; printf b >&2", "a\n[stderr]\nb", std::nullopt},
        {"exit code", "echo out; exit 3", "out\n\n\n[command exited with status 3]", "command exited with status 3"},
        {"killed by a signal", "kill -9 $$", "\n\n[command terminated by signal 9]", "command terminated by signal 9"},
        {"standard input is at end of file", "cat; echo done", "done\n", std::nullopt},
        {"runs in the working directory", "pwd", root.string() + "\n", std::nullopt},
        {"a cd does not carry over", "cd / && pwd", "/\n", std::nullopt},
        {"next command starts fresh", "pwd", root.string() + "\n", std::nullopt},
        {"command passed as one argument", "set -- a b; echo \"$# $0\"", "2 bash\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = run(c.command);
        auto* completed = std::get_if<foreground::Completed>(&outcome);
        ASSERT_NE(completed, nullptr);
        EXPECT_EQ(std::get<std::string>(completed->output), c.expected_text);
        EXPECT_EQ(completed->failure, c.expected_failure);
    }
    EXPECT_NE(sink->text().find("out\n"), std::string::npos); // live output reached the sink
}

TEST_F(ForegroundRun, LargeOutputIsHandedOverAsAFile)
{
    auto outcome = run("head -c 60000 /dev/zero | tr '\\0' a; echo warn >&2");
    auto& completed = std::get<foreground::Completed>(outcome);
    const auto& file = std::get<OutputFile>(completed.output);
    const std::string expected = std::string(60000, 'a') + "\n[stderr]\nwarn\n";
    EXPECT_EQ(file.length, expected.size());
    EXPECT_EQ(read_file(file.path), expected);
    EXPECT_EQ(file.path.parent_path(), context.staging_dir);
}

TEST_F(ForegroundRun, TimeOutKillsTheWholeGroup)
{
    auto outcome = run("echo group=$$; sleep 60 & sleep 60", 1500);
    auto& completed = std::get<foreground::Completed>(outcome);
    const auto& text = std::get<std::string>(completed.output);
    EXPECT_TRUE(text.ends_with("\n\n[timed out after 1s \u2014 process killed]")) << text;
    EXPECT_EQ(completed.failure, "timed out after 1s");
    auto group = sink->wait_for_line("group=");
    ASSERT_TRUE(group.has_value());
    EXPECT_TRUE(test::wait_group_gone(std::stoi(*group)));
}

// A second thread cancels the call once the shell has reported its group; the run thread must
// return promptly with the cancelled outcome and leave nothing of the group behind.
TEST_F(ForegroundRun, StopEndsTheCommandAndItsGroup)
{
    auto running = std::async(std::launch::async, [&] { return run("echo group=$$; sleep 300 & sleep 300"); });
    auto group = sink->wait_for_line("group=");
    ASSERT_TRUE(group.has_value());
    cancel.cancel();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<foreground::Cancelled>(running.get()));
    EXPECT_TRUE(test::wait_group_gone(std::stoi(*group)));
    EXPECT_EQ(files_in(context.staging_dir), 0U);
}

TEST_F(ForegroundRun, StartFailureIsReported)
{
    auto outcome = run(std::string("echo a\0b", 8));
    auto* failed = std::get_if<foreground::Failed>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->text.starts_with("could not start shell `bash`: ")) << failed->text;
}

} // namespace
} // namespace vaziror_ururu::exec
