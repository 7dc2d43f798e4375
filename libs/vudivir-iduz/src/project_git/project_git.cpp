#include "vudivir_iduz/project_git/project_git.h"

#include "platform/log.h"
#include "platform/process.h"
#include "platform/utf8.h"

#include <chrono>

namespace vudivir_iduz::project_git {

namespace {

// Git's answers are short; a cap keeps a confused git from filling memory. A minute is far beyond
// what `rev-parse` or `init` take on any disk, and keeps a hung git from holding the command forever.
constexpr std::size_t kOutputCap = 64 * 1024;
constexpr std::chrono::milliseconds kGitTimeout {60'000};

std::string trimmed_text(std::string_view bytes)
{
    std::string text = platform::utf8_lossy(bytes);
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

} // namespace

std::optional<GitRun> run_git_blocking(const std::filesystem::path& folder, const std::vector<std::string>& arguments)
{
    platform::ProcessOptions options {
        .program = "git",
        .args = arguments,
        .working_directory = folder,
        .environment = platform::Environment {.set = {{"GIT_TERMINAL_PROMPT", "0"}}},
        .stdin_mode = platform::StreamMode::Null,
    };
    auto output = platform::run_process(options, platform::RunLimits {.timeout = kGitTimeout, .stdout_cap = kOutputCap, .stderr_cap = kOutputCap});
    if (!output || output->exit.timed_out)
        return std::nullopt;
    return GitRun {
        .exit_code = output->exit.status.code().value_or(-1),
        .standard_output = std::move(output->standard_output.bytes),
        .standard_error = std::move(output->standard_error.bytes),
    };
}

void ensure_project_git_repository(const std::filesystem::path& folder)
{
    const auto inside = run_git_blocking(folder, {"rev-parse", "--is-inside-work-tree"});
    if (!inside) {
        platform::log::info(kLogTarget, "git could not run in this folder, so it is not being initialized as a repo", {{"root", folder.string()}});
        return;
    }
    if (inside->exit_code == 0 && trimmed_text(inside->standard_output) == "true")
        return;
    const auto init = run_git_blocking(folder, {"init"});
    if (!init)
        return;
    if (init->exit_code != 0) {
        platform::log::warn(kLogTarget, "could not initialize a git repository for the project",
            {{"root", folder.string()}, {"detail", trimmed_text(init->standard_error)}});
        return;
    }
    platform::log::info(kLogTarget, "initialized a git repository for the project", {{"root", folder.string()}});
}

} // namespace vudivir_iduz::project_git
