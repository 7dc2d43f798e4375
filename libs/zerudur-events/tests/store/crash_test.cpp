// Durability under SIGKILL: a child process appends in a loop and reports every acknowledged seq;
// the parent kills it at random moments and checks, after each kill, that the reopened log holds
// every acknowledged event intact, in strictly increasing seq. A second child appends batches, and
// after each kill every batch must be in the log whole or not at all.
//
// The child is this same test binary, re-run with only one CrashChild test selected and the log
// path and report pipe passed in the environment; without them those tests skip.
#include "zerudur_events/writer/writer_handle.h"

#include "store_fixture.h"

#include "platform_test/temp_dir.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <optional>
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

struct ChildLog {
    EventLog log;
    int fd = -1; // where the child reports what the writer acknowledged
};

// The log and report pipe the crash test hands its child; nothing when the test binary runs alone.
std::optional<ChildLog> open_child_log()
{
    const char* path = std::getenv(kPathVariable);
    const char* fd_text = std::getenv(kFdVariable);
    const char* task_text = std::getenv(kScopeVariable);
    if (path == nullptr || fd_text == nullptr || task_text == nullptr)
        return std::nullopt;
    const auto scope = store::LogScope::task(TaskId {platform::parse_uuid(task_text).value()});
    return ChildLog {.log = EventLog::open(path, scope).value(), .fd = std::atoi(fd_text)};
}

TEST(CrashChild, AppendUntilKilled)
{
    auto child = open_child_log();
    if (!child)
        GTEST_SKIP() << "runs only as the child of the crash test";
    auto& log = child->log;
    const int fd = child->fd;
    for (;;) {
        const EventSeq seq = log.writer.append(store_test::run_started(), "crash:" + std::to_string(log.last_seq() + 1)).value();
        // Reported only after the writer acknowledged the commit.
        if (::write(fd, &seq, sizeof seq) != static_cast<ssize_t>(sizeof seq))
            std::_Exit(3);
    }
}

// Appends batches of one to six events; each event's actor names its batch (the seq the batch
// should start at), its place in the batch and the batch's size.
TEST(CrashChild, AppendBatchesUntilKilled)
{
    auto child = open_child_log();
    if (!child)
        GTEST_SKIP() << "runs only as the child of the crash test";
    auto& log = child->log;
    const int fd = child->fd;
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    for (;;) {
        const auto size = std::uniform_int_distribution<int>(1, 6)(random);
        const EventSeq batch = log.last_seq() + 1;
        std::vector<AppendEntry> entries;
        for (int index = 0; index < size; ++index)
            entries.push_back({store_test::run_started(), fmt::format("batch:{}:{}:{}", batch, index, size)});
        const auto seqs = log.writer.append_batch(entries).value();
        const EventSeq report[2] = {seqs.front(), static_cast<EventSeq>(seqs.size())};
        if (::write(fd, report, sizeof report) != static_cast<ssize_t>(sizeof report))
            std::_Exit(3);
    }
}

// A child run of this binary appending to the log; it reports on the read end of a pipe.
struct Child {
    pid_t pid = 0;
    int reports = -1;
};

Child spawn_child(std::string_view test_name, const store_test::TaskLog& log)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {};
    const auto task = std::get<store::LogScope::Task>(log.scope.value).id.to_string();
    std::vector<std::string> environment = {std::string(kPathVariable) + "=" + log.path.string(),
        std::string(kFdVariable) + "=" + std::to_string(pipe_fds[1]), std::string(kScopeVariable) + "=" + task};
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=CrashChild." + std::string(test_name);
    char* argv[] = {program.data(), filter.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return {};
    }
    return {child, pipe_fds[0]};
}

// Reads one fixed-size report, waiting at most 20 s; false at the end of the stream or the deadline.
template <typename Report>
bool read_report(int fd, Report& report)
{
    pollfd ready {fd, POLLIN, 0};
    if (::poll(&ready, 1, 20000) <= 0)
        return false;
    return ::read(fd, &report, sizeof report) == static_cast<ssize_t>(sizeof report);
}

// Kills the child, keeps the reports it wrote before dying and reaps it; false when it had ended
// on its own (a failed append), which the test reports as a failure.
template <typename Report, typename Keep>
bool kill_and_drain(Child& child, Keep keep)
{
    ::kill(child.pid, SIGKILL);
    // Reports written before the kill still count: they were acknowledged.
    Report report {};
    while (::read(child.reports, &report, sizeof report) == static_cast<ssize_t>(sizeof report))
        keep(report);
    ::close(child.reports);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return WIFSIGNALED(status);
}

// The test thread spawns, reads reports with a deadline, kills and verifies.
TEST(CrashTest, AcknowledgedEventsSurviveSigkill)
{
    platform_test::TempDir temp;
    const auto log = store_test::make_task_log(temp.path());
    std::mt19937 random(std::random_device {}());
    std::map<EventSeq, std::string> acknowledged;

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto child = spawn_child("AppendUntilKilled", log);
        ASSERT_GT(child.pid, 0);
        // Kill after a random number of acknowledgements, sometimes before the first one.
        const int kill_after = std::uniform_int_distribution<int>(0, 40)(random);
        for (int received = 0; received < kill_after; ++received) {
            EventSeq seq = 0;
            if (!read_report(child.reports, seq))
                break;
            acknowledged[seq] = "crash:" + std::to_string(seq);
        }
        ASSERT_TRUE(kill_and_drain<EventSeq>(child, [&](EventSeq seq) { acknowledged[seq] = "crash:" + std::to_string(seq); }))
            << "the child ended on its own";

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

// The test thread spawns batch appenders, kills them at random moments (often mid-batch, since the
// child starts its next batch at once) and checks every batch in the reopened log is whole.
TEST(CrashTest, BatchesSurviveSigkillWholeOrNotAtAll)
{
    platform_test::TempDir temp;
    const auto log = store_test::make_task_log(temp.path());
    std::mt19937 random(std::random_device {}());
    // First seq of each acknowledged batch, with its size.
    std::map<EventSeq, EventSeq> acknowledged;
    const auto keep = [&](const std::array<EventSeq, 2>& report) { acknowledged[report[0]] = report[1]; };

    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        auto child = spawn_child("AppendBatchesUntilKilled", log);
        ASSERT_GT(child.pid, 0);
        const int kill_after = std::uniform_int_distribution<int>(0, 25)(random);
        for (int received = 0; received < kill_after; ++received) {
            std::array<EventSeq, 2> report {};
            if (!read_report(child.reports, report))
                break;
            keep(report);
        }
        ASSERT_TRUE((kill_and_drain<std::array<EventSeq, 2>>(child, keep))) << "the child ended on its own";

        auto reopened = EventLog::open(log.path, log.scope);
        ASSERT_TRUE(reopened) << reopened.error().to_string();
        const auto events = reopened->reader.all_events();
        ASSERT_TRUE(events) << events.error().to_string();
        // Walk the log batch by batch: each must start at the seq it names, hold its events in
        // place order and consecutive seqs, and be complete.
        std::size_t at = 0;
        EventSeq expected_seq = 1;
        while (at < events->size()) {
            const auto& head = (*events)[at];
            EventSeq batch = 0;
            int index = 0;
            int size = 0;
            ASSERT_EQ(std::sscanf(head.actor_id.c_str(), "batch:%ld:%d:%d", &batch, &index, &size), 3) << head.actor_id;
            ASSERT_EQ(batch, head.seq) << "a batch does not start where its first event says";
            ASSERT_EQ(head.seq, expected_seq) << "a hole before seq " << head.seq;
            ASSERT_LE(at + static_cast<std::size_t>(size), events->size()) << "batch " << batch << " is cut short";
            for (int place = 0; place < size; ++place) {
                const auto& event = (*events)[at + static_cast<std::size_t>(place)];
                EXPECT_EQ(event.actor_id, fmt::format("batch:{}:{}:{}", batch, place, size));
                EXPECT_EQ(event.seq, batch + place);
                EXPECT_EQ(event.created_at, head.created_at);
            }
            if (const auto found = acknowledged.find(batch); found != acknowledged.end()) {
                EXPECT_EQ(found->second, size);
            }
            at += static_cast<std::size_t>(size);
            expected_seq = batch + size;
        }
        for (const auto& [first, size] : acknowledged)
            ASSERT_LE(first + size - 1, expected_seq - 1) << "acknowledged batch at " << first << " was lost";
    }
    EXPECT_FALSE(acknowledged.empty());
}

} // namespace
} // namespace zerudur_events::writer
