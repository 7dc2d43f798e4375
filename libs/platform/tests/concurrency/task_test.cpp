#include "background.h"

#include "platform/oneshot.h"
#include "platform/task.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using platform::Task;
using platform::TaskPanic;

TEST(Task, TheOsThreadNameIsCutTo15BytesOnACharacterBoundary)
{
    struct Case {
        const char* name;
        std::string task_name;
        std::string expected;
    };
    const Case cases[] = {
        {"short", "writer", "writer"},
        {"exactly 15", "abcdefghijklmno", "abcdefghijklmno"},
        {"long", "conversation_delta", "conversation_de"},
        {"multi-byte character across the cut", "abcdefghijklmn\xC3\xA9z", "abcdefghijklmn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen;
        auto task = Task::spawn(c.task_name, [&](std::stop_token) {
            char buffer[16] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            seen = buffer;
        });
        EXPECT_EQ(task.name(), c.task_name);
        ASSERT_TRUE(task.join().has_value());
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(Task, AnEscapedExceptionIsReportedAsThePanicOfTheTask)
{
    struct Case {
        const char* name;
        std::function<void()> body;
        std::optional<std::string> panic;
    };
    const Case cases[] = {
        {"clean return", [] {}, std::nullopt},
        {"standard exception", [] { throw std::runtime_error("invariant broken"); }, "invariant broken"},
        {"anything else", [] { throw 42; }, "unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = Task::spawn("loop", [body = c.body](std::stop_token) { body(); });
        auto outcome = task.join();
        if (!c.panic) {
            EXPECT_TRUE(outcome.has_value());
            continue;
        }
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), (TaskPanic {.task = "loop", .message = *c.panic, .cause = nullptr}));
        EXPECT_EQ(outcome.error().to_string(), "task loop panicked: " + *c.panic);
        EXPECT_EQ(task.join().error().message, *c.panic) << "joining again reports the same outcome";
    }
}

TEST(Task, StoppingEndsABodyThatWatchesItsToken)
{
    auto [tx, rx] = platform::make_oneshot<bool>();
    {
        auto task = Task::spawn("sleeper", [tx = std::move(tx)](std::stop_token stop) mutable {
            static_cast<void>(std::move(tx).send(platform::sleep_until(platform::Deadline::never(), stop)));
        });
        auto moved = std::move(task);
        Task replaced = Task::spawn("other", [](std::stop_token) {});
        replaced = std::move(moved); // stops and joins "other", then owns the sleeper
        EXPECT_EQ(replaced.name(), "sleeper");
    } // the destructor stops and joins the sleeper
    EXPECT_EQ(rx.try_recv().value(), false);
}

// The owner's thread asks without joining while the body runs; the body's end, by return or by
// panic, is seen at once and a finished task's join does not wait.
TEST(Task, IsFinishedAnswersWithoutWaitingAndWaitFinishedHonoursItsDeadline)
{
    auto [release_tx, release_rx] = platform::make_oneshot<bool>();
    auto task = Task::spawn("held", [release_rx = std::move(release_rx)](std::stop_token) mutable {
        static_cast<void>(release_rx.recv(std::stop_token {}));
    });
    EXPECT_FALSE(task.is_finished());
    EXPECT_FALSE(task.wait_finished_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    static_cast<void>(std::move(release_tx).send(true));
    ASSERT_TRUE(task.wait_finished_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_TRUE(task.is_finished());
    EXPECT_TRUE(task.join().has_value());

    auto panicking = Task::spawn("panics", [](std::stop_token) { throw std::runtime_error("broken"); });
    ASSERT_TRUE(panicking.wait_finished_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_TRUE(panicking.is_finished());
    EXPECT_FALSE(panicking.join().has_value());

    Task moved_into = std::move(panicking);
    EXPECT_TRUE(panicking.is_finished()); // a moved-from handle holds no task
}

// The handle lives in an object the body itself releases, as a session's task would if it dropped
// the last reference to the registry that holds its handle.
void release_a_task_on_its_own_thread()
{
    auto holder = std::make_shared<std::optional<Task>>();
    auto [started_tx, started_rx] = platform::make_oneshot<bool>();
    holder->emplace(Task::spawn("self-drop", [holder, started_rx = std::move(started_rx)](std::stop_token) mutable {
        static_cast<void>(started_rx.recv(std::stop_token {}));
        holder->reset(); // destroys this task's own handle on this thread
    }));
    auto body_holder = std::move(holder);
    body_holder.reset(); // only the body holds the handle now
    static_cast<void>(std::move(started_tx).send(true));
    static_cast<void>(platform::sleep_until(platform::Deadline::after(std::chrono::seconds(30)), std::stop_token {}));
}

// A task whose body releases its own last handle breaks the ownership rule: no thread can join
// itself, and a detached thread would outlive everything it uses. The process stops at once with
// the reason instead of running on with a thread nobody owns.
TEST(TaskDeathTest, ALastHandleDroppedOnItsOwnThreadAbortsWithTheReason)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(release_a_task_on_its_own_thread(), "task self-drop released on its own thread");
}

} // namespace
