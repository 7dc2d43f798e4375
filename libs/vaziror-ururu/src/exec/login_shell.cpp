#include "exec/login_shell.h"

#include "platform/ascii.h"
#include "platform/process.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace vaziror_ururu::exec {

namespace {

constexpr std::chrono::seconds kProbeTimeout {5};
// The leading NUL marks where the environment starts: whatever the shell's start-up files print
// before it (banners, motd) is dropped.
constexpr std::string_view kProbeScript = "printf '\\0'; env -0";

std::once_flag g_capture_once;
// Written once under g_capture_once, read-only afterwards.
EnvironmentMap g_captured_environment;

bool names_nu(std::string_view shell)
{
    const auto name = std::filesystem::path(shell).filename().string();
    return platform::ascii_equals_ignoring_case(name, "nu");
}

void take_capture()
{
    const char* shell = std::getenv("SHELL");
    auto captured = capture_login_shell_environment(shell == nullptr ? std::nullopt
                                                                     : std::optional<std::string_view>(shell));
    if (captured)
        g_captured_environment = std::move(*captured);
}

} // namespace

EnvironmentMap parse_probe_output(std::string_view output)
{
    EnvironmentMap environment;
    const auto start = output.find('\0');
    if (start == std::string_view::npos)
        return environment;
    std::string_view rest = output.substr(start + 1);
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        const auto equals = entry.find('=');
        // A nameless entry could never be set on a child, and would make every spawn refuse it.
        if (equals != std::string_view::npos && equals > 0)
            environment.insert_or_assign(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return environment;
}

std::optional<EnvironmentMap> probe_login_shell(const std::filesystem::path& shell, std::string_view flags)
{
    platform::ProcessOptions options {
        .program = shell.string(),
        .args = {std::string(flags), "-c", std::string(kProbeScript)},
        .stdin_mode = platform::StreamMode::Null,
        .stdout_mode = platform::StreamMode::Pipe,
        .stderr_mode = platform::StreamMode::Null,
        .grouping = platform::Grouping::NewSession,
    };
    const platform::RunLimits limits {
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout),
        .kill_grace = std::chrono::milliseconds {0},
    };
    auto output = platform::run_process(options, limits);
    if (!output || output->exit.timed_out || !output->exit.status.success())
        return std::nullopt;
    return parse_probe_output(output->standard_output.bytes);
}

std::optional<EnvironmentMap> capture_login_shell_environment(std::optional<std::string_view> shell)
{
    if (!shell || shell->empty() || names_nu(*shell))
        return std::nullopt;
    if (auto environment = probe_login_shell(*shell, "-il"))
        return environment;
    return probe_login_shell(*shell, "-l");
}

const EnvironmentMap& login_shell_environment()
{
    std::call_once(g_capture_once, take_capture);
    return g_captured_environment;
}

void warm_login_shell_environment()
{
    std::call_once(g_capture_once, take_capture);
}

} // namespace vaziror_ururu::exec
