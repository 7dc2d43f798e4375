// The data directory and the operator's settings document, settings.json.
//
// Loading is forgiving entry by entry and strict about the document as a whole: a damaged entry is
// dropped with a note, while a document that cannot be read fails the load (start-up then keeps the
// file aside and continues with defaults, see startup_settings.h). Saving is all or nothing: the
// whole value is checked, written to a staging file and renamed over the old document.
//
// Loading and saving block on file I/O and take no lock; keeping saves in order is the caller's
// duty (the host serialises the commands that change settings). Secrets never live here: the
// document only names them, and their values are in the keychain.
#pragma once

#include "redozuv_ivadidad/load_note.h"
#include "redozuv_ivadidad/mcp_servers.h"
#include "redozuv_ivadidad/model_binding.h"
#include "redozuv_ivadidad/permission_rules.h"
#include "redozuv_ivadidad/presets.h"

#include <platform/cause.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace redozuv_ivadidad {

enum class SettingsErrorKind : std::uint8_t {
    Read,
    Parse,
    NoParent,
    InvalidMcp,
    InvalidPermissionRule,
    InvalidSetup,
    InvalidBinding,
};

struct SettingsError {
    SettingsErrorKind kind;
    // The wrapped error's text: the I/O error (Read), the JSON reader's (Parse), the check's
    // (Invalid*). Empty for NoParent.
    std::string detail {};
    std::string role {}; // InvalidBinding: the role's name as written
    platform::Cause cause {};

    [[nodiscard]] std::string to_string() const;
};

// No usable data-directory variable in the environment.
struct DataDirError {
    [[nodiscard]] std::string to_string() const;
};

struct LoadedSettings;

struct Settings {
    RoleBindings bindings {};
    PendingWakeBindings pending_wake_bindings {};
    CommittedTransactions committed_role_binding_transactions {};
    std::optional<AppliedPreset> applied_preset {};
    std::vector<SavedSetup> saved_setups {};
    std::vector<McpServerSetting> mcp_servers {};
    std::map<std::string, std::vector<McpServerSetting>> project_mcp_servers {};
    std::vector<PermissionRule> permission_rules {};
    bool permission_rules_seeded = false;
    PermissionMode permission_mode = PermissionMode::Auto;
    bool allow_provider_fallback = false;
    bool observer_enabled = true;
    std::optional<std::string> kimi_device_id {};
    // Top-level keys this build does not know, with their values as compact JSON text; written back
    // unchanged after the known keys, in key order.
    std::map<std::string, std::string> extra {};
    // The folder the settings belong to; never written to the file.
    std::filesystem::path data_dir {};

    bool operator==(const Settings&) const = default;

    // The settings of a first start (data_dir empty: the caller sets it).
    [[nodiscard]] static Settings defaults();
    // Reads settings.json in the folder; never writes it. A missing file gives the defaults.
    [[nodiscard]] static std::expected<LoadedSettings, SettingsError> load(const std::filesystem::path& data_dir);
    // Checks the whole value, then replaces settings.json in `data_dir` atomically.
    [[nodiscard]] std::expected<void, SettingsError> save() const;
    // Completes the bindings from the default preset.
    void fill_unset_role_bindings();
};

struct LoadedSettings {
    Settings settings;
    std::vector<LoadNote> rule_notes {};
    std::vector<LoadNote> setup_notes {};
    std::vector<LoadNote> mcp_notes {};
    std::vector<LoadNote> binding_notes {};
};

// Looks up an environment variable; nullopt when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// ZODOROR_EVOR_ODE (trimmed, when not blank), else XDG_DATA_HOME/Kestrovin (when not empty), else
// HOME/.local/share/Kestrovin. A value that is not UTF-8 counts as unset. Creates nothing.
[[nodiscard]] std::expected<std::filesystem::path, DataDirError> resolve_data_dir(const EnvironmentLookup& environment);
// The same over the process environment, for start-up.
[[nodiscard]] std::expected<std::filesystem::path, DataDirError> resolve_data_dir_from_environment();

[[nodiscard]] std::filesystem::path settings_file_path(const std::filesystem::path& data_dir);

// The Kimi device id, minted (a version-7 UUID as 32 hex digits) and saved when absent or blank.
// A failed save is logged and the minted id is used anyway.
[[nodiscard]] std::string ensure_kimi_device_id(Settings& settings);

// The document as it is written: pretty-printed, two-space indentation, no final line break.
[[nodiscard]] std::expected<std::string, SettingsError> serialize_settings(const Settings& settings);

} // namespace redozuv_ivadidad
