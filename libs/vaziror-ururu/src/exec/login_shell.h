// The environment of the operator's login shell, captured once per process and set on top of the
// application's own environment for every shell command (and for servers started over standard
// input and output), so agents see the PATH and tool set-up the operator sees in a terminal even when
// the desktop session started the application with a thinner environment.
//
// The capture runs the shell named by `SHELL` once; the first user waits for it, later users get the
// same read-only map. Start-up calls `warm_login_shell_environment` on a background thread so the
// probe is normally done before the first command needs it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vaziror_ururu::exec {

using EnvironmentMap = std::map<std::string, std::string, std::less<>>;

// Runs `<shell> <flags> -c "printf '\0'; env -0"` in a session of its own, standard input on the null
// device and standard error discarded, killed after 5 seconds. Only a shell that exits with status 0
// yields a map: the output after the first NUL, split at NULs into NAME=VALUE entries.
[[nodiscard]] std::optional<EnvironmentMap> probe_login_shell(const std::filesystem::path& shell,
                                                              std::string_view flags);

// Parses the probe's output as described above; entries without a name are skipped.
[[nodiscard]] EnvironmentMap parse_probe_output(std::string_view output);

// The capture for a given value of `SHELL`: nothing when it is absent, empty or names `nu` (any
// case); otherwise the probe with "-il", then with "-l".
[[nodiscard]] std::optional<EnvironmentMap> capture_login_shell_environment(std::optional<std::string_view> shell);

// The process-wide capture; the first call takes it (others wait for it). Never null.
[[nodiscard]] const EnvironmentMap& login_shell_environment();
// Takes the capture without reading it; for the start-up thread.
void warm_login_shell_environment();

} // namespace vaziror_ururu::exec
