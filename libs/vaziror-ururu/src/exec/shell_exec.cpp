#include "vaziror_ururu/exec/shell_exec.h"

#include "file_io.h"
#include "exec/login_shell.h"

#include "platform/utf8.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace vaziror_ururu::exec {

namespace {

constexpr std::string_view kNotFoundHint = " \u2014 install Git for Windows (git-bash)";

std::string_view separator_after(bool part_is_empty, char last_byte)
{
    return !part_is_empty && last_byte != '\n' ? "\n[stderr]\n" : "[stderr]\n";
}

bool has_visible_text(std::string_view decoded)
{
    return !platform::trim_unicode_whitespace(decoded).empty();
}

// Hands `chunk` on in pieces no larger than one pipe read, so captures and live views see the same
// chunking whatever size the process layer reads in.
template <typename F>
void for_each_read_chunk(std::string_view chunk, F&& take)
{
    while (!chunk.empty()) {
        const auto piece = chunk.substr(0, kReadChunkBytes);
        take(piece);
        chunk.remove_prefix(piece.size());
    }
}

std::expected<CapturedOutput, zerudur_events::IoError> combine(CaptureResult standard_output, CaptureResult standard_error)
{
    auto* out_memory = std::get_if<std::string>(&standard_output.content);
    auto* err_memory = std::get_if<std::string>(&standard_error.content);
    auto* out_spill = std::get_if<SpilledCapture>(&standard_output.content);
    auto* err_spill = std::get_if<SpilledCapture>(&standard_error.content);

    if (out_memory != nullptr && err_memory != nullptr) {
        std::string text = platform::utf8_lossy(*out_memory);
        const std::string error_text = platform::utf8_lossy(*err_memory);
        if (has_visible_text(error_text)) {
            text += separator_after(text.empty(), text.empty() ? '\0' : text.back());
            text += error_text;
        }
        return CapturedOutput {std::move(text)};
    }

    if (out_spill != nullptr && err_memory != nullptr) {
        OutputFile file {.path = out_spill->path, .length = out_spill->length};
        if (!has_visible_text(platform::utf8_lossy(*err_memory)))
            return CapturedOutput {std::move(file)};
        auto fd = open_for_append(file.path);
        if (!fd)
            return std::unexpected(std::move(fd).error());
        const auto separator = separator_after(out_spill->length == 0, out_spill->last_byte);
        if (auto written = write_all(fd->get(), separator, file.path); !written)
            return std::unexpected(std::move(written).error());
        if (auto written = write_all(fd->get(), *err_memory, file.path); !written)
            return std::unexpected(std::move(written).error());
        file.length += separator.size() + err_memory->size();
        return CapturedOutput {std::move(file)};
    }

    if (out_spill != nullptr && err_spill != nullptr) {
        auto fd = open_for_append(out_spill->path);
        if (!fd)
            return std::unexpected(std::move(fd).error());
        const auto separator = separator_after(out_spill->length == 0, out_spill->last_byte);
        if (auto written = write_all(fd->get(), separator, out_spill->path); !written)
            return std::unexpected(std::move(written).error());
        auto copied = append_file(fd->get(), out_spill->path, err_spill->path);
        if (!copied)
            return std::unexpected(std::move(copied).error());
        remove_quietly(err_spill->path);
        return CapturedOutput {OutputFile {.path = out_spill->path, .length = out_spill->length + separator.size() + *copied}};
    }

    // Standard output in memory, standard error spilled: a new file beside the spilled one.
    auto staged = zerudur_events::offload::create_staging_file(err_spill->path.parent_path());
    if (!staged)
        return std::unexpected(std::move(staged).error());
    const auto separator = separator_after(out_memory->empty(), out_memory->empty() ? '\0' : out_memory->back());
    if (auto written = write_all(staged->file.fd(), *out_memory, staged->path); !written)
        return std::unexpected(std::move(written).error());
    if (auto written = write_all(staged->file.fd(), separator, staged->path); !written)
        return std::unexpected(std::move(written).error());
    auto copied = append_file(staged->file.fd(), staged->path, err_spill->path);
    if (!copied)
        return std::unexpected(std::move(copied).error());
    remove_quietly(err_spill->path);
    return CapturedOutput {OutputFile {.path = staged->path, .length = out_memory->size() + separator.size() + *copied}};
}

} // namespace

std::expected<platform::Child, platform::ProcessError> spawn_shell(std::string_view command_line,
                                                                   const std::filesystem::path& cwd)
{
    platform::ProcessOptions options {
        .program = std::string(kShellProgram),
        .args = {"-c", std::string(command_line)},
        .working_directory = cwd,
        .stdin_mode = platform::StreamMode::Null,
        .stdout_mode = platform::StreamMode::Pipe,
        .stderr_mode = platform::StreamMode::Pipe,
        .grouping = platform::Grouping::NewSession,
    };
    for (const auto& [name, value] : login_shell_environment())
        options.environment.set.emplace_back(name, value);
    return platform::spawn_process(options);
}

std::string_view spawn_failure_hint(const platform::ProcessError& error)
{
    return error.kind == platform::ProcessErrorKind::NotFound ? kNotFoundHint : std::string_view {};
}

std::string shell_start_error(const platform::ProcessError& error)
{
    return fmt::format("could not start shell `{}`: {}{}", kShellProgram, error.to_string(), spawn_failure_hint(error));
}

std::string exit_status_text(const platform::ExitStatus& status)
{
    if (auto code = status.code())
        return fmt::format("command exited with status {}", *code);
    if (auto signal = status.signal())
        return fmt::format("command terminated by signal {}", *signal);
    return "command terminated without an exit code";
}

OutputCapture::OutputCapture(std::filesystem::path staging_folder)
    : m_staging_folder(std::move(staging_folder))
{
}

void OutputCapture::push(std::string_view chunk)
{
    if (chunk.empty())
        return;
    if (m_failed) {
        m_lost_bytes += chunk.size();
        return;
    }
    if (m_spill) {
        write_to_spill(chunk);
        return;
    }
    if (m_buffer.size() + chunk.size() <= kMemoryLimitBytes || m_staging_folder.empty()) {
        m_buffer.append(chunk);
        return;
    }
    start_spill(chunk);
}

void OutputCapture::write_to_spill(std::string_view chunk)
{
    Spill& spill = *m_spill;
    const std::uint64_t before = spill.length;
    if (write_all(spill.file.fd(), chunk, spill.path)) {
        spill.length += chunk.size();
        spill.last_byte = chunk.back();
        return;
    }
    // A partial write may have stored part of the chunk: what the file really holds decides the loss.
    auto actual = file_length(spill.file.fd(), spill.path);
    const std::uint64_t stored = actual ? *actual : before;
    const std::uint64_t expected = before + chunk.size();
    m_lost_bytes += expected > stored ? expected - stored : 0;
    spill.length = stored;
    m_failed = true;
}

void OutputCapture::start_spill(std::string_view chunk)
{
    auto staged = zerudur_events::offload::create_staging_file(m_staging_folder);
    if (!staged) {
        m_failed = true;
        m_lost_bytes += chunk.size();
        return;
    }
    if (!write_all(staged->file.fd(), m_buffer, staged->path) || !write_all(staged->file.fd(), chunk, staged->path)) {
        staged->file.close();
        remove_quietly(staged->path);
        // The buffer stays, so what was captured before this chunk still reaches the result.
        m_failed = true;
        m_lost_bytes += chunk.size();
        return;
    }
    m_spill = Spill {
        .path = std::move(staged->path),
        .file = std::move(staged->file),
        .length = m_buffer.size() + chunk.size(),
        .last_byte = chunk.back(),
    };
    std::string().swap(m_buffer);
}

CaptureResult OutputCapture::finish() &&
{
    if (!m_spill)
        return CaptureResult {.content = std::move(m_buffer), .lost_bytes = m_lost_bytes};
    // Bytes go to the file with plain writes, so nothing is held back in a buffer of ours; the file's
    // own length is still the truth should a write have been cut short unnoticed.
    if (auto actual = file_length(m_spill->file.fd(), m_spill->path); actual && *actual < m_spill->length) {
        m_lost_bytes += m_spill->length - *actual;
        m_spill->length = *actual;
    }
    m_spill->file.close();
    return CaptureResult {
        .content = SpilledCapture {.path = std::move(m_spill->path), .length = m_spill->length, .last_byte = m_spill->last_byte},
        .lost_bytes = m_lost_bytes,
    };
}

void OutputCapture::discard() &&
{
    if (m_spill) {
        m_spill->file.close();
        remove_quietly(m_spill->path);
        m_spill.reset();
    }
    m_buffer.clear();
}

std::expected<void, zerudur_events::IoError> append_output(CapturedOutput& output, std::string_view text)
{
    if (auto* inline_text = std::get_if<std::string>(&output)) {
        inline_text->append(text);
        return {};
    }
    auto& file = std::get<OutputFile>(output);
    auto fd = open_for_append(file.path);
    if (!fd)
        return std::unexpected(std::move(fd).error());
    if (auto written = write_all(fd->get(), text, file.path); !written)
        return std::unexpected(std::move(written).error());
    file.length += text.size();
    return {};
}

std::expected<CapturedOutput, zerudur_events::IoError> assemble_output(CaptureResult standard_output,
                                                            CaptureResult standard_error, std::string_view suffix)
{
    const std::uint64_t out_lost = standard_output.lost_bytes;
    const std::uint64_t err_lost = standard_error.lost_bytes;
    auto output = combine(std::move(standard_output), std::move(standard_error));
    if (!output)
        return output;
    if (out_lost != 0 || err_lost != 0) {
        const auto note = fmt::format("\n\n[capture incomplete: {} bytes of stdout and {} bytes of stderr could not be "
                                      "persisted (spill failure)]",
                                      out_lost, err_lost);
        if (auto appended = append_output(*output, note); !appended)
            return std::unexpected(std::move(appended).error());
    }
    if (!suffix.empty()) {
        if (auto appended = append_output(*output, suffix); !appended)
            return std::unexpected(std::move(appended).error());
    }
    return output;
}

ForegroundOutcome run_foreground(std::string_view command_line, const std::filesystem::path& cwd,
                                 std::uint64_t timeout_ms, const ToolContext& context,
                                 const platform::CancellationToken& cancel)
{
    auto child = spawn_shell(command_line, cwd);
    if (!child)
        return foreground::Failed {.text = shell_start_error(child.error())};

    OutputCapture standard_output(context.staging_dir);
    OutputCapture standard_error(context.staging_dir);
    auto on_chunk = [&](platform::OutputStream stream, std::string_view chunk) {
        OutputCapture& capture = stream == platform::OutputStream::Stdout ? standard_output : standard_error;
        for_each_read_chunk(chunk, [&](std::string_view piece) {
            // The live view is sent before the bytes are stored, piece by piece; a character split
            // between two pieces shows there as replacement characters but is kept whole below.
            context.emit_output(platform::utf8_lossy(piece));
            capture.push(piece);
        });
    };
    // The time-out and a stop end the whole group at once: no earlier signal, no grace period.
    const platform::RunLimits limits {
        .timeout = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(timeout_ms)),
        .kill_grace = std::chrono::milliseconds {0},
    };
    auto exit = platform::stream_child(*child, on_chunk, limits, cancel.stop_token());

    if (!exit) {
        std::move(standard_output).discard();
        std::move(standard_error).discard();
        if (exit.error().kind == platform::ProcessErrorKind::Cancelled)
            return foreground::Cancelled {};
        return foreground::Failed {.text = fmt::format("error waiting for command: {}", exit.error().to_string())};
    }

    std::string suffix;
    std::optional<std::string> failure;
    if (exit->timed_out) {
        const std::uint64_t seconds = timeout_ms / 1000;
        suffix = fmt::format("\n\n[timed out after {}s \u2014 process killed]", seconds);
        failure = fmt::format("timed out after {}s", seconds);
    } else if (!exit->status.success()) {
        failure = exit_status_text(exit->status);
        suffix = fmt::format("\n\n[{}]", *failure);
    }

    auto output = assemble_output(std::move(standard_output).finish(), std::move(standard_error).finish(), suffix);
    if (!output)
        return foreground::Failed {.text = fmt::format("captured output could not be assembled: {}", output.error().to_string())};
    return foreground::Completed {.output = std::move(*output), .failure = std::move(failure)};
}

} // namespace vaziror_ururu::exec
