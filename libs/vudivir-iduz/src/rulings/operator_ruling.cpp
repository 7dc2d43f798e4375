#include "vudivir_iduz/rulings/operator_ruling.h"

#include "vudivir_iduz/escalations/escalation_entry.h"
#include "vudivir_iduz/live_stream.h"
#include "vudivir_iduz/log_fold_cache/log_fold_cache.h"
#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/session_commands/session_channel.h"
#include "vudivir_iduz/state/app_state.h"
#include "vudivir_iduz/state/host_step.h"
#include "vudivir_iduz/tav_run/tav_runs.h"

#include "platform/blocking_pool.h"
#include "platform/codec/field_table.h"
#include "platform/log.h"
#include "platform/time.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/ingress_items.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace vudivir_iduz::rulings {

namespace schema = zerudur_events::schema;
using zerudur_events::TaskId;
using zerudur_events::reader::EventReader;
using zerudur_events::reader::StoredEvent;

namespace {

constexpr std::string_view kLogTarget = "vudivir_iduz::rulings";

bool blank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::expected<TaskId, std::string> parse_task_id(std::string_view text)
{
    auto parsed = platform::codec::parse_uuid_text(text);
    if (!parsed)
        return std::unexpected(fmt::format("'{}' is not a task id", text));
    return TaskId {*parsed};
}

std::string channel_of(const RulingRequest& request)
{
    return request.desktop ? std::string(schema::kDesktopChannel) : std::string("phone");
}

schema::Ruling ruling_of(const RulingRequest& request, EventSeq seq)
{
    return schema::Ruling {
        .escalation_seq = seq,
        .pending_tool_use_seq = std::nullopt,
        .ruler = schema::RulerProvenance {schema::RulerProvenance::Operator {}},
        .resolution = schema::OperatorResolution {request.resolution},
        .rationale = request.rationale,
        .decided_at_epoch_micros = platform::now_epoch_micros(),
    };
}

// The first `session.scope` of a log and the actor it was written under.
struct ScopeRecord {
    schema::SessionScope scope;
    std::string actor;
};

std::optional<ScopeRecord> first_scope(const std::vector<StoredEvent>& events)
{
    for (const auto& event : events)
        if (const auto* scope = std::get_if<schema::SessionScope>(&event.payload.value))
            return ScopeRecord {*scope, event.actor_id};
    return std::nullopt;
}

// The session an actor id names: an agent actor's handle; any other text as it stands.
std::string session_of_actor(std::string_view actor)
{
    if (auto source = schema::PromptSource::parse_actor_id(actor))
        if (const auto* agent = std::get_if<schema::PromptSource::Agent>(&source->value))
            return agent->handle;
    return std::string(actor);
}

void resolved(const RulingServices& services, const TaskId& task, EventSeq seq)
{
    const auto key = escalations::escalation_entry_id(task, seq);
    services.notifications.clear(live_event::NotificationKind::Escalation, key);
    services.live.publish(live_event::EscalationResolved {key});
}

// A parked escalation: the ruling goes to the parked session as an input.
std::expected<void, std::string> deliver_ruling(const RulingServices& services, const RulingRequest& request, const TaskId& task,
                                                EventSeq seq, const std::string& session)
{
    if (blank(request.rationale))
        return std::unexpected(std::string(kEmptyRationaleText));
    auto item = zerudur_runtime::factory::make_rule_item(schema::PromptSource {schema::PromptSource::Operator {channel_of(request)}},
                                                         request.resolution, seq,
                                                         schema::RulerProvenance {schema::RulerProvenance::Operator {}}, request.rationale);
    auto delivered = session_commands::submit_input_now(services.registry, session, std::move(item));
    if (!delivered && delivered.error().code != session_commands::ChannelIpcCode::NoSuchSession)
        return std::unexpected(delivered.error().message);
    if (!delivered) {
        platform::log::info(kLogTarget, "the ruled session is gone; the ruling has nowhere to go and its escalation is closed",
                            {{"session", session}, {"escalation_seq", std::to_string(seq)}});
    }
    resolved(services, task, seq);
    return {};
}

// A pending freeze on the human edge: the frozen session itself is resumed with the ruling.
std::expected<void, std::string> resume_frozen(const RulingServices& services, const RulingRequest& request, const TaskId& task,
                                               EventSeq seq)
{
    auto log = EventReader::open(zerudur_events::store::task_events_db_path(services.data_dir, task));
    if (!log) {
        (void)state::step_failed("open task log reader", log.error());
        return std::unexpected(std::string(kNoFrozenLogText));
    }
    auto events = log->all_events();
    if (!events)
        return std::unexpected(std::string(kNoFrozenLogText));
    const auto pending = log_fold_cache::fold_log_events_by_seq(*events);
    // The session's pending freeze is the newest one no ruling resolved.
    if (pending.empty() || pending.back().seq != seq)
        return std::unexpected(std::string(kNotPendingText));
    if (blank(request.rationale))
        return std::unexpected(std::string(kEmptyRationaleText));

    const auto scope = first_scope(*events);
    std::optional<schema::AgentRole> role;
    std::optional<zerudur_events::ProjectId> project;
    if (scope) {
        role = scope->scope.agent_type;
        project = scope->scope.project_id;
    }
    auto ruling = ruling_of(request, seq);
    if (role == schema::AgentRole::Orchestrator && project) {
        const auto handle = scope->actor.empty() ? zerudur_runtime::factory::make_session_handle("orchestrator", task.value)
                                                 : session_of_actor(scope->actor);
        if (auto resumed = services.registry.resume_session(handle, std::move(ruling)); !resumed)
            return std::unexpected(resumed.error().to_string());
    } else if (!role && !project) {
        if (!services.tav_resume)
            return std::unexpected(std::string("the root assistant cannot be resumed with a ruling in this host"));
        KV_TRY(services.tav_resume(task, std::move(ruling)));
    } else {
        const std::string type = role ? std::string(schema::slug(*role)) : std::string("tav");
        const std::string in_project = project ? project->to_string() : std::string("none");
        return std::unexpected(fmt::format(
            "cannot resume a frozen session of type {} (project {}): only Tav and a project Orchestrator hold the human edge", type, in_project));
    }
    resolved(services, task, seq);
    return {};
}

} // namespace

std::expected<std::optional<std::string>, std::string> find_parked_escalation_actor(const std::filesystem::path& data_dir,
                                                                                    const TaskId& task, EventSeq seq)
{
    auto log = EventReader::open(zerudur_events::store::task_events_db_path(data_dir, task));
    if (!log)
        return std::unexpected(state::step_failed("open task log reader", log.error()));
    auto events = log->all_events();
    if (!events)
        return std::optional<std::string> {};
    // The parks no ruling has resolved yet, by the escalation's sequence number.
    std::map<EventSeq, bool> parked;
    for (const auto& event : *events) {
        if (std::holds_alternative<schema::EscalationParked>(event.payload.value))
            parked.insert_or_assign(event.seq, true);
        else if (const auto* applied = std::get_if<schema::RulingApplied>(&event.payload.value))
            parked.erase(applied->ruling.escalation_seq);
    }
    if (!parked.contains(seq))
        return std::optional<std::string> {};
    const auto scope = first_scope(*events);
    if (!scope || scope->actor.empty())
        return std::unexpected(std::string(kNoActorText));
    return std::optional<std::string> {session_of_actor(scope->actor)};
}

std::expected<void, std::string> run_redrive_task(const RulingServices& services, const RulingRequest& request)
{
    if (!request.escalation_seq)
        return std::unexpected(std::string(kMissingSeqText));
    const auto seq = *request.escalation_seq;
    const auto task = KV_TRY(parse_task_id(request.task_id));
    auto actor = KV_TRY(find_parked_escalation_actor(services.data_dir, task, seq));
    if (actor)
        return deliver_ruling(services, request, task, seq, *actor);
    return resume_frozen(services, request, task, seq);
}

std::expected<void, std::string> record_operator_ruling(const RulingServices& services, RulingRequest request)
{
    if (services.pool == nullptr)
        return run_redrive_task(services, request);
    auto outcome = services.pool->submit(std::string(kRedriveTaskName),
                                         [&services, request = std::move(request)] { return run_redrive_task(services, request); });
    auto joined = outcome.recv({});
    if (!joined)
        return std::unexpected(state::step_failed(kRedriveTaskName, "the redrive task ended without an answer"));
    if (!*joined)
        return std::unexpected(state::step_failed(kRedriveTaskName, joined->error().to_string()));
    return std::move(**joined);
}

RulingServices ruling_services(state::AppState& state)
{
    return RulingServices {
        .data_dir = state.data_dir,
        .registry = *state.runtime.factory.registry,
        .notifications = *state.notifications,
        .live = *state.live_stream,
        .tav_resume = [&state](const zerudur_events::TaskId& task, zerudur_events::schema::Ruling ruling) {
            return tav_run::stand_up_tav_for_ruling(state, task, std::move(ruling));
        },
        .pool = state.runtime.blocking_pool.get(),
    };
}

} // namespace vudivir_iduz::rulings
