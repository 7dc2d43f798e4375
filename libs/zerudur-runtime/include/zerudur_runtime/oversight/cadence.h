// Oversight cadences: every Orchestrator (and Leader) is shadowed by background tasks that make sure
// its team's work is inspected and its checks are run without anyone asking.
//
// A cadence polls once a minute, measures how many lines the supervisor's checkout changed since it
// last fired (two shadow-repository trees compared by the snapshot store), and fires at its churn
// threshold; when churn cannot be measured, the time ceiling decides, and only while someone in the
// supervisor's subtree is at work. Firing makes sure a cadence session of the kind's role stands
// beneath the supervisor (the newest one is reused, older parked ones are pruned, a new one is
// stood up through the registry's peer stand-up when none is left) and hands it the scheduled
// directive as agent mail: on its own log first, then a wake, so a parked session gets it too.
//
// One cadence runs on one task (started by the supervisor's entry point) and blocks that task; it
// ends with the supervisor's token or when a fire finds the registry gone. The two cadences of one
// supervisor share its `ChurnSource`: its semaphore keeps their captures apart, and a capture younger
// than a minute serves both. Time comes from an `OversightClock`, so tests move it themselves.
#pragma once

#include "platform/cancellation.h"
#include "platform/guarded.h"
#include "platform/time.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_runtime/factory/session_spawn.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zerudur_runtime::oversight {

using factory::CadenceKind;
using registry::RegistryRef;
using registry::SessionHandle;
using zerudur_events::schema::SenderRole;

inline constexpr std::chrono::seconds kPollInterval {60};
inline constexpr std::chrono::seconds kCaptureCacheLifetime {60};

inline constexpr std::string_view kInspectionDirective
    = "A scheduled oversight inspection is due. FIRST establish whether there is anything to inspect: check the working tree for "
      "uncommitted work (git status --short; git diff, staged, unstaged, and untracked files), then anything committed since the last "
      "inspection. Only work produced in your assigned scope since the last inspection is your subject — never pre-existing repository "
      "history. If there is no substantial new work, end the inspection without replying. Otherwise review the changes, and reply only if "
      "you have a finding you have not already reported — a clean pass sends nothing.";
inline constexpr std::string_view kCheckRunDirective
    = "A scheduled check run is due for this checkout. Load the `checks` skill. If there is none, ask the Orchestrator whether a stack is "
      "decided and where CI is configured, then end your turn. Otherwise read your last-run record and run every check that is due — one "
      "at a time, and never stopping at the first failure — then send each Leader the failures in the code it owns that you have not "
      "already reported. Re-harvest an entry whose command no longer runs at all, and the whole skill when the CI config has changed since "
      "it was harvested. Rewrite the last-run record before you finish. A run with nothing new to report sends nothing.";

struct CadencePolicy {
    std::uint64_t churn_threshold = 1000;
    std::chrono::seconds time_ceiling {7200};
    std::chrono::seconds poll_interval = kPollInterval;
    friend bool operator==(const CadencePolicy&, const CadencePolicy&) = default;
};

// The policy of a kind under a supervisor; none for an inspection under anything but a Leader or an
// Orchestrator (a check run takes any supervisor).
[[nodiscard]] std::optional<CadencePolicy> cadence_policy(CadenceKind kind, SenderRole supervisor);
[[nodiscard]] std::string_view cadence_label(CadenceKind kind);
[[nodiscard]] std::string_view scheduled_directive_text(CadenceKind kind);

// The cadence's view of time: the monotonic now, and a stop-aware sleep.
class OversightClock {
public:
    virtual ~OversightClock() = default;
    [[nodiscard]] virtual std::chrono::steady_clock::time_point now() const = 0;
    // False when `cancel` fired before `interval` passed.
    [[nodiscard]] virtual bool sleep(std::chrono::seconds interval, const platform::CancellationToken& cancel) const = 0;
};

class SteadyOversightClock final : public OversightClock {
public:
    [[nodiscard]] std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    [[nodiscard]] bool sleep(std::chrono::seconds interval, const platform::CancellationToken& cancel) const override;
};

// How a scheduled directive's delivery ended. `RecipientGone`: neither live nor dormant, so the
// cadence stands a new session up.
enum class DirectiveOutcome : std::uint8_t { Delivered = 0, RecipientGone = 1, NotDelivered = 2 };

// Records the kind's directive as agent mail from the supervisor on the recipient's own log (the
// live writer, or the parked log reopened), enters it in a live recipient's inbox, then wakes the
// recipient with "You have a new message". Blocks; takes the roster lock only for its lookups.
[[nodiscard]] DirectiveOutcome deliver_scheduled_directive(registry::StandardCoordinatorRegistry& registry,
                                                           const SessionHandle& supervisor, SenderRole supervisor_role,
                                                           const SessionHandle& recipient, CadenceKind kind, const platform::WallClock& clock);

// The production `OversightLoop`.
class StandardOversightLoop final : public factory::OversightLoop {
public:
    explicit StandardOversightLoop(std::shared_ptr<const OversightClock> clock = std::make_shared<SteadyOversightClock>(),
                                   platform::WallClock wall_clock = {})
        : m_clock(std::move(clock))
        , m_wall_clock(std::move(wall_clock))
    {
    }
    void run(std::shared_ptr<const factory::ChurnSource> churn, RegistryRef registry, zerudur_events::ProjectId project, SessionHandle parent,
             platform::CancellationToken cancel, CadenceKind kind) const override;

private:
    struct CachedTree {
        std::weak_ptr<const factory::ChurnSource> source;
        std::string tree;
        std::chrono::steady_clock::time_point taken;
    };
    // The tree id of the workspace now (none on failure), served from the shared source's cache
    // when younger than a minute.
    [[nodiscard]] std::optional<std::string> capture(const std::shared_ptr<const factory::ChurnSource>& churn,
                                                     const platform::CancellationToken& cancel) const;

    std::shared_ptr<const OversightClock> m_clock;
    platform::WallClock m_wall_clock;
    mutable platform::Guarded<std::map<const factory::ChurnSource*, CachedTree>> m_captures {};
};

} // namespace zerudur_runtime::oversight
