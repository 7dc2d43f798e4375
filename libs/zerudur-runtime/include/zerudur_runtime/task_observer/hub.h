// The task observer hub of one group of sessions, and the registry of a project's hubs.
//
// An observer (role `observer`) watches the raw output of its group's working sessions and may nudge
// them. A group is named by its anchor handle (a session without an anchor is its own). The hub is the
// state the watched sessions, the observer and the group's feeder share: each member's reasoning and
// answer text since the last drain, the count of new output that wakes the feeder early, one nudge
// slot per member and the nudges that wait for delivery.
//
// Who holds what: a member's display sink holds its `MemberRecord`, which holds the hub strongly and
// releases the membership when the sink goes; the hub's watch task holds it too. The hub registry holds
// hubs only weakly, and owns the watch tasks (joined when the registry goes; a hub whose members all
// left is closed by its feeder, whose task then ends).
//
// Threads: members append from their session tasks, the nudger and the observer's refresh run on the
// observer's task, the feeder on its own. Every lock is short and never held across a call out. Lock
// order: the registry's anchor map before a hub's members mutex; a hub's members mutex and its
// pending-nudge mutex are never held together.
#pragma once

#include "platform/guarded.h"
#include "platform/task.h"
#include "platform/time.h"
#include "zerudur_runtime/factory/display_sink.h"
#include "zerudur_runtime/factory/enrichers.h"
#include "zerudur_runtime/factory/trajectory.h"
#include "zerudur_runtime/task_observer/trajectory_text.h"
#include "zerudur_runtime/task_observer/wake_signal.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zerudur_runtime::task_observer {

// Pending characters across the group that wake the feeder before its 30 seconds are up.
inline constexpr std::uint64_t kWakeAtPendingCharacters = 20'000;
// New characters of its own a member must stream between two nudges it accepts.
inline constexpr std::uint64_t kNudgeCooldownCharacters = 2'000;
inline constexpr std::uint8_t kObserverRoleIndex = 29;
inline constexpr std::uint8_t kAllRounderRoleIndex = 30;
inline constexpr std::uint8_t kOutsideCatalogueRoleIndex = 31;

// Orchestrator to ui-designer (0 to 9) and all-rounder (30): the roles whose output an observer reads.
[[nodiscard]] constexpr bool is_watched_role(std::uint8_t role) { return role <= 9 || role == kAllRounderRoleIndex; }

enum class NudgeSlotOutcome : std::uint8_t { Accepted, NotWatched, Cooldown, AlreadyNudged };

class ObserverHub final : public factory::TrajectoryRecord, public std::enable_shared_from_this<ObserverHub> {
public:
    ObserverHub(std::string anchor, platform::WallClock clock);

    [[nodiscard]] const std::string& anchor() const { return m_anchor; }
    [[nodiscard]] const std::shared_ptr<WakeSignal>& wake() const { return m_wake; }

    // The member's registration number; none once the hub is closed. Re-registering a handle starts
    // its record afresh.
    [[nodiscard]] std::optional<std::uint64_t> register_member(std::string_view handle);
    // Removes the member when its record is still that registration's; wakes the feeder.
    void release_member(std::string_view handle, std::uint64_t registration);
    // Unknown handles are ignored.
    void append_output(std::string_view handle, std::string_view text, bool answer);
    // Every member with buffered output, its buffers taken and its nudge slot re-opened; nothing while
    // the group's new output is below `floor`.
    [[nodiscard]] std::vector<TrajectoryEntry> drain_window(std::uint64_t floor);
    // One nudge per target per window, and a cooldown of 2,000 of the target's own characters since
    // the last nudge it accepted. An accepted nudge replaces one still pending.
    [[nodiscard]] NudgeSlotOutcome try_nudge(std::string_view target, factory::QueuedNudge nudge);
    // The pending nudge when it may interrupt; a non-urgent one stays.
    [[nodiscard]] std::optional<factory::QueuedNudge> take_urgent_nudge(std::string_view target);
    // The pending nudge, whatever its kind (a turn boundary takes it).
    [[nodiscard]] std::optional<factory::QueuedNudge> take_nudge(std::string_view target);
    // Puts a taken nudge back unless a newer one is pending.
    void requeue_nudge(std::string_view target, factory::QueuedNudge nudge);

    // Closes the hub when no member is left; answers whether it is closed.
    [[nodiscard]] bool close_if_empty();
    [[nodiscard]] bool is_closed() const;
    [[nodiscard]] std::size_t member_count() const;
    // The characters appended since the last call (the feeder's tick resets the count).
    std::uint64_t take_pending_characters() { return m_pending_characters.exchange(0); }

    // The record as the observer's refresh reads it.
    void record_text(std::string_view session_key, std::string_view text, bool answer) override;
    [[nodiscard]] std::optional<factory::QueuedNudge> take_pending(std::string_view session_key) override;
    void restore_pending(std::string_view session_key, factory::QueuedNudge nudge) override;
    [[nodiscard]] std::optional<std::string> take_live_update(std::uint64_t floor) override;

private:
    struct MemberTrajectory {
        std::optional<std::int64_t> first_output_us {};
        std::optional<std::int64_t> last_output_us {};
        std::optional<std::uint64_t> cooldown_mark {};
        std::string thinking {};
        std::string text {};
        std::uint64_t total_characters = 0;
        std::uint64_t characters_since_drain = 0;
        std::uint64_t registration = 0;
        bool nudged_this_window = false;
    };
    struct Members {
        std::map<std::string, MemberTrajectory, std::less<>> members {};
        bool closed = false;
    };

    std::string m_anchor;
    platform::WallClock m_clock;
    std::shared_ptr<WakeSignal> m_wake = std::make_shared<WakeSignal>();
    platform::Guarded<Members> m_members {};
    platform::Guarded<std::map<std::string, factory::QueuedNudge, std::less<>>> m_pending_nudges {};
    std::atomic<std::uint64_t> m_pending_characters {0};
    std::atomic<std::uint64_t> m_registrations {0};
};

// A watched session's view of its group's hub, held by its display sink: appends go to the hub under
// the session's handle, and dropping it ends the session's membership.
class MemberRecord final : public factory::TrajectoryRecord {
public:
    MemberRecord(std::shared_ptr<ObserverHub> hub, std::string handle, std::uint64_t registration)
        : m_hub(std::move(hub))
        , m_handle(std::move(handle))
        , m_registration(registration)
    {
    }
    MemberRecord(const MemberRecord&) = delete;
    MemberRecord& operator=(const MemberRecord&) = delete;
    ~MemberRecord() override;

    void record_text(std::string_view session_key, std::string_view text, bool answer) override;
    // Only a nudge that may interrupt is handed out mid-stream; the others wait for a boundary.
    [[nodiscard]] std::optional<factory::QueuedNudge> take_pending(std::string_view session_key) override;
    void restore_pending(std::string_view session_key, factory::QueuedNudge nudge) override;
    // A member drains nothing.
    [[nodiscard]] std::optional<std::string> take_live_update(std::uint64_t floor) override;

private:
    std::shared_ptr<ObserverHub> m_hub;
    std::string m_handle;
    std::uint64_t m_registration;
};

// What one observation turn came to, as the driver reports it.
struct ObservationOutcome {
    enum class Kind : std::uint8_t { Completed, DidNotComplete, EndedEscalated, RulingRefused, Failed };
    Kind kind = Kind::Completed;
    std::string text {};
};

// The coordinator's side of observation: whether it is switched on, whether the group's observer can
// take a turn now, and one observation turn (blocks until the observer's turn reported).
class ObserverDriver {
public:
    virtual ~ObserverDriver() = default;
    [[nodiscard]] virtual bool observation_enabled() = 0;
    [[nodiscard]] virtual bool observer_ready(std::string_view anchor) = 0;
    [[nodiscard]] virtual ObservationOutcome observe(std::string_view anchor, std::string window_text, std::stop_token stop) = 0;
};

// How the feeder waits between ticks; tests hand in a clock they move themselves.
class FeederClock {
public:
    virtual ~FeederClock() = default;
    // Returns once `wake` is raised, `interval` has passed on this clock, or `stop` is requested.
    virtual void park(WakeSignal& wake, std::chrono::milliseconds interval, std::stop_token stop) const = 0;
};

class SystemFeederClock final : public FeederClock {
public:
    void park(WakeSignal& wake, std::chrono::milliseconds interval, std::stop_token stop) const override;
};

// Where a sink's display events go: the host's live display firehose once it is installed.
using FirehoseSource = std::function<std::optional<factory::DisplayFirehose>()>;

struct ObserverHubsParts {
    FirehoseSource firehose {};
    // Empty: the feeder drops each window with a tick-failure warning.
    std::weak_ptr<ObserverDriver> driver {};
    std::shared_ptr<const FeederClock> feeder_clock = std::make_shared<SystemFeederClock>();
    platform::WallClock wall_clock {};
};

// A project's hubs, one per group anchor, and the maker of every session's display sink and observer
// input. Created with the project's services; any thread may call it.
class ObserverHubRegistry final : public factory::ObserverSinkSource,
                                  public factory::TrajectoryRegistrations,
                                  public std::enable_shared_from_this<ObserverHubRegistry> {
public:
    [[nodiscard]] static std::shared_ptr<ObserverHubRegistry> create(ObserverHubsParts parts);
    ObserverHubRegistry(const ObserverHubRegistry&) = delete;
    ObserverHubRegistry& operator=(const ObserverHubRegistry&) = delete;
    // Stops and joins every watch task.
    ~ObserverHubRegistry() override;

    // A sink that shows the session's activity; for a persistent session of a watched role it also
    // feeds the group's hub (created, with its watch task, by the group's first member).
    [[nodiscard]] std::shared_ptr<factory::SessionDisplaySink> sink_for(std::uint8_t agent_role, bool one_shot, std::string_view handle,
                                                                        const zerudur_events::TaskId& task,
                                                                        const std::optional<std::string>& observation_group) const override;
    // The session's observer input: the nudge delivery of a watched member, the trajectory refresh
    // and context-reset notice of an observer; none for everyone else.
    [[nodiscard]] std::shared_ptr<factory::ContextEnricher> observer_input_for(std::uint8_t agent_role, bool one_shot,
                                                                              std::string_view handle,
                                                                              const std::optional<std::string>& observation_group,
                                                                              const zerudur_events::writer::EventWriterHandle& writer) const override;
    // The live hub of the group, while a member or its watch task keeps it.
    [[nodiscard]] std::shared_ptr<ObserverHub> live_hub(std::string_view anchor) const;
    // The hub of the group an observer session watches.
    [[nodiscard]] std::shared_ptr<factory::TrajectoryRecord> trajectory_record(std::string_view handle) const override;
    [[nodiscard]] std::size_t watch_tasks_started() const { return m_watch_tasks_started.load(); }

private:
    explicit ObserverHubRegistry(ObserverHubsParts parts);

    struct WatchTask {
        std::shared_ptr<std::atomic<bool>> finished;
        platform::Task task;
    };
    struct State {
        std::unordered_map<std::string, std::weak_ptr<ObserverHub>> anchors {};
        std::unordered_map<std::string, std::string> observers {}; // observer handle -> anchor
        std::vector<WatchTask> watch_tasks {};
    };

    ObserverHubsParts m_parts;
    // Made once, with no receiver: a sink made before the host installed its firehose shows nothing.
    factory::DisplayFirehose m_silent_firehose;
    mutable platform::Guarded<State> m_state {};
    mutable std::atomic<std::size_t> m_watch_tasks_started {0};
};

// A watched member's turn-boundary delivery: at an input and after each tool result the nudge pending
// for it is injected (kind 1); at the end of a reply with no tool calls it is injected and the turn
// goes on at once (kind 2); never at the end of a reasoning stretch. The `observer.nudge.delivered`
// event rides with the messages.
class NudgeDelivery final : public factory::ContextEnricher {
public:
    NudgeDelivery(std::weak_ptr<const ObserverHubRegistry> hubs, std::string anchor, std::string handle)
        : m_hubs(std::move(hubs))
        , m_anchor(std::move(anchor))
        , m_handle(std::move(handle))
    {
    }
    [[nodiscard]] factory::EnrichOutput enrich_output(const factory::EnrichmentPoint& point, std::uint32_t used_tokens,
                                                      std::uint32_t context_window) override;

private:
    std::weak_ptr<const ObserverHubRegistry> m_hubs;
    std::string m_anchor;
    std::string m_handle;
};

} // namespace zerudur_runtime::task_observer
