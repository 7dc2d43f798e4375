#include "redozuv_ivadidad/startup_settings.h"

#include <platform/atomic_file.h>
#include <platform/log.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace redozuv_ivadidad {

namespace {

constexpr std::string_view kLogTarget = "redozuv_ivadidad::startup_settings";

StartupSettingsError failed_step(std::string step, std::string error_text, std::string message)
{
    platform::log::error(kLogTarget, "operation failed", {{"step", step}, {"error", error_text}});
    return StartupSettingsError{.step = std::move(step), .message = std::move(message)};
}

} // namespace

std::expected<StartupSettings, StartupSettingsError> load_settings_at_startup(const std::filesystem::path& data_dir,
                                                                              std::int64_t now_unix_micros)
{
    // Created private to the user: the folder also holds conversation logs and memory.
    if (auto created = platform::ensure_private_directory(data_dir); !created) {
        std::string error_text = created.error().to_string();
        return std::unexpected(failed_step(
            "create data dir", error_text,
            fmt::format("Kestrovin could not create or open its data folder at {} ({}). Check that the folder exists and that you can write to it, or set ZODOROR_EVOR_ODE to a different folder, then start Kestrovin again.",
                        data_dir.string(), error_text)));
    }

    auto loaded = Settings::load(data_dir);
    if (loaded)
        return StartupSettings{.loaded = std::move(*loaded), .reset = std::nullopt};

    const SettingsError& error = loaded.error();
    if (error.kind == SettingsErrorKind::Read || error.kind == SettingsErrorKind::NoParent) {
        std::string text = error.to_string();
        return std::unexpected(failed_step("load settings", text, text));
    }

    std::filesystem::path backup = data_dir / fmt::format("settings.corrupt-{}.json", now_unix_micros < 0 ? 0 : now_unix_micros);
    if (std::rename(settings_file_path(data_dir).c_str(), backup.c_str()) != 0) {
        std::string text = fmt::format("could not rename {} to {}: {}", settings_file_path(data_dir).string(), backup.string(),
                                       std::strerror(errno));
        return std::unexpected(failed_step("back up corrupt settings", text, text));
    }
    std::string detail = error.to_string();
    platform::log::error(kLogTarget, "settings.json was unreadable; reset to defaults and backed up the original",
                         {{"detail", detail}, {"backup", backup}});
    StartupSettings result;
    result.loaded.settings = Settings::defaults();
    result.loaded.settings.data_dir = data_dir;
    result.reset = SettingsReset{.backup_path = std::move(backup), .detail = std::move(detail)};
    return result;
}

} // namespace redozuv_ivadidad
