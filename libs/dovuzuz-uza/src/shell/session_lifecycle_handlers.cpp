// The handlers of the commands that change one session's course: stop its current run, resume it
// after a failed turn, pause and unpause it, archive and unarchive its team, despawn it with its
// subtree, resume every parked session of a project, rename it, and the operator's ruling on a
// frozen one.
//
// The registry owns the sessions and decides what each change does; these handlers only pick the
// operation, hand it the session id exactly as the page sent it, and answer the registry's refusal
// as a `ChannelIpcError` quoting that id. The ruling answers its failure as plain text. All run on
// the dispatcher's task thread: the registry may block (a dormant session is woken, a decision is
// written) and holds none of its locks across the call.
#include "shell/handler_frame.h"

#include "dovuzuz_uza/args/enumeration_arguments.h"

#include <platform/codec/field_table.h>
#include <platform/log.h>
#include <vudivir_iduz/live_stream.h>
#include <vudivir_iduz/live_stream/live_projection.h>
#include <vudivir_iduz/project_commands/command_errors.h>
#include <vudivir_iduz/state/conversation_registry.h>
#include <zerudur_events/schema/payload.h>
#include <vudivir_iduz/rulings/operator_ruling.h>
#include <vudivir_iduz/session_commands/session_channel.h>
#include <vudivir_iduz/state/app_state.h>
#include <zerudur_runtime/registry/registry.h>

#include <fmt/format.h>

namespace dovuzuz_uza::shell {

namespace {

using platform::codec::kString;
namespace registry = zerudur_runtime::registry;
namespace session_commands = vudivir_iduz::session_commands;

registry::StandardCoordinatorRegistry* registry_of(vudivir_iduz::state::AppState& state) { return state.runtime.factory.registry.get(); }

CallOutcome channel_rejected(const session_commands::ChannelIpcError& error)
{
    return CallOutcome {.ok = false, .json = session_commands::encode_channel_ipc_error(error)};
}

CallOutcome channel_reply(const session_commands::ChannelResult& result)
{
    if (!result)
        return channel_rejected(result.error());
    return resolved("null");
}

// A lifecycle operation of the registry on the session named by `sessionId`; its refusal quotes
// the id and the verb.
template <typename Operation>
CallOutcome lifecycle_call(const HandlerContext& context, std::string_view verb, Operation&& operation)
{
    auto state = KV_STATE(context);
    auto session_id = KV_ARG(context.arguments.required("sessionId", kString));
    auto* coordinator = registry_of(*state);
    if (coordinator == nullptr)
        return rejected_text(unregistered_state_text("registry", context.command));
    std::expected<void, registry::StandUpError> done = std::forward<Operation>(operation)(*coordinator, session_id);
    if (!done)
        return channel_rejected(session_commands::registry_error_to_ipc(session_id, verb, done.error()));
    return resolved("null");
}

CallOutcome handle_session_pause(const HandlerContext& context)
{
    return lifecycle_call(context, "pause", [](registry::StandardCoordinatorRegistry& coordinator, const std::string& handle) {
        return coordinator.pause_scope(registry::PauseScope::of_session(handle), registry::HoldKind::operator_pause());
    });
}

CallOutcome handle_session_unpause(const HandlerContext& context)
{
    return lifecycle_call(context, "resume", [](registry::StandardCoordinatorRegistry& coordinator, const std::string& handle) {
        return coordinator.resume_scope(registry::PauseScope::of_session(handle));
    });
}

CallOutcome handle_session_archive(const HandlerContext& context)
{
    return lifecycle_call(context, "archive",
        [](registry::StandardCoordinatorRegistry& coordinator, const std::string& handle) { return coordinator.archive_session(handle); });
}

CallOutcome handle_session_unarchive(const HandlerContext& context)
{
    return lifecycle_call(context, "unarchive",
        [](registry::StandardCoordinatorRegistry& coordinator, const std::string& handle) { return coordinator.unarchive_session(handle); });
}

CallOutcome handle_session_despawn(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto session_id = KV_ARG(context.arguments.required("sessionId", kString));
    auto* coordinator = registry_of(*state);
    if (coordinator == nullptr)
        return rejected_text(unregistered_state_text("registry", context.command));
    return channel_reply(session_commands::despawn_session(*coordinator, session_id));
}

CallOutcome handle_session_stop(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto session_id = KV_ARG(context.arguments.required("sessionId", kString));
    auto* coordinator = registry_of(*state);
    if (coordinator == nullptr)
        return rejected_text(unregistered_state_text("registry", context.command));
    return channel_reply(session_commands::stop_session(*coordinator, session_id));
}

bool parked_on_failure(const vudivir_iduz::state::AppState& state, std::string_view session_id)
{
    return state.live_projection && state.live_projection->parked(session_id);
}

// Only a session whose last turn failed with no reply is resumed: anything else would inject a
// "your last turn failed" prompt into a session that is working or finished.
CallOutcome handle_session_resume(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto session_id = KV_ARG(context.arguments.required("sessionId", kString));
    auto* coordinator = registry_of(*state);
    if (coordinator == nullptr)
        return rejected_text(unregistered_state_text("registry", context.command));
    if (!parked_on_failure(*state, session_id)) {
        return channel_rejected(session_commands::ChannelIpcError {
            .code = session_commands::ChannelIpcCode::Refused,
            .message = fmt::format("session '{}' is not parked on a failed turn, so there is nothing to resume — a single-session Resume "
                                   "applies only while its last turn failed with no reply",
                session_id),
        });
    }
    return channel_reply(session_commands::submit_to_session(*coordinator, session_id, session_commands::resume_prompt()));
}

// Never fails: each session that cannot be resumed is one warning, and the rest still go.
CallOutcome handle_project_resume_all_parked(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    const zerudur_events::ProjectId project {KV_ARG(context.arguments.required("projectId", platform::codec::kUuid))};
    auto* coordinator = registry_of(*state);
    if (coordinator == nullptr)
        return rejected_text(unregistered_state_text("registry", context.command));
    std::vector<std::string> parked;
    for (const auto& summary : coordinator->list_sessions()) {
        // A frozen session waits for a ruling and a background subagent is its parent's to restart.
        if (summary.project != project || summary.frozen != 0 || summary.subagent != 0)
            continue;
        if (parked_on_failure(*state, summary.handle))
            parked.push_back(summary.handle);
    }
    for (const auto& handle : parked) {
        auto submitted = session_commands::submit_to_session(*coordinator, handle, session_commands::resume_prompt());
        if (!submitted) {
            platform::log::warn("dovuzuz_uza", "project resume: skipping a session that could not be resumed",
                {{"handle", handle}, {"error", submitted.error().message}, {"module", "dovuzuz_uza::channel_commands"}});
        }
    }
    return resolved("null");
}

// The operator's ruling on a frozen session. The task id is parsed as a UUID before it names a log;
// everything else (a missing sequence number, an empty rationale) is the host's to refuse.
CallOutcome handle_submit_ruling(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    const auto task = KV_ARG(context.arguments.required("taskId", platform::codec::kUuid));
    auto escalation_seq = KV_ARG(context.arguments.optional("escalationSeq", platform::codec::kI64));
    const auto resolution = KV_ARG(args::read_operator_resolution(context.arguments));
    auto rationale = KV_ARG(context.arguments.required("rationale", kString));
    if (registry_of(*state) == nullptr || !state->notifications || !state->live_stream)
        return rejected_text(unregistered_state_text("registry", context.command));
    auto ruled = vudivir_iduz::rulings::record_operator_ruling(vudivir_iduz::rulings::ruling_services(*state),
        vudivir_iduz::rulings::RulingRequest {
            .task_id = task.to_string(),
            .escalation_seq = escalation_seq,
            .resolution = resolution.adjudication,
            .rationale = std::move(rationale),
            .desktop = true,
        });
    if (!ruled)
        return rejected_text(std::move(ruled.error()));
    return resolved("null");
}

// The operator's name for a session. An unknown session is no error: there is nothing to name, and
// nothing is recorded or published for it.
CallOutcome handle_session_rename(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto session_id = KV_ARG(context.arguments.required("sessionId", kString));
    auto given = KV_ARG(context.arguments.optional("title", kString));
    auto refused = [](std::string message) {
        return channel_rejected(session_commands::ChannelIpcError {.code = session_commands::ChannelIpcCode::Refused, .message = std::move(message)});
    };
    std::optional<std::string> title;
    if (given) {
        auto valid = check_title(*given, "session");
        if (!valid)
            return refused(std::move(valid.error()));
        title = std::move(*valid);
    }
    auto* coordinator = registry_of(*state);
    if (coordinator == nullptr)
        return rejected_text(unregistered_state_text("registry", context.command));
    bool known = false;
    for (const auto& summary : coordinator->list_sessions())
        known = known || summary.handle == session_id;
    if (!known && session_id.starts_with("tav-") && state->conversations) {
        if (auto conversation = vudivir_iduz::project_commands::parse_conversation_id(std::string_view(session_id).substr(4)))
            known = state->conversations->get(*conversation).has_value() && !state->conversations->is_pending(*conversation);
    }
    if (!known)
        return resolved("null");
    auto recorded = coordinator->append_operator_decision(
        zerudur_events::schema::EventPayload {zerudur_events::schema::SessionTitleSet {.session = session_id, .title = title}});
    if (!recorded)
        return refused(fmt::format("could not record the rename: {}", recorded.error().to_string()));
    if (state->live_projection)
        state->live_projection->set_explicit_title(session_id, title);
    if (state->live_stream)
        state->live_stream->publish(vudivir_iduz::live_event::SessionTitleChanged {.session_id = session_id, .title = title});
    return resolved("null");
}

constexpr Implemented kHandlers[] = {
    {"session_pause", handle_session_pause},
    {"session_unpause", handle_session_unpause},
    {"session_archive", handle_session_archive},
    {"session_unarchive", handle_session_unarchive},
    {"session_despawn", handle_session_despawn},
    {"session_stop", handle_session_stop},
    {"session_resume", handle_session_resume},
    {"project_resume_all_parked", handle_project_resume_all_parked},
    {"submit_ruling", handle_submit_ruling},
    {"session_rename", handle_session_rename},
};

} // namespace

std::span<const Implemented> session_lifecycle_handlers() { return kHandlers; }

} // namespace dovuzuz_uza::shell
