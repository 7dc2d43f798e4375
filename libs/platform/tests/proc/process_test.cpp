#include "platform/process.h"

#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::ProcessErrorKind;
using platform::ProcessOptions;

ProcessOptions bash(std::string script)
{
    return ProcessOptions {.program = "bash", .args = {"-c", std::move(script)}};
}

// A process that is gone or only waits to be reaped can do no more harm. Polls with a deadline:
// the kernel delivers SIGKILL asynchronously, so "killed" is not yet "dead" when kill() returns.
bool wait_until_dead(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
        if (!stat_file)
            return true;
        std::string line;
        std::getline(stat_file, line);
        const auto close_paren = line.rfind(')');
        if (close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

pid_t first_line_as_pid(const std::string& text)
{
    return static_cast<pid_t>(std::stol(text.substr(0, text.find('\n'))));
}

TEST(Process, ArgumentsReachTheProgramLiterally)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {"plain words", {"a", "b"}, "[a][b]"},
        {"spaces", {"two words", " lead"}, "[two words][ lead]"},
        {"quotes", {"it's", "\"q\""}, "[it's][\"q\"]"},
        {"shell syntax", {"$(touch /tmp/kestrovin-pwned)", "`id`", "a;b", "*", "$HOME"},
         "[$(touch /tmp/kestrovin-pwned)][`id`][a;b][*][$HOME]"},
        {"empty argument", {""}, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options {.program = "printf", .args = {"[%s]"}};
        options.args.insert(options.args.end(), c.args.begin(), c.args.end());
        auto output = platform::run_process(options);
        ASSERT_TRUE(output.has_value()) << output.error().to_string();
        EXPECT_EQ(output->standard_output.bytes, c.expected);
        EXPECT_TRUE(output->exit.status.success());
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/kestrovin-pwned"));
}

TEST(Process, FeedsStdinAndSeparatesTheStreams)
{
    const std::string big(4 * 1024 * 1024, 'x');
    struct Case {
        const char* name;
        ProcessOptions options;
        std::string expected_out;
        std::string expected_err;
    };
    auto with_input = [](ProcessOptions options, std::string input) {
        options.stdin_mode = platform::StreamMode::Pipe;
        options.input = std::move(input);
        return options;
    };
    const Case cases[] = {
        {"small input", with_input({.program = "cat"}, "hello\nworld"), "hello\nworld", ""},
        // Larger than any pipe buffer in both directions: writing all input before reading would
        // deadlock against cat filling its output pipe.
        {"input larger than the pipes", with_input({.program = "cat"}, big), big, ""},
        {"no input reads end of file", {.program = "cat"}, "", ""},
        {"stderr kept apart", bash("echo out; echo err >&2; echo more"), "out\nmore\n", "err\n"},
        // The reader goes away without reading: the broken pipe must not take this process down.
        {"reader exits without reading", with_input(bash("exit 0"), big), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = platform::run_process(c.options);
        ASSERT_TRUE(output.has_value()) << output.error().to_string();
        EXPECT_EQ(output->standard_output.bytes.size(), c.expected_out.size());
        EXPECT_TRUE(output->standard_output.bytes == c.expected_out);
        EXPECT_EQ(output->standard_error.bytes, c.expected_err);
        EXPECT_TRUE(output->exit.status.success());
    }
}

TEST(Process, ReportsExitCodesAndSignals)
{
    struct Case {
        const char* name;
        std::string script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    const Case cases[] = {
        {"success", "exit 0", 0, std::nullopt},
        {"one", "exit 1", 1, std::nullopt},
        {"three", "exit 3", 3, std::nullopt},
        {"largest", "exit 255", 255, std::nullopt},
        {"terminated", "kill -TERM $$", std::nullopt, SIGTERM},
        {"killed", "kill -KILL $$", std::nullopt, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = platform::run_process(bash(c.script));
        ASSERT_TRUE(output.has_value()) << output.error().to_string();
        EXPECT_EQ(output->exit.status.code(), c.code);
        EXPECT_EQ(output->exit.status.signal(), c.signal);
        EXPECT_EQ(output->exit.status.success(), c.code == 0);
        EXPECT_FALSE(output->exit.timed_out);
    }
}

TEST(Process, CapsEachStreamAndDrainsTheRest)
{
    constexpr std::size_t kWritten = 3 * 1024 * 1024;
    auto output = platform::run_process(
        bash("head -c 3145728 /dev/zero & head -c 3145728 /dev/zero >&2; wait"),
        {.stdout_cap = 1000, .stderr_cap = 70000});
    ASSERT_TRUE(output.has_value()) << output.error().to_string();
    EXPECT_TRUE(output->exit.status.success());
    EXPECT_EQ(output->standard_output.bytes, std::string(1000, '\0'));
    EXPECT_EQ(output->standard_output.dropped_bytes, kWritten - 1000);
    EXPECT_EQ(output->standard_error.bytes.size(), 70000U);
    EXPECT_EQ(output->standard_error.dropped_bytes, kWritten - 70000);
    EXPECT_TRUE(output->standard_output.truncated());

    auto within = platform::run_process(bash("printf 12345"), {.stdout_cap = 5});
    ASSERT_TRUE(within.has_value());
    EXPECT_EQ(within->standard_output.bytes, "12345");
    EXPECT_FALSE(within->standard_output.truncated());
}

TEST(Process, TimeOutKillsTheWholeGroup)
{
    struct Case {
        const char* name;
        std::string script;
        std::chrono::milliseconds grace;
    };
    const Case cases[] = {
        {"sigkill at once", "sleep 300 & echo $!; wait", 0ms},
        // The grandchild inherits the ignored SIGTERM, so only the SIGKILL after the grace ends it.
        {"sigterm ignored", "trap '' TERM; sleep 300 & echo $!; wait", 50ms},
        // The leader is gone; the grandchild alone keeps the output pipe open.
        {"leader already exited", "sleep 300 & echo $!", 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = platform::run_process(bash(c.script), {.timeout = 1000ms, .kill_grace = c.grace});
        ASSERT_TRUE(output.has_value()) << output.error().to_string();
        EXPECT_TRUE(output->exit.timed_out);
        ASSERT_FALSE(output->standard_output.bytes.empty());
        EXPECT_TRUE(wait_until_dead(first_line_as_pid(output->standard_output.bytes)));
    }
}

TEST(Process, StopRequestCancelsAndKillsTheGroup)
{
    std::stop_source stop;
    std::string seen;
    auto on_chunk = [&](platform::OutputStream stream, std::string_view chunk) {
        if (stream == platform::OutputStream::Stdout)
            seen += chunk;
        if (seen.find('\n') != std::string::npos)
            stop.request_stop();
    };
    auto result = platform::stream_process(bash("sleep 300 & echo $!; wait"), on_chunk, {}, stop.get_token());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ProcessErrorKind::Cancelled);
    EXPECT_TRUE(wait_until_dead(first_line_as_pid(seen)));

    std::stop_source already;
    already.request_stop();
    auto early = platform::run_process(bash("sleep 300"), {}, already.get_token());
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().kind, ProcessErrorKind::Cancelled);
}

TEST(Process, StreamsChunksAsTheyArrive)
{
    std::string out;
    std::string err;
    auto result = platform::stream_process(bash("echo one; echo two >&2; echo three; exit 4"),
        [&](platform::OutputStream stream, std::string_view chunk) {
            (stream == platform::OutputStream::Stdout ? out : err) += chunk;
        });
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(out, "one\nthree\n");
    EXPECT_EQ(err, "two\n");
    EXPECT_EQ(result->status.code(), 4);
}

TEST(Process, StartFailuresAreErrors)
{
    platform_test::TempDir dir;
    const auto not_executable = dir.path() / "data.txt";
    std::ofstream(not_executable) << "x";
    struct Case {
        const char* name;
        ProcessOptions options;
        ProcessErrorKind kind;
    };
    const Case cases[] = {
        {"unknown name", {.program = "kestrovin-no-such-program"}, ProcessErrorKind::NotFound},
        {"missing path", {.program = "/nonexistent/bin/tool"}, ProcessErrorKind::NotFound},
        {"empty name", {.program = ""}, ProcessErrorKind::NotFound},
        {"not executable", {.program = not_executable.string()}, ProcessErrorKind::SpawnFailed},
        {"missing working directory", {.program = "true", .working_directory = dir.path() / "gone"},
         ProcessErrorKind::SpawnFailed},
        {"nul in argument", {.program = "true", .args = {std::string("a\0b", 3)}}, ProcessErrorKind::SpawnFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = platform::run_process(c.options);
        ASSERT_FALSE(output.has_value());
        EXPECT_EQ(output.error().kind, c.kind) << output.error().to_string();
    }
    auto missing = platform::run_process({.program = "kestrovin-no-such-program"});
    EXPECT_EQ(missing.error().to_string(), "program not found: kestrovin-no-such-program");
}

TEST(Process, EnvironmentAndWorkingDirectory)
{
    platform_test::TempDir dir;
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directory(bin);
    {
        std::ofstream script(bin / "kestrovin-hello");
        script << "#!/bin/sh\necho hello from path\n";
    }
    std::filesystem::permissions(bin / "kestrovin-hello", std::filesystem::perms::owner_all);
    ASSERT_EQ(::setenv("KESTROVIN_TEST_INHERITED", "yes", 1), 0);

    struct Case {
        const char* name;
        ProcessOptions options;
        std::string expected;
    };
    using platform::EnvironmentBase;
    const Case cases[] = {
        {"clean environment", {.program = "env", .environment = {.base = EnvironmentBase::Clean, .set = {{"A", "1"}}}},
         "A=1\n"},
        {"inherited", {.program = "printenv", .args = {"KESTROVIN_TEST_INHERITED"}}, "yes\n"},
        {"override", {.program = "printenv", .args = {"KESTROVIN_TEST_INHERITED"},
             .environment = {.set = {{"KESTROVIN_TEST_INHERITED", "no"}}}}, "no\n"},
        {"removed", {.program = "bash", .args = {"-c", "echo \"[${KESTROVIN_TEST_INHERITED-unset}]\""},
             .environment = {.remove = {"KESTROVIN_TEST_INHERITED"}}}, "[unset]\n"},
        {"program found on the child's PATH", {.program = "kestrovin-hello",
             .environment = {.set = {{"PATH", bin.string()}}}}, "hello from path\n"},
        {"working directory", {.program = "pwd", .working_directory = dir.path()}, dir.path().string() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = platform::run_process(c.options);
        ASSERT_TRUE(output.has_value()) << output.error().to_string();
        EXPECT_EQ(output->standard_output.bytes, c.expected);
    }
    ::unsetenv("KESTROVIN_TEST_INHERITED");
}

TEST(Process, ChildLeadsItsOwnGroupAndHoldsNoStrayDescriptors)
{
    // Fields 5 and 6 of /proc/self/stat: process group and session, read by cat about itself.
    auto group_and_session = [](platform::Grouping grouping) {
        auto output = platform::run_process(
            {.program = "bash", .args = {"-c", "read -r _ _ _ _ group session _ < /proc/$$/stat; echo $$ $group $session"},
                .grouping = grouping});
        EXPECT_TRUE(output.has_value());
        std::istringstream fields(output ? output->standard_output.bytes : "");
        pid_t pid = 0;
        pid_t group = 0;
        pid_t session = 0;
        fields >> pid >> group >> session;
        return std::tuple {pid, group, session};
    };
    const auto [pid, group, session] = group_and_session(platform::Grouping::NewSession);
    EXPECT_EQ(group, pid);
    EXPECT_EQ(session, pid);
    const auto [pid2, group2, session2] = group_and_session(platform::Grouping::NewProcessGroup);
    EXPECT_EQ(group2, pid2);
    EXPECT_EQ(session2, ::getsid(0));

    // A descriptor opened without close-on-exec, as a careless library might.
    const int stray = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 200);
    ASSERT_GE(stray, 200);
    auto listing = platform::run_process(bash("ls /proc/$$/fd"));
    ::close(stray);
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->standard_output.bytes.find(std::to_string(stray)), std::string::npos)
        << listing->standard_output.bytes;
}

TEST(Process, SpawnedChildIsDrivenByTheCaller)
{
    auto child = platform::spawn_process({.program = "cat", .stdin_mode = platform::StreamMode::Pipe});
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    platform::UniqueFd in = child->take_stdin();
    platform::UniqueFd out = child->take_stdout();
    ASSERT_TRUE(in.is_open() && out.is_open());
    ASSERT_EQ(::write(in.get(), "ping", 4), 4);
    in.reset();
    std::string echoed;
    char buffer[64];
    ssize_t got = 0;
    while ((got = ::read(out.get(), buffer, sizeof buffer)) > 0)
        echoed.append(buffer, static_cast<std::size_t>(got));
    EXPECT_EQ(echoed, "ping");
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success());

    // A dropped handle takes its running group with it and leaves no zombie behind.
    pid_t sleeper = 0;
    {
        auto running = platform::spawn_process({.program = "sleep", .args = {"300"}});
        ASSERT_TRUE(running.has_value());
        sleeper = running->pid();
        auto early = running->try_wait();
        ASSERT_TRUE(early.has_value());
        EXPECT_FALSE(early->has_value());
    }
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(sleeper)));
}

} // namespace
