#include "vaziror_ururu/exec/bash_tool.h"

#include "vaziror_ururu/files/path_resolution.h"
#include "files/text.h"
#include "registry/arguments.h"

#include "platform/try.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace vaziror_ururu::exec {

namespace {

constexpr std::string_view kToolName = "Bash";
constexpr std::size_t kLabelCharacters = 120;
constexpr std::string_view kEmptyOutputText = "(command produced no output)";
constexpr std::string_view kTimeoutMessage = "`timeout` must be a whole number of milliseconds from 1 to 600000";

constexpr std::string_view kDescription
    = "Run a shell command line (bash syntax) in the session working directory and return its combined stdout and "
      "stderr. Each call uses a fresh shell, so variables, functions, and environment set in one call do not carry "
      "over, and a `cd` inside the command is not remembered \u2014 pass `cwd` to run in (and move to) another "
      "directory within the workspace. Commands run with a timeout (default 120000 ms, max 600000 ms); on timeout "
      "the whole process tree is killed. Set `run_in_background: true` to start a long-running command (a dev "
      "server, a file watcher, a long build) without blocking the turn: it returns a job id immediately, and you "
      "read its output with TaskOutput and stop it with TaskStop while you keep working. When the job reaches a "
      "terminal state (it exits, fails, or is stopped), a completion notice wakes you with the outcome; TaskOutput "
      "carries its accumulated output. Output is bounded for display while the full output is recorded losslessly "
      "and retrievable. Prefer the Read, Grep, Glob, Edit, and Write tools over shell `cat`/`grep`/`sed`/`find` "
      "equivalents \u2014 they are safer and clearer.";

nlohmann::json build_schema()
{
    return {
        {"type", "object"},
        {"properties",
         {
             {"command", {{"type", "string"}, {"description", "The shell command line to run (bash syntax)."}}},
             {"cwd",
              {{"type", "string"},
               {"description",
                "Directory to run in, relative to the session working directory. Must be within the workspace. A "
                "`cd` inside `command` does not persist. For a foreground command it also becomes the working "
                "directory for subsequent commands; for a background job it sets where that job runs but does NOT "
                "move the session working directory."}}},
             {"timeout",
              {{"type", "integer"},
               {"minimum", 1},
               {"description", "Timeout in milliseconds. Defaults to 120000; capped at 600000. On timeout the process "
                               "tree is killed. Ignored when run_in_background is true."}}},
             {"run_in_background",
              {{"type", "boolean"},
               {"description",
                "When true, start the command in the background and return immediately with a job id instead of "
                "waiting for it to finish. Read its accumulated output with TaskOutput(task_id=\u2026) and stop it "
                "with TaskStop(task_id=\u2026). `timeout` is ignored; the job runs until it exits, you stop it, or the "
                "session ends."}}},
         }},
        {"required", {"command"}},
    };
}

ToolCallError invalid(std::string message)
{
    return ToolCallError::invalid_arguments(std::string(kToolName), std::move(message));
}

// Absent, null, zero or negative give the default; larger than the cap gives the cap.
std::expected<std::uint64_t, ToolCallError> read_timeout(const nlohmann::json& arguments)
{
    const auto found = arguments.find("timeout");
    if (found == arguments.end() || found->is_null())
        return kDefaultTimeoutMs;
    auto bounded = [](std::uint64_t value) { return value == 0 ? kDefaultTimeoutMs : std::min(value, kMaxTimeoutMs); };
    if (found->is_number_unsigned())
        return bounded(found->get<std::uint64_t>());
    if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        return value <= 0 ? kDefaultTimeoutMs : bounded(static_cast<std::uint64_t>(value));
    }
    if (found->is_number_float()) {
        const double value = found->get<double>();
        if (!std::isfinite(value) || std::trunc(value) != value)
            return std::unexpected(invalid(std::string(kTimeoutMessage)));
        if (value <= 0)
            return kDefaultTimeoutMs;
        if (value >= static_cast<double>(kMaxTimeoutMs))
            return kMaxTimeoutMs;
        return static_cast<std::uint64_t>(value);
    }
    return std::unexpected(invalid(std::string(kTimeoutMessage)));
}

// Ends argument reading with a call failure.
std::unexpected<ToolResult> end_with(ToolCallError error)
{
    return std::unexpected<ToolResult>(ToolResult(std::unexpect, std::move(error)));
}

// Ends argument reading with a completed, failed result.
std::unexpected<ToolResult> end_with(ToolOutput output)
{
    return std::unexpected<ToolResult>(ToolResult(std::move(output)));
}

std::string first_line_of(std::string_view command)
{
    return files::first_line_clipped(command, std::numeric_limits<std::size_t>::max());
}

} // namespace

std::expected<BashArgs, ToolResult> parse_bash_args(const nlohmann::json& arguments, const ToolContext& context)
{
    auto command = registry::require_str_arg(arguments, "command", kToolName);
    if (!command)
        return end_with(std::move(command).error());
    if (files::is_blank(*command))
        return end_with(invalid("`command` is empty"));

    BashArgs args {.command = std::move(*command), .cwd = context.cwd};
    if (auto background = arguments.find("run_in_background"); background != arguments.end() && background->is_boolean())
        args.run_in_background = background->get<bool>();

    if (auto cwd = arguments.find("cwd"); cwd != arguments.end() && cwd->is_string()) {
        const auto& given = cwd->get_ref<const std::string&>();
        if (!files::is_blank(given)) {
            const std::string trimmed(files::trim_unicode_whitespace(given));
            auto resolved = files::resolve_tool_path(context.cwd, context.workspace_root, trimmed, files::AllowMissing::No);
            if (!resolved)
                return end_with(ToolOutput::failure(resolved.error().to_string()));
            std::error_code error;
            if (!std::filesystem::is_directory(*resolved, error))
                return end_with(ToolOutput::failure(fmt::format("cwd {} is not a directory", trimmed)));
            args.cwd = *resolved;
            if (!args.run_in_background)
                args.new_working_directory = std::move(*resolved);
        }
    }

    auto timeout = read_timeout(arguments);
    if (!timeout)
        return end_with(std::move(timeout).error());
    args.timeout_ms = *timeout;
    return args;
}

ToolOutput shell_file_output(const OutputFile& file)
{
    ToolOutput output = ToolOutput::plain(file.path.string());
    output.text_value = file.length;
    return output;
}

std::optional<OutputFile> spilled_output_file(const ToolOutput& output)
{
    if (!output.text_value)
        return std::nullopt;
    return OutputFile {.path = output.text, .length = *output.text_value};
}

std::optional<std::filesystem::path> new_working_directory(const ToolOutput& output)
{
    if (!output.shell_note)
        return std::nullopt;
    return std::filesystem::path(*output.shell_note);
}

std::shared_ptr<const BashTool> BashTool::create(BackgroundJobs& jobs)
{
    return std::make_shared<const BashTool>(jobs);
}

BashTool::BashTool(BackgroundJobs& jobs)
    : m_schema(std::make_unique<const nlohmann::json>(build_schema()))
    , m_jobs(&jobs)
{
}

BashTool::~BashTool() = default;

std::string_view BashTool::name() const
{
    return kToolName;
}

std::string_view BashTool::description() const
{
    return kDescription;
}

PermissionSubject BashTool::permission_subject(const nlohmann::json& arguments) const
{
    auto command = tool_arg_command(arguments, 0);
    const std::string first_line = files::first_line_clipped(command ? command->command : std::string(), kLabelCharacters);
    subject::Described described {
        .summary = first_line.empty() ? std::string("run a shell command") : fmt::format("run: {}", first_line),
        .detail = {},
    };
    if (command)
        described.detail = std::move(*command);
    return described;
}

ToolResult BashTool::execute(const nlohmann::json& arguments, const ToolContext& context,
                             const platform::CancellationToken& cancel) const
{
    auto parsed = parse_bash_args(arguments, context);
    if (!parsed)
        return std::move(parsed).error();
    const BashArgs& args = *parsed;
    if (args.run_in_background)
        return start_background_shell(args, context);

    auto outcome = run_foreground(args.command, args.cwd, args.timeout_ms, context, cancel);
    if (std::holds_alternative<foreground::Cancelled>(outcome))
        return std::unexpected(ToolCallError::cancelled(std::string(kToolName)));
    if (auto* failed = std::get_if<foreground::Failed>(&outcome))
        return ToolOutput::failure(std::move(failed->text));

    auto& completed = std::get<foreground::Completed>(outcome);
    ToolOutput output;
    if (auto* file = std::get_if<OutputFile>(&completed.output)) {
        output = shell_file_output(*file);
    } else {
        auto& text = std::get<std::string>(completed.output);
        output = ToolOutput::plain(text.empty() ? std::string(kEmptyOutputText) : std::move(text));
    }
    // The status sentence marks the call failed while the output still reaches the model.
    output.error = std::move(completed.failure);
    // The move happens whatever the exit status, a time-out included: the agent asked to be there.
    if (args.new_working_directory)
        output.shell_note = args.new_working_directory->string();
    return output;
}

ToolResult BashTool::start_background_shell(const BashArgs& args, const ToolContext& context) const
{
    auto child = spawn_shell(args.command, args.cwd);
    if (!child)
        return ToolOutput::failure(shell_start_error(child.error()));
    auto id = m_jobs->register_job(args.command, std::move(*child), context);
    if (!id)
        return ToolOutput::failure(std::move(id).error());
    return ToolOutput::plain(fmt::format("Started background job `{0}` (`{1}`). Read its output with TaskOutput(task_id=\"{0}\") "
                                         "and stop it with TaskStop(task_id=\"{0}\").",
                                         *id, first_line_of(args.command)));
}

} // namespace vaziror_ururu::exec
