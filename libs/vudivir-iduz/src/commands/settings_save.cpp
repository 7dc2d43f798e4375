#include "vudivir_iduz/commands/settings_save.h"

#include "vudivir_iduz/settings_access/settings_access.h"
#include "vudivir_iduz/state/conversation_registry.h"

#include "platform/codec/field_table.h"
#include "platform/log.h"
#include "redozuv_ivadidad/catalog_cache/catalog_cache.h"
#include "redozuv_ivadidad/keyring/items.h"
#include "redozuv_ivadidad/validate/binding_validation.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_router/router/router.h"
#include "zerudur_runtime/factory/role_catalogue.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

namespace vudivir_iduz::commands {
namespace {

namespace codec = platform::codec;
using redozuv_ivadidad::EndpointKind;
using redozuv_ivadidad::PendingWakeBindings;
using redozuv_ivadidad::RoleBindings;
using redozuv_ivadidad::SecretString;
using redozuv_ivadidad::Settings;
using redozuv_ivadidad::WakeBindingDirective;
using redozuv_ivadidad::plan::PlanError;
using redozuv_ivadidad::plan::PlanErrorKind;
using settings_access::SettingsWriteGuard;

constexpr std::string_view kLogTarget = "vudivir_iduz::commands";

// ---- Wire records.

constexpr std::array<std::string_view, 7> kSettingsIpcCodeNames {"validation", "keychain", "normalize", "catalog",
                                                                 "persistence", "internal", "cancelled"};

constexpr auto kSettingsIpcErrorTable = codec::record<SettingsIpcError>(
    "struct SettingsIpcError",
    codec::required("code", &SettingsIpcError::code, codec::unit_enum<SettingsIpcCode>(kSettingsIpcCodeNames)),
    codec::required("message", &SettingsIpcError::message, codec::kString),
    codec::omitted_when_absent(codec::optional("role", &SettingsIpcError::role, codec::kString)),
    codec::omitted_when_absent(codec::optional("bindingCode", &SettingsIpcError::binding_code, codec::kString)),
    codec::omitted_when_absent(codec::optional("provider", &SettingsIpcError::provider, codec::kString)));

constexpr auto kDecisionTable = codec::record<RoleChangeDecision>(
    "struct RoleChangeDecision", codec::required("role", &RoleChangeDecision::role, codec::kString),
    codec::required("currentModel", &RoleChangeDecision::current_model, codec::kString),
    codec::required("newModel", &RoleChangeDecision::new_model, codec::kString),
    codec::required("liveAgents", &RoleChangeDecision::live_agents, codec::kU64),
    codec::required("parkedAgents", &RoleChangeDecision::parked_agents, codec::kU64));
constexpr codec::RecordCodec kDecision {&kDecisionTable};

constexpr auto kSavedTable = codec::record<SettingsSaved>("struct variant SettingsSaveOutcome::Saved",
                                                          codec::required("affectedChats", &SettingsSaved::affected_chats, codec::kU64),
                                                          codec::required("deferredChats", &SettingsSaved::deferred_chats, codec::kU64));
constexpr auto kDecisionNeededTable = codec::record<DecisionNeeded>(
    "struct variant SettingsSaveOutcome::DecisionNeeded", codec::required("decisions", &DecisionNeeded::decisions, codec::list(kDecision)));

// The record's object with the tag member put first.
template <typename Def, typename Value>
std::string tagged_object(std::string_view tag, const Def& table, const Value& value)
{
    std::string body;
    codec::JsonWriter writer(body);
    codec::write_record(writer, table, value);
    std::string out;
    codec::JsonWriter tagged(out);
    tagged.raw('{');
    tagged.key("status");
    tagged.string(tag);
    if (body.size() > 2)
        tagged.raw(',');
    tagged.raw(std::string_view(body).substr(1));
    return out;
}

// ---- Small helpers.

SettingsIpcError validation_error(std::string message, std::optional<std::string> role = std::nullopt)
{
    return SettingsIpcError {.code = SettingsIpcCode::Validation, .message = std::move(message), .role = std::move(role)};
}

SettingsIpcError persistence_error(const redozuv_ivadidad::SettingsError& error)
{
    return SettingsIpcError {.code = SettingsIpcCode::Persistence, .message = error.to_string()};
}

// Session roles the model roles serve: the consolidator and the safety screen (and anything after
// them) are no session's role.
bool is_session_role(ModelRole role)
{
    return static_cast<std::size_t>(role) <= static_cast<std::size_t>(ModelRole::Observer);
}

ModelRole model_role_of(const zerudur_runtime::registry::SessionSummary& summary)
{
    if (!summary.role)
        return ModelRole::Tav;
    return zerudur_runtime::factory::role_entry(*summary.role).model_role;
}

// The directive a role change leaves for each of the role's sessions: moved chats take the new
// binding (remembering the one they leave), kept chats pin the binding they have now.
WakeBindingDirective role_directive(const ModelBinding& present, const ModelBinding& next, RoleChangeChoice choice)
{
    if (choice == RoleChangeChoice::KeepExisting)
        return redozuv_ivadidad::WakePin {.binding = present};
    return redozuv_ivadidad::WakeSet {.binding = next, .outgoing = present};
}

struct PlannedDirectives {
    std::vector<std::string> sessions;
    PendingWakeBindings entries;
};

PlannedDirectives plan_role_binding_directives(const SettingsSaveServices& services, ModelRole role, const WakeBindingDirective& directive,
                                               const PendingWakeBindings& pending)
{
    PlannedDirectives planned;
    if (!is_session_role(role))
        return planned;
    planned.sessions = sessions_using_role(services, role);
    for (const auto& session : planned.sessions) {
        std::optional<WakeBindingDirective> earlier;
        if (auto found = pending.find(session); found != pending.end())
            earlier = found->second;
        planned.entries.insert_or_assign(session, redozuv_ivadidad::set_role_current_binding(directive, earlier));
    }
    return planned;
}

std::vector<RoleChangeDecision> role_change_decisions(const SettingsSaveServices& services, const std::map<ModelRole, ModelBinding>& changed,
                                                      const Settings& present, const std::optional<RoleChangeChoices>& choices)
{
    std::vector<RoleChangeDecision> decisions;
    for (const auto& [role, binding] : changed) {
        if (choices && choices->contains(role))
            continue;
        auto counts = count_role_sessions(services, role);
        if (counts.live + counts.parked == 0)
            continue;
        auto current = present.bindings.find(role);
        decisions.push_back(RoleChangeDecision {
            .role = std::string(redozuv_ivadidad::role_slug(role)),
            .current_model = current == present.bindings.end() ? std::string() : current->second.model,
            .new_model = binding.model,
            .live_agents = counts.live,
            .parked_agents = counts.parked,
        });
    }
    return decisions;
}

// The commit: directives into the document, the one file write, then the running host. The
// caller holds the write lock through `guard`; it is released here once the change is applied.
SettingsSaveOutcome commit(const SettingsSaveServices& services, SettingsWriteGuard guard, Settings to_save, const Settings& present,
                           const std::optional<RoleChangeChoices>& choices, std::optional<SecretString> key, std::string_view channel,
                           std::expected<void, SettingsIpcError>& failure)
{
    SettingsSaved saved;
    std::set<std::string> to_nudge;
    for (const auto& [role, next] : changed_role_bindings(to_save, present)) {
        auto held = present.bindings.find(role);
        // The present settings hold a binding for every role (the load fills them); a role without
        // one has nothing to move away from.
        if (held == present.bindings.end())
            continue;
        auto choice = RoleChangeChoice::MoveAll;
        if (choices) {
            if (auto found = choices->find(role); found != choices->end())
                choice = found->second;
        }
        auto planned = plan_role_binding_directives(services, role, role_directive(held->second, next, choice), to_save.pending_wake_bindings);
        saved.affected_chats += planned.sessions.size();
        saved.deferred_chats += planned.entries.size();
        for (auto& [session, entry] : planned.entries) {
            to_nudge.insert(session);
            to_save.pending_wake_bindings.insert_or_assign(session, std::move(entry));
        }
    }
    if (auto written = to_save.save(); !written) {
        failure = std::unexpected(persistence_error(written.error()));
        return saved;
    }
    services.settings.replace_settings(guard, std::move(to_save));
    services.settings.refresh_router_bindings(services.router);
    if (key)
        services.router.set_api_key(std::move(*key));
    guard.release();
    nudge_binding_consult(services, channel, std::vector<std::string>(to_nudge.begin(), to_nudge.end()));
    return saved;
}

} // namespace

std::string_view role_change_choice_name(RoleChangeChoice choice)
{
    return choice == RoleChangeChoice::MoveAll ? "moveAll" : "keepExisting";
}

std::optional<RoleChangeChoice> parse_role_change_choice(std::string_view name)
{
    if (name == "moveAll")
        return RoleChangeChoice::MoveAll;
    if (name == "keepExisting")
        return RoleChangeChoice::KeepExisting;
    return std::nullopt;
}

std::string_view settings_ipc_code_name(SettingsIpcCode code)
{
    return kSettingsIpcCodeNames[static_cast<std::size_t>(code)];
}

std::string encode_settings_ipc_error(const SettingsIpcError& error)
{
    std::string out;
    codec::JsonWriter writer(out);
    codec::write_record(writer, kSettingsIpcErrorTable, error);
    return out;
}

std::string encode_settings_save_outcome(const SettingsSaveOutcome& outcome)
{
    if (const auto* saved = std::get_if<SettingsSaved>(&outcome))
        return tagged_object("saved", kSavedTable, *saved);
    return tagged_object("decisionNeeded", kDecisionNeededTable, std::get<DecisionNeeded>(outcome));
}

SettingsIpcError plan_error_to_ipc(std::optional<std::string_view> provider, const PlanError& error)
{
    auto code = SettingsIpcCode::Validation;
    switch (error.kind) {
    case PlanErrorKind::Network:
    case PlanErrorKind::Status:
    case PlanErrorKind::Listen:
        code = SettingsIpcCode::Catalog;
        break;
    case PlanErrorKind::KeychainUnavailable:
    case PlanErrorKind::CredentialsTooLarge:
        code = SettingsIpcCode::Keychain;
        break;
    default:
        code = SettingsIpcCode::Validation;
        break;
    }
    return SettingsIpcError {
        .code = code,
        .message = error.to_string(),
        .provider = provider ? std::optional<std::string>(std::string(*provider)) : std::nullopt,
    };
}

std::expected<Settings, SettingsIpcError> check_role_bindings(const Settings& edited, const Settings& present)
{
    Settings to_save = present;
    to_save.bindings = edited.bindings;
    if (edited.kimi_device_id && !edited.kimi_device_id->empty())
        to_save.kimi_device_id = edited.kimi_device_id;
    if (edited.applied_preset)
        to_save.applied_preset = edited.applied_preset;
    for (const auto& [role, binding] : to_save.bindings) {
        if (binding.model.empty())
            return std::unexpected(validation_error("this role needs a model", std::string(redozuv_ivadidad::role_slug(role))));
        if (binding.upstream.empty())
            return std::unexpected(validation_error("this role needs a provider", std::string(redozuv_ivadidad::role_slug(role))));
    }
    if (auto invalid = redozuv_ivadidad::first_invalid_binding(to_save.bindings)) {
        auto failure = redozuv_ivadidad::binding_field_failure(redozuv_ivadidad::role_slug(invalid->role), invalid->error);
        return std::unexpected(validation_error(std::move(failure.message), std::move(failure.role)));
    }
    to_save.fill_unset_role_bindings();
    return to_save;
}

std::map<ModelRole, ModelBinding> changed_role_bindings(const Settings& to_save, const Settings& present)
{
    std::map<ModelRole, ModelBinding> changed;
    for (const auto& [role, binding] : to_save.bindings) {
        auto held = present.bindings.find(role);
        if (held == present.bindings.end() || held->second != binding)
            changed.emplace(role, binding);
    }
    return changed;
}

std::vector<std::string> sessions_using_role(const SettingsSaveServices& services, ModelRole role)
{
    std::set<std::string> sessions;
    for (auto& key : services.router.sessions_with_role(role))
        sessions.insert(std::move(key));
    auto from_roster = services.registry.with_roster([&](const zerudur_runtime::registry::Roster& roster) {
        std::vector<std::string> found;
        for (const auto& [handle, entry] : roster.live) {
            if (model_role_of(entry.summary) == role)
                found.push_back(handle);
        }
        for (const auto& [handle, entry] : roster.dormant) {
            if (model_role_of(entry.summary) == role)
                found.push_back(handle);
        }
        return found;
    });
    sessions.insert(from_roster.begin(), from_roster.end());
    if (role == ModelRole::Tav && services.conversations != nullptr) {
        for (const auto& conversation : services.conversations->list())
            sessions.insert(zerudur_runtime::factory::tav_session_handle(conversation.id));
    }
    return {sessions.begin(), sessions.end()};
}

RoleSessionCounts count_role_sessions(const SettingsSaveServices& services, ModelRole role)
{
    RoleSessionCounts counts;
    if (!is_session_role(role))
        return counts;
    auto sessions = sessions_using_role(services, role);
    auto router_live = services.router.sessions_with_role(role);
    std::set<std::string> live(router_live.begin(), router_live.end());
    services.registry.with_roster([&](const zerudur_runtime::registry::Roster& roster) {
        for (const auto& session : sessions) {
            if (roster.live.contains(session))
                live.insert(session);
        }
    });
    for (const auto& session : sessions) {
        if (live.contains(session))
            ++counts.live;
        else
            ++counts.parked;
    }
    return counts;
}

void nudge_binding_consult(const SettingsSaveServices& services, std::string_view channel, const std::vector<std::string>& sessions)
{
    using zerudur_events::schema::PromptSource;
    for (const auto& session : sessions) {
        bool live = services.registry.with_roster(
            [&](const zerudur_runtime::registry::Roster& roster) { return roster.live.contains(session); });
        if (!live) {
            // Waking a parked session only to consult its binding would stand it up for nothing: its
            // directive is durable and settles when it next wakes.
            platform::log::debug(kLogTarget, "binding-consult nudge undelivered; the durable directive settles at the session's next consult",
                                 {{"session", session}, {"error", "the session is not live"}});
            continue;
        }
        auto item = zerudur_core::ingress::binding_consult_item(PromptSource {PromptSource::Operator {std::string(channel)}});
        auto delivered = services.registry.deliver_operator_message(session, std::move(item)).get();
        if (!delivered)
            platform::log::debug(kLogTarget, "binding-consult nudge undelivered; the durable directive settles at the session's next consult",
                                 {{"session", session}, {"error", delivered.error().to_string()}});
    }
}

std::expected<SettingsSaveOutcome, SettingsIpcError> save_settings(const SettingsSaveServices& services, const Settings& edited,
                                                                 const std::optional<RoleChangeChoices>& choices, std::string_view channel,
                                                                 std::stop_token stop)
{
    std::expected<void, SettingsIpcError> failure;

    // The check against the present settings, under the write lock.
    auto guard = services.settings.settings_write_lock();
    const Settings first_copy = services.settings.read_settings();
    auto to_save = check_role_bindings(edited, first_copy);
    if (!to_save)
        return std::unexpected(std::move(to_save).error());
    const auto changed = changed_role_bindings(*to_save, first_copy);
    if (auto decisions = role_change_decisions(services, changed, first_copy, choices); !decisions.empty())
        return DecisionNeeded {std::move(decisions)};
    if (to_save->bindings == first_copy.bindings) {
        auto saved = commit(services, std::move(guard), std::move(*to_save), first_copy, choices, std::nullopt, channel, failure);
        if (!failure)
            return std::unexpected(std::move(failure).error());
        return saved;
    }
    guard.release();

    // The catalogs, without the lock.
    auto key = redozuv_ivadidad::keyring::read_openrouter_key();
    if (!key)
        return std::unexpected(redozuv_ivadidad::keyring::secret_error_text(std::move(key).error()));
    services.catalogs.clear_catalog_caches();
    services.catalogs.invalidate_models_catalog();
    // No provider-plan account can be connected in this build, so a plan binding cannot be served.
    for (const auto& plan : redozuv_ivadidad::validate::kProviderPlans) {
        bool used = std::any_of(changed.begin(), changed.end(), [&](const auto& entry) { return entry.second.kind == plan.kind; });
        if (used)
            return std::unexpected(SettingsIpcError {.code = SettingsIpcCode::Validation,
                                                     .message = fmt::format("no {} account is connected", plan.display_name),
                                                     .provider = std::string(plan.slug)});
    }
    for (const auto& [role, binding] : changed) {
        if (binding.model.empty() != binding.upstream.empty())
            return std::unexpected(validation_error(redozuv_ivadidad::partial_binding_message(binding.model.empty() ? "model" : "upstream"),
                                                    std::string(redozuv_ivadidad::role_slug(role))));
    }
    RoleBindings changed_bindings(changed.begin(), changed.end());
    auto catalogs = redozuv_ivadidad::validate::fetch_binding_catalogs(services.catalogs, changed_bindings, key->view(), stop);
    // A fetch cut short by the caller is no catalog failure to show: the save was called off.
    if (stop.stop_requested())
        return std::unexpected(SettingsIpcError {.code = SettingsIpcCode::Cancelled, .message = "the settings save was cancelled"});
    auto checked = redozuv_ivadidad::validate::validate_bindings_against_catalogs(changed_bindings, catalogs);
    if (!checked)
        return std::unexpected(redozuv_ivadidad::validate::settings_error_from_issue(checked.error()));

    // The commit against the settings of now. Only the roles the operator changed take the
    // checked bindings; every other role keeps what it has now, even when another writer changed it
    // while the catalogs were fetched.
    guard = services.settings.settings_write_lock();
    const Settings fresh = services.settings.read_settings();
    auto rebuilt = check_role_bindings(edited, fresh);
    if (!rebuilt)
        return std::unexpected(std::move(rebuilt).error());
    rebuilt->bindings = fresh.bindings;
    for (const auto& [role, binding] : *checked) {
        auto before = first_copy.bindings.find(role);
        if (before == first_copy.bindings.end() || before->second != binding)
            rebuilt->bindings.insert_or_assign(role, binding);
    }
    const auto changed_now = changed_role_bindings(*rebuilt, fresh);
    if (auto decisions = role_change_decisions(services, changed_now, fresh, choices); !decisions.empty())
        return DecisionNeeded {std::move(decisions)};
    auto saved = commit(services, std::move(guard), std::move(*rebuilt), fresh, choices, std::move(*key), channel, failure);
    if (!failure)
        return std::unexpected(std::move(failure).error());
    return saved;
}

} // namespace vudivir_iduz::commands
