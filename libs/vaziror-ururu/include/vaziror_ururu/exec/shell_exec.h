// The engine behind every shell command an agent runs: one command line under `bash -c`, in a
// working directory the caller has already checked, as the leader of a process group of its own,
// with standard input on the null device and both output streams piped.
//
// A foreground run (`run_foreground`) streams each chunk of output to the call's live view while it
// keeps standard output and standard error apart: in memory up to `kMemoryLimitBytes` per stream,
// and beyond that in a spill file in the session's staging folder, so a command with huge output
// never grows memory. It ends on the first of: the call's stop request (the group is killed and no
// output is returned), the shell's exit, or the time-out (the group is killed and what was captured
// is returned with a note). The two captures are then joined into one output: standard output, then
// standard error under a `[stderr]` separator, then the notes. A spilled output is handed over as a
// file that the caller owns from then on.
//
// Every function blocks on the calling thread; nothing here keeps state between calls except the
// login-shell environment (see login_shell.h), read once per process.
#pragma once

#include "vaziror_ururu/tool.h"

#include "platform/cancellation.h"
#include "platform/process.h"
#include "zerudur_events/io_error.h"
#include "zerudur_events/offload/staging.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vaziror_ururu::exec {

// Bytes asked of a pipe per read; also the largest chunk handed to a capture or a live view.
inline constexpr std::size_t kReadChunkBytes = 16'384;
// A chunk that would bring a stream's memory buffer past this moves the stream to a spill file.
inline constexpr std::size_t kMemoryLimitBytes = 51'200;
inline constexpr std::uint64_t kDefaultTimeoutMs = 120'000;
inline constexpr std::uint64_t kMaxTimeoutMs = 600'000;
inline constexpr std::string_view kShellProgram = "bash";

// Starts `bash -c <command line>` (the line passed as one argument, exactly as given) in `cwd`, with
// the login-shell environment set over this process's own. The child leads a new session, so its
// process group id is its process id and nothing it starts can reach a terminal of ours.
[[nodiscard]] std::expected<platform::Child, platform::ProcessError> spawn_shell(std::string_view command_line,
                                                                                 const std::filesystem::path& cwd);

// " — install Git for Windows (git-bash)" when the shell was not found, else empty.
[[nodiscard]] std::string_view spawn_failure_hint(const platform::ProcessError& error);
// "could not start shell `bash`: <error><hint>"
[[nodiscard]] std::string shell_start_error(const platform::ProcessError& error);

// "command exited with status 3", "command terminated by signal 9", or
// "command terminated without an exit code".
[[nodiscard]] std::string exit_status_text(const platform::ExitStatus& status);

struct SpilledCapture {
    std::filesystem::path path {};
    std::uint64_t length = 0;
    char last_byte = 0; // meaningful only when length > 0
};

// What one finished stream capture yields: its bytes, or the spill file holding them, and how many
// bytes were read but could not be stored.
struct CaptureResult {
    std::variant<std::string, SpilledCapture> content {};
    std::uint64_t lost_bytes = 0;
};

// One stream's capture. Owned by whoever reads that stream; not thread-safe.
class OutputCapture {
public:
    // An empty `staging_folder` means there is none: the stream then stays in memory whatever its size.
    explicit OutputCapture(std::filesystem::path staging_folder);
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    OutputCapture(OutputCapture&&) noexcept = default;
    OutputCapture& operator=(OutputCapture&&) noexcept = default;
    ~OutputCapture() = default;

    // Never fails: bytes that cannot be stored are counted as lost, and after the first spill
    // failure nothing more is stored.
    void push(std::string_view chunk);
    [[nodiscard]] CaptureResult finish() &&;
    // Drops what was captured, deleting the spill file; for a run that returns no output.
    void discard() &&;

private:
    struct Spill {
        std::filesystem::path path {};
        zerudur_events::offload::FileHandle file {};
        std::uint64_t length = 0;
        char last_byte = 0;
    };

    void start_spill(std::string_view chunk);
    void write_to_spill(std::string_view chunk);

    std::filesystem::path m_staging_folder;
    std::string m_buffer;
    std::optional<Spill> m_spill;
    bool m_failed = false;
    std::uint64_t m_lost_bytes = 0;
};

// A file holding the combined output of a run: handed over with the result, owned by the receiver.
struct OutputFile {
    std::filesystem::path path {};
    std::uint64_t length = 0;
    bool operator==(const OutputFile&) const = default;
};

using CapturedOutput = std::variant<std::string, OutputFile>;

// Joins the two captures (standard output first), then appends the capture-loss note and `suffix`.
[[nodiscard]] std::expected<CapturedOutput, zerudur_events::IoError> assemble_output(CaptureResult standard_output,
                                                                          CaptureResult standard_error,
                                                                          std::string_view suffix);
// Appends `text` to a text output, or to the end of a file output (whose length follows).
[[nodiscard]] std::expected<void, zerudur_events::IoError> append_output(CapturedOutput& output, std::string_view text);

namespace foreground {
struct Completed {
    CapturedOutput output {};
    // The status or time-out sentence when the run did not end with status 0.
    std::optional<std::string> failure {};
};
struct Cancelled {};
struct Failed {
    std::string text {};
};
} // namespace foreground

using ForegroundOutcome = std::variant<foreground::Completed, foreground::Cancelled, foreground::Failed>;

// The whole foreground run. Live output goes to `context`'s sink; spill files go to its staging
// folder. `cancel` is the call's stop request: it wins over an exit or a time-out that is ready at
// the same moment, and the group is gone (SIGKILL, leader reaped) before this returns.
[[nodiscard]] ForegroundOutcome run_foreground(std::string_view command_line, const std::filesystem::path& cwd,
                                               std::uint64_t timeout_ms, const ToolContext& context,
                                               const platform::CancellationToken& cancel);

} // namespace vaziror_ururu::exec
