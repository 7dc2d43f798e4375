#include "zerudur_runtime/oversight/cadence.h"

#include "platform/log.h"
#include "platform/oneshot.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_runtime/bus/live_session_map.h"
#include "zerudur_runtime/factory/ingress_items.h"
#include "zerudur_runtime/factory/role_catalogue.h"
#include "zerudur_runtime/factory/session_log.h"
#include "zerudur_runtime/registry/cadence_pruning.h"
#include "zerudur_runtime/registry/registry.h"
#include "zerudur_snapshot/engine.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace zerudur_runtime::oversight {

namespace {

namespace schema = zerudur_events::schema;
using AgentRole = schema::AgentRole;

constexpr std::string_view kChurnTarget = "zerudur_runtime::oversight";
constexpr std::string_view kStandUpTarget = "zerudur_runtime";

AgentRole cadence_role(CadenceKind kind) { return kind == CadenceKind::Inspector ? AgentRole::Inspector : AgentRole::Tester; }

registry::CadenceRole registry_cadence(CadenceKind kind)
{
    return kind == CadenceKind::Inspector ? registry::CadenceRole::Inspector : registry::CadenceRole::Tester;
}

std::string sender_role_text(SenderRole role)
{
    switch (role) {
    case SenderRole::Orchestrator:
        return "orchestrator";
    case SenderRole::Leader:
        return "leader";
    case SenderRole::Planner:
        return "planner";
    case SenderRole::Worker:
        return "worker";
    case SenderRole::Operator:
        return "operator";
    case SenderRole::Tav:
        return "tav";
    }
    return "worker";
}

std::int64_t epoch_micros_now(const platform::WallClock& clock) { return std::max<std::int64_t>(0, clock.now_epoch_micros()); }

schema::BusMessage directive_message(const SessionHandle& recipient, SenderRole supervisor_role, CadenceKind kind, std::int64_t now)
{
    schema::BusMessage message;
    message.audience = {schema::BusAudience {schema::BusAudience::Handle {recipient}}};
    message.body = std::string(scheduled_directive_text(kind));
    message.sender_role = supervisor_role;
    message.sent_at_epoch_micros = now;
    message.origin = schema::BusOrigin::Zerudur;
    return message;
}

zerudur_core::ingress::IngressItem new_message_notice()
{
    return factory::make_ingress_message(schema::PromptSource {schema::PromptSource::Zerudur {schema::ZerudurReason::Mail, std::nullopt}},
                                         zerudur_core::ingress::kNewMessageNotice);
}

} // namespace

std::optional<CadencePolicy> cadence_policy(CadenceKind kind, SenderRole supervisor)
{
    if (kind == CadenceKind::Tester)
        return CadencePolicy {.churn_threshold = 1000, .time_ceiling = std::chrono::seconds(7200)};
    if (supervisor == SenderRole::Orchestrator)
        return CadencePolicy {.churn_threshold = 3000, .time_ceiling = std::chrono::seconds(14'400)};
    if (supervisor == SenderRole::Leader)
        return CadencePolicy {.churn_threshold = 1000, .time_ceiling = std::chrono::seconds(7200)};
    return std::nullopt;
}

std::string_view cadence_label(CadenceKind kind) { return kind == CadenceKind::Inspector ? "inspector" : "tester"; }

std::string_view scheduled_directive_text(CadenceKind kind) { return kind == CadenceKind::Inspector ? kInspectionDirective : kCheckRunDirective; }

bool SteadyOversightClock::sleep(std::chrono::seconds interval, const platform::CancellationToken& cancel) const
{
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    const auto stop = cancel.stop_token();
    return !woken.wait_for(lock, stop, interval, [] { return false; }) && !cancel.is_cancelled();
}

DirectiveOutcome deliver_scheduled_directive(registry::StandardCoordinatorRegistry& registry, const SessionHandle& supervisor,
                                             SenderRole supervisor_role, const SessionHandle& recipient, CadenceKind kind,
                                             const platform::WallClock& clock)
{
    const auto message = directive_message(recipient, supervisor_role, kind, epoch_micros_now(clock));
    const schema::EventPayload payload {schema::AgentMessage {.message = message}};
    const auto wake = [&](std::string_view failure) {
        auto woken = registry.wake_session(recipient, new_message_notice());
        if (woken)
            return DirectiveOutcome::Delivered;
        platform::log::warn(kStandUpTarget, failure, {{"recipient", recipient}, {"error", woken.error().to_string()}});
        return DirectiveOutcome::NotDelivered;
    };

    auto map = registry.live_sessions();
    if (auto channels = map ? bus::lookup_live_session_channels(*map, recipient) : std::nullopt) {
        auto seq = channels->writer.append(payload, supervisor);
        if (!seq) {
            platform::log::warn(kStandUpTarget, "scheduled cadence: could not record the directive on the recipient's log",
                                {{"recipient", recipient}, {"error", seq.error().to_string()}});
            return DirectiveOutcome::NotDelivered;
        }
        if (channels->inbox)
            channels->inbox->admit(bus::InboxMessage {.sender = supervisor, .seq = *seq, .kind = "bus.agent_message", .message = message});
        return wake("scheduled cadence: the directive is on the recipient's log but it could not be driven");
    }

    struct Standing {
        std::optional<zerudur_events::TaskId> parked;
        bool live = false;
    };
    const auto standing = registry.with_roster([&](const registry::Roster& roster) {
        if (auto dormant = roster.dormant.find(recipient); dormant != roster.dormant.end())
            return Standing {.parked = dormant->second.task};
        return Standing {.parked = std::nullopt, .live = roster.live.contains(recipient)};
    });
    if (!standing.parked)
        return standing.live ? DirectiveOutcome::NotDelivered : DirectiveOutcome::RecipientGone;

    {
        auto log = factory::open_dormant_log(registry.data_dir(), *standing.parked);
        if (!log) {
            platform::log::warn(kStandUpTarget, "scheduled cadence: could not open the parked recipient's log for the directive",
                                {{"recipient", recipient}, {"error", log.error().to_string()}});
            return DirectiveOutcome::NotDelivered;
        }
        auto seq = log->writer.append(payload, supervisor);
        if (!seq) {
            platform::log::warn(kStandUpTarget, "scheduled cadence: could not record the directive on the parked recipient's log",
                                {{"recipient", recipient}, {"error", seq.error().to_string()}});
            return DirectiveOutcome::NotDelivered;
        }
        // The log closes here, before the wake resumes the session on it.
    }
    return wake("scheduled cadence: the directive is on the parked recipient's log but it could not be woken");
}

std::optional<std::string> StandardOversightLoop::capture(const std::shared_ptr<const factory::ChurnSource>& churn,
                                                          const platform::CancellationToken& cancel) const
{
    if (!churn->snapshot_engine)
        return std::nullopt;
    auto permit = churn->permits.acquire(cancel.stop_token());
    if (!permit)
        return std::nullopt;
    const auto now = m_clock->now();
    auto cached = m_captures.with_lock([&](auto& captures) -> std::optional<std::string> {
        std::erase_if(captures, [](const auto& entry) { return entry.second.source.expired(); });
        auto found = captures.find(churn.get());
        if (found != captures.end() && now - found->second.taken < kCaptureCacheLifetime)
            return found->second.tree;
        return std::nullopt;
    });
    if (cached)
        return cached;
    auto tree = churn->snapshot_engine->preview_tree(churn->workspace);
    if (!tree) {
        platform::log::warn(kChurnTarget, "churn baseline capture failed; the time ceiling drives inspection until a later poll re-captures it",
                            {{"workspace", churn->workspace.string()}, {"error", tree.error().to_string()}});
        return std::nullopt;
    }
    m_captures.with_lock([&](auto& captures) {
        captures.insert_or_assign(churn.get(), CachedTree {.source = churn, .tree = *tree, .taken = now});
    });
    return std::move(*tree);
}

void StandardOversightLoop::run(std::shared_ptr<const factory::ChurnSource> churn, RegistryRef registry_ref, zerudur_events::ProjectId project,
                                SessionHandle parent, platform::CancellationToken cancel, CadenceKind kind) const
{
    SenderRole supervisor_role = SenderRole::Worker;
    {
        auto registry = registry_ref.lock();
        if (!registry)
            return;
        if (auto role = registry->session_role(parent))
            supervisor_role = registry::directory_row(registry::SessionSummary {.handle = parent, .role = role}).sender_role;
    }
    const auto policy = cadence_policy(kind, supervisor_role);
    if (!policy) {
        platform::log::error(kStandUpTarget, "oversight cadence requires a Leader or Orchestrator parent, got " + sender_role_text(supervisor_role),
                             {{"supervisor", parent}});
        return;
    }

    enum class Baseline : std::uint8_t { Absent, Suspended, Captured };
    struct State {
        Baseline baseline = Baseline::Absent;
        std::string tree {};
    };
    const auto baseline_from_capture = [&]() {
        if (!churn->snapshot_engine)
            return State {.baseline = Baseline::Suspended};
        auto tree = capture(churn, cancel);
        return tree ? State {.baseline = Baseline::Captured, .tree = std::move(*tree)} : State {.baseline = Baseline::Absent};
    };
    State state = baseline_from_capture();
    auto last_fire = m_clock->now();
    const std::string workspace = churn->workspace.string();

    while (m_clock->sleep(policy->poll_interval, cancel)) {
        // Measurement.
        std::optional<std::uint64_t> measured;
        std::optional<std::string> current;
        if (state.baseline == Baseline::Absent)
            state = baseline_from_capture();
        if (state.baseline == Baseline::Captured) {
            current = capture(churn, cancel);
            if (current) {
                auto lines = churn->snapshot_engine->diff_numstat(churn->workspace, state.tree, *current);
                if (lines) {
                    measured = *lines;
                } else if (lines.error().kind == zerudur_snapshot::SnapshotErrorKind::NoSuchSnapshot) {
                    platform::log::warn(kChurnTarget,
                                        "churn baseline aged out of the snapshot retention window; the time ceiling drives inspection until the "
                                        "next fire re-baselines",
                                        {{"workspace", workspace}});
                    state = State {.baseline = Baseline::Suspended};
                    current.reset();
                } else {
                    platform::log::debug(kChurnTarget, "churn measurement failed; this poll falls back to the time ceiling",
                                         {{"workspace", workspace}, {"error", lines.error().to_string()}});
                    current.reset();
                }
            }
        }

        // Decision: the churn threshold when churn was measured, else the ceiling while someone works.
        bool fire = false;
        if (measured) {
            fire = *measured >= policy->churn_threshold;
        } else if (m_clock->now() - last_fire >= policy->time_ceiling) {
            auto registry = registry_ref.lock();
            fire = registry && registry->subtree_busy(parent);
        }
        if (!fire)
            continue;

        // Fire: re-baseline first, so the fire counts even if what follows fails.
        if (measured && current)
            state = State {.baseline = Baseline::Captured, .tree = std::move(*current)};
        else
            state = baseline_from_capture();
        last_fire = m_clock->now();

        auto registry = registry_ref.lock();
        if (!registry)
            return;
        if (auto standing = registry->cadence_child(parent, registry_cadence(kind))) {
            static_cast<void>(registry::prune_superseded_cadence_sessions(*registry, parent, registry_cadence(kind), *standing));
            if (deliver_scheduled_directive(*registry, parent, supervisor_role, *standing, kind, m_wall_clock) != DirectiveOutcome::RecipientGone)
                continue;
        }

        const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
        auto [ready_sender, ready] = platform::make_oneshot<registry::MemberReadiness>();
        auto stood = registry->stand_up_peer(project, parent, cadence_role(kind), cancel.child(), task, std::move(ready_sender));
        if (!stood) {
            platform::log::warn(kStandUpTarget, "scheduled cadence: could not stand the session up",
                                {{"project_id", project.to_string()}, {"kind", std::string(cadence_label(kind))}, {"error", stood.error().to_string()}});
            continue;
        }
        static_cast<void>(registry::prune_superseded_cadence_sessions(*registry, parent, registry_cadence(kind), *stood));
        // The registry is not kept across the wait for the new session's assembly.
        registry.reset();
        auto readiness = ready.recv(cancel.stop_token());
        if (!readiness || !*readiness) {
            const std::string outcome = !readiness ? std::string("the readiness channel closed without a value") : readiness->error();
            platform::log::warn(kStandUpTarget, "scheduled cadence: the session never reached assembly readiness",
                                {{"handle", *stood}, {"kind", std::string(cadence_label(kind))}, {"outcome", outcome}});
            continue;
        }
        if (auto again = registry_ref.lock())
            static_cast<void>(deliver_scheduled_directive(*again, parent, supervisor_role, *stood, kind, m_wall_clock));
    }
}

} // namespace zerudur_runtime::oversight
