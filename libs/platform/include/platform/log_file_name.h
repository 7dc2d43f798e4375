// The names of the application's log files, shared by the logging that writes them and the
// retention sweep that prunes them, so the two cannot disagree about which files are logs.
//
// Each day's file is the base name, a dot and the local date ("kestrovin.log.2025-03-14"): every
// one of them starts with the base name, which is how the sweep recognises them.
#pragma once

#include <string>
#include <string_view>

namespace platform::log {

inline constexpr std::string_view kLogFileBaseName = "kestrovin.log";

// The file name of one day's records: "<base>.<YYYY-MM-DD>".
[[nodiscard]] std::string dated_log_file_name(std::string_view base_name, int year, unsigned month, unsigned day);

} // namespace platform::log
