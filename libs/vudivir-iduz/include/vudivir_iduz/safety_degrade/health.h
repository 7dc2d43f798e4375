// The two health signals of model calls that need the operator although no single agent can report
// them: the provider account running out of credits (`CreditHealth`) and the automatic-mode safety
// screen whose model keeps rejecting the screening calls (`SafetyScreenHealth`).
//
// The boot creates one of each, keeps them in the host state and hands them to the router as its
// credit and safety-screen observers; the router reports call outcomes from whichever thread made the
// call. Each object counts under one short mutex and turns a streak into a watched value that the
// `credit_alert` and `safety_degrade` loops subscribe to. The operator's dismissal of the `credit` or
// `safety` notification, and every change of the standing permission posture, acknowledge them: a
// silent reset that a waiting watcher does not see.
//
// Also here: the safety notice the `safety_degrade` loop raises in the notification center, its
// one-line summary, and its clearing.
#pragma once

#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/safety_degrade/watched_value.h"

#include "zerudur_router/router/hooks.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vudivir_iduz::safety_degrade {

// The monotonic clock the credit streak measures its quiet spell on.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

class CreditHealth final : public zerudur_router::router::CreditObserver {
public:
    // A rejection this long after the last success drops the flag at once.
    static constexpr std::chrono::seconds kQuietSpell {60};
    // The rejection in a row that drops the flag otherwise.
    static constexpr std::uint64_t kRejectionStreak = 3;

    [[nodiscard]] static std::shared_ptr<CreditHealth> create(MonotonicNow now = {});
    explicit CreditHealth(MonotonicNow now);

    // The router's reports: a response with a 2xx status, and a call refused for want of credits.
    void on_call_succeeded();
    void on_credits_rejected();
    void on_upstream_success() override { on_call_succeeded(); }
    void on_credits_exhausted() override { on_credits_rejected(); }

    // The operator dismissed the `credit` notification: the streak starts again and the flag drops
    // to false without waking anyone.
    void acknowledge();

    // Whether calls are getting through (false until the first success).
    [[nodiscard]] WatchedReceiver<bool> subscribe_succeeding() const { return m_succeeding.subscribe(); }
    // The number of successes, announced at every success.
    [[nodiscard]] WatchedReceiver<std::uint64_t> subscribe_successes() const { return m_successes.subscribe(); }

private:
    MonotonicNow m_now;
    std::mutex m_mutex;
    std::uint64_t m_consecutive_rejections = 0;                             // guarded by m_mutex
    std::optional<std::chrono::steady_clock::time_point> m_last_success {}; // guarded by m_mutex
    bool m_succeeding_shadow = false;                                       // guarded by m_mutex
    std::uint64_t m_successes_count = 0;                                    // guarded by m_mutex
    std::uint64_t m_order = 0;                                              // guarded by m_mutex
    WatchedValue<bool> m_succeeding {false};
    WatchedValue<std::uint64_t> m_successes {0};
};

// The first rejection of a streak that reached the threshold.
struct SafetyScreenFault {
    std::string message;  // the upstream's error text
    std::string model;    // the slug of the safety role's binding
    std::string upstream; // the upstream that served it
    friend bool operator==(const SafetyScreenFault&, const SafetyScreenFault&) = default;
};

class SafetyScreenHealth final : public zerudur_router::router::SafetyScreenObserver {
public:
    // The rejection in a row that sets the fault.
    static constexpr std::uint64_t kRejectionThreshold = 3;

    [[nodiscard]] static std::shared_ptr<SafetyScreenHealth> create();
    SafetyScreenHealth() = default;

    void on_screen_rejected(std::string_view model, std::string_view upstream, std::string_view message);
    void on_screen_succeeded();
    void on_safety_model_rejected(std::string_view model, std::string_view upstream, std::string_view error_text) override
    {
        on_screen_rejected(model, upstream, error_text);
    }
    void on_safety_model_answered() override { on_screen_succeeded(); }

    // The operator dismissed the `safety` notification or the posture moved: the streak starts again
    // and the fault goes without waking anyone.
    void acknowledge();

    [[nodiscard]] WatchedReceiver<std::optional<SafetyScreenFault>> subscribe_fault() const { return m_fault.subscribe(); }

private:
    std::mutex m_mutex;
    std::uint64_t m_consecutive_rejections = 0; // guarded by m_mutex
    bool m_fault_set = false;                   // guarded by m_mutex
    std::uint64_t m_order = 0;                  // guarded by m_mutex
    WatchedValue<std::optional<SafetyScreenFault>> m_fault {std::nullopt};
};

// The key of the one safety notice.
inline constexpr std::string_view kSafetyNoticeKey = "safety-screen";

// Raises the safety notice (kind `safety`, key "safety-screen", routed to the safety role's model
// binding); `switched`: the standing mode was switched from auto to custom mode. The center's answer:
// false when the notice was listed already.
bool raise_safety_notice(notification::NotificationCenter& center, const SafetyScreenFault& fault, bool switched);

// The one-line summary of a failing screen.
[[nodiscard]] std::string safety_degrade_summary(const SafetyScreenFault& fault, bool switched);

// Clears the safety notice and acknowledges the screen's health; run at every move of the standing
// permission posture, whether a notice is listed or not.
void clear_safety_notice(notification::NotificationCenter& center, SafetyScreenHealth& health);

} // namespace vudivir_iduz::safety_degrade
