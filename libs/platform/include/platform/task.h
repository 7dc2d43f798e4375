// A named long-lived task: one OS thread running a body that takes a std::stop_token.
//
// The name shows in the OS thread list (cut to the 15 bytes Linux allows) and in the panic report.
// An exception escaping the body does not take the process down: it ends the task, and `join()`
// reports it as the task's panic, with the exception's text, to whoever owns the task (usually a
// supervisor that decides whether to restart it). Exceptions are for broken invariants, so a panic is
// a fault to report, not a result to act on.
//
// A Task is owned by one thread at a time. `request_stop()` only asks: the body must watch its token
// (every blocking call of this layer takes one). Destroying a Task requests stop and joins, so a Task
// member declared last stops before the state its body uses is destroyed. Its owner must destroy it
// on another thread than the task's own: a thread cannot wait for itself, and a thread nobody joins
// outlives the state it uses. A Task destroyed (or assigned over) on its own thread is a broken
// ownership invariant: it is logged and the process aborts. Owners that a task's body could release
// (a registry whose sessions hold references to it) shut their tasks down from the owner's thread
// first.
#pragma once

#include "platform/cause.h"

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

struct TaskPanic {
    std::string task;
    std::string message;
    Cause cause;

    // "task <name> panicked: <message>"
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const TaskPanic& a, const TaskPanic& b) { return a.task == b.task && a.message == b.message; }
};

// The text of the exception currently being handled; call only inside a catch block.
[[nodiscard]] std::string current_exception_text();

// Names the calling thread for the OS (ps, top, debuggers), cut to 15 bytes on a character boundary.
void set_current_thread_name(std::string_view name);

class Task {
public:
    using Body = std::move_only_function<void(std::stop_token)>;

    [[nodiscard]] static Task spawn(std::string name, Body body);

    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    Task(Task&&) noexcept = default;
    // Stops and joins the task this one held before taking over the other's.
    Task& operator=(Task&& other) noexcept;
    ~Task();

    [[nodiscard]] const std::string& name() const;
    void request_stop();
    [[nodiscard]] std::stop_token stop_token() const;
    // Waits for the body to end. Calling it again returns the same outcome.
    [[nodiscard]] std::expected<void, TaskPanic> join();
    // Whether the body has ended (returned or panicked), without waiting. A finished task's join
    // returns at once, so an owner can prune finished handles without blocking on running ones.
    [[nodiscard]] bool is_finished() const;
    // Waits until the body has ended or `deadline` has passed; true when it has ended. Does not join.
    [[nodiscard]] bool wait_finished_until(std::chrono::steady_clock::time_point deadline) const;

private:
    struct State {
        std::string name;
        std::optional<std::string> panic; // written by the task's thread, read after it is joined
        // Set by the task's thread, under `finish_lock`, as the last thing its body does.
        mutable std::mutex finish_lock;
        mutable std::condition_variable finished_changed;
        bool finished = false;
    };

    Task(std::shared_ptr<State> state, std::jthread thread);
    // Stops the held thread and waits for it; aborts when called on that thread.
    void release_thread() noexcept;

    // Shared with the thread, which writes the panic.
    std::shared_ptr<State> m_state;
    std::jthread m_thread; // last: joins before m_state goes
};

} // namespace platform
