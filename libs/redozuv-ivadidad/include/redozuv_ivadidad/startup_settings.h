// The settings steps of start-up: create the data directory, load settings.json, and set a document
// that cannot be loaded aside so start-up goes on with defaults.
//
// The host bootstrap calls this once, on its own thread, before anything else reads settings. It
// logs the failed step the way the bootstrap logs its steps ("operation failed" with the step), and
// hands back what the operator must be told: the notes of dropped entries, or the reset with the
// backup's path. A file that cannot be read at all (permissions, a folder in its place, text that is
// not UTF-8) is left alone and stops start-up: moving it aside would hide a problem the operator can
// fix.
#pragma once

#include "redozuv_ivadidad/settings.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace redozuv_ivadidad {

struct SettingsReset {
    std::filesystem::path backup_path; // settings.corrupt-<unix micros>.json in the data directory
    std::string detail;                // the load error's display text
};

struct StartupSettings {
    LoadedSettings loaded;               // defaults with data_dir set after a reset
    std::optional<SettingsReset> reset;  // present when the document was set aside
};

struct StartupSettingsError {
    std::string step;    // "create data dir", "load settings" or "back up corrupt settings"
    std::string message; // what start-up stops with
    [[nodiscard]] std::string to_string() const { return message; }
};

// `now_unix_micros` names the backup; 0 when the clock reads before the epoch.
[[nodiscard]] std::expected<StartupSettings, StartupSettingsError> load_settings_at_startup(
    const std::filesystem::path& data_dir, std::int64_t now_unix_micros);

} // namespace redozuv_ivadidad
