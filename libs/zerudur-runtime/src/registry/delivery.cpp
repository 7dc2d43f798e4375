// Handing input to one session, and bus mail to the sessions an audience names.
//
// Every handover finds the session among the live and dormant ones, refuses when a fence holds,
// brings a dormant session back (directly, or after the Orchestrator-owned rebind its wake belongs
// to) and puts the item on the session's inbound queue. Mail for a dormant session goes onto the
// session's own log first and the wake follows, so a crash between the two loses nothing: the woken
// (or next) run finds the message on its log.
//
// Lock order: the archive lock, then the delivery lock, then the roster lock. Neither the roster lock
// nor the delivery lock is held across a rebind wait; the roster lock is never held across a log
// append.
#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"
#include "zerudur_runtime/bus/audience_rules.h"
#include "zerudur_runtime/factory/ingress_items.h"
#include "zerudur_runtime/factory/role_catalogue.h"
#include "zerudur_runtime/factory/session_log.h"

#include <algorithm>
#include <set>

namespace zerudur_runtime::registry {

namespace schema = zerudur_events::schema;
using zerudur_core::ingress::kNewMessageNotice;

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::delivery";

struct PendingRebind {
    std::string workflow;
    ProjectId project;
};

using Resolution = std::variant<DeliveryTarget, PendingRebind, RegistryError>;

bool is_plain_operator_message(const IngressItem& item)
{
    return item.is_message() && std::holds_alternative<schema::PromptSource::Operator>(item.source.value);
}

// The fences of a handover, for a live or dormant session.
std::optional<RegistryError> fence(const Roster& roster, const SessionSummary& summary, LookPastOperatorPause look_past)
{
    // A session outside any project has no project fault to find: the nil id names no project.
    const auto project = summary.project.value_or(ProjectId {});
    auto verdict = admission_check(roster, project, PauseScope::of_session(summary.handle), look_past);
    if (const auto* held = std::get_if<verdict::Held>(&verdict))
        return RegistryError::refused(hold_refusal(summary.handle, held->hold, " before delivering work"));
    if (const auto* faulted = std::get_if<verdict::Faulted>(&verdict))
        return RegistryError::refused("project " + project.to_string() + " is faulted and parked: " + faulted->fault);
    if (std::holds_alternative<verdict::Frozen>(verdict))
        return RegistryError::frozen(summary.handle);
    return std::nullopt;
}

// The live handover: the live target takes the item. None when the session is not live.
std::optional<std::expected<DeliveryTarget, RegistryError>> deliver_live(Roster& roster, const SessionHandle& handle,
                                                                         IngressItem& item, LookPastOperatorPause look_past)
{
    auto live = roster.live.find(handle);
    if (live == roster.live.end())
        return std::nullopt;
    auto& entry = live->second;
    if (auto refusal = fence(roster, entry.summary, look_past))
        return std::unexpected(std::move(*refusal));
    if (entry.inbound_closed)
        return std::unexpected(RegistryError::closed(handle));
    if (auto sent = entry.inbound.send(std::move(item)); !sent) {
        // The session's consumer is gone: it takes no more input. The item is dropped.
        entry.inbound_closed = true;
        return std::unexpected(RegistryError::closed(handle));
    }
    return DeliveryTarget {handle, entry.inbound, entry.session_token};
}

} // namespace

DirectoryRow directory_row(const SessionSummary& summary)
{
    DirectoryRow row {
        .parent = summary.parent,
        .handle = summary.handle,
        .role = summary.role,
        .sender_role = schema::SenderRole::Tav,
        .subagent = summary.subagent != 0,
    };
    if (summary.role)
        row.sender_role = factory::role_entry(*summary.role).sender_role;
    return row;
}

std::expected<DeliveryTarget, RegistryError> StandardCoordinatorRegistry::hand_over(const SessionHandle& handle, IngressItem item,
                                                                                    LookPastOperatorPause look_past,
                                                                                    std::unique_lock<std::mutex> delivery)
{
    auto resolution = with_roster([&](Roster& roster) -> Resolution {
        if (auto delivered = deliver_live(roster, handle, item, look_past)) {
            if (!*delivered)
                return std::move(delivered->error());
            return std::move(**delivered);
        }
        auto dormant = roster.dormant.find(handle);
        if (dormant == roster.dormant.end())
            return RegistryError::no_such_session(handle);
        if (auto refusal = fence(roster, dormant->second.summary, look_past))
            return std::move(*refusal);
        auto outcome = resume_dormant(roster, handle);
        if (!outcome)
            return RegistryError::wake_failed(std::move(outcome.error()), handle);
        if (auto* bound = std::get_if<wake_outcome::RecoveryBound>(&*outcome))
            return PendingRebind {std::move(bound->workflow), bound->project};
        // Resumed under this same holding of the lock: the session is live now.
        auto delivered = deliver_live(roster, handle, item, look_past);
        if (!delivered)
            return RegistryError::no_such_session(handle);
        if (!*delivered)
            return std::move(delivered->error());
        return std::move(**delivered);
    });
    if (auto* target = std::get_if<DeliveryTarget>(&resolution))
        return std::move(*target);
    if (auto* error = std::get_if<RegistryError>(&resolution))
        return std::unexpected(std::move(*error));

    auto pending = std::get<PendingRebind>(std::move(resolution));
    delivery.unlock();
    if (auto waited = await_rebind(pending.project, handle, pending.workflow, look_past); !waited)
        return std::unexpected(RegistryError::wake_failed(std::move(waited.error()), handle));
    delivery.lock();
    return with_roster([&](Roster& roster) -> std::expected<DeliveryTarget, RegistryError> {
        if (auto delivered = deliver_live(roster, handle, item, look_past))
            return std::move(*delivered);
        return std::unexpected(RegistryError::no_such_session(handle));
    });
}

void StandardCoordinatorRegistry::lift_archive_for(const SessionHandle& handle)
{
    std::optional<UnarchivedTeam> team;
    {
        std::lock_guard archive(m_archive_lock);
        auto root = with_roster([&](const Roster& roster) { return archived_root(roster, handle); });
        if (!root)
            return;
        if (auto persisted = persist_archive_decision(*root, false); !persisted) {
            platform::log::warn(kLogTarget,
                                "could not lift the archive before delivering the operator's message; the fence below will "
                                "refuse it",
                                {{"session_id", handle},
                                 {"root", *root},
                                 {"error", platform::render_chain(persisted.error().to_string(), persisted.error().cause)}});
            return;
        }
        team = with_roster([&](Roster& roster) { return unarchive_team(roster, *root); });
    }
    if (!team)
        return;
    if (!team->members.empty())
        publish_roster_change(roster_change::ArchivedChanged {team->members, 0});
    drive_member_rebinds(wake_unarchived_team(team->members));
    for (const auto& project : team->projects)
        publish_project_change(ProjectChange {project, ProjectChangeKind::Changed});
}

std::expected<DeliveryTarget, RegistryError> StandardCoordinatorRegistry::wake_session(std::string_view handle, IngressItem item)
{
    const SessionHandle target(handle);
    const bool operator_message = is_plain_operator_message(item);
    if (operator_message)
        lift_archive_for(target);
    const auto look_past = operator_message ? LookPastOperatorPause::Yes : LookPastOperatorPause::No;
    return hand_over(target, std::move(item), look_past, std::unique_lock(m_delivery_lock));
}

std::future<std::expected<DeliveryTarget, RegistryError>> StandardCoordinatorRegistry::deliver_operator_message(std::string handle,
                                                                                                                IngressItem item)
{
    // Deferred: nothing runs until the caller waits on the future, and then on the caller's thread.
    return std::async(std::launch::deferred,
                      [self = shared_from_this(), handle = std::move(handle), item = std::move(item)]() mutable {
                          return self->wake_session(handle, std::move(item));
                      });
}

std::expected<void, RegistryError> StandardCoordinatorRegistry::deliver_to_session(std::string_view handle_text, IngressItem item)
{
    const SessionHandle handle(handle_text);
    std::unique_lock delivery(m_delivery_lock);
    auto dormant_task = with_roster([&](const Roster& roster) -> std::optional<TaskId> {
        if (roster.live.contains(handle))
            return std::nullopt;
        if (auto found = roster.dormant.find(handle); found != roster.dormant.end())
            return found->second.task;
        return std::nullopt;
    });
    if (!dormant_task) {
        // A live session records a queued item in its own log when its run takes it, or stashes it
        // there when it parks first; a second writer on that log here would race its own.
        auto delivered = hand_over(handle, std::move(item), LookPastOperatorPause::No, std::move(delivery));
        if (!delivered)
            return std::unexpected(std::move(delivered).error());
        return {};
    }

    // The message goes onto the dormant session's own log before anything wakes it. The delivery
    // lock keeps the session dormant meanwhile: no other handover can resume it (and open its own
    // writer) until this append is done.
    auto log = factory::open_dormant_log(m_data_dir, *dormant_task);
    if (!log) {
        return std::unexpected(RegistryError::wake_failed(
            StandUpError::runtime("could not open the dormant session's log: " + log.error().to_string(),
                                  platform::as_cause(log.error())),
            handle));
    }
    auto source_actor = item.source.to_actor_id();
    auto appended = log->writer.append(schema::PromptReceived {.source = item.source,
                                                           .body = item.text,
                                                           .client_refs = item.references,
                                                           .sent_at_epoch_micros = static_cast<std::int64_t>(item.created_at)},
                                   std::move(source_actor));
    log->close();
    if (!appended) {
        return std::unexpected(RegistryError::wake_failed(
            StandUpError::runtime("could not append the message to the dormant session's log: " + appended.error().to_string(),
                                  platform::as_cause(appended.error())),
            handle));
    }
    // The message itself is on the log; the session is woken with the notice and reads it there.
    auto notice = factory::make_ingress_message(item.source, kNewMessageNotice);
    auto woken = hand_over(handle, std::move(notice), LookPastOperatorPause::No, std::move(delivery));
    if (!woken)
        return std::unexpected(std::move(woken).error());
    return {};
}

DirectiveWakeAnswer StandardCoordinatorRegistry::wake_with_directive(std::string_view handle, schema::ZerudurReason reason,
                                                                     std::string text)
{
    auto item = factory::new_directive_envelope(schema::PromptSource {schema::PromptSource::Zerudur {reason, std::nullopt}},
                                                std::move(text));
    auto woken = wake_session(handle, std::move(item));
    if (woken)
        return {DirectiveWakeStatus::Delivered, SessionHandle(handle)};
    if (woken.error().kind == RegistryErrorKind::NoSuchSession)
        return {DirectiveWakeStatus::UnknownSession, SessionHandle(handle)};
    return {DirectiveWakeStatus::Failed, SessionHandle(handle), woken.error().to_string()};
}

// ---- Bus mail.

namespace {

bool bus_candidate(const Roster& roster, const SessionSummary& summary, const std::optional<ProjectId>& scope)
{
    if (summary.frozen != 0 || summary.role == schema::AgentRole::Observer)
        return false;
    if (!bus::within_bus_scope(summary.project, summary.role, scope))
        return false;
    if (summary.project && roster.project_faults.contains(*summary.project))
        return false;
    return !hold_for(roster, PauseScope::of_session(summary.handle)).has_value();
}

// The relation rule of the bus over the roster's parent chains, live and dormant alike.
std::optional<schema::BusRelation> bus_relation(const Roster& roster, const DirectoryRow& sender, const DirectoryRow& recipient)
{
    const bus::ParentOf parent_of = [&](const SessionHandle& handle) -> std::optional<SessionHandle> {
        const auto* summary = summary_for(roster, handle);
        return summary ? summary->parent : std::nullopt;
    };
    return bus::bus_relation(parent_of, sender, recipient);
}

template <typename Table>
std::vector<SessionHandle> select_recipients(const Roster& roster, const Table& table, const std::optional<ProjectId>& scope,
                                             const std::vector<schema::BusAudience>& audiences, const DirectoryRow& sender)
{
    std::vector<SessionHandle> recipients;
    std::set<SessionHandle> taken;
    for (const auto& [handle, entry] : table) {
        if (!bus_candidate(roster, entry.summary, scope))
            continue;
        if (bus::audience_reaches(directory_row(entry.summary), audiences, sender) && taken.insert(handle).second)
            recipients.push_back(handle);
    }
    return recipients;
}

void set_relation(schema::EventPayload& payload, std::optional<schema::BusRelation> relation)
{
    std::visit(
        [&](auto& value) {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, schema::AgentMessage> || std::is_same_v<Value, schema::OutboundSend> ||
                          std::is_same_v<Value, schema::Ack>)
                value.message.relation = relation;
        },
        payload.value);
}

struct DormantRecipient {
    TaskId task_id;
    std::optional<std::pair<std::string, ProjectId>> rebind;
    SessionHandle handle;
    std::optional<schema::BusRelation> relation;
    bool conversation_only = false;
};

} // namespace

std::vector<DirectoryRow> StandardCoordinatorRegistry::dormant_rows(const std::optional<ProjectId>& scope)
{
    return with_roster([&](const Roster& roster) {
        std::vector<DirectoryRow> rows;
        for (const auto& [handle, entry] : roster.dormant) {
            if (bus_candidate(roster, entry.summary, scope))
                rows.push_back(directory_row(entry.summary));
        }
        return rows;
    });
}

void StandardCoordinatorRegistry::deliver_bus_message(const std::optional<ProjectId>& scope,
                                                      const std::vector<schema::BusAudience>& audiences,
                                                      const DirectoryRow& sender, const schema::EventPayload& payload,
                                                      const std::vector<SessionHandle>& reached_live)
{
    if (!payload.is<schema::AgentMessage>() && !payload.is<schema::OutboundSend>() && !payload.is<schema::Ack>())
        return;

    auto recipients = with_roster([&](const Roster& roster) {
        std::vector<DormantRecipient> selected;
        for (auto& handle : select_recipients(roster, roster.dormant, scope, audiences, sender)) {
            if (std::find(reached_live.begin(), reached_live.end(), handle) != reached_live.end())
                continue;
            const auto& entry = roster.dormant.at(handle);
            const auto& summary = entry.summary;
            selected.push_back(DormantRecipient {
                .task_id = entry.task,
                .rebind = rebind_target(roster, handle),
                .handle = handle,
                .relation = bus_relation(roster, sender, directory_row(summary)),
                .conversation_only = !summary.role && !summary.parent && !summary.project,
            });
        }
        return selected;
    });

    // One recipient after another, each append finished before its wake and before the next one.
    for (auto& recipient : recipients) {
        auto copy = payload;
        set_relation(copy, recipient.relation);
        {
            std::lock_guard delivery(m_delivery_lock);
            auto log = factory::open_dormant_log(m_data_dir, recipient.task_id);
            if (!log) {
                platform::log::warn(kLogTarget, "could not open a dormant recipient's log to deliver a bus message",
                                    {{"recipient", recipient.handle}, {"error", log.error().to_string()}});
                continue;
            }
            auto appended = factory::append_event_batch(log->writer, sender.handle, {std::move(copy)});
            log->close();
            if (!appended) {
                platform::log::warn(kLogTarget,
                                    "could not append a bus message to a dormant recipient's log; it will not be woken for "
                                    "this delivery",
                                    {{"recipient", recipient.handle}, {"error", appended.error().to_string()}});
                continue;
            }
        }
        if (recipient.conversation_only)
            continue;
        if (recipient.rebind) {
            auto waited = await_rebind(recipient.rebind->second, recipient.handle, recipient.rebind->first, LookPastOperatorPause::No);
            if (!waited) {
                platform::log::warn(kLogTarget,
                                    "the bus wake of a recovery-bound member could not be routed through its rebind; the "
                                    "message stays on its log and the next re-drive retries",
                                    {{"recipient", recipient.handle},
                                     {"error", platform::render_chain(waited.error().to_string(), waited.error().cause)}});
                continue;
            }
        }
        auto notice = factory::make_ingress_message(
            schema::PromptSource {schema::PromptSource::Zerudur {schema::ZerudurReason::Mail, sender.handle}}, kNewMessageNotice);
        if (auto woken = wake_session(recipient.handle, std::move(notice)); !woken) {
            platform::log::debug(kLogTarget, "a dormant recipient could not be woken for a bus message (despawned or torn down since selection)",
                                 {{"recipient", recipient.handle}, {"error", woken.error().to_string()}});
        }
    }

    with_roster([&](const Roster& roster) {
        for (const auto& handle : select_recipients(roster, roster.live, scope, audiences, sender)) {
            const auto& entry = roster.live.at(handle);
            if (entry.ingress_shared)
                entry.ingress_shared->wake_if_idle();
        }
    });
}

} // namespace zerudur_runtime::registry
