// Cancellation tokens that form a tree: cancelling a token cancels every child made from it (and
// theirs), never its parent or siblings. A run cancels its tool calls by cancelling its own token, and
// stopping a session cancels every run below it.
//
// `CancellationToken` is a handle: copies share one state and any thread may use them. A token bridges
// to the standard library through `stop_token()`, so anything that takes a std::stop_token (every
// blocking call of this layer) can be cancelled through the tree; `child_of` links the other way, under
// a std::stop_token such as a task's. A child stays linked to its parent only while some copy of the
// child token exists: hold the token, not just its stop_token.
//
// Callbacks registered with `on_cancel` run once, on the thread that cancels (or at once, on the
// registering thread, if the token is already cancelled), with no lock of ours held. They must be
// short and must not throw: they run inside whoever called cancel().
#pragma once

#include "platform/sleep.h"

#include <expected>
#include <functional>
#include <memory>
#include <stop_token>

namespace platform {

// Keeps an on_cancel callback registered; destroying it unregisters the callback and, if the callback
// is running on another thread at that moment, waits for it to finish.
class CancelRegistration {
public:
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    CancelRegistration(CancelRegistration&&) noexcept = default;
    CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
    ~CancelRegistration() = default;

private:
    friend class CancellationToken;
    using Callback = std::stop_callback<std::move_only_function<void()>>;
    explicit CancelRegistration(std::unique_ptr<Callback> callback)
        : m_callback(std::move(callback))
    {
    }

    std::unique_ptr<Callback> m_callback;
};

class CancellationToken {
public:
    // A new root token, not cancelled.
    CancellationToken();
    // A token cancelled whenever `parent` is stopped (at once if it already is).
    [[nodiscard]] static CancellationToken child_of(std::stop_token parent);
    // The token of a step nobody can stop: cancel() does nothing on it, its callbacks never run and its
    // stop_token() cannot be requested (stop_possible() is false). All copies share one state.
    [[nodiscard]] static CancellationToken never();

    // Copies share the state. Moving copies too, so a moved-from token stays usable.
    CancellationToken(const CancellationToken&) = default;
    CancellationToken& operator=(const CancellationToken&) = default;
    ~CancellationToken() = default;

    [[nodiscard]] CancellationToken child() const;
    // Cancels this token and all its descendants; later calls do nothing.
    void cancel() const;
    [[nodiscard]] bool is_cancelled() const;
    [[nodiscard]] std::stop_token stop_token() const;

    [[nodiscard]] CancelRegistration on_cancel(std::move_only_function<void()> callback) const;

    // Blocks until this token is cancelled. Stopped or TimedOut if the caller gives up first.
    [[nodiscard]] std::expected<void, WaitError> wait(std::stop_token stop) const;
    [[nodiscard]] std::expected<void, WaitError> wait_until(Deadline deadline, std::stop_token stop) const;

private:
    struct State;
    explicit CancellationToken(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};

} // namespace platform
