// Claim notices and the lease sweep (claim_notices.h).
//
// Lock order as in delivery.cpp: the delivery lock, then the roster lock. The roster lock is held
// only to choose a notice's target; the live-session map is asked, and every log is opened and
// appended to, after it is released. The delivery lock keeps a dormant recipient dormant while its
// log takes the notice (no handover can resume it and open a second writer meanwhile) and is
// released before the wake, which takes it again itself.
#include "zerudur_runtime/registry/claim_notices.h"

#include "platform/log.h"
#include "zerudur_runtime/bus/live_session_map.h"
#include "zerudur_runtime/factory/ingress_items.h"
#include "zerudur_runtime/factory/session_log.h"
#include "zerudur_runtime/registry/registry.h"

#include <mutex>
#include <variant>

namespace zerudur_runtime::registry {

namespace schema = zerudur_events::schema;

ClaimNotice file_freed_notice(std::optional<ProjectId> project, std::string recipient, std::string path)
{
    return ClaimNotice {
        .recipient = std::move(recipient),
        .project = project,
        .event = schema::FileFreed {.path = std::move(path)},
        .wake_text = kFileFreedWakeText,
        .label = kFileFreedLabel,
        .reason = schema::ZerudurReason::ClaimGranted,
    };
}

ClaimNotice claim_contended_notice(std::optional<ProjectId> project, std::string holder, std::string path, std::string waiter)
{
    return ClaimNotice {
        .recipient = std::move(holder),
        .project = project,
        .event = schema::ClaimContended {.path = std::move(path), .waiter = std::move(waiter)},
        .wake_text = kClaimContendedWakeText,
        .label = kClaimContendedLabel,
        .reason = schema::ZerudurReason::ClaimContended,
    };
}

void deliver_lease_sweep(claims::ClaimNoticeSink& sink, const LeaseSweep& sweep)
{
    for (const auto& grant : sweep.granted)
        sink.notify_file_freed(grant.project, grant.handover.new_holder, grant.handover.key).wait();
    for (const auto& contention : sweep.contended)
        sink.notify_claim_contended(contention.project, contention.notice.holder, contention.notice.key, contention.notice.first_waiter)
            .wait();
}

namespace {

std::future<void> delivered_nothing()
{
    std::promise<void> done;
    done.set_value();
    return done.get_future();
}

void warn_notice(std::string_view message, const ClaimNotice& notice, const std::string& error)
{
    platform::log::warn(kClaimsLogTarget, message, {{"recipient", notice.recipient}, {"notice", notice.label}, {"error", error}});
}

// A notice the registry is gone for is dropped: there is nobody left to run the recipient.
std::future<void> deliver_through(const RegistryRef& registry, ClaimNotice notice)
{
    auto held = registry.lock();
    if (!held)
        return delivered_nothing();
    return held->deliver_claim_notice(std::move(notice));
}

} // namespace

std::future<void> ProjectClaimNotices::notify_file_freed(std::optional<ProjectId> project, std::string recipient, std::string path)
{
    return deliver_through(m_registry, file_freed_notice(project ? project : m_project, std::move(recipient), std::move(path)));
}

std::future<void> ProjectClaimNotices::notify_claim_contended(std::optional<ProjectId> project, std::string holder, std::string path,
                                                              std::string waiter)
{
    return deliver_through(m_registry,
                           claim_contended_notice(project ? project : m_project, std::move(holder), std::move(path), std::move(waiter)));
}

std::future<void> StandardCoordinatorRegistry::notify_file_freed(std::optional<ProjectId> project, std::string recipient, std::string path)
{
    return deliver_claim_notice(file_freed_notice(project, std::move(recipient), std::move(path)));
}

std::future<void> StandardCoordinatorRegistry::notify_claim_contended(std::optional<ProjectId> project, std::string holder,
                                                                      std::string path, std::string waiter)
{
    return deliver_claim_notice(claim_contended_notice(project, std::move(holder), std::move(path), std::move(waiter)));
}

std::future<void> StandardCoordinatorRegistry::deliver_claim_notice(ClaimNotice notice)
{
    // Deferred, like the operator's delivery: nothing runs until the caller waits, and then on its
    // thread. The future holds the registry weakly, so an unwaited notice never keeps it alive.
    return std::async(std::launch::deferred, [registry = weak_from_this(), notice = std::move(notice)]() {
        if (auto held = registry.lock())
            held->deliver_claim_notice_now(notice);
    });
}

void StandardCoordinatorRegistry::deliver_claim_notice_now(const ClaimNotice& notice)
{
    struct LiveTarget {
        std::shared_ptr<zerudur_core::ingress::IngressShared> ingress;
    };
    using Target = std::variant<std::monostate, LiveTarget, TaskId>;

    std::unique_lock delivery(m_delivery_lock);
    const Target target = with_roster([&](const Roster& roster) -> Target {
        if (auto live = roster.live.find(notice.recipient); live != roster.live.end()) {
            // A recipient outside any project (the root assistant, whose claims sit in the host's
            // tables) is reached through the live-session map like any other; only a project that
            // has no services here means the recipient cannot be reached.
            const auto project = notice.project ? notice.project : live->second.summary.project;
            if (project && !roster.projects.contains(*project))
                return std::monostate {};
            return LiveTarget {live->second.ingress_shared};
        }
        if (auto dormant = roster.dormant.find(notice.recipient); dormant != roster.dormant.end())
            return dormant->second.task;
        return std::monostate {};
    });

    if (const auto* live = std::get_if<LiveTarget>(&target)) {
        delivery.unlock();
        // The live session's own writer takes the notice: a second writer on its log would race it.
        auto writer = m_live_sessions ? bus::lookup_live_session_writer(*m_live_sessions, notice.recipient) : std::nullopt;
        if (!writer)
            return;
        if (auto appended = writer->append(notice.event, notice.recipient); !appended) {
            warn_notice("could not append a claim notice to a live recipient's log", notice, appended.error().to_string());
            return;
        }
        if (live->ingress)
            live->ingress->wake_if_idle();
        return;
    }
    const auto* task = std::get_if<TaskId>(&target);
    if (task == nullptr)
        return;

    {
        auto log = factory::open_dormant_log(m_data_dir, *task);
        if (!log) {
            warn_notice("could not open a dormant recipient's log to deliver a claim notice", notice, log.error().to_string());
            return;
        }
        auto appended = log->writer.append(notice.event, notice.recipient);
        log->close();
        if (!appended) {
            warn_notice("could not append a claim notice to a dormant recipient's log", notice, appended.error().to_string());
            return;
        }
    }
    delivery.unlock();

    auto directive = factory::new_directive_envelope(schema::PromptSource {schema::PromptSource::Zerudur {notice.reason, std::nullopt}},
                                                     std::string(notice.wake_text));
    if (auto woken = wake_session(notice.recipient, std::move(directive)); !woken) {
        platform::log::debug(kClaimsLogTarget, "a dormant recipient could not be woken for a claim notice",
                             {{"recipient", notice.recipient}, {"notice", notice.label}, {"error", woken.error().to_string()}});
    }
}

LeaseSweep StandardCoordinatorRegistry::sweep_claim_leases()
{
    // One instant for every table.
    const claims::Instant now = m_config.claim_clock ? m_config.claim_clock() : std::chrono::steady_clock::now();
    auto sets = with_roster([](const Roster& roster) {
        std::vector<std::pair<ProjectId, std::shared_ptr<claims::ClaimTableSet>>> found;
        for (const auto& [project, services] : roster.projects) {
            if (services && services->claims)
                found.emplace_back(project, services->claims);
        }
        return found;
    });

    LeaseSweep sweep;
    for (const auto& [project, set] : sets) {
        for (const auto& table : set->all_tables()) {
            auto changes = table->sweep(now);
            for (auto& handover : changes.handovers)
                sweep.granted.push_back(LeaseGrant {project, std::move(handover)});
            for (auto& notice : changes.notices)
                sweep.contended.push_back(LeaseContention {project, std::move(notice)});
            sweep.count += changes.reclaimed;
        }
    }
    return sweep;
}

void StandardCoordinatorRegistry::release_session_claims(const SessionHandle& handle, const ProjectServices& services,
                                                         ClaimRelease release)
{
    if (!services.claims)
        return;
    for (const auto& table : services.claims->all_tables()) {
        std::vector<std::string> keys;
        if (release == ClaimRelease::Everything) {
            keys = table->keys_of(handle);
        } else {
            for (auto& [key, holder] : table->holders()) {
                if (holder == handle)
                    keys.push_back(std::move(key));
            }
        }
        if (keys.empty())
            continue;
        const auto changes = table->release(keys, handle);
        if (services.claim_notices)
            claims::deliver_claim_changes(*services.claim_notices, services.project, changes);
    }
}

std::shared_ptr<claims::ClaimTableSet> StandardCoordinatorRegistry::project_claim_tables(const ProjectId& project)
{
    return with_roster([&](Roster& roster) { return services_for_project(roster, project)->claims; });
}

} // namespace zerudur_runtime::registry
