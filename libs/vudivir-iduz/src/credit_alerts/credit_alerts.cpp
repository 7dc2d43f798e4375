#include "vudivir_iduz/credit_alerts/credit_alerts.h"

#include "vudivir_iduz/budget_watch/registry_holds.h"
#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/safety_degrade/health.h"
#include "vudivir_iduz/settings_access/settings_access.h"
#include "vudivir_iduz/zerudur_notice/zerudur_notice.h"

#include "platform/log.h"
#include "zerudur_runtime/registry/registry.h"

#include <fmt/format.h>

#include <algorithm>

namespace vudivir_iduz::credit_alerts {

namespace registry = zerudur_runtime::registry;
using delta_loops::kLogTarget;

std::string out_of_credits_notice(const CreditPages& pages)
{
    return fmt::format("Out of credits \u2014 agent model calls are being rejected. Top up at {}, then resume your agents.", pages.credits_page);
}

void ensure_fleet_credit_hold(const delta_loops::LoopHost& host)
{
    auto coordinator = host.registry.lock();
    if (!coordinator)
        return;
    if (budget_watch::has_fleet_credit_hold(*coordinator))
        return;
    auto placed = budget_watch::place_hold(*coordinator, registry::PauseScope::global(),
                                           registry::HoldRecord {.kind = registry::HoldKind::out_of_credits(), .target = "global"});
    if (!placed)
        platform::log::warn(kLogTarget, "the provider is rejecting calls for credits but the fleet-wide hold could not be raised",
                            {{"error", placed.error()}});
}

bool sync_credit_notification(notification::NotificationCenter& center, bool exhausted, const CreditPages& pages)
{
    if (!exhausted)
        return center.clear(live_event::NotificationKind::Credit, kCreditNotificationKey);
    return center.raise(live_event::NotificationKind::Credit, kCreditNotificationKey, "Out of credits",
                        fmt::format("Agents are paused \u2014 your OpenRouter account is out of credits. Top up at {}, then resume them when you're ready.",
                                    pages.web_domain),
                        std::nullopt, live_event::NotificationRoute {live_event::NotificationRoute::Credits {}});
}

namespace {

void notify(const zerudur_events::writer::EventWriterHandle& log, std::string text, std::string_view actor, std::string_view failure)
{
    if (auto appended = zerudur_notice::append_zerudur_notice(std::move(text), log, std::string(actor)); !appended)
        platform::log::warn(kLogTarget, failure, {{"error", appended.error().to_string()}});
}

} // namespace

void run_credit_alert(const CreditAlertInputs& inputs, std::stop_token stop)
{
    auto succeeding = inputs.health->subscribe_succeeding();
    (void)succeeding.latest();
    while (!stop.stop_requested()) {
        auto changed = succeeding.changed(platform::Deadline::never(), stop);
        if (!changed)
            return;
        const bool exhausted = !*changed;
        if (exhausted) {
            ensure_fleet_credit_hold(inputs.host);
            notify(inputs.process_log, out_of_credits_notice(inputs.pages), zerudur_notice::kCreditAlertActor, "credit alert operator notify failed");
            sync_credit_notification(*inputs.host.notifications, true, inputs.pages);
            continue;
        }
        // Calls get through again. Only an alert the operator still has is answered: the first
        // successes after start (or after the operator dismissed the alert) say nothing.
        const auto listed = inputs.host.notifications->list();
        if (std::ranges::none_of(listed, [](const auto& record) { return record.kind == live_event::NotificationKind::Credit; }))
            continue;
        notify(inputs.process_log, std::string(kCreditsRestoredNotice), zerudur_notice::kCreditAlertActor, "credit alert operator notify failed");
        sync_credit_notification(*inputs.host.notifications, false, inputs.pages);
    }
}

void run_safety_degrade(const SafetyDegradeInputs& inputs, std::stop_token stop)
{
    auto fault = inputs.health->subscribe_fault();
    (void)fault.latest();
    while (!stop.stop_requested()) {
        auto changed = fault.changed(platform::Deadline::never(), stop);
        if (!changed)
            return;
        std::string text;
        if (!*changed) {
            inputs.host.notifications->clear(live_event::NotificationKind::Safety, safety_degrade::kSafetyNoticeKey);
            text = std::string(kSafetyRecoveredNotice);
        } else {
            const auto& failure = **changed;
            bool flipped = false;
            if (inputs.settings->read_settings().permission_mode == redozuv_ivadidad::PermissionMode::Auto) {
                if (auto moved = inputs.set_standing_permission_mode(zerudur_events::schema::PermissionMode::RulesOnly, "safety-degrade"); moved)
                    flipped = true;
                else
                    platform::log::error(kLogTarget, "the safety-degrade posture flip failed to apply; auto mode still stands", {{"error", moved.error()}});
            }
            platform::log::warn(kLogTarget, "the auto-mode safety model keeps rejecting screening calls; degrading",
                                {{"model", failure.model}, {"upstream", failure.upstream}, {"detail", failure.message}, {"flipped", flipped}});
            (void)safety_degrade::raise_safety_notice(*inputs.host.notifications, failure, flipped);
            text = safety_degrade::safety_degrade_summary(failure, flipped);
        }
        notify(inputs.process_log, std::move(text), zerudur_notice::kSafetyDegradeActor, "safety degrade operator notify failed");
    }
}

} // namespace vudivir_iduz::credit_alerts
