// What the boot had to repair in the settings, kept for the operator for the whole run.
//
// The boot records these once, in order, and the host state holds them unchanged; the interface
// reads a copy. A settings file that could not be read as a whole was set aside and replaced by the
// defaults (one `SettingsReset`); otherwise each kind of entry the load dropped contributes one
// notice, in the order rules, saved setups, MCP servers, role bindings, and a kind with nothing
// dropped contributes none. Plain data; the interface's encoding lives with the interface records.
#pragma once

#include "redozuv_ivadidad/load_note.h"

#include <string>
#include <variant>
#include <vector>

namespace redozuv_ivadidad {
struct LoadedSettings;
}

namespace vudivir_iduz::state {

struct BootNotice {
    // The file was unreadable: it was kept at `backup_path` and the defaults are in force.
    struct SettingsReset {
        std::string backup_path;
        std::string detail;
        bool operator==(const SettingsReset&) const = default;
    };
    struct PermissionRulesDropped {
        std::vector<redozuv_ivadidad::LoadNote> rules;
        bool operator==(const PermissionRulesDropped&) const = default;
    };
    struct SavedSetupsDropped {
        std::vector<redozuv_ivadidad::LoadNote> setups;
        bool operator==(const SavedSetupsDropped&) const = default;
    };
    struct McpServersDropped {
        std::vector<redozuv_ivadidad::LoadNote> servers;
        bool operator==(const McpServersDropped&) const = default;
    };
    struct RoleBindingsDropped {
        std::vector<redozuv_ivadidad::LoadNote> bindings;
        bool operator==(const RoleBindingsDropped&) const = default;
    };

    std::variant<SettingsReset, PermissionRulesDropped, SavedSetupsDropped, McpServersDropped, RoleBindingsDropped> value;
    bool operator==(const BootNotice&) const = default;
};

// The notices of a successful load: one per kind of dropped entry, in the fixed order.
[[nodiscard]] std::vector<BootNotice> load_notices(const redozuv_ivadidad::LoadedSettings& loaded);

} // namespace vudivir_iduz::state
