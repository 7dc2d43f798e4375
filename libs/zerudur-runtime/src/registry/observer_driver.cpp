#include "zerudur_runtime/registry/observer_driver.h"

#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/ingress_items.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/admission.h"
#include "zerudur_runtime/registry/registry.h"

#include <array>
#include <limits>
#include <set>

namespace zerudur_runtime::registry {

namespace {

namespace schema = zerudur_events::schema;
using task_observer::ObservationOutcome;
using Kind = ObservationOutcome::Kind;

schema::PromptSource observation_source()
{
    return schema::PromptSource {schema::PromptSource::Zerudur {schema::ZerudurReason::Observation, std::nullopt}};
}

ObservationOutcome outcome(Kind kind, std::string text)
{
    return ObservationOutcome {.kind = kind, .text = std::move(text)};
}

// The observer's log, read for the escalations it parked on after `floor` and that no ruling has
// closed: the turn's reply carries only the park's text, its log carries the seq to rule on.
struct LogWatch {
    std::filesystem::path path;

    [[nodiscard]] zerudur_events::EventSeq current_end() const
    {
        auto reader = zerudur_events::reader::EventReader::open(path);
        if (!reader)
            return 0;
        auto highest = reader->max_seq();
        return highest && *highest ? **highest : 0;
    }

    [[nodiscard]] std::optional<zerudur_events::EventSeq> open_park_after(zerudur_events::EventSeq floor) const
    {
        auto reader = zerudur_events::reader::EventReader::open(path);
        if (!reader)
            return std::nullopt;
        const std::array<std::string, 2> kinds {std::string("escalation.parked"), std::string("ruling.applied")};
        auto events = reader->of_kinds_in_range(kinds, floor + 1, std::numeric_limits<zerudur_events::EventSeq>::max());
        if (!events)
            return std::nullopt;
        std::set<zerudur_events::EventSeq> open;
        for (const auto& event : *events) {
            if (std::holds_alternative<schema::EscalationParked>(event.payload.value))
                open.insert(event.seq);
            else if (const auto* ruled = std::get_if<schema::RulingApplied>(&event.payload.value))
                open.erase(ruled->ruling.escalation_seq);
        }
        if (open.empty())
            return std::nullopt;
        return *open.rbegin();
    }
};

// Cancels the observer's session token when dropped armed: a feeder that stops waiting, or a
// ruling that could not be completed, must not leave the observer parked with nobody to rule.
class RecycleGuard {
public:
    explicit RecycleGuard(platform::CancellationToken token)
        : m_token(std::move(token))
    {
    }
    RecycleGuard(const RecycleGuard&) = delete;
    RecycleGuard& operator=(const RecycleGuard&) = delete;
    ~RecycleGuard()
    {
        if (m_armed)
            m_token.cancel();
    }
    void disarm() { m_armed = false; }
    void recycle()
    {
        m_armed = false;
        m_token.cancel();
    }

private:
    platform::CancellationToken m_token;
    bool m_armed = true;
};

} // namespace

std::optional<SessionHandle> group_observer_of(const Roster& roster, std::string_view anchor)
{
    const auto pick = [&](const auto& table) -> std::optional<SessionHandle> {
        std::optional<SessionHandle> found;
        for (const auto& [handle, entry] : table) {
            if (entry.summary.role != schema::AgentRole::Observer || entry.summary.parent != anchor)
                continue;
            if (!found || handle > *found)
                found = handle;
        }
        return found;
    };
    if (auto live = pick(roster.live))
        return live;
    return pick(roster.dormant);
}

void RegistryObserverDriver::bind(RegistryRef registry)
{
    m_registry.with_lock([&](Binding& slot) {
        if (!slot.bound)
            slot = Binding {.registry = std::move(registry), .bound = true};
    });
}

std::shared_ptr<StandardCoordinatorRegistry> RegistryObserverDriver::registry() const
{
    return m_registry.with_lock([](const Binding& slot) { return slot.registry.lock(); });
}

bool RegistryObserverDriver::observation_enabled()
{
    auto registry = this->registry();
    return registry && registry->observer_switch()->load();
}

bool RegistryObserverDriver::observer_ready(std::string_view anchor) { return session_unfenced(anchor); }

bool RegistryObserverDriver::session_unfenced(std::string_view handle)
{
    auto registry = this->registry();
    if (!registry)
        return false;
    return registry->with_roster([&](const Roster& roster) {
        const SessionSummary* summary = nullptr;
        if (auto live = roster.live.find(std::string(handle)); live != roster.live.end())
            summary = &live->second.summary;
        else if (auto dormant = roster.dormant.find(std::string(handle)); dormant != roster.dormant.end())
            summary = &dormant->second.summary;
        if (summary == nullptr)
            return true;
        const auto scope = PauseScope::of_session(std::string(handle));
        if (summary->project)
            return std::holds_alternative<verdict::Admitted>(admission_check(roster, *summary->project, scope, LookPastOperatorPause::No));
        return !hold_for(roster, scope).has_value();
    });
}

ObservationOutcome RegistryObserverDriver::observe(std::string_view anchor, std::string window_text, std::stop_token stop)
{
    auto registry = this->registry();
    if (!registry)
        return outcome(Kind::Failed, "the coordinator registry shut down before the observation was delivered");
    const auto observer = registry->with_roster([&](const Roster& roster) { return group_observer_of(roster, anchor); });
    if (!observer) {
        return outcome(Kind::Failed,
                       "no observer session answers for group " + std::string(anchor) + " — its anchor should have birthed one at standup");
    }
    std::optional<LogWatch> watch;
    if (auto task = factory::session_uuid_from_handle(*observer))
        watch = LogWatch {zerudur_events::store::task_events_db_path(registry->data_dir(), *task)};
    const zerudur_events::EventSeq floor = watch ? watch->current_end() : 0;

    auto [item, reply] = factory::new_observation_envelope(observation_source(), std::move(window_text));
    auto delivered = registry->wake_session(*observer, std::move(item));
    if (!delivered)
        return outcome(Kind::Failed, "observation could not be delivered to " + *observer + ": " + delivered.error().to_string());
    // The registry is not kept across the wait: the feeder may outlive it.
    registry.reset();
    const DeliveryTarget target = std::move(*delivered);
    RecycleGuard guard(target.token);

    auto answer = reply.recv(stop);
    if (!answer) {
        if (stop.stop_requested())
            return outcome(Kind::DidNotComplete, std::string(kObserverTurnCancelledText));
        guard.disarm();
        return outcome(Kind::DidNotComplete, std::string(kObserverTurnCancelledText));
    }
    std::uint32_t rulings = 0;
    while (true) {
        const auto park = watch ? watch->open_park_after(floor) : std::nullopt;
        if (!park) {
            guard.disarm();
            if (*answer)
                return outcome(Kind::Completed, std::move(**answer));
            return outcome(rulings == 0 ? Kind::DidNotComplete : Kind::RulingRefused, std::move(answer->error()));
        }
        if (rulings == kMaxObserverRulings) {
            guard.recycle();
            return outcome(Kind::DidNotComplete, "observer escalation loop; session recycled");
        }
        ++rulings;
        auto [ruling, ruling_reply] = factory::new_ruling_envelope(observation_source(), schema::AdjudicationVerdict::Abort, *park,
                                                                   schema::RulerProvenance {schema::RulerProvenance::Zerudur {}},
                                                                   kObserverRulingRationale);
        if (auto sent = target.inbound.send(std::move(ruling)); !sent)
            return outcome(Kind::Failed, "the observer's escalation could not be auto-ruled: the observer's inbound queue is closed");
        answer = ruling_reply.recv(stop);
        if (!answer)
            return outcome(Kind::DidNotComplete, std::string(kObserverTurnCancelledText));
    }
}

} // namespace zerudur_runtime::registry
