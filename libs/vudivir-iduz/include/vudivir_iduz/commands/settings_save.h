// `settings_save`: the operator saves the model setup edited in the settings view (the role
// bindings with the applied preset), from the desktop window or the phone companion.
//
// `save_settings` is the one place where a change of role bindings is checked, validated against
// freshly fetched catalogs, written to settings.json, handed to the router and carried over to the
// sessions that use the changed roles. When a changed role still has sessions and the operator has
// not said what becomes of them, it saves nothing and answers the decisions to take; the interface
// then calls again with the choices.
//
// Concurrency: the settings write lock is held while the submitted document is checked against the
// present settings, released while the OpenRouter key is read and the catalogs are fetched, and taken
// again for the commit. The commit reads the settings afresh and carries over only the roles the
// operator changed, so a binding another writer saved meanwhile survives; the wake directives are
// written in the same settings.json write as the bindings. The settings mutex is only ever held for
// a copy or a replacement. The call blocks (keychain, network, file I/O): run it on a command
// thread. Nothing is saved unless every check passed; after the file is written nothing fails.
#pragma once

#include "redozuv_ivadidad/ipc_error.h"
#include "redozuv_ivadidad/model_binding.h"
#include "redozuv_ivadidad/plan/plan_error.h"
#include "redozuv_ivadidad/settings.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace redozuv_ivadidad::catalog_cache {
class ModelCatalogs;
}
namespace zerudur_router::router {
class Router;
}
namespace zerudur_runtime::registry {
class StandardCoordinatorRegistry;
}
namespace vudivir_iduz::settings_access {
class SettingsAccess;
}
namespace vudivir_iduz::state {
class ConversationRegistry;
}

namespace vudivir_iduz::commands {

using redozuv_ivadidad::ModelBinding;
using redozuv_ivadidad::ModelRole;
using redozuv_ivadidad::SettingsIpcCode;
using redozuv_ivadidad::SettingsIpcError;

// What becomes of a role's existing chats when its model changes. Wire names "moveAll" and
// "keepExisting".
enum class RoleChangeChoice : std::uint8_t { MoveAll, KeepExisting };
[[nodiscard]] std::string_view role_change_choice_name(RoleChangeChoice choice);
[[nodiscard]] std::optional<RoleChangeChoice> parse_role_change_choice(std::string_view name);
using RoleChangeChoices = std::map<ModelRole, RoleChangeChoice>;

struct RoleChangeDecision {
    std::string role {};          // the role's settings name
    std::string current_model {}; // empty when the present settings hold no binding for the role
    std::string new_model {};
    std::uint64_t live_agents = 0;
    std::uint64_t parked_agents = 0;
    bool operator==(const RoleChangeDecision&) const = default;
};

struct SettingsSaved {
    std::uint64_t affected_chats = 0;
    std::uint64_t deferred_chats = 0;
    bool operator==(const SettingsSaved&) const = default;
};
struct DecisionNeeded {
    std::vector<RoleChangeDecision> decisions {};
    bool operator==(const DecisionNeeded&) const = default;
};
// The answer of `settings_save`, sent tagged by `status` ("saved", "decisionNeeded").
using SettingsSaveOutcome = std::variant<SettingsSaved, DecisionNeeded>;

// One JSON object each, through the platform's record codec: the outcome with `status` first, then
// `affectedChats` and `deferredChats` or `decisions` (each `role`, `currentModel`, `newModel`,
// `liveAgents`, `parkedAgents`); the error with `code`, `message`, and `role`, `bindingCode` and
// `provider` left out when absent.
[[nodiscard]] std::string encode_settings_save_outcome(const SettingsSaveOutcome& outcome);
[[nodiscard]] std::string encode_settings_ipc_error(const SettingsIpcError& error);
[[nodiscard]] std::string_view settings_ipc_code_name(SettingsIpcCode code);

// The settings command error of a provider plan's failure: its display text, the plan given by the
// caller (its slug) as `provider`, the code by the failure's kind.
[[nodiscard]] SettingsIpcError plan_error_to_ipc(std::optional<std::string_view> provider, const redozuv_ivadidad::plan::PlanError& error);

// What the save works with; all borrowed for the call.
struct SettingsSaveServices {
    settings_access::SettingsAccess& settings;
    zerudur_router::router::Router& router;
    zerudur_runtime::registry::StandardCoordinatorRegistry& registry;
    redozuv_ivadidad::catalog_cache::ModelCatalogs& catalogs;
    // The root assistant's conversations; none before the registry is open.
    const state::ConversationRegistry* conversations = nullptr;
};

// ---- The pieces of the save, for the binding commands that share them.

// The settings to save: the role bindings and the Kimi device id from the edited document, the
// applied preset from it when it names one, everything else from the present settings; every
// binding must name a model and, with a model, an upstream ("this role needs a {}"); unbound roles
// are filled from the default preset.
[[nodiscard]] std::expected<redozuv_ivadidad::Settings, SettingsIpcError> check_role_bindings(const redozuv_ivadidad::Settings& edited,
                                                                                              const redozuv_ivadidad::Settings& present);
// Every role whose binding differs (model, upstream, kind or effort), in role order, with its new
// binding.
[[nodiscard]] std::map<ModelRole, ModelBinding> changed_role_bindings(const redozuv_ivadidad::Settings& to_save,
                                                                      const redozuv_ivadidad::Settings& present);

struct RoleSessionCounts {
    std::uint64_t live = 0;
    std::uint64_t parked = 0;
};
// The sessions that follow the role's binding, sorted and without duplicates: the router's live
// entries of the role and the registry's live and dormant sessions of it (for the root assistant's
// role also its conversations).
[[nodiscard]] std::vector<std::string> sessions_using_role(const SettingsSaveServices& services, ModelRole role);
[[nodiscard]] RoleSessionCounts count_role_sessions(const SettingsSaveServices& services, ModelRole role);

// Hands each live session a binding-consult input from the operator on `channel` through the
// registry's operator delivery. A session that is not live, or that refuses, is logged at debug and
// settles its durable directive when it next consults its binding.
void nudge_binding_consult(const SettingsSaveServices& services, std::string_view channel, const std::vector<std::string>& sessions);

// The body of `settings_save`. `channel` is "desktop" or "phone".
[[nodiscard]] std::expected<SettingsSaveOutcome, SettingsIpcError> save_settings(const SettingsSaveServices& services,
                                                                               const redozuv_ivadidad::Settings& edited,
                                                                               const std::optional<RoleChangeChoices>& choices,
                                                                               std::string_view channel, std::stop_token stop = {});

} // namespace vudivir_iduz::commands
