#include "vaziror_ururu/exec/background_jobs.h"
#include "vaziror_ururu/exec/shell_exec.h"

#include "exec_test_support.h"
#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace vaziror_ururu::exec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Notice {
    std::string id;
    std::string command;
    JobStatus status;
};

// Records every notice; answers with `accept` (false keeps the notice owed).
class RecordingCompletionSink final : public CompletionSink {
public:
    explicit RecordingCompletionSink(bool accept = true)
        : m_accept(accept)
    {
    }
    bool deliver_completion(std::string_view id, std::string_view command, const JobStatus& status) override
    {
        std::lock_guard lock(m_mutex);
        m_notices.push_back({std::string(id), std::string(command), status});
        return m_accept.load();
    }
    void set_accept(bool accept) { m_accept = accept; }
    std::vector<Notice> notices() const
    {
        std::lock_guard lock(m_mutex);
        return m_notices;
    }

private:
    std::atomic<bool> m_accept;
    mutable std::mutex m_mutex;
    std::vector<Notice> m_notices;
};

TEST(JobIds, ParseAndFormat)
{
    struct Case {
        std::string_view id;
        std::optional<std::uint64_t> number;
    };
    const Case cases[] = {
        {"bg_0", 0},
        {"bg_+3", 3},
        {"bg_18446744073709551615", 18446744073709551615ULL},
        {"bg_18446744073709551616", std::nullopt},
        {"bg_", std::nullopt},
        {"bg_+", std::nullopt},
        {"bg_-3", std::nullopt},
        {"bg_x", std::nullopt},
        {"bg_3 ", std::nullopt},
        {"mon_3", std::nullopt},
        {"3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(parse_job_id(c.id), c.number);
    }
    EXPECT_EQ(format_job_id(7), "bg_7");
}

TEST(JobOutput, LabelsAndRendering)
{
    EXPECT_EQ(status_label(job_status::Running {}), "running");
    EXPECT_EQ(status_label(job_status::Exited {.code = 3}), "exited with code 3");
    EXPECT_EQ(status_label(job_status::Exited {}), "exited (terminated by signal)");
    EXPECT_EQ(status_label(job_status::Killed {}), "killed");
    EXPECT_EQ(status_label(job_status::Failed {.error = "boom"}), "failed: boom");

    const LineFilter errors = [](std::string_view line) { return line.starts_with("E"); };
    EXPECT_EQ(render_job_output("E1\r\nok\nE2\xff\n", 0, &errors), "E1\nE2\xEF\xBF\xBD");
    EXPECT_EQ(render_job_output("tail", 12, nullptr),
              "\u2026 [12 earlier bytes dropped \u2014 output outran reads] \u2026\ntail");
}

TEST(OutputRing, KeepsTheNewestBytesAndCountsTheDropped)
{
    OutputRing ring(8);
    ring.append("abc\nde");
    auto partial = ring.take(OutputRing::Whole::No);
    EXPECT_EQ(partial.bytes, "abc\n");
    EXPECT_EQ(ring.take(OutputRing::Whole::No).bytes, ""); // "de" is a line still being written
    ring.append("fghijk");                                  // 8 bytes: "defghijk"
    ring.append("lmnopqrstuvw");                            // longer than the ring
    auto whole = ring.take(OutputRing::Whole::Yes);
    EXPECT_EQ(whole.bytes, "pqrstuvw");
    EXPECT_EQ(whole.dropped, 12U);
    EXPECT_EQ(ring.take(OutputRing::Whole::Yes).dropped, 0U);
}

// Real background shells in one registry; each test waits for what it needs through the sink's
// completion signal or the shell's own live output, with a bound.
class BackgroundJobsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::become_subreaper(); }

    void SetUp() override
    {
        root = fs::canonical(temp.path());
        live = std::make_shared<test::RecordingSink>();
        context.cwd = root;
        context.output_sink = live;
    }

    std::string start(BackgroundJobs& registry, const std::string& command)
    {
        auto child = spawn_shell(command, root);
        EXPECT_TRUE(child.has_value());
        auto id = registry.register_job(command, std::move(*child), context);
        EXPECT_TRUE(id.has_value()) << (id ? "" : id.error());
        return id.value_or("");
    }

    static bool wait_signal(BackgroundJobs& registry)
    {
        return registry.completion_signal()->wait_until(platform::Deadline::after(20s), {});
    }

    platform_test::TempDir temp;
    fs::path root;
    ToolContext context;
    std::shared_ptr<test::RecordingSink> live;
};

TEST_F(BackgroundJobsTest, FinishedJobNotifiesOnceAndReadsAreDisjoint)
{
    auto registry = BackgroundJobs::create();
    auto sink = std::make_shared<RecordingCompletionSink>();
    registry->set_completion_sink(sink);

    EXPECT_EQ(start(*registry, "printf 'one\\ntwo\\n'; printf err >&2; exit 4"), "bg_0");
    ASSERT_TRUE(wait_signal(*registry));
    const auto notices = sink->notices();
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_EQ(notices[0].id, "bg_0");
    EXPECT_EQ(notices[0].status, JobStatus(job_status::Exited {.code = 4}));

    auto first = registry->read_output("bg_0");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->standard_output, "one\ntwo\n");
    EXPECT_EQ(first->standard_error, "err"); // the whole ring once the job has finished
    auto second = registry->read_output("bg_+0");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->standard_output, "");
    EXPECT_FALSE(registry->read_output("bg_9").has_value());
    EXPECT_FALSE(registry->has_live_jobs());
    registry->flush_finished();
    EXPECT_EQ(sink->notices().size(), 1U);
    EXPECT_NE(live->text().find("one\n"), std::string::npos);
}

TEST_F(BackgroundJobsTest, OverfullStreamKeepsTheLastMebibyte)
{
    auto registry = BackgroundJobs::create();
    registry->set_completion_sink(std::make_shared<RecordingCompletionSink>());
    start(*registry, "head -c 1500000 /dev/zero | tr '\\0' x");
    ASSERT_TRUE(wait_signal(*registry));
    auto snapshot = registry->read_output("bg_0");
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->standard_output.size(), kJobRingBytes);
    EXPECT_EQ(snapshot->standard_output_dropped, 1'500'000U - kJobRingBytes);
}

TEST_F(BackgroundJobsTest, StopKillsTheGroupWithoutANotice)
{
    auto registry = BackgroundJobs::create();
    auto sink = std::make_shared<RecordingCompletionSink>();
    registry->set_completion_sink(sink);
    // "abc" is in the pipe before the group line is written, so it reaches the live view first.
    start(*registry, "printf abc; echo group=$$ >&2; sleep 300 & sleep 300");
    auto group = live->wait_for_line("group=");
    ASSERT_TRUE(group.has_value());
    ASSERT_NE(live->text().find("abc"), std::string::npos) << "live output: " << live->text();

    auto running = registry->read_output("bg_0");
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->standard_output, ""); // "abc" has no line feed yet
    EXPECT_EQ(running->standard_error, "group=" + *group + "\n");
    EXPECT_EQ(running->status, JobStatus(job_status::Running {}));

    EXPECT_EQ(registry->stop("bg_0"), StopOutcome {.kind = StopOutcomeKind::Stopped});
    EXPECT_TRUE(test::wait_group_gone(std::stoi(*group)));
    ASSERT_TRUE(wait_signal(*registry)); // the watcher settled the job without a notice
    EXPECT_TRUE(sink->notices().empty());
    EXPECT_EQ(registry->stop("bg_0"),
              (StopOutcome {.kind = StopOutcomeKind::AlreadyFinished, .final_status = job_status::Killed {}}));
    EXPECT_EQ(registry->stop("bg_1"), StopOutcome {.kind = StopOutcomeKind::NotFound});

    auto after = registry->read_output("bg_0");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->standard_output, "abc");
    EXPECT_EQ(after->status, JobStatus(job_status::Killed {}));
}

TEST_F(BackgroundJobsTest, FullRegistryEvictsOnlyAFinishedJobThatWasRead)
{
    auto registry = BackgroundJobs::create();
    registry->set_completion_sink(std::make_shared<RecordingCompletionSink>());
    start(*registry, "true");
    ASSERT_TRUE(wait_signal(*registry));
    for (std::size_t i = 1; i < kMaxBackgroundJobs; ++i)
        start(*registry, "exec sleep 300");

    // bg_0 has finished but was never read: it is not evicted.
    auto child = spawn_shell("echo group=$$; exec sleep 300", root);
    ASSERT_TRUE(child.has_value());
    const pid_t refused_group = child->process_group();
    auto refused = registry->register_job("sleep", std::move(*child), context);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "too many background jobs (max 64). Free a slot first: read a finished job's output "
                               "with TaskOutput, or stop a running one with TaskStop.");
    EXPECT_TRUE(test::wait_group_gone(refused_group));

    ASSERT_TRUE(registry->read_output("bg_0").has_value());
    EXPECT_EQ(start(*registry, "exec sleep 300"), "bg_64"); // the counter did not move on the refusal
    EXPECT_FALSE(registry->read_output("bg_0").has_value());
}

TEST_F(BackgroundJobsTest, WithoutASinkNothingIsOwed)
{
    auto registry = BackgroundJobs::create();
    start(*registry, "true");
    // The job counts as live until its watcher has settled it; wait for that, bounded.
    const auto deadline = platform::Deadline::after(20s);
    while (registry->has_live_jobs() && !deadline.has_passed())
        std::this_thread::yield();
    EXPECT_FALSE(registry->has_live_jobs());

    auto sink = std::make_shared<RecordingCompletionSink>();
    registry->set_completion_sink(sink);
    EXPECT_TRUE(registry->has_live_jobs()); // a sink now makes the unread job's notice owed
    registry->flush_finished();
    EXPECT_EQ(sink->notices().size(), 1U);
    EXPECT_FALSE(registry->has_live_jobs());
}

TEST_F(BackgroundJobsTest, OwedNoticeIsRetriedByFlush)
{
    auto registry = BackgroundJobs::create();
    auto sink = std::make_shared<RecordingCompletionSink>(false);
    registry->set_completion_sink(sink);
    start(*registry, "exit 0");
    const auto deadline = platform::Deadline::after(20s);
    while (sink->notices().empty() && !deadline.has_passed())
        std::this_thread::yield();
    ASSERT_EQ(sink->notices().size(), 1U);
    EXPECT_TRUE(registry->has_live_jobs());

    sink->set_accept(true);
    registry->flush_finished();
    registry->flush_finished();
    EXPECT_EQ(sink->notices().size(), 2U); // one refused attempt, one delivery
    EXPECT_FALSE(registry->has_live_jobs());
    EXPECT_TRUE(registry->completion_signal()->try_take());
}

// A session stood up again: the new registry takes over the finished, unread jobs of the old one,
// handed over as data.
TEST_F(BackgroundJobsTest, AdoptionRedeliversOwedNoticesOnce)
{
    auto previous = BackgroundJobs::create();
    auto old_sink = std::make_shared<RecordingCompletionSink>(false);
    previous->set_completion_sink(old_sink);
    start(*previous, "exit 1");      // bg_0: finished, notice owed
    start(*previous, "exit 2");      // bg_1: finished and read
    start(*previous, "echo group=$$; exec sleep 300"); // bg_2: still running at the hand-over
    const auto deadline = platform::Deadline::after(20s);
    while (old_sink->notices().size() < 2 && !deadline.has_passed())
        std::this_thread::yield();
    ASSERT_EQ(old_sink->notices().size(), 2U);
    ASSERT_TRUE(previous->read_output("bg_1").has_value());
    auto group = live->wait_for_line("group=");
    ASSERT_TRUE(group.has_value());

    auto fresh = BackgroundJobs::create();
    auto new_sink = std::make_shared<RecordingCompletionSink>();
    fresh->set_completion_sink(new_sink);
    ASSERT_TRUE(fresh->adopt_and_redeliver(previous->take_unread_finished()).has_value());
    auto notices = new_sink->notices();
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_EQ(notices[0].id, "bg_0");
    EXPECT_EQ(notices[0].status, JobStatus(job_status::Exited {.code = 1}));
    EXPECT_TRUE(fresh->read_output("bg_0").has_value());
    EXPECT_FALSE(fresh->read_output("bg_2").has_value());
    EXPECT_EQ(start(*fresh, "true"), "bg_1");

    auto refused = fresh->adopt_and_redeliver(previous->take_unread_finished());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "adopt_and_redeliver requires a standup-fresh registry (found 2 resident job(s))");

    // Releasing the old registry kills its running job, which never notifies anyone.
    const auto old_notices = old_sink->notices().size();
    previous.reset();
    EXPECT_TRUE(test::wait_group_gone(std::stoi(*group)));
    EXPECT_EQ(old_sink->notices().size(), old_notices);
    const auto delivered = new_sink->notices();
    const auto adopted_notices = std::count_if(delivered.begin(), delivered.end(),
                                               [](const Notice& notice) { return notice.id == "bg_0"; });
    EXPECT_EQ(adopted_notices, 1);
}

} // namespace
} // namespace vaziror_ururu::exec
