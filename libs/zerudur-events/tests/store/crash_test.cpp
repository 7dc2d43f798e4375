// Durability under SIGKILL: a child process appends in a loop and reports every acknowledged seq;
// the parent kills it at random moments and checks, after each kill, that the reopened log holds
// every acknowledged event intact, in strictly increasing seq.
//
// The child is this same test binary, re-run with only CrashChild.AppendUntilKilled selected and
// the log path and report pipe passed in the environment; without them that test skips.
#include "zerudur_events/writer/writer_handle.h"

#include "store_fixture.h"

#include "platform_test/temp_dir.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zerudur_events::writer {
namespace {

constexpr const char* kPathVariable = "KESTROVIN_CRASH_CHILD_LOG";
constexpr const char* kFdVariable = "KESTROVIN_CRASH_CHILD_FD";
constexpr const char* kScopeVariable = "KESTROVIN_CRASH_CHILD_TASK";

TEST(CrashChild, AppendUntilKilled)
{
    const char* path = std::getenv(kPathVariable);
    const char* fd_text = std::getenv(kFdVariable);
    const char* task_text = std::getenv(kScopeVariable);
    if (path == nullptr || fd_text == nullptr || task_text == nullptr)
        GTEST_SKIP() << "runs only as the child of the crash test";
    const int fd = std::atoi(fd_text);
    const auto scope = store::LogScope::task(TaskId {platform::parse_uuid(task_text).value()});
    auto log = EventLog::open(path, scope).value();
    for (;;) {
        const EventSeq seq = log.writer.append(store_test::run_started(), "crash:" + std::to_string(log.last_seq() + 1)).value();
        // Reported only after the writer acknowledged the commit.
        if (::write(fd, &seq, sizeof seq) != static_cast<ssize_t>(sizeof seq))
            std::_Exit(3);
    }
}

// The test thread spawns, reads reports with a deadline, kills and verifies.
TEST(CrashTest, AcknowledgedEventsSurviveSigkill)
{
    platform_test::TempDir temp;
    const auto log = store_test::make_task_log(temp.path());
    const auto task = std::get<store::LogScope::Task>(log.scope.value).id.to_string();
    std::mt19937 random(std::random_device {}());
    std::map<EventSeq, std::string> acknowledged;

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const std::string path_env = std::string(kPathVariable) + "=" + log.path.string();
        const std::string fd_env = std::string(kFdVariable) + "=" + std::to_string(pipe_fds[1]);
        const std::string task_env = std::string(kScopeVariable) + "=" + task;
        std::vector<std::string> environment = {path_env, fd_env, task_env};
        for (char** entry = environ; *entry != nullptr; ++entry)
            environment.emplace_back(*entry);
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = "/proc/self/exe";
        std::string filter = "--gtest_filter=CrashChild.AppendUntilKilled";
        char* argv[] = {program.data(), filter.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);

        // Kill after a random number of acknowledgements, sometimes before the first one.
        const int kill_after = std::uniform_int_distribution<int>(0, 40)(random);
        for (int received = 0; received < kill_after;) {
            pollfd ready {pipe_fds[0], POLLIN, 0};
            const int polled = ::poll(&ready, 1, 20000);
            if (polled <= 0) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
                FAIL() << "no acknowledgement from the child within the deadline";
            }
            EventSeq seq = 0;
            if (::read(pipe_fds[0], &seq, sizeof seq) != static_cast<ssize_t>(sizeof seq))
                break;
            acknowledged[seq] = "crash:" + std::to_string(seq);
            ++received;
        }
        ::kill(child, SIGKILL);
        // Reports written before the kill still count: they were acknowledged.
        EventSeq seq = 0;
        while (::read(pipe_fds[0], &seq, sizeof seq) == static_cast<ssize_t>(sizeof seq))
            acknowledged[seq] = "crash:" + std::to_string(seq);
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with status " << status;

        auto reopened = EventLog::open(log.path, log.scope);
        ASSERT_TRUE(reopened) << reopened.error().to_string();
        const auto events = reopened->reader.all_events();
        ASSERT_TRUE(events) << events.error().to_string();
        std::map<EventSeq, std::string> stored;
        EventSeq previous = 0;
        for (const auto& event : *events) {
            ASSERT_GT(event.seq, previous);
            previous = event.seq;
            ASSERT_TRUE(event.payload.is<schema::RunStarted>());
            stored[event.seq] = event.actor_id;
        }
        for (const auto& [acked, actor] : acknowledged) {
            ASSERT_TRUE(stored.contains(acked)) << "acknowledged seq " << acked << " was lost";
            EXPECT_EQ(stored[acked], actor);
        }
    }
    EXPECT_FALSE(acknowledged.empty());
}

} // namespace
} // namespace zerudur_events::writer
