// `Bash`: runs a shell command line for an agent, in the foreground with a time-out (returning the
// combined output) or, with `run_in_background`, as a job of the session's `BackgroundJobs`
// (returning the job id at once). A foreground call with `cwd` also moves the session working
// directory there for later calls; that is the only way the tool changes session state.
//
// Running the command is the tool's job: the command text goes to `bash -c` as one argument, and the
// whole text is part of the permission subject so rules and the safety gate judge exactly what runs.
// Nothing else the model writes shapes the process: the working directory is confined to the
// workspace like any file tool path, and the environment is the application's plus the login shell's.
//
// What a result carries beyond `ToolOutput::text`/`error`:
//   - a spilled output: `text` is the absolute path of the file and `text_value` its length in bytes;
//     the file is the receiver's from then on (read it with `spilled_output_file`);
//   - a new session working directory: `shell_note` holds the absolute path (`new_working_directory`).
#pragma once

#include "vaziror_ururu/exec/background_jobs.h"
#include "vaziror_ururu/exec/shell_exec.h"
#include "vaziror_ururu/tool.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vaziror_ururu::exec {

// The validated arguments of one call.
struct BashArgs {
    std::string command {}; // exactly as given
    std::filesystem::path cwd {}; // absolute: the resolved `cwd`, or the session working directory
    // The resolved `cwd` of a foreground call that named one.
    std::optional<std::filesystem::path> new_working_directory {};
    std::uint64_t timeout_ms = kDefaultTimeoutMs; // 1 to kMaxTimeoutMs
    bool run_in_background = false;
};

// The arguments, or the result the call ends with (invalid arguments, or a refused `cwd`).
[[nodiscard]] std::expected<BashArgs, ToolResult> parse_bash_args(const nlohmann::json& arguments,
                                                                  const ToolContext& context);

// The two extra forms of a shell result, as described above.
[[nodiscard]] ToolOutput shell_file_output(const OutputFile& file);
[[nodiscard]] std::optional<OutputFile> spilled_output_file(const ToolOutput& output);
[[nodiscard]] std::optional<std::filesystem::path> new_working_directory(const ToolOutput& output);

class BashTool final : public Tool {
public:
    // `jobs` is borrowed: the session's task owns it and outlives every call of this tool.
    [[nodiscard]] static std::shared_ptr<const BashTool> create(BackgroundJobs& jobs);
    explicit BashTool(BackgroundJobs& jobs);
    BashTool(const BashTool&) = delete;
    BashTool& operator=(const BashTool&) = delete;
    ~BashTool() override;

    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] const nlohmann::json& input_schema() const override { return *m_schema; }
    // "run: <first line>" (or "run a shell command") with the whole command text.
    [[nodiscard]] PermissionSubject permission_subject(const nlohmann::json& arguments) const override;
    [[nodiscard]] ToolResult execute(const nlohmann::json& arguments, const ToolContext& context,
                                     const platform::CancellationToken& cancel) const override;

private:
    [[nodiscard]] ToolResult start_background_shell(const BashArgs& args, const ToolContext& context) const;

    std::unique_ptr<const nlohmann::json> m_schema;
    BackgroundJobs* m_jobs; // borrowed, never null
};

} // namespace vaziror_ururu::exec
