// The two loops that turn health signals of model traffic into operator-facing action:
//
// - `credit_alert`: when agent model calls stop getting through for want of credits (the calls-
//   succeeding flag of `CreditHealth` drops), the whole fleet is held (one out-of-credits hold on
//   the global scope, raised only when missing), the operator is told once with a zerudur notice on
//   the process log and the `credit` notification. When calls get through again the notification is
//   cleared and, if the loop had one listed, the restored notice follows; no hold is lifted: resuming
//   is the operator's. The flag's first rise after start (calls simply beginning to succeed) says
//   nothing.
// - `safety_degrade`: when the safety screen's model keeps rejecting screening calls, the standing
//   permission posture is moved from `auto` to `rules_only` (never from another posture), the
//   `safety` notification raised and the failing notice appended; when the screen recovers the
//   notification is cleared and the recovered notice appended. Neither loop ever switches back.
//
// Both subscribe to their signal with its current value counted as seen, so a restarted loop does not
// repeat an alert. Each body runs on its supervisor's thread and holds no lock across a call out.
#pragma once

#include "vudivir_iduz/delta_loops/loop_host.h"

#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_events/writer/writer_handle.h"

#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace vudivir_iduz::safety_degrade {
class CreditHealth;
class SafetyScreenHealth;
} // namespace vudivir_iduz::safety_degrade
namespace vudivir_iduz::settings_access {
class SettingsAccess;
}

namespace vudivir_iduz::credit_alerts {

inline constexpr std::string_view kCreditNotificationKey = "credit";

// The provider addresses the credit texts point at; settings of this build.
struct CreditPages {
    std::string web_domain = "openrouter.ai";
    std::string credits_page = "https://openrouter.ai/settings/credits";
};

struct CreditAlertInputs {
    delta_loops::LoopHost host;
    std::shared_ptr<safety_degrade::CreditHealth> health;
    // The process log the notices go to.
    zerudur_events::writer::EventWriterHandle process_log;
    CreditPages pages {};
};

// "Out of credits — agent model calls are being rejected. Top up at <page>, then resume your agents."
[[nodiscard]] std::string out_of_credits_notice(const CreditPages& pages);
inline constexpr std::string_view kCreditsRestoredNotice =
    "Credits restored \u2014 model calls are succeeding again. Anything still paused for credits stays paused until you resume it.";

// Raises the out-of-credits hold on the global scope unless it is there; a failure is logged.
void ensure_fleet_credit_hold(const delta_loops::LoopHost& host);
// Raises the `credit` notification when `exhausted`, clears it otherwise; true when the center changed.
bool sync_credit_notification(notification::NotificationCenter& center, bool exhausted, const CreditPages& pages);

// The body of `credit_alert`: returns when the signal is gone or at `stop`.
void run_credit_alert(const CreditAlertInputs& inputs, std::stop_token stop);

// Moves the standing permission posture; `origin` labels the audit row. The host's posture command.
using StandingPostureChange = std::function<std::expected<void, std::string>(zerudur_events::schema::PermissionMode mode, std::string_view origin)>;

struct SafetyDegradeInputs {
    delta_loops::LoopHost host;
    std::shared_ptr<safety_degrade::SafetyScreenHealth> health;
    std::shared_ptr<settings_access::SettingsAccess> settings;
    StandingPostureChange set_standing_permission_mode;
    zerudur_events::writer::EventWriterHandle process_log;
};

inline constexpr std::string_view kSafetyRecoveredNotice =
    "Auto-mode safety screen recovered \u2014 the safety model is answering screening calls again.";

// The body of `safety_degrade`: returns when the signal is gone or at `stop`.
void run_safety_degrade(const SafetyDegradeInputs& inputs, std::stop_token stop);

} // namespace vudivir_iduz::credit_alerts
