#include "platform/cancellation.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

namespace {

struct ForwardStop {
    std::stop_source target;
    void operator()() { target.request_stop(); }
};

} // namespace

struct CancellationToken::State {
    std::stop_source source;
    // Registered on the parent's stop state; owned here so the link ends with the last copy of the
    // child instead of piling up in a long-lived parent.
    std::optional<std::stop_callback<ForwardStop>> parent_link;
};

CancellationToken::CancellationToken()
    : m_state(std::make_shared<State>())
{
}

CancellationToken::CancellationToken(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

CancellationToken CancellationToken::child_of(std::stop_token parent)
{
    auto state = std::make_shared<State>();
    state->parent_link.emplace(std::move(parent), ForwardStop {state->source});
    return CancellationToken(std::move(state));
}

CancellationToken CancellationToken::never()
{
    // A source without a stop state ignores request_stop(), so sharing one state is safe.
    static const CancellationToken token([] {
        auto state = std::make_shared<State>();
        state->source = std::stop_source(std::nostopstate);
        return state;
    }());
    return token;
}

CancellationToken CancellationToken::child() const
{
    return child_of(m_state->source.get_token());
}

void CancellationToken::cancel() const
{
    m_state->source.request_stop();
}

bool CancellationToken::is_cancelled() const
{
    return m_state->source.stop_requested();
}

std::stop_token CancellationToken::stop_token() const
{
    return m_state->source.get_token();
}

CancelRegistration CancellationToken::on_cancel(std::move_only_function<void()> callback) const
{
    return CancelRegistration(std::make_unique<CancelRegistration::Callback>(m_state->source.get_token(), std::move(callback)));
}

std::expected<void, WaitError> CancellationToken::wait(std::stop_token stop) const
{
    return wait_until(Deadline::never(), std::move(stop));
}

std::expected<void, WaitError> CancellationToken::wait_until(Deadline deadline, std::stop_token stop) const
{
    std::mutex mutex;
    std::condition_variable_any woken;
    const auto cancelled = m_state->source.get_token();
    // Taking the mutex before notifying closes the gap between the waiter's check and its sleep.
    std::stop_callback wake_on_cancel(cancelled, [&] {
        { std::lock_guard lock(mutex); }
        woken.notify_all();
    });
    std::unique_lock lock(mutex);
    const auto outcome = detail::wait_ready(woken, lock, stop, deadline, [&] { return cancelled.stop_requested(); });
    if (outcome == detail::WaitOutcome::Ready)
        return {};
    return std::unexpected(WaitError::of(detail::to_error_kind(outcome)));
}

} // namespace platform
