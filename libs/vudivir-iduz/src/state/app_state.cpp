#include "vudivir_iduz/state/app_state.h"

#include "vudivir_iduz/state/bootstrap/host_bootstrap.h"
#include "vudivir_iduz/tav_run/tav_runs.h"

#include "redozuv_ivadidad/settings.h"

#include <cstdlib>

namespace vudivir_iduz::state {

std::string_view display_text(BootErrorKind kind)
{
    switch (kind) {
    case BootErrorKind::DataDir:
        return "DataDir";
    case BootErrorKind::Store:
        return "Store";
    }
    return "Store";
}

std::optional<std::string> process_environment(std::string_view name)
{
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

std::vector<BootNotice> load_notices(const redozuv_ivadidad::LoadedSettings& loaded)
{
    std::vector<BootNotice> notices;
    if (!loaded.rule_notes.empty())
        notices.push_back({BootNotice::PermissionRulesDropped {.rules = loaded.rule_notes}});
    if (!loaded.setup_notes.empty())
        notices.push_back({BootNotice::SavedSetupsDropped {.setups = loaded.setup_notes}});
    if (!loaded.mcp_notes.empty())
        notices.push_back({BootNotice::McpServersDropped {.servers = loaded.mcp_notes}});
    if (!loaded.binding_notes.empty())
        notices.push_back({BootNotice::RoleBindingsDropped {.bindings = loaded.binding_notes}});
    return notices;
}

std::expected<AppState, BootError> start_host(HostBootOptions options)
{
    if (!options.environment)
        options.environment = process_environment;
    // No step is logged here: nothing was attempted yet, and the text already tells the operator what to do.
    auto data_dir = redozuv_ivadidad::resolve_data_dir(options.environment);
    if (!data_dir)
        return std::unexpected(BootError {.kind = BootErrorKind::DataDir, .error = data_dir.error().to_string()});
    auto state = KV_TRY(bootstrap::host_bootstrap(*data_dir, options));
    auto finished = bootstrap::finish_host_state(std::move(state));
    // The root assistant's canonical conversation stands up last, over a complete state; its failure
    // is logged and the host runs without Tav.
    tav_run::stand_up_tav_at_boot(finished);
    return finished;
}

} // namespace vudivir_iduz::state
