// Starting child processes: a program and its arguments, never a shell unless the caller runs one
// itself (`bash -c ...` is then just a program with two arguments).
//
// Every child leads a process group of its own (a new session by default, or only a new group in
// the caller's session), so a time-out or a stop can signal everything the child started. Three ways
// to use it:
//   - `run_process`: run to the end and collect both output streams, each up to a byte cap;
//   - `stream_process`: run to the end and hand every chunk of output to a callback as it arrives;
//   - `spawn_process`: start it and get a `Child` whose pipes and group the caller drives itself
//     (long-lived servers on standard input and output, background jobs); `run_child` and
//     `stream_child` then do for an already started child what the first two do.
//
// A time-out is part of the result (`ProcessExit::timed_out`), not an error: the output gathered
// before it is usually what the caller wants to show. A stop request is the error `Cancelled`: the
// caller asked for nothing more, so no output is returned. Both end the child the same way: SIGTERM
// to the group, SIGKILL to the group once `kill_grace` has passed (or earlier, once the leader has
// exited and both pipes are closed), then the leader is reaped. The leader stays unreaped until the
// group has been killed, so its id cannot be taken by an unrelated group in between.
//
// A run ends when the leader has exited and both output pipes are closed: a process the child left
// behind that still holds a pipe keeps the run going until it exits, the time-out or a stop. After
// the kill, output still buffered in the pipes is read for at most a short moment.
//
// All functions may be called from any thread; a `Child` belongs to one thread at a time. Output
// is read with poll on the calling thread, so a child filling one pipe while the caller waits on
// the other cannot deadlock. Every descriptor besides the three standard ones is closed in the child.
#pragma once

#include "platform/cause.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

enum class ProcessErrorKind : std::uint8_t {
    NotFound,    // the program is not on the search path, or the path names nothing
    SpawnFailed, // the program exists but could not be started (rights, working directory, limits)
    Io,          // a pipe or wait failed while the child ran
    Cancelled,   // the caller's stop request ended the run
};

[[nodiscard]] std::string_view display_text(ProcessErrorKind kind);

struct ProcessError {
    ProcessErrorKind kind = ProcessErrorKind::Io;
    std::string detail {};
    Cause cause {};

    // "program not found: frobnicate", the display text and the detail.
    [[nodiscard]] std::string to_string() const;
};

// An owned file descriptor, closed when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(other.release())
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool is_open() const { return m_fd >= 0; }
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

enum class EnvironmentBase : std::uint8_t { Inherit, Clean };

// The child's environment: this process's own (or nothing), minus `remove`, plus `set`. A name in
// both is set. The program is looked up on the PATH the child will see.
struct Environment {
    EnvironmentBase base = EnvironmentBase::Inherit;
    std::vector<std::pair<std::string, std::string>> set {};
    std::vector<std::string> remove {};
};

// Where a standard stream goes: the null device, or a pipe to this process.
enum class StreamMode : std::uint8_t { Null, Pipe };

// NewSession detaches the child from any controlling terminal as well; NewProcessGroup keeps it in
// this process's session. Either way the child's process group id equals its process id.
enum class Grouping : std::uint8_t { NewSession, NewProcessGroup };

struct ProcessOptions {
    std::string program {}; // a name looked up on PATH, or a path when it contains "/"
    std::vector<std::string> args {}; // not including the program name itself
    std::optional<std::filesystem::path> working_directory {};
    Environment environment {};
    StreamMode stdin_mode = StreamMode::Null;
    // Written to a piped stdin by run/stream, which then close it so the child sees end of file.
    std::string input {};
    StreamMode stdout_mode = StreamMode::Pipe;
    StreamMode stderr_mode = StreamMode::Pipe;
    Grouping grouping = Grouping::NewSession;
};

struct ExitStatus {
    int raw_wait_status = 0; // as waitpid reports it

    [[nodiscard]] std::optional<int> code() const;   // set when the process exited
    [[nodiscard]] std::optional<int> signal() const; // set when a signal ended it
    [[nodiscard]] bool success() const { return raw_wait_status == 0; }
    bool operator==(const ExitStatus&) const = default;
};

struct ProcessExit {
    ExitStatus status {};
    bool timed_out = false; // the run's time-out ended the group; `status` is how the leader died
};

struct RunLimits {
    std::optional<std::chrono::milliseconds> timeout {};
    // Time between SIGTERM and SIGKILL to the group when a time-out or stop ends the run; zero sends
    // SIGKILL at once.
    std::chrono::milliseconds kill_grace {2000};
    // Bytes kept per stream by run_process/run_child; the rest is read and dropped.
    std::size_t stdout_cap = 16 * 1024 * 1024;
    std::size_t stderr_cap = 16 * 1024 * 1024;
};

struct CapturedStream {
    std::string bytes {};
    std::uint64_t dropped_bytes = 0; // read past the cap and discarded
    [[nodiscard]] bool truncated() const { return dropped_bytes > 0; }
};

struct ProcessOutput {
    ProcessExit exit {};
    CapturedStream standard_output {};
    CapturedStream standard_error {};
};

enum class OutputStream : std::uint8_t { Stdout, Stderr };

// Called on the running thread with each chunk as it is read; the view is valid for the call only.
using ChunkCallback = std::function<void(OutputStream stream, std::string_view chunk)>;

// A started child and the ends of its pipes that this process holds. Dropping a Child whose leader
// has not been reaped kills its group and reaps the leader, so no handle leaks a running group.
class Child {
public:
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    [[nodiscard]] pid_t pid() const { return m_pid; }
    // The group to signal; equal to pid().
    [[nodiscard]] pid_t process_group() const { return m_pid; }

    // The pipe ends, for a caller that drives the child itself; each can be taken once.
    [[nodiscard]] UniqueFd take_stdin() { return std::move(m_stdin); }
    [[nodiscard]] UniqueFd take_stdout() { return std::move(m_stdout); }
    [[nodiscard]] UniqueFd take_stderr() { return std::move(m_stderr); }

    // Reaps the leader if it has exited; nullopt while it runs.
    [[nodiscard]] std::expected<std::optional<ExitStatus>, ProcessError> try_wait();
    // Blocks until the leader exits and reaps it.
    [[nodiscard]] std::expected<ExitStatus, ProcessError> wait();
    // SIGKILL to the whole group, then reaps the leader.
    [[nodiscard]] std::expected<ExitStatus, ProcessError> kill_group();
    // Sends `signal_number` to the whole group; false when no member is left to receive it.
    bool signal_group(int signal_number);

    [[nodiscard]] bool is_reaped() const { return m_status.has_value(); }

private:
    friend struct ChildAccess;
    Child(pid_t pid, UniqueFd pidfd, UniqueFd stdin_fd, UniqueFd stdout_fd, UniqueFd stderr_fd, std::string input);
    void release_process();

    pid_t m_pid = -1;
    UniqueFd m_pidfd; // readable once the leader exits; absent where the kernel has no pidfd
    UniqueFd m_stdin;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
    std::string m_input;
    std::optional<ExitStatus> m_status;
};

[[nodiscard]] std::expected<Child, ProcessError> spawn_process(const ProcessOptions& options);

// Runs to the end collecting output. Stdin, when piped and not taken, gets `input` and is closed.
[[nodiscard]] std::expected<ProcessOutput, ProcessError> run_process(
    const ProcessOptions& options, const RunLimits& limits = {}, std::stop_token stop = {});
[[nodiscard]] std::expected<ProcessOutput, ProcessError> run_child(
    Child& child, const RunLimits& limits = {}, std::stop_token stop = {});

// Runs to the end handing each chunk to `on_chunk`; the caps of `limits` do not apply.
[[nodiscard]] std::expected<ProcessExit, ProcessError> stream_process(
    const ProcessOptions& options, const ChunkCallback& on_chunk, const RunLimits& limits = {},
    std::stop_token stop = {});
[[nodiscard]] std::expected<ProcessExit, ProcessError> stream_child(
    Child& child, const ChunkCallback& on_chunk, const RunLimits& limits = {}, std::stop_token stop = {});

// Sends a signal to a group by id, for holders of a recorded group id rather than the Child (a
// registry stopping a job that another thread waits on). False when no member is left.
bool signal_process_group(pid_t process_group, int signal_number);

} // namespace platform
