#include "vudivir_iduz/safety_degrade/health.h"

#include "platform/utf8.h"

#include <fmt/format.h>

namespace vudivir_iduz::safety_degrade {

namespace {

using Announce = WatchedValue<bool>::Announce;

// The longest upstream text the notice quotes whole.
constexpr std::size_t kQuotedUpstreamBytes = 200;

std::string quoted_upstream_text(std::string_view message)
{
    if (message.size() <= kQuotedUpstreamBytes)
        return std::string(message);
    std::string text(platform::utf8_prefix_on_boundary(message, kQuotedUpstreamBytes));
    text += "\u2026";
    return text;
}

} // namespace

// ---- CreditHealth.

std::shared_ptr<CreditHealth> CreditHealth::create(MonotonicNow now)
{
    return std::make_shared<CreditHealth>(std::move(now));
}

CreditHealth::CreditHealth(MonotonicNow now)
    : m_now(now ? std::move(now) : MonotonicNow([] { return std::chrono::steady_clock::now(); }))
{
}

void CreditHealth::on_call_succeeded()
{
    const auto now = m_now();
    std::uint64_t successes = 0;
    std::uint64_t order = 0;
    bool flag_rises = false;
    {
        std::lock_guard lock(m_mutex);
        m_consecutive_rejections = 0;
        m_last_success = now;
        successes = ++m_successes_count;
        flag_rises = !m_succeeding_shadow;
        m_succeeding_shadow = true;
        order = ++m_order;
    }
    m_successes.write(successes, order, WatchedValue<std::uint64_t>::Announce::Yes);
    if (flag_rises)
        m_succeeding.write(true, order, Announce::Yes);
}

void CreditHealth::on_credits_rejected()
{
    const auto now = m_now();
    std::uint64_t order = 0;
    {
        std::lock_guard lock(m_mutex);
        ++m_consecutive_rejections;
        const bool recent_success = m_last_success && now - *m_last_success < kQuietSpell;
        if (m_consecutive_rejections < kRejectionStreak && (!m_last_success || recent_success))
            return;
        if (!m_succeeding_shadow)
            return;
        m_succeeding_shadow = false;
        order = ++m_order;
    }
    m_succeeding.write(false, order, Announce::Yes);
}

void CreditHealth::acknowledge()
{
    std::uint64_t order = 0;
    {
        std::lock_guard lock(m_mutex);
        m_consecutive_rejections = 0;
        m_succeeding_shadow = false;
        order = ++m_order;
    }
    m_succeeding.write(false, order, Announce::Silently);
}

// ---- SafetyScreenHealth.

std::shared_ptr<SafetyScreenHealth> SafetyScreenHealth::create()
{
    return std::make_shared<SafetyScreenHealth>();
}

void SafetyScreenHealth::on_screen_rejected(std::string_view model, std::string_view upstream, std::string_view message)
{
    std::uint64_t order = 0;
    {
        std::lock_guard lock(m_mutex);
        ++m_consecutive_rejections;
        // The first fault of a streak is the one reported.
        if (m_consecutive_rejections < kRejectionThreshold || m_fault_set)
            return;
        m_fault_set = true;
        order = ++m_order;
    }
    m_fault.write(SafetyScreenFault {.message = std::string(message), .model = std::string(model), .upstream = std::string(upstream)}, order,
                  WatchedValue<std::optional<SafetyScreenFault>>::Announce::Yes);
}

void SafetyScreenHealth::on_screen_succeeded()
{
    std::uint64_t order = 0;
    {
        std::lock_guard lock(m_mutex);
        m_consecutive_rejections = 0;
        if (!m_fault_set)
            return;
        m_fault_set = false;
        order = ++m_order;
    }
    m_fault.write(std::nullopt, order, WatchedValue<std::optional<SafetyScreenFault>>::Announce::Yes);
}

void SafetyScreenHealth::acknowledge()
{
    std::uint64_t order = 0;
    {
        std::lock_guard lock(m_mutex);
        m_consecutive_rejections = 0;
        m_fault_set = false;
        order = ++m_order;
    }
    m_fault.write(std::nullopt, order, WatchedValue<std::optional<SafetyScreenFault>>::Announce::Silently);
}

// ---- The safety notice.

bool raise_safety_notice(notification::NotificationCenter& center, const SafetyScreenFault& fault, bool switched)
{
    const std::string_view title = switched ? "Auto mode switched to custom mode" : "Auto-mode safety screen failing";
    const std::string_view consequence =
        switched ? "so the standing permission mode was switched from auto to custom mode \u2014 your rules still apply, but nothing is "
                   "screening what they don't cover"
                 : "and every action it was asked to screen is being blocked";
    std::string body = fmt::format(
        "The safety screen's model ({} via {}) rejected {} screening calls in a row, {}. Likely cause: that model cannot run with "
        "reasoning switched off, which the screen requires. Rebind the auto-mode safety role in Settings, then switch back to auto mode. "
        "Upstream said: {}",
        fault.model, fault.upstream, SafetyScreenHealth::kRejectionThreshold, consequence, quoted_upstream_text(fault.message));
    return center.raise(notification::NotificationKind::Safety, kSafetyNoticeKey, std::string(title), std::move(body), std::nullopt,
                        notification::NotificationRoute {notification::NotificationRoute::Models {"auto_mode_safety"}});
}

std::string safety_degrade_summary(const SafetyScreenFault& fault, bool switched)
{
    return fmt::format("Auto-mode safety screen is failing \u2014 its model ({} via {}) keeps rejecting screening calls (it likely cannot "
                       "run with reasoning off), and {}. Rebind the safety role in Settings, then switch back to auto mode.",
                       fault.model, fault.upstream,
                       switched ? "the standing permission mode was switched from auto to custom mode" : "auto-screened actions are being blocked");
}

void clear_safety_notice(notification::NotificationCenter& center, SafetyScreenHealth& health)
{
    center.clear(notification::NotificationKind::Safety, kSafetyNoticeKey);
    health.acknowledge();
}

} // namespace vudivir_iduz::safety_degrade
