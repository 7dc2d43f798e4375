// The budget watch: the host's enforcer of the operator's spend caps (`budget.json`). One supervised
// loop (`budget_watch`) ticks at start and then 10 seconds after each tick ends. A tick re-reads the
// caps, brings the host's spend totals up to date from the process log (a full replay at the first
// tick and every seventh one, the events appended since in between), works out which projects stand
// at or over a cap, pauses them through the coordinator registry with a budget hold, lifts the budget
// holds that no longer apply, and tells the operator through `budget` notifications and zerudur
// notices on the process log. When the caps cannot be read three ticks in a row, enforcement is
// declared degraded once (existing holds stay); the next good tick announces the recovery once.
//
// Projects paused by the operator, out of credits or in maintenance are never touched. Spend is in
// integer micro-dollars; a cap is reached at equality. The loop's state (failures, degraded flag, the
// reader it drains, ticks since the replay) lives in one `BudgetWatch` on its supervisor's thread and
// is lost with a restart; the registry's holds and the center's notifications are not, and the next
// good tick reconciles them.
#pragma once

#include "vudivir_iduz/delta_loops/loop_clock.h"
#include "vudivir_iduz/delta_loops/loop_host.h"
#include "vudivir_iduz/spend/spend_cache.h"
#include "vudivir_iduz/spend/spend_log_fold.h"
#include "vudivir_iduz/state/host_step.h"

#include "platform/uuid.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/writer/writer_handle.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vudivir_iduz::budget_watch {

inline constexpr std::chrono::seconds kBudgetTickPause {10};
// Ticks that only drain the log between two full replays.
inline constexpr std::uint32_t kDrainTicksPerReplay = 6;
inline constexpr std::uint32_t kDegradedAfterFailures = 3;

// Written as these lower-case words wherever a budget hold is shown.
enum class BudgetScopeKind : std::uint8_t { Project, Global, Device };

struct BudgetBreach {
    BudgetScopeKind kind = BudgetScopeKind::Global;
    std::uint64_t spend = 0;
    std::uint64_t cap = 0;
    std::optional<platform::Uuid> scope_id {}; // the project for a project breach, the device for a device breach
    friend bool operator==(const BudgetBreach&, const BudgetBreach&) = default;
};

// One listed project as the decision reads it.
struct BudgetProject {
    zerudur_events::ProjectId id {};
    std::string name {};
    std::optional<BudgetScopeKind> budget_hold {}; // held for a budget of this kind
    bool other_pause = false;                      // held for any other reason: never touched
    friend bool operator==(const BudgetProject&, const BudgetProject&) = default;
};

struct BudgetRelease {
    zerudur_events::ProjectId project {};
    BudgetScopeKind held {};
    friend bool operator==(const BudgetRelease&, const BudgetRelease&) = default;
};

struct BudgetPause {
    std::string name {};
    zerudur_events::ProjectId project {};
    std::uint64_t spend = 0;
    std::uint64_t cap = 0;
    BudgetScopeKind kind {};
    std::optional<BudgetScopeKind> replaces {}; // the budget hold it replaces; none for a running project
    friend bool operator==(const BudgetPause&, const BudgetPause&) = default;
};

struct BudgetActions {
    std::vector<BudgetRelease> releases {};
    std::vector<BudgetPause> pauses {};
    bool clear_global = false;
    bool clear_device = false;
    friend bool operator==(const BudgetActions&, const BudgetActions&) = default;
};

// The breaches of `state::BudgetConfig::exceeded_caps`, as the decision reads them.
[[nodiscard]] std::vector<BudgetBreach> budget_breaches(const std::vector<state::CapBreach>& caps);

// Which held projects to release and which projects to pause, from the breaches and the projects in
// list order: a project's own breach applies first, else the global one, else the device one.
[[nodiscard]] BudgetActions decide_budget_actions(const std::vector<BudgetBreach>& breaches, const std::vector<BudgetProject>& projects);

// ---- Budget pause planning from the caps alone (before spend is known).

enum class CapScope : std::uint8_t { Project, Global, Device, None };

struct CapRecord {
    CapScope scope = CapScope::Global;
    std::uint64_t cap = 0;
    std::optional<zerudur_events::ProjectId> project {}; // project caps only
    friend bool operator==(const CapRecord&, const CapRecord&) = default;
};

// One project of the registry's list for planning: running (no pause scope) or paused under a scope.
struct PlannedProject {
    zerudur_events::ProjectId id {};
    std::string name {};
    bool paused = false;
    CapScope pause_scope = CapScope::None; // a paused project's budget pause scope; None otherwise
    friend bool operator==(const PlannedProject&, const PlannedProject&) = default;
};

struct BudgetCandidate {
    std::string name {};
    zerudur_events::ProjectId id {};
    std::uint64_t cap = 0;
    CapScope scope = CapScope::None;       // the applicable cap's scope
    CapScope pause_scope = CapScope::None; // the scope of its current pause, None for a running project
    friend bool operator==(const BudgetCandidate&, const BudgetCandidate&) = default;
};

struct BudgetPlan {
    std::vector<BudgetCandidate> candidates {};
    std::map<zerudur_events::ProjectId, std::uint64_t> project_caps {};
    std::vector<std::pair<zerudur_events::ProjectId, CapScope>> releases {};
    bool lift_global = false;
    bool lift_device = false;
    friend bool operator==(const BudgetPlan&, const BudgetPlan&) = default;
};

[[nodiscard]] BudgetPlan plan_budget_pauses(const std::vector<CapRecord>& caps, const std::vector<PlannedProject>& projects);

// ---- Notices.

// "$3.46" for 3,456,789 micro-dollars.
[[nodiscard]] std::string dollars(std::uint64_t usd_micros);

// The project's pause notification (kind `budget`, keyed by the project id, "Budget cap reached",
// routed to the spend limits, with the project's name); replaces an earlier one of the project.
bool raise_budget_pause_notice(notification::NotificationCenter& center, std::string_view project_name,
                               const zerudur_events::ProjectId& project, std::uint64_t spend, std::uint64_t cap);
bool raise_global_budget_notification(notification::NotificationCenter& center, std::uint64_t spend, std::uint64_t cap);
bool raise_device_budget_notification(notification::NotificationCenter& center, std::uint64_t spend, std::uint64_t cap);

// ---- Spend from the process log (blocking reads).

// Every spend-bearing event of the process log folded from the first through the tip.
[[nodiscard]] state::HostResult<spend::SpendSnapshot> scan_spend_from_process_logs(const std::filesystem::path& data_dir,
                                                                                  const zerudur_events::TaskId& process_task);
// Folds into the cache every spend-bearing event after its folded sequence.
[[nodiscard]] state::HostResult<void> catch_up_spend_from_process_log(const std::filesystem::path& data_dir,
                                                                      const zerudur_events::TaskId& process_task, spend::SpendCache& cache);

struct BudgetWatchInputs {
    delta_loops::LoopHost host;
    std::shared_ptr<spend::SpendCache> spend;
    zerudur_events::TaskId process_task {};
    zerudur_events::writer::EventWriterHandle process_log;
    // This installation's device id on a cloud box; the desktop passes none.
    std::optional<platform::Uuid> device_id {};
};

class BudgetWatch {
public:
    explicit BudgetWatch(BudgetWatchInputs inputs);

    // One tick.
    void tick();
    // Ticks at once, then `kBudgetTickPause` after each tick, until `stop`.
    void run(std::stop_token stop, const delta_loops::LoopClock& clock);

    [[nodiscard]] bool degraded() const { return m_degraded; }

private:
    [[nodiscard]] state::HostResult<void> bring_spend_up_to_date();
    void apply(const BudgetActions& actions);
    void notify_operator(std::string text) const;

    BudgetWatchInputs m_inputs;
    std::uint32_t m_scan_failures = 0;
    bool m_degraded = false;
    // The accrual stream: a read connection on the process log, drained of what was appended since
    // the cache's folded sequence.
    std::optional<zerudur_events::reader::EventReader> m_stream;
    std::uint32_t m_ticks_since_seed = 0;
};

} // namespace vudivir_iduz::budget_watch
