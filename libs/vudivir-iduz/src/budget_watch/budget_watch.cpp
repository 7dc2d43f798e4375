#include "vudivir_iduz/budget_watch/budget_watch.h"

#include "vudivir_iduz/budget_watch/registry_holds.h"
#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/state/budget_config.h"
#include "vudivir_iduz/state/project_registry.h"
#include "vudivir_iduz/zerudur_notice/zerudur_notice.h"

#include "platform/log.h"
#include "platform/try.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/registry/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace vudivir_iduz::budget_watch {

namespace registry = zerudur_runtime::registry;
using delta_loops::kLogTarget;
using zerudur_events::ProjectId;

// ---- Decisions.

std::vector<BudgetBreach> budget_breaches(const std::vector<state::CapBreach>& caps)
{
    std::vector<BudgetBreach> breaches;
    for (const auto& cap : caps) {
        switch (cap.scope) {
        case state::CapScopeKind::Project:
            breaches.push_back({BudgetScopeKind::Project, cap.spent_usd_micros, cap.cap_usd_micros, cap.scope_id});
            break;
        case state::CapScopeKind::Global:
            breaches.push_back({BudgetScopeKind::Global, cap.spent_usd_micros, cap.cap_usd_micros, std::nullopt});
            break;
        case state::CapScopeKind::DeviceModel:
            breaches.push_back({BudgetScopeKind::Device, cap.spent_usd_micros, cap.cap_usd_micros, cap.scope_id});
            break;
        }
    }
    return breaches;
}

BudgetActions decide_budget_actions(const std::vector<BudgetBreach>& breaches, const std::vector<BudgetProject>& projects)
{
    const auto find_kind = [&](BudgetScopeKind kind) -> const BudgetBreach* {
        const auto found = std::ranges::find(breaches, kind, &BudgetBreach::kind);
        return found == breaches.end() ? nullptr : &*found;
    };
    const BudgetBreach* scope_breach = find_kind(BudgetScopeKind::Global);
    if (!scope_breach)
        scope_breach = find_kind(BudgetScopeKind::Device);

    BudgetActions actions;
    bool held_global = false;
    bool held_device = false;
    bool global_applies = false;
    bool device_applies = false;
    for (const auto& project : projects) {
        if (project.other_pause)
            continue;
        const BudgetBreach* applies = nullptr;
        for (const auto& breach : breaches) {
            if (breach.kind == BudgetScopeKind::Project && breach.scope_id == project.id.value)
                applies = &breach;
        }
        if (!applies && scope_breach) {
            applies = scope_breach;
            (scope_breach->kind == BudgetScopeKind::Global ? global_applies : device_applies) = true;
        }
        if (project.budget_hold) {
            held_global = held_global || *project.budget_hold == BudgetScopeKind::Global;
            held_device = held_device || *project.budget_hold == BudgetScopeKind::Device;
            if (!applies)
                actions.releases.push_back({project.id, *project.budget_hold});
            else if (applies->kind != *project.budget_hold)
                actions.pauses.push_back({project.name, project.id, applies->spend, applies->cap, applies->kind, project.budget_hold});
        } else if (applies) {
            actions.pauses.push_back({project.name, project.id, applies->spend, applies->cap, applies->kind, std::nullopt});
        }
    }
    actions.clear_global = held_global && !global_applies;
    actions.clear_device = held_device && !device_applies;
    return actions;
}

BudgetPlan plan_budget_pauses(const std::vector<CapRecord>& caps, const std::vector<PlannedProject>& projects)
{
    BudgetPlan plan;
    std::optional<CapRecord> global;
    std::optional<CapRecord> device;
    for (const auto& cap : caps) {
        if (cap.scope == CapScope::Project && cap.project)
            plan.project_caps.insert_or_assign(*cap.project, cap.cap);
        else if (cap.scope == CapScope::Global)
            global = cap;
        else if (cap.scope == CapScope::Device)
            device = cap;
    }
    const std::optional<CapRecord> fallback = global ? global : device;

    bool paused_global = false;
    bool paused_device = false;
    bool fallback_governs = false;
    for (const auto& project : projects) {
        std::optional<std::pair<CapScope, std::uint64_t>> applicable;
        if (auto own = plan.project_caps.find(project.id); own != plan.project_caps.end()) {
            applicable = std::pair {CapScope::Project, own->second};
        } else if (fallback) {
            applicable = std::pair {fallback->scope, fallback->cap};
            fallback_governs = true;
        }
        if (project.paused) {
            paused_global = paused_global || project.pause_scope == CapScope::Global;
            paused_device = paused_device || project.pause_scope == CapScope::Device;
            if (!applicable)
                plan.releases.emplace_back(project.id, project.pause_scope);
            else if (applicable->first != project.pause_scope)
                plan.candidates.push_back({project.name, project.id, applicable->second, applicable->first, project.pause_scope});
        } else if (applicable) {
            plan.candidates.push_back({project.name, project.id, applicable->second, applicable->first, CapScope::None});
        }
    }
    const bool global_governs = fallback_governs && fallback->scope == CapScope::Global;
    const bool device_governs = fallback_governs && fallback->scope == CapScope::Device;
    plan.lift_global = paused_global && !global_governs;
    plan.lift_device = paused_device && !device_governs;
    return plan;
}

// ---- Notices.

std::string dollars(std::uint64_t usd_micros)
{
    return fmt::format("${:.2f}", static_cast<double>(usd_micros) / 1'000'000.0);
}

namespace {

constexpr std::string_view kGlobalKey = "global";
constexpr std::string_view kDeviceKey = "device";
constexpr std::string_view kEnforcementKey = "enforcement";

live_event::NotificationRoute spend_limits()
{
    return live_event::NotificationRoute {live_event::NotificationRoute::SpendLimits {}};
}

registry::BudgetCap budget_cap_of(BudgetScopeKind kind)
{
    switch (kind) {
    case BudgetScopeKind::Project:
        return registry::BudgetCap::Project;
    case BudgetScopeKind::Global:
        return registry::BudgetCap::Global;
    case BudgetScopeKind::Device:
        break;
    }
    return registry::BudgetCap::Box;
}

BudgetScopeKind scope_kind_of(registry::BudgetCap cap)
{
    switch (cap) {
    case registry::BudgetCap::Project:
        return BudgetScopeKind::Project;
    case registry::BudgetCap::Global:
        return BudgetScopeKind::Global;
    case registry::BudgetCap::Box:
        break;
    }
    return BudgetScopeKind::Device;
}

std::int64_t signed_micros(std::uint64_t micros)
{
    return static_cast<std::int64_t>(std::min<std::uint64_t>(micros, std::numeric_limits<std::int64_t>::max()));
}

} // namespace

bool raise_budget_pause_notice(notification::NotificationCenter& center, std::string_view project_name, const ProjectId& project,
                               std::uint64_t spend, std::uint64_t cap)
{
    const auto key = project.to_string();
    // A newer pause replaces the earlier notice of the project.
    center.clear(live_event::NotificationKind::Budget, key);
    return center.raise(live_event::NotificationKind::Budget, key, "Budget cap reached",
                        fmt::format("Paused at {} of its {} cap \u2014 raise the cap to resume it.", dollars(spend), dollars(cap)),
                        std::string(project_name), spend_limits());
}

bool raise_global_budget_notification(notification::NotificationCenter& center, std::uint64_t spend, std::uint64_t cap)
{
    return center.raise(live_event::NotificationKind::Budget, kGlobalKey, "Budget cap reached",
                        fmt::format("Paused every active project: total spend {} crossed the {} global cap \u2014 raise it to resume them.",
                                    dollars(spend), dollars(cap)),
                        std::nullopt, spend_limits());
}

bool raise_device_budget_notification(notification::NotificationCenter& center, std::uint64_t spend, std::uint64_t cap)
{
    return center.raise(live_event::NotificationKind::Budget, kDeviceKey, "Box spend cap reached",
                        fmt::format("Paused every active project on this box: its model spend {} crossed the {} cap \u2014 raise it to resume them.",
                                    dollars(spend), dollars(cap)),
                        std::nullopt, spend_limits());
}

// ---- Spend.

namespace {

state::HostResult<zerudur_events::reader::EventReader> open_process_log(const std::filesystem::path& data_dir, const zerudur_events::TaskId& task)
{
    return KV_TRY_MAP(zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(data_dir, task)),
                      state::at_step("open task log reader"));
}

} // namespace

state::HostResult<spend::SpendSnapshot> scan_spend_from_process_logs(const std::filesystem::path& data_dir, const zerudur_events::TaskId& task)
{
    auto log = KV_TRY(open_process_log(data_dir, task));
    return KV_TRY_MAP(spend::scan_spend_from_log(log), state::at_step("replay process log"));
}

state::HostResult<void> catch_up_spend_from_process_log(const std::filesystem::path& data_dir, const zerudur_events::TaskId& task,
                                                        spend::SpendCache& cache)
{
    auto log = KV_TRY(open_process_log(data_dir, task));
    KV_TRY_MAP(spend::bring_spend_cache_up_to_date(cache, log), state::at_step("read process log spend delta"));
    return {};
}

// ---- The watch.

BudgetWatch::BudgetWatch(BudgetWatchInputs inputs)
    : m_inputs(std::move(inputs))
{
}

void BudgetWatch::run(std::stop_token stop, const delta_loops::LoopClock& clock)
{
    while (!stop.stop_requested()) {
        tick();
        if (!clock.sleep(kBudgetTickPause, stop))
            return;
    }
}

state::HostResult<void> BudgetWatch::bring_spend_up_to_date()
{
    auto& cache = *m_inputs.spend;
    if (m_stream && m_ticks_since_seed < kDrainTicksPerReplay) {
        if (auto drained = spend::bring_spend_cache_up_to_date(cache, *m_stream); !drained) {
            platform::log::warn(kLogTarget, "budget accrual stream error; re-seeding next tick", {{"error", drained.error().to_string()}});
            m_stream.reset();
        }
        if (m_ticks_since_seed < std::numeric_limits<std::uint32_t>::max())
            ++m_ticks_since_seed;
        return {};
    }
    auto snapshot = scan_spend_from_process_logs(m_inputs.host.data_dir, m_inputs.process_task);
    if (!snapshot) {
        cache.request_refold();
        return std::unexpected(std::move(snapshot).error());
    }
    cache.replace_if_fresher(std::move(snapshot->state), snapshot->seq);
    m_stream.reset();
    if (auto reader = open_process_log(m_inputs.host.data_dir, m_inputs.process_task))
        m_stream.emplace(std::move(*reader));
    m_ticks_since_seed = 0;
    return {};
}

void BudgetWatch::tick()
{
    auto outcome = [&]() -> state::HostResult<void> {
        const auto config = KV_TRY(state::load_budget_config(m_inputs.host.data_dir));
        std::vector<BudgetBreach> breaches;
        if (!config.global_cap_usd_micros && config.per_project_cap_usd_micros.empty() && config.per_device_model_cap_usd_micros.empty()) {
            // No cap at all: every budget hold goes at this tick.
            m_stream.reset();
            m_ticks_since_seed = 0;
        } else {
            KV_TRY(bring_spend_up_to_date());
            breaches = budget_breaches(m_inputs.spend->evaluate_caps(config, m_inputs.device_id));
        }
        auto coordinator = m_inputs.host.registry.lock();
        if (!coordinator)
            return {};
        std::vector<std::pair<ProjectId, std::string>> listed;
        for (const auto& project : m_inputs.host.projects->list()) {
            if (project.status == state::ProjectStatus::Active)
                listed.emplace_back(project.id, project.name);
        }
        std::vector<BudgetProject> projects;
        for (auto& held : project_hold_states(*coordinator, listed)) {
            projects.push_back(BudgetProject {
                .id = held.id,
                .name = std::move(held.name),
                .budget_hold = held.budget_hold ? std::optional(scope_kind_of(*held.budget_hold)) : std::nullopt,
                .other_pause = held.other_pause,
            });
        }
        coordinator.reset();
        apply(decide_budget_actions(breaches, projects));
        return {};
    }();

    if (!outcome) {
        platform::log::warn(kLogTarget, "budget watcher scan failed; retrying next tick", {{"error", outcome.error()}});
        if (m_scan_failures < std::numeric_limits<std::uint32_t>::max())
            ++m_scan_failures;
        if (m_scan_failures >= kDegradedAfterFailures && !m_degraded) {
            m_degraded = true;
            m_inputs.host.notifications->raise(live_event::NotificationKind::Budget, kEnforcementKey, "Budget enforcement degraded",
                                               "Spend caps cannot be read right now. Existing pauses hold, but new caps are not being enforced.",
                                               std::nullopt, spend_limits());
            notify_operator("Budget enforcement is degraded: the watcher cannot read your spend caps (budget.json may be corrupt). Projects "
                            "already paused for budget stay paused, but new caps are not being enforced \u2014 check the budget configuration.");
        }
        return;
    }
    m_scan_failures = 0;
    if (m_degraded) {
        m_degraded = false;
        m_inputs.host.notifications->clear(live_event::NotificationKind::Budget, kEnforcementKey);
        notify_operator("Budget enforcement has recovered: your spend caps are being enforced again.");
    }
}

void BudgetWatch::apply(const BudgetActions& actions)
{
    auto& notifications = *m_inputs.host.notifications;
    bool keep_global = false;
    bool keep_device = false;
    const auto keep = [&](std::optional<BudgetScopeKind> held) {
        keep_global = keep_global || held == BudgetScopeKind::Global;
        keep_device = keep_device || held == BudgetScopeKind::Device;
    };

    for (const auto& release : actions.releases) {
        auto coordinator = m_inputs.host.registry.lock();
        if (!coordinator)
            return;
        if (auto lifted = lift_budget_hold(*coordinator, registry::PauseScope::of_project(release.project)); !lifted) {
            platform::log::warn(kLogTarget, "budget watcher release failed", {{"project", release.project.to_string()}, {"error", lifted.error()}});
            keep(release.held);
            continue;
        }
        notifications.clear(live_event::NotificationKind::Budget, release.project.to_string());
    }

    std::optional<std::pair<std::uint64_t, std::uint64_t>> global_pause;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> device_pause;
    for (const auto& pause : actions.pauses) {
        auto coordinator = m_inputs.host.registry.lock();
        if (!coordinator)
            return;
        auto placed = place_hold(*coordinator, registry::PauseScope::of_project(pause.project),
                                 registry::HoldRecord {
                                     .kind = registry::HoldKind::budget(budget_cap_of(pause.kind)),
                                     .target = pause.project.to_string(),
                                     .spent_usd_micros = signed_micros(pause.spend),
                                     .cap_usd_micros = signed_micros(pause.cap),
                                 });
        coordinator.reset();
        if (!placed) {
            platform::log::warn(kLogTarget, "budget watcher pause failed", {{"project", pause.project.to_string()}, {"error", placed.error()}});
            keep(pause.replaces);
            continue;
        }
        if (pause.replaces == BudgetScopeKind::Project)
            notifications.clear(live_event::NotificationKind::Budget, pause.project.to_string());
        switch (pause.kind) {
        case BudgetScopeKind::Global:
            global_pause = std::pair {pause.spend, pause.cap};
            break;
        case BudgetScopeKind::Device:
            device_pause = std::pair {pause.spend, pause.cap};
            break;
        case BudgetScopeKind::Project:
            raise_budget_pause_notice(notifications, pause.name, pause.project, pause.spend, pause.cap);
            notify_operator(fmt::format("Project \"{}\" paused: its spend {} reached its budget cap {}. Raise its cap to resume it.", pause.name,
                                        dollars(pause.spend), dollars(pause.cap)));
            break;
        }
    }
    if (global_pause) {
        raise_global_budget_notification(notifications, global_pause->first, global_pause->second);
        notify_operator(fmt::format("Global budget cap reached: total spend {} crossed the cap {}. All active projects are paused \u2014 raise the "
                                    "global cap to resume them.",
                                    dollars(global_pause->first), dollars(global_pause->second)));
    }
    if (device_pause) {
        raise_device_budget_notification(notifications, device_pause->first, device_pause->second);
        notify_operator(fmt::format("This box's spend cap reached: its model spend {} crossed the cap {}. All of its active projects are paused "
                                    "\u2014 raise this box's cap to resume them.",
                                    dollars(device_pause->first), dollars(device_pause->second)));
    }
    if (actions.clear_global && !keep_global)
        notifications.clear(live_event::NotificationKind::Budget, kGlobalKey);
    if (actions.clear_device && !keep_device)
        notifications.clear(live_event::NotificationKind::Budget, kDeviceKey);
}

void BudgetWatch::notify_operator(std::string text) const
{
    auto appended = zerudur_notice::append_zerudur_notice(std::move(text), m_inputs.process_log, std::string(zerudur_notice::kBudgetWatcherActor));
    if (!appended)
        platform::log::warn(kLogTarget, "budget watcher operator notify failed", {{"error", appended.error().to_string()}});
}

} // namespace vudivir_iduz::budget_watch
