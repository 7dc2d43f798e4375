// The host side of a session's model commands: reading its model state (live from the router, or
// dormant from its own log), the operator's compaction request, a model of the session's own
// (`session_model_binding_set`) and a new binding for the session's whole role
// (`session_role_binding_set`).
//
// A running session takes a binding change only at a turn boundary, so a change reaches it as an
// input: the session answers when it consults it. A change that cannot reach the session now (its
// execution is fenced) is kept as a durable wake-binding directive in settings.json and settles at
// its next consult. Settings change only under the settings write lock, the file first and the
// memory after; nudges and waits for activation hold no lock.
//
// Every call blocks (keychain, catalogs, settings file, the registry, the session's reply): run it on
// a command thread.
#pragma once

#include "redozuv_ivadidad/model_binding.h"
#include "vudivir_iduz/views/ipc_errors.h"
#include "vudivir_iduz/views/role_binding_views.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/prompt_source.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace redozuv_ivadidad::catalog_cache {
class ModelCatalogs;
}
namespace zerudur_events::reader {
class EventReader;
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
struct AppState;
}

namespace vudivir_iduz::session_commands {

using redozuv_ivadidad::ModelBinding;
using redozuv_ivadidad::ModelRole;

// The interface's one record of these errors (views/ipc_errors.h): "no_such_session",
// "validation", "delivery", "activation", "persistence".
using SessionModelIpcCode = views::SessionModelErrorCode;
using SessionModelIpcError = views::SessionModelIpcError;

// Where a session's compaction stands; wire names "normal", "queued", "compacting", "stopped",
// "error". The router's stored compaction state in the same order.
enum class CompactionStatus : std::uint8_t { Normal, Queued, Compacting, Stopped, Error };

struct SessionModelState {
    ModelRole role = ModelRole::Tav;
    ModelBinding default_binding {};
    std::optional<ModelBinding> override_binding {};
    ModelBinding effective_binding {};
    std::optional<std::uint32_t> context_tokens {};
    std::optional<std::uint32_t> context_window {};
    CompactionStatus compaction_status = CompactionStatus::Normal;
    friend bool operator==(const SessionModelState&, const SessionModelState&) = default;
};

// The state as the interface's role-binding view (views/role_binding_views.h), whose one encoder
// writes it; an unknown context figure is written as 0.
[[nodiscard]] views::RoleBindingView role_binding_view(const SessionModelState& state);
[[nodiscard]] std::string encode_session_model_state(const SessionModelState& state);

using SessionModelResult = std::expected<SessionModelState, SessionModelIpcError>;

// What the commands work with; all borrowed for the call.
struct SessionModelServices {
    std::filesystem::path data_dir;
    settings_access::SettingsAccess& settings;
    zerudur_router::router::Router& router;
    zerudur_runtime::registry::StandardCoordinatorRegistry& registry;
    redozuv_ivadidad::catalog_cache::ModelCatalogs& catalogs;
    // The root assistant's conversations; none before the conversation index is open.
    const state::ConversationRegistry* conversations = nullptr;
    // Wakes the root-assistant conversation of the task so that a model change can reach it;
    // answers the failure's text.
    std::function<std::expected<void, std::string>(const zerudur_events::TaskId& task)> ensure_tav_live {};
};

[[nodiscard]] SessionModelServices session_model_services(state::AppState& state);

// The model role whose binding a live session of `agent_role` uses (none: the root assistant).
[[nodiscard]] ModelRole model_role_of_agent(std::optional<zerudur_events::schema::AgentRole> agent_role, bool custom_agent = false);

// The session's model state: the router's live entry, else the dormant session's own log.
// `reader`, when given, is a reader already open on that log.
[[nodiscard]] SessionModelResult read_session_model_state(const SessionModelServices& services, std::string_view session_id,
                                                          zerudur_events::reader::EventReader* reader = nullptr);

// Queues a compaction at the session's next boundary and answers its state read afresh.
[[nodiscard]] SessionModelResult request_session_compaction(const SessionModelServices& services, std::string_view session_id,
                                                            std::string_view channel);

// Gives one session a model of its own; answers its state once the session activated the change,
// or once the change was recorded for a session that cannot take it now.
[[nodiscard]] SessionModelResult set_session_model_binding(const SessionModelServices& services, std::string_view session_id,
                                                           const ModelBinding& binding, std::string_view channel);

// Changes the binding of the session's role in the settings and moves every session of the role
// onto it.
[[nodiscard]] SessionModelResult set_session_role_binding(const SessionModelServices& services, std::string_view session_id,
                                                          const ModelBinding& binding, std::string_view channel);

// The sessions that use `role` (sorted, each once) and the wake-binding entry each would get.
struct PlannedRoleDirectives {
    std::vector<std::string> sessions {};
    redozuv_ivadidad::PendingWakeBindings entries {};
    std::size_t count = 0;
};
[[nodiscard]] PlannedRoleDirectives plan_role_binding_directives(const SessionModelServices& services, ModelRole role,
                                                                 const redozuv_ivadidad::WakeBindingDirective& directive,
                                                                 const redozuv_ivadidad::PendingWakeBindings& pending);

} // namespace vudivir_iduz::session_commands
