#include "vudivir_iduz/session_commands/session_model.h"

#include "vudivir_iduz/commands/settings_save.h"
#include "vudivir_iduz/session_commands/session_channel.h"
#include "vudivir_iduz/settings_access/settings_access.h"
#include "vudivir_iduz/state/app_state.h"
#include "vudivir_iduz/state/conversation_registry.h"
#include "vudivir_iduz/state/host_step.h"
#include "vudivir_iduz/tav_run/tav_runs.h"
#include "vudivir_iduz/views/view_codec.h"

#include "platform/log.h"
#include "redozuv_ivadidad/catalog_cache/catalog_cache.h"
#include "redozuv_ivadidad/keyring/items.h"
#include "redozuv_ivadidad/keyring/store.h"
#include "redozuv_ivadidad/validate/binding_validation.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_core/model/endpoint_kind.h"
#include "zerudur_core/model/session_model.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_router/router/router.h"
#include "zerudur_runtime/factory/role_catalogue.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

namespace vudivir_iduz::session_commands {

namespace schema = zerudur_events::schema;
using redozuv_ivadidad::Settings;
using redozuv_ivadidad::WakeBindingDirective;
using zerudur_events::reader::EventReader;
using zerudur_events::schema::PromptSource;

namespace {

constexpr std::string_view kLogTarget = "vudivir_iduz::session_commands";

constexpr std::array<std::string_view, 5> kCompactionStatusNames {"normal", "queued", "compacting", "stopped", "error"};
constexpr std::size_t kEndpointKindCount = 5;

// ---- Small helpers.

SessionModelIpcError failure(SessionModelIpcCode code, std::string message)
{
    return SessionModelIpcError {code, std::move(message)};
}

PromptSource operator_on(std::string_view channel)
{
    return PromptSource {PromptSource::Operator {std::string(channel)}};
}

// The router's compaction state as the interface names it; the router stores the same order.
CompactionStatus status_of(std::uint8_t stored)
{
    if (stored > static_cast<std::uint8_t>(CompactionStatus::Error))
        return CompactionStatus::Error;
    return static_cast<CompactionStatus>(stored);
}

std::optional<std::uint32_t> known(std::uint32_t window)
{
    if (window == 0)
        return std::nullopt;
    return window;
}

std::optional<redozuv_ivadidad::EndpointKind> binding_kind_of(schema::EndpointKind stored)
{
    for (std::size_t index = 0; index < kEndpointKindCount; ++index) {
        const auto kind = static_cast<redozuv_ivadidad::EndpointKind>(index);
        if (zerudur_core::model::stored_endpoint_kind(kind) == stored)
            return kind;
    }
    return std::nullopt;
}

commands::SettingsSaveServices save_services(const SessionModelServices& services)
{
    return commands::SettingsSaveServices {services.settings, services.router, services.registry, services.catalogs, services.conversations};
}

// A session's model role when the router holds no live entry for it: from the registry's live
// session, else from a root-assistant conversation that has begun.
std::optional<ModelRole> resolve_model_role(const SessionModelServices& services, std::string_view session_id)
{
    auto live_role = services.registry.with_roster([&](const zerudur_runtime::registry::Roster& roster) -> std::optional<ModelRole> {
        auto found = roster.live.find(std::string(session_id));
        if (found == roster.live.end())
            return std::nullopt;
        return model_role_of_agent(found->second.summary.role);
    });
    if (live_role)
        return live_role;
    if (services.conversations == nullptr)
        return std::nullopt;
    const auto task = zerudur_runtime::factory::session_uuid_from_handle(session_id);
    if (!task)
        return std::nullopt;
    const auto entry = services.conversations->get(*task);
    if (!entry || entry->status == state::ConversationStatus::Pending)
        return std::nullopt;
    return ModelRole::Tav;
}

SessionModelIpcError dormant_read_failure(std::string_view session_id, std::string_view error)
{
    return failure(SessionModelIpcCode::Persistence, fmt::format("could not read model state for dormant session '{}': {}", session_id, error));
}

// The override a dormant log records: its latest binding change, none when that cleared it.
std::expected<std::optional<ModelBinding>, SessionModelIpcError> recorded_override(const std::optional<zerudur_events::reader::StoredEvent>& event)
{
    if (!event)
        return std::optional<ModelBinding> {};
    const auto* changed = std::get_if<schema::SessionModelBindingChanged>(&event->payload.value);
    const auto invalid = failure(SessionModelIpcCode::Persistence, "the latest session model binding event is structurally invalid");
    if (changed == nullptr)
        return std::unexpected(invalid);
    if (!changed->model && !changed->upstream)
        return std::optional<ModelBinding> {};
    const auto kind = binding_kind_of(changed->kind);
    if (!changed->model || !changed->upstream || changed->model->empty() || !kind)
        return std::unexpected(invalid);
    return std::optional<ModelBinding> {ModelBinding {.model = *changed->model, .upstream = *changed->upstream, .effort = changed->effort, .kind = *kind}};
}

SessionModelResult read_dormant_state(const SessionModelServices& services, std::string_view session_id, ModelRole role,
                                      EventReader* reader)
{
    std::optional<EventReader> opened;
    if (reader == nullptr) {
        const auto task = zerudur_runtime::factory::session_uuid_from_handle(session_id);
        if (!task)
            return std::unexpected(failure(SessionModelIpcCode::Persistence, fmt::format("session '{}' has no recoverable event-log identity", session_id)));
        auto log = EventReader::open(zerudur_events::store::task_events_db_path(services.data_dir, *task));
        if (!log)
            return std::unexpected(dormant_read_failure(session_id, state::step_failed("open task log reader", log.error())));
        opened.emplace(std::move(*log));
        reader = &*opened;
    }
    auto binding_event = reader->latest_of_kind("session.model_binding.changed");
    auto usage_event = reader->latest_of_kind("session.context_usage.updated");
    auto compaction_event = reader->latest_of_kind("compaction");
    for (const auto* read : {&binding_event, &usage_event, &compaction_event})
        if (!*read)
            return std::unexpected(dormant_read_failure(session_id, read->error().to_string()));

    SessionModelState state;
    state.role = role;
    state.override_binding = KV_TRY(recorded_override(*binding_event));
    const auto default_binding = services.router.role_binding(role);
    if (!default_binding)
        return std::unexpected(failure(SessionModelIpcCode::Activation,
                                       fmt::format("no default model is configured for role '{}'", redozuv_ivadidad::role_slug(role))));
    state.default_binding = *default_binding;
    state.effective_binding = state.override_binding.value_or(state.default_binding);
    std::uint32_t tokens = 0;
    if (const auto& usage = *usage_event) {
        const auto* updated = std::get_if<schema::SessionContextUsageUpdated>(&usage->payload.value);
        const bool compacted_since = *compaction_event && (*compaction_event)->seq > usage->seq;
        if (updated != nullptr && !compacted_since)
            tokens = updated->tokens;
    }
    state.context_tokens = tokens;
    state.context_window = known(services.router.context_window(state.effective_binding));
    state.compaction_status = CompactionStatus::Normal;
    return state;
}

// The binding in its checked form, or the validator's refusal.
std::expected<ModelBinding, SessionModelIpcError> validate_session_binding(const SessionModelServices& services, ModelRole role,
                                                                           const ModelBinding& binding)
{
    const auto invalid = [](std::string message) { return std::unexpected(failure(SessionModelIpcCode::Validation, std::move(message))); };
    if (auto slug = redozuv_ivadidad::is_valid_model_slug(binding.model); !slug)
        return invalid(redozuv_ivadidad::binding_field_failure(redozuv_ivadidad::role_slug(role), slug.error()).message);
    if (binding.upstream.empty())
        return invalid(redozuv_ivadidad::partial_binding_message("upstream"));
    for (const auto& plan : redozuv_ivadidad::validate::kProviderPlans)
        if (binding.kind == plan.kind)
            return invalid(fmt::format("no {} account is connected", plan.display_name));
    auto key = redozuv_ivadidad::keyring::read_openrouter_key();
    if (!key)
        return invalid(redozuv_ivadidad::keyring::secret_error_text(std::move(key).error()).message);
    const redozuv_ivadidad::RoleBindings bindings {{role, binding}};
    auto catalogs = redozuv_ivadidad::validate::fetch_binding_catalogs(services.catalogs, bindings, key->view());
    auto checked = redozuv_ivadidad::validate::validate_bindings_against_catalogs(bindings, catalogs);
    if (!checked)
        return invalid(redozuv_ivadidad::validate::settings_error_from_issue(checked.error()).message);
    return checked->at(role);
}

// A change the session cannot take now is kept for its next consult.
std::expected<void, SessionModelIpcError> record_fenced_change(const SessionModelServices& services, std::string_view session_id,
                                                               const ModelBinding& binding, const ModelBinding& outgoing)
{
    auto guard = services.settings.settings_write_lock();
    Settings next = services.settings.read_settings();
    std::optional<WakeBindingDirective> earlier;
    if (auto found = next.pending_wake_bindings.find(std::string(session_id)); found != next.pending_wake_bindings.end())
        earlier = found->second;
    next.pending_wake_bindings.insert_or_assign(
        std::string(session_id),
        redozuv_ivadidad::set_role_current_binding(redozuv_ivadidad::WakeSet {.binding = binding, .outgoing = outgoing}, earlier));
    if (auto saved = next.save(); !saved)
        return std::unexpected(failure(SessionModelIpcCode::Persistence,
                                       fmt::format("the model change could not be recorded for the fenced session: {}", saved.error().to_string())));
    services.settings.replace_settings(guard, std::move(next));
    services.router.store_bindings(services.settings.read_settings_shared());
    return {};
}

} // namespace

views::RoleBindingView role_binding_view(const SessionModelState& state)
{
    return views::RoleBindingView {
        .role = state.role,
        .default_binding = state.default_binding,
        .override_binding = state.override_binding,
        .effective_binding = state.effective_binding,
        .context_tokens = state.context_tokens.value_or(0),
        .context_window = state.context_window.value_or(0),
        .compaction_status = std::string(kCompactionStatusNames[static_cast<std::size_t>(state.compaction_status)]),
    };
}

std::string encode_session_model_state(const SessionModelState& state)
{
    // Every value of the view is representable: only an integer past 2^53 would fail, and these are 32-bit.
    return views::encode_view(role_binding_view(state)).value_or(std::string());
}

SessionModelServices session_model_services(state::AppState& state)
{
    return SessionModelServices {
        .data_dir = state.data_dir,
        .settings = *state.settings,
        .router = *state.router,
        .registry = *state.runtime.factory.registry,
        .catalogs = *state.model_catalogs,
        .conversations = state.conversations.get(),
        .ensure_tav_live = [&state](const zerudur_events::TaskId& task) { return tav_run::open_tav_conversation(state, task); },
    };
}

ModelRole model_role_of_agent(std::optional<schema::AgentRole> agent_role, bool custom_agent)
{
    if (!agent_role)
        return custom_agent ? ModelRole::CustomAgent : ModelRole::Tav;
    return zerudur_runtime::factory::role_entry(*agent_role).model_role;
}

SessionModelResult read_session_model_state(const SessionModelServices& services, std::string_view session_id, EventReader* reader)
{
    if (auto live = services.router.session_model_state(session_id)) {
        SessionModelState state;
        state.role = live->role;
        state.default_binding = services.router.role_binding(live->role).value_or(live->role_binding);
        state.override_binding = services.router.session_override(session_id);
        state.effective_binding = state.override_binding.value_or(state.default_binding);
        state.context_tokens = live->context_used;
        state.context_window = known(live->context_window);
        state.compaction_status = status_of(live->compaction_state);
        return state;
    }
    const auto role = resolve_model_role(services, session_id);
    if (!role)
        return std::unexpected(failure(SessionModelIpcCode::NoSuchSession, fmt::format("session '{}' is no longer available", session_id)));
    return read_dormant_state(services, session_id, *role, reader);
}

SessionModelResult request_session_compaction(const SessionModelServices& services, std::string_view session_id, std::string_view channel)
{
    const auto state = KV_TRY(read_session_model_state(services, session_id));
    if (!state.context_window)
        return std::unexpected(failure(SessionModelIpcCode::Activation, "the context window is still resolving; compaction is not available yet"));
    const auto queued = services.router.request_compaction(session_id);
    if (queued == zerudur_router::router::kCompactionUnknownSession)
        return std::unexpected(failure(SessionModelIpcCode::Activation,
                                       fmt::format("session '{}' has no live loop to compact; message or open the chat to wake it, then retry", session_id)));
    if (queued == zerudur_router::router::kCompactionRequested) {
        auto delivered = submit_input_now(services.registry, session_id, zerudur_core::ingress::compaction_request_item(operator_on(channel)));
        if (!delivered) {
            services.router.set_session_value(session_id, static_cast<std::uint8_t>(CompactionStatus::Error));
            return std::unexpected(failure(SessionModelIpcCode::Delivery, delivered.error().message));
        }
    }
    return read_session_model_state(services, session_id);
}

SessionModelResult set_session_model_binding(const SessionModelServices& services, std::string_view session_id, const ModelBinding& binding,
                                             std::string_view channel)
{
    const auto current = KV_TRY(read_session_model_state(services, session_id));
    if (!services.router.session_model_state(session_id)) {
        const auto task = zerudur_runtime::factory::session_uuid_from_handle(session_id);
        if (!task)
            return std::unexpected(failure(SessionModelIpcCode::NoSuchSession, fmt::format("'{}' is not a Tav conversation handle", session_id)));
        auto woken = services.ensure_tav_live ? services.ensure_tav_live(*task)
                                              : std::expected<void, std::string>(std::unexpect, "the root assistant's conversations cannot be woken here");
        if (!woken)
            return std::unexpected(failure(SessionModelIpcCode::Delivery,
                                           fmt::format("conversation '{}' could not be woken for the model change: {}", session_id, woken.error())));
    }
    const auto checked = KV_TRY(validate_session_binding(services, current.role, binding));

    auto [item, reply] = zerudur_core::ingress::model_change_item(operator_on(channel), checked);
    auto submitted = submit_to_session(services.registry, session_id, std::move(item));
    bool fenced = false;
    if (!submitted) {
        const auto code = submitted.error().code;
        if (code != ChannelIpcCode::Frozen && code != ChannelIpcCode::Refused)
            return std::unexpected(failure(SessionModelIpcCode::Delivery, submitted.error().message));
        fenced = true;
    } else {
        auto answer = reply.recv({});
        if (!answer)
            return std::unexpected(failure(SessionModelIpcCode::NoSuchSession,
                                           fmt::format("session '{}' ended before the model change could activate", session_id)));
        if (!*answer)
            return std::unexpected(failure(SessionModelIpcCode::Activation, fmt::format("model change could not activate: {}", answer->error())));
    }
    if (fenced)
        KV_TRY(record_fenced_change(services, session_id, checked, current.effective_binding));
    return read_session_model_state(services, session_id);
}

PlannedRoleDirectives plan_role_binding_directives(const SessionModelServices& services, ModelRole role, const WakeBindingDirective& directive,
                                                   const redozuv_ivadidad::PendingWakeBindings& pending)
{
    PlannedRoleDirectives planned;
    // The consolidator, the safety screen and anything after them are no session's role.
    if (static_cast<std::size_t>(role) > static_cast<std::size_t>(ModelRole::Observer))
        return planned;
    std::set<std::string> sessions;
    for (auto& key : services.router.sessions_with_role(role))
        sessions.insert(std::move(key));
    for (auto& session : commands::sessions_using_role(save_services(services), role))
        sessions.insert(std::move(session));
    for (const auto& session : sessions) {
        std::optional<WakeBindingDirective> earlier;
        if (auto found = pending.find(session); found != pending.end())
            earlier = found->second;
        planned.entries.insert_or_assign(session, redozuv_ivadidad::set_role_current_binding(directive, earlier));
    }
    planned.sessions.assign(sessions.begin(), sessions.end());
    planned.count = planned.sessions.size();
    return planned;
}

SessionModelResult set_session_role_binding(const SessionModelServices& services, std::string_view session_id, const ModelBinding& binding,
                                            std::string_view channel)
{
    const auto current = KV_TRY(read_session_model_state(services, session_id));
    const auto role = current.role;
    const auto checked = KV_TRY(validate_session_binding(services, role, binding));

    auto guard = services.settings.settings_write_lock();
    Settings next = services.settings.read_settings();
    const auto present = next.bindings.find(role);
    const ModelBinding outgoing = present == next.bindings.end() ? checked : present->second;
    const auto planned = plan_role_binding_directives(services, role, redozuv_ivadidad::WakeSet {.binding = checked, .outgoing = outgoing},
                                                      next.pending_wake_bindings);
    next.bindings.insert_or_assign(role, checked);
    for (const auto& [session, entry] : planned.entries)
        next.pending_wake_bindings.insert_or_assign(session, entry);
    if (auto saved = next.save(); !saved)
        return std::unexpected(failure(SessionModelIpcCode::Persistence, saved.error().to_string()));
    services.settings.replace_settings(guard, std::move(next));
    services.settings.refresh_router_bindings(services.router);
    guard.release();
    platform::log::info(kLogTarget, "the operator changed a role's model binding",
                        {{"role", std::string(redozuv_ivadidad::role_slug(role))}, {"sessions", std::to_string(planned.count)}});
    commands::nudge_binding_consult(save_services(services), channel, planned.sessions);
    return read_session_model_state(services, session_id);
}

} // namespace vudivir_iduz::session_commands
