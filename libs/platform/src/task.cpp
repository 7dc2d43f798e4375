#include "platform/task.h"

#include "platform/log.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <pthread.h>
#include <utility>

namespace platform {

namespace {

// Linux keeps 16 bytes for a thread name, the last one the terminating NUL.
constexpr std::size_t kMaxThreadNameBytes = 15;
constexpr std::string_view kLogTarget = "platform::task";

} // namespace

std::string TaskPanic::to_string() const
{
    return fmt::format("task {} panicked: {}", task, message);
}

std::string current_exception_text()
{
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

void set_current_thread_name(std::string_view name)
{
    // Never end the name in the middle of a UTF-8 sequence.
    const std::string truncated(utf8_prefix_on_boundary(name, kMaxThreadNameBytes));
    // Naming is cosmetic: a failure changes nothing the task does.
    static_cast<void>(pthread_setname_np(pthread_self(), truncated.c_str()));
}

Task Task::spawn(std::string name, Body body)
{
    auto state = std::make_shared<State>();
    state->name = std::move(name);
    std::jthread thread([shared = state, body = std::move(body)](std::stop_token stop) mutable {
        set_current_thread_name(shared->name);
        try {
            body(std::move(stop));
        } catch (...) {
            shared->panic = current_exception_text();
        }
        {
            std::lock_guard lock(shared->finish_lock);
            shared->finished = true;
        }
        shared->finished_changed.notify_all();
    });
    return Task(std::move(state), std::move(thread));
}

Task::Task(std::shared_ptr<State> state, std::jthread thread)
    : m_state(std::move(state))
    , m_thread(std::move(thread))
{
}

Task::~Task()
{
    release_thread();
}

void Task::release_thread() noexcept
{
    if (!m_thread.joinable())
        return;
    m_thread.request_stop();
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // Joining would wait forever and detaching would leave a thread nobody owns: the owner let
        // the task release itself, which the ownership rules forbid.
        log::error(kLogTarget, "task released on its own thread; its owner must release it from another thread",
                   {{"task", m_state->name}});
        // The record may still sit in the file logger's queue; the abort must not lose the reason.
        std::fprintf(stderr, "task %s released on its own thread\n", m_state->name.c_str());
        std::abort();
    }
    m_thread.join();
}

Task& Task::operator=(Task&& other) noexcept
{
    if (this != &other) {
        release_thread();
        m_thread = std::move(other.m_thread);
        m_state = std::move(other.m_state);
    }
    return *this;
}

const std::string& Task::name() const
{
    return m_state->name;
}

void Task::request_stop()
{
    m_thread.request_stop();
}

std::stop_token Task::stop_token() const
{
    return m_thread.get_stop_token();
}

std::expected<void, TaskPanic> Task::join()
{
    if (m_thread.joinable())
        m_thread.join();
    if (m_state->panic.has_value())
        return std::unexpected(TaskPanic {.task = m_state->name, .message = *m_state->panic, .cause = nullptr});
    return {};
}

bool Task::is_finished() const
{
    if (!m_state)
        return true;
    std::lock_guard lock(m_state->finish_lock);
    return m_state->finished;
}

bool Task::wait_finished_until(std::chrono::steady_clock::time_point deadline) const
{
    if (!m_state)
        return true;
    std::unique_lock lock(m_state->finish_lock);
    return m_state->finished_changed.wait_until(lock, deadline, [&] { return m_state->finished; });
}

} // namespace platform
