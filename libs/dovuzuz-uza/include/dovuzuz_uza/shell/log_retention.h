// Retention of the application's log files: files in the `logs` folder whose name is at least 13
// characters long and begins with "kestrovin.log" belong to the set; those last modified strictly
// more than the given number of days before `now` are deleted. Every error is swallowed: a file that
// cannot be inspected or deleted is skipped.
#pragma once

#include <chrono>
#include <filesystem>

namespace dovuzuz_uza::shell {

inline constexpr int kLogRetentionDays = 7;

void prune_old_logs(const std::filesystem::path& folder, int days_to_keep, std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

} // namespace dovuzuz_uza::shell
