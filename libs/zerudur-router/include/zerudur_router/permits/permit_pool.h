// The router's two concurrency pools ("chat" for streamed conversation calls, "aux" for embeddings,
// rerank, web search and auxiliary re-attempts) and the bounded wait for one of their permits.
//
// A `PermitPool` is a handle: copies share one pool, and a `RouterPermit` keeps its pool alive, so a
// permit may be moved to another thread and dropped there; dropping it returns its unit at once.
// Unlike the platform semaphore, waiters of one pool are served strictly in the order they began to
// wait, so a caller that has waited longest is never overtaken. Any thread may call anything here.
#pragma once

#include "zerudur_core/model/router_error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string_view>

namespace zerudur_router::permits {

using zerudur_core::model::RouterError;

inline constexpr std::size_t kChatPoolPermits = 256;
inline constexpr std::size_t kAuxPoolPermits = 128;
inline constexpr std::chrono::nanoseconds kPermitAcquireTimeout = std::chrono::seconds(120);
inline constexpr std::string_view kChatPoolName = "chat";
inline constexpr std::string_view kAuxPoolName = "aux";

namespace detail {
struct PoolState;
}

class RouterPermit {
public:
    RouterPermit(const RouterPermit&) = delete;
    RouterPermit& operator=(const RouterPermit&) = delete;
    RouterPermit(RouterPermit&& other) noexcept;
    RouterPermit& operator=(RouterPermit&& other) noexcept;
    // Hands the unit to the longest-waiting acquirer of the pool, or back to the pool.
    ~RouterPermit();

    // False once moved from.
    [[nodiscard]] bool is_held() const { return m_state != nullptr; }

private:
    friend class PermitPool;
    explicit RouterPermit(std::shared_ptr<detail::PoolState> state);
    void release();

    std::shared_ptr<detail::PoolState> m_state;
};

enum class PermitWaitEnd : std::uint8_t {
    TimedOut,  // the acquire time-out passed first
    Closed,    // the pool was closed
    Cancelled, // the caller's stop was requested; its place in the queue was given up
};

class PermitPool {
public:
    explicit PermitPool(std::size_t permits);
    PermitPool(const PermitPool&) = default;
    PermitPool& operator=(const PermitPool&) = default;
    ~PermitPool() = default;

    // One unit, first come first served, before `timeout` has passed.
    [[nodiscard]] std::expected<RouterPermit, PermitWaitEnd> acquire_for(std::chrono::nanoseconds timeout, std::stop_token stop) const;

    [[nodiscard]] std::size_t available() const;
    [[nodiscard]] std::size_t waiting() const;
    // Fails every current and later acquire with Closed; permits already held stay valid.
    void close() const;

private:
    std::shared_ptr<detail::PoolState> m_state;
};

// Why `acquire_permit` gave no permit. A cancelled wait logs nothing and carries no error: the caller
// reports its own cancellation. Otherwise `error` is QueueExhausted.
struct PermitRefusal {
    bool cancelled = false;
    RouterError error {};
};

// Waits for one permit of `pool` for at most `acquire_timeout` (a fresh deadline per call). On time-out
// logs "router concurrency pool saturated; permit acquire timed out" (target `zerudur_router`, fields
// `pool`, `waited_secs`) and fails with QueueExhausted carrying the configured time-out; a closed pool
// fails with QueueExhausted of zero and logs nothing.
[[nodiscard]] std::expected<RouterPermit, PermitRefusal> acquire_permit(const PermitPool& pool, std::string_view pool_name,
                                                                        std::chrono::nanoseconds acquire_timeout, std::stop_token stop);

} // namespace zerudur_router::permits
