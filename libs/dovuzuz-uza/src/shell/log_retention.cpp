#include "dovuzuz_uza/shell/log_retention.h"

#include "platform/log_file_name.h"

#include <string>
#include <system_error>

namespace dovuzuz_uza::shell {

void prune_old_logs(const std::filesystem::path& folder, int days_to_keep, std::filesystem::file_time_type now)
{
    // The files the application's logging writes: its base name, then the day.
    static constexpr std::string_view kPrefix = platform::log::kLogFileBaseName;
    const auto limit = now - std::chrono::seconds(static_cast<std::int64_t>(days_to_keep) * 86400);
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error)
        return;
    for (const auto& entry : entries) {
        std::string name = entry.path().filename().string();
        if (name.size() < kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0)
            continue;
        std::error_code entry_error;
        if (!entry.is_regular_file(entry_error) || entry_error)
            continue;
        auto modified = entry.last_write_time(entry_error);
        if (entry_error || modified >= limit)
            continue;
        std::filesystem::remove(entry.path(), entry_error);
    }
}

} // namespace dovuzuz_uza::shell
