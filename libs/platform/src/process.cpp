#include "platform/process.h"

#include "platform/try.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunkBytes = 64 * 1024;
// Without a pidfd the leader's exit is noticed by polling this often.
constexpr std::chrono::milliseconds kExitPollInterval {20};
// After SIGKILL, bytes still sitting in the pipes are worth reading, but a process outside the group
// holding a pipe open must not keep the run alive.
constexpr std::chrono::milliseconds kDrainAfterKill {500};
constexpr std::string_view kFallbackSearchPath = "/usr/bin:/bin";

ProcessError make_error(ProcessErrorKind kind, std::string detail)
{
    return ProcessError {kind, std::move(detail), nullptr};
}

std::string errno_text(int error_number)
{
    return std::strerror(error_number);
}

bool has_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

std::vector<std::string> build_environment(const Environment& wanted)
{
    std::vector<std::string> entries;
    if (wanted.base == EnvironmentBase::Inherit) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
            entries.emplace_back(*entry);
    }
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    auto drop = [&](std::string_view name) {
        std::erase_if(entries, [&](const std::string& entry) { return name_of(entry) == name; });
    };
    for (const auto& name : wanted.remove)
        drop(name);
    for (const auto& [name, value] : wanted.set) {
        drop(name);
        entries.push_back(name + "=" + value);
    }
    return entries;
}

std::expected<void, ProcessError> validate(const ProcessOptions& options)
{
    // A NUL would silently cut an argument short in the C strings handed to exec.
    if (has_nul(options.program))
        return std::unexpected(make_error(ProcessErrorKind::SpawnFailed, "the program name contains a NUL byte"));
    for (const auto& arg : options.args) {
        if (has_nul(arg))
            return std::unexpected(make_error(ProcessErrorKind::SpawnFailed, "an argument contains a NUL byte"));
    }
    for (const auto& [name, value] : options.environment.set) {
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
            return std::unexpected(
                make_error(ProcessErrorKind::SpawnFailed, fmt::format("invalid environment variable name or value for '{}'", name)));
    }
    if (options.working_directory) {
        struct stat info {};
        if (::stat(options.working_directory->c_str(), &info) != 0)
            return std::unexpected(make_error(ProcessErrorKind::SpawnFailed,
                fmt::format("working directory {}: {}", options.working_directory->string(), errno_text(errno))));
        if (!S_ISDIR(info.st_mode))
            return std::unexpected(make_error(ProcessErrorKind::SpawnFailed,
                fmt::format("working directory {}: not a directory", options.working_directory->string())));
    }
    return {};
}

// The search happens here rather than in the C library because the child's PATH, not ours, is the
// one that should decide. Empty PATH entries are skipped: they would mean the current directory.
std::expected<std::string, ProcessError> resolve_program(const std::string& program, const std::vector<std::string>& environment)
{
    if (program.empty())
        return std::unexpected(make_error(ProcessErrorKind::NotFound, "empty program name"));
    if (program.find('/') != std::string::npos)
        return program;

    std::string search_path;
    auto child_path = std::find_if(environment.begin(), environment.end(),
        [](const std::string& entry) { return entry.starts_with("PATH="); });
    if (child_path != environment.end()) {
        search_path = child_path->substr(5);
    } else if (const char* own = std::getenv("PATH"); own != nullptr) {
        search_path = own;
    } else {
        search_path = kFallbackSearchPath;
    }

    bool denied = false;
    std::string_view rest = search_path;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            std::string candidate = std::string(dir) + "/" + program;
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                if (::access(candidate.c_str(), X_OK) == 0)
                    return candidate;
                denied = true;
            }
        }
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    if (denied)
        return std::unexpected(make_error(ProcessErrorKind::SpawnFailed, fmt::format("{}: {}", program, errno_text(EACCES))));
    return std::unexpected(make_error(ProcessErrorKind::NotFound, program));
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, ProcessError> make_pipe()
{
    std::array<int, 2> fds {};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0)
        return std::unexpected(make_error(ProcessErrorKind::SpawnFailed, fmt::format("pipe: {}", errno_text(errno))));
    return Pipe {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnActions {
public:
    SpawnActions() { m_ok = ::posix_spawn_file_actions_init(&m_actions) == 0; }
    ~SpawnActions()
    {
        if (m_ok)
            ::posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    SpawnActions(SpawnActions&&) = delete;
    SpawnActions& operator=(SpawnActions&&) = delete;

    [[nodiscard]] bool ok() const { return m_ok; }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions {};
    bool m_ok = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { m_ok = ::posix_spawnattr_init(&m_attributes) == 0; }
    ~SpawnAttributes()
    {
        if (m_ok)
            ::posix_spawnattr_destroy(&m_attributes);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    SpawnAttributes(SpawnAttributes&&) = delete;
    SpawnAttributes& operator=(SpawnAttributes&&) = delete;

    [[nodiscard]] bool ok() const { return m_ok; }
    posix_spawnattr_t* get() { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes {};
    bool m_ok = false;
};

// Wires one standard stream: a pipe end moved onto it, or the null device opened in the child.
int wire_stream(SpawnActions& actions, int target, StreamMode mode, const UniqueFd& child_end, int null_flags)
{
    if (mode == StreamMode::Pipe)
        return ::posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target);
    return ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", null_flags, 0);
}

void set_nonblocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writing to a pipe whose reader is gone raises SIGPIPE, which would end this whole process. The
// signal is blocked on this thread for the write, and one the write raised is taken off again.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set, &m_previous);
    }
    ~SigpipeGuard()
    {
        if (m_raised && !m_was_pending) {
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            const timespec zero {};
            while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    SigpipeGuard(SigpipeGuard&&) = delete;
    SigpipeGuard& operator=(SigpipeGuard&&) = delete;

    void note_broken_pipe() { m_raised = true; }

private:
    sigset_t m_previous {};
    bool m_was_pending = false;
    bool m_raised = false;
};

std::expected<ExitStatus, ProcessError> reap(pid_t pid, int options, bool& reaped)
{
    int status = 0;
    while (true) {
        const pid_t result = ::waitpid(pid, &status, options);
        if (result == pid) {
            reaped = true;
            return ExitStatus {status};
        }
        if (result == 0) {
            reaped = false;
            return ExitStatus {};
        }
        if (errno != EINTR)
            return std::unexpected(make_error(ProcessErrorKind::Io, fmt::format("waitpid: {}", errno_text(errno))));
    }
}

// True once the leader has exited, without reaping it: an unreaped leader keeps its id, and with it
// the group id, from being reused while the group may still be signalled.
bool leader_has_exited(pid_t pid)
{
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR)
            return true; // nothing left to wait for: treat as gone
    }
    return info.si_pid != 0;
}

} // namespace

std::string_view display_text(ProcessErrorKind kind)
{
    switch (kind) {
    case ProcessErrorKind::NotFound:
        return "program not found";
    case ProcessErrorKind::SpawnFailed:
        return "could not start the program";
    case ProcessErrorKind::Io:
        return "process input or output failed";
    case ProcessErrorKind::Cancelled:
        return "process run cancelled";
    }
    return "process error";
}

std::string ProcessError::to_string() const
{
    if (detail.empty())
        return std::string(display_text(kind));
    return fmt::format("{}: {}", display_text(kind), detail);
}

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

std::optional<int> ExitStatus::code() const
{
    if (WIFEXITED(raw_wait_status))
        return WEXITSTATUS(raw_wait_status);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const
{
    if (WIFSIGNALED(raw_wait_status))
        return WTERMSIG(raw_wait_status);
    return std::nullopt;
}

Child::Child(pid_t pid, UniqueFd pidfd, UniqueFd stdin_fd, UniqueFd stdout_fd, UniqueFd stderr_fd, std::string input)
    : m_pid(pid)
    , m_pidfd(std::move(pidfd))
    , m_stdin(std::move(stdin_fd))
    , m_stdout(std::move(stdout_fd))
    , m_stderr(std::move(stderr_fd))
    , m_input(std::move(input))
{
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_pidfd(std::move(other.m_pidfd))
    , m_stdin(std::move(other.m_stdin))
    , m_stdout(std::move(other.m_stdout))
    , m_stderr(std::move(other.m_stderr))
    , m_input(std::move(other.m_input))
    , m_status(std::exchange(other.m_status, std::nullopt))
{
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        release_process();
        m_pid = std::exchange(other.m_pid, -1);
        m_pidfd = std::move(other.m_pidfd);
        m_stdin = std::move(other.m_stdin);
        m_stdout = std::move(other.m_stdout);
        m_stderr = std::move(other.m_stderr);
        m_input = std::move(other.m_input);
        m_status = std::exchange(other.m_status, std::nullopt);
    }
    return *this;
}

Child::~Child()
{
    release_process();
}

void Child::release_process()
{
    if (m_pid > 0 && !m_status) {
        ::kill(-m_pid, SIGKILL);
        bool reaped = false;
        (void)reap(m_pid, 0, reaped);
    }
    m_pid = -1;
    m_status.reset();
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait()
{
    if (m_status)
        return m_status;
    bool reaped = false;
    const ExitStatus status = KV_TRY(reap(m_pid, WNOHANG, reaped));
    if (!reaped)
        return std::nullopt;
    m_status = status;
    return m_status;
}

std::expected<ExitStatus, ProcessError> Child::wait()
{
    if (m_status)
        return *m_status;
    bool reaped = false;
    m_status = KV_TRY(reap(m_pid, 0, reaped));
    return *m_status;
}

std::expected<ExitStatus, ProcessError> Child::kill_group()
{
    signal_group(SIGKILL);
    return wait();
}

bool Child::signal_group(int signal_number)
{
    return m_pid > 0 && signal_process_group(m_pid, signal_number);
}

bool signal_process_group(pid_t process_group, int signal_number)
{
    // A group id of 1 or less would address init or every process we may signal.
    if (process_group <= 1)
        return false;
    return ::kill(-process_group, signal_number) == 0;
}

struct ChildAccess {
    static Child make(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err, std::string input)
    {
        return Child(pid, std::move(pidfd), std::move(in), std::move(out), std::move(err), std::move(input));
    }

    using Sink = std::function<void(OutputStream, std::string_view)>;
    static std::expected<ProcessExit, ProcessError> drive(
        Child& child, const Sink& sink, const RunLimits& limits, std::stop_token stop);
};

std::expected<Child, ProcessError> spawn_process(const ProcessOptions& options)
{
    KV_TRY(validate(options));
    std::vector<std::string> environment = build_environment(options.environment);
    const std::string path = KV_TRY(resolve_program(options.program, environment));

    Pipe in_pipe;
    Pipe out_pipe;
    Pipe err_pipe;
    if (options.stdin_mode == StreamMode::Pipe)
        in_pipe = KV_TRY(make_pipe());
    if (options.stdout_mode == StreamMode::Pipe)
        out_pipe = KV_TRY(make_pipe());
    if (options.stderr_mode == StreamMode::Pipe)
        err_pipe = KV_TRY(make_pipe());

    SpawnActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok())
        return std::unexpected(make_error(ProcessErrorKind::SpawnFailed, "could not prepare the spawn"));

    int failed = 0;
    failed |= wire_stream(actions, STDIN_FILENO, options.stdin_mode, in_pipe.read, O_RDONLY);
    failed |= wire_stream(actions, STDOUT_FILENO, options.stdout_mode, out_pipe.write, O_WRONLY);
    failed |= wire_stream(actions, STDERR_FILENO, options.stderr_mode, err_pipe.write, O_WRONLY);
    if (options.working_directory)
        failed |= ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_directory->c_str());
    // Our pipes are close-on-exec already; this also covers descriptors other libraries opened
    // without the flag, which a child must never hold (it would keep their sockets or files alive).
    failed |= ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.grouping == Grouping::NewSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        flags |= POSIX_SPAWN_SETPGROUP;
        failed |= ::posix_spawnattr_setpgroup(attributes.get(), 0);
    }
    // Signal masks and ignored signals survive exec; a child must start with neither from us.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t all_signals;
    sigfillset(&all_signals);
    failed |= ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
    failed |= ::posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
    failed |= ::posix_spawnattr_setflags(attributes.get(), flags);
    if (failed != 0)
        return std::unexpected(make_error(ProcessErrorKind::SpawnFailed, "could not prepare the spawn"));

    std::vector<char*> argv;
    argv.reserve(options.args.size() + 2);
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& arg : options.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawn_error = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (spawn_error != 0) {
        const auto kind = spawn_error == ENOENT ? ProcessErrorKind::NotFound : ProcessErrorKind::SpawnFailed;
        return std::unexpected(make_error(kind, fmt::format("{}: {}", options.program, errno_text(spawn_error))));
    }

    // Some kernels and sandboxes refuse pidfds; exit is then noticed by polling.
    // (glibc's <sys/pidfd.h> declares its wrapper without C linkage, so the system call is made directly.)
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return ChildAccess::make(pid, std::move(pidfd), std::move(in_pipe.write), std::move(out_pipe.read),
        std::move(err_pipe.read), options.stdin_mode == StreamMode::Pipe ? options.input : std::string());
}

std::expected<ProcessExit, ProcessError> ChildAccess::drive(
    Child& child, const Sink& sink, const RunLimits& limits, std::stop_token stop)
{
    if (child.m_status)
        return ProcessExit {*child.m_status, false};

    const pid_t pid = child.m_pid;
    UniqueFd in = std::move(child.m_stdin);
    std::string input = std::move(child.m_input);
    std::size_t input_offset = 0;
    if (in.is_open() && input.empty())
        in.reset();
    UniqueFd streams[2] = {std::move(child.m_stdout), std::move(child.m_stderr)};
    for (auto& fd : {in.get(), streams[0].get(), streams[1].get()}) {
        if (fd >= 0)
            set_nonblocking(fd);
    }

    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.is_open())
        return std::unexpected(make_error(ProcessErrorKind::Io, fmt::format("eventfd: {}", errno_text(errno))));
    std::stop_callback on_stop(stop, [fd = wake.get()] {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    });

    enum class Phase { Running, Terminating, Killed };
    Phase phase = Phase::Running;
    bool cancelled = false;
    bool timed_out = false;
    bool leader_exited = false;
    std::optional<ProcessError> failure;
    const auto start = Clock::now();
    const bool has_deadline = limits.timeout.has_value();
    const Clock::time_point deadline = has_deadline ? start + *limits.timeout : Clock::time_point::max();
    Clock::time_point kill_at {};
    Clock::time_point drain_until {};
    std::string buffer(kReadChunkBytes, '\0');

    auto kill_now = [&] {
        signal_process_group(pid, SIGKILL);
        phase = Phase::Killed;
        drain_until = Clock::now() + kDrainAfterKill;
    };
    auto begin_termination = [&] {
        if (phase != Phase::Running)
            return;
        if (limits.kill_grace.count() <= 0) {
            kill_now();
            return;
        }
        signal_process_group(pid, SIGTERM);
        phase = Phase::Terminating;
        kill_at = Clock::now() + limits.kill_grace;
    };

    while (true) {
        const auto now = Clock::now();
        const bool pipes_closed = !streams[0].is_open() && !streams[1].is_open();
        if (phase == Phase::Running && has_deadline && now >= deadline && !(leader_exited && pipes_closed)) {
            timed_out = true;
            begin_termination();
        }
        if (phase == Phase::Terminating && (now >= kill_at || (leader_exited && pipes_closed)))
            kill_now();
        if (phase == Phase::Killed && (cancelled || failure || now >= drain_until)) {
            streams[0].reset();
            streams[1].reset();
        }
        if (!streams[0].is_open() && !streams[1].is_open() && (leader_exited || phase == Phase::Killed))
            break;

        std::vector<pollfd> fds;
        // Once a stop has been seen the event stays readable; watching it further would spin.
        fds.push_back({cancelled ? -1 : wake.get(), POLLIN, 0});
        const bool watch_pidfd = child.m_pidfd.is_open() && !leader_exited;
        if (watch_pidfd)
            fds.push_back({child.m_pidfd.get(), POLLIN, 0});
        const std::size_t first_stream = fds.size();
        for (auto& fd : streams)
            fds.push_back({fd.get(), POLLIN, 0}); // a negative fd is ignored by poll
        const bool writing = in.is_open() && phase == Phase::Running;
        if (writing)
            fds.push_back({in.get(), POLLOUT, 0});

        std::optional<Clock::time_point> wake_at;
        auto earliest = [&](Clock::time_point t) { wake_at = wake_at ? std::min(*wake_at, t) : t; };
        if (phase == Phase::Running && has_deadline)
            earliest(deadline);
        if (phase == Phase::Terminating)
            earliest(kill_at);
        if (phase == Phase::Killed)
            earliest(drain_until);
        if (!watch_pidfd && !leader_exited)
            earliest(now + kExitPollInterval);
        int timeout_ms = -1;
        if (wake_at) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now);
            timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
        }

        const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
        if (ready < 0 && errno != EINTR) {
            failure = make_error(ProcessErrorKind::Io, fmt::format("poll: {}", errno_text(errno)));
            begin_termination();
            if (phase == Phase::Terminating)
                kill_now();
            continue;
        }

        if (!cancelled && stop.stop_requested()) {
            cancelled = true;
            begin_termination();
        }
        if (!leader_exited && leader_has_exited(pid)) {
            leader_exited = true;
            in.reset(); // nobody is left to read what is still unwritten
        }
        if (ready <= 0)
            continue;

        for (std::size_t i = 0; i < 2; ++i) {
            const pollfd& entry = fds[first_stream + i];
            if (entry.fd < 0 || (entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            const auto which = i == 0 ? OutputStream::Stdout : OutputStream::Stderr;
            while (true) {
                const ssize_t got = ::read(entry.fd, buffer.data(), buffer.size());
                if (got > 0) {
                    if (!cancelled && !failure)
                        sink(which, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
                    continue;
                }
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0 && errno == EAGAIN)
                    break;
                if (got < 0 && !failure) {
                    failure = make_error(ProcessErrorKind::Io, fmt::format("read: {}", errno_text(errno)));
                    begin_termination();
                }
                streams[i].reset();
                break;
            }
        }

        if (writing && in.is_open()) {
            const pollfd& entry = fds.back();
            if ((entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
                SigpipeGuard guard;
                while (input_offset < input.size()) {
                    const ssize_t put = ::write(in.get(), input.data() + input_offset, input.size() - input_offset);
                    if (put > 0) {
                        input_offset += static_cast<std::size_t>(put);
                        continue;
                    }
                    if (put < 0 && errno == EINTR)
                        continue;
                    if (put < 0 && errno == EPIPE)
                        guard.note_broken_pipe();
                    if (put < 0 && errno == EAGAIN)
                        break;
                    // The child closed its input early (EPIPE) or the pipe failed: what it did not
                    // read is simply not delivered, as for a shell pipeline.
                    input_offset = input.size();
                }
                if (input_offset >= input.size())
                    in.reset();
            }
        }
    }

    in.reset();
    auto status = child.wait();
    if (cancelled)
        return std::unexpected(make_error(ProcessErrorKind::Cancelled, ""));
    if (failure)
        return std::unexpected(std::move(*failure));
    if (!status)
        return std::unexpected(std::move(status).error());
    return ProcessExit {*status, timed_out};
}

std::expected<ProcessOutput, ProcessError> run_child(Child& child, const RunLimits& limits, std::stop_token stop)
{
    ProcessOutput output;
    auto keep = [&](OutputStream which, std::string_view chunk) {
        const bool is_out = which == OutputStream::Stdout;
        CapturedStream& stream = is_out ? output.standard_output : output.standard_error;
        const std::size_t cap = is_out ? limits.stdout_cap : limits.stderr_cap;
        const std::size_t room = cap - std::min(cap, stream.bytes.size());
        const std::size_t taken = std::min(room, chunk.size());
        stream.bytes.append(chunk.substr(0, taken));
        stream.dropped_bytes += chunk.size() - taken;
    };
    output.exit = KV_TRY(ChildAccess::drive(child, keep, limits, std::move(stop)));
    return output;
}

std::expected<ProcessOutput, ProcessError> run_process(
    const ProcessOptions& options, const RunLimits& limits, std::stop_token stop)
{
    Child child = KV_TRY(spawn_process(options));
    return run_child(child, limits, std::move(stop));
}

std::expected<ProcessExit, ProcessError> stream_child(
    Child& child, const ChunkCallback& on_chunk, const RunLimits& limits, std::stop_token stop)
{
    return ChildAccess::drive(child, on_chunk, limits, std::move(stop));
}

std::expected<ProcessExit, ProcessError> stream_process(
    const ProcessOptions& options, const ChunkCallback& on_chunk, const RunLimits& limits, std::stop_token stop)
{
    Child child = KV_TRY(spawn_process(options));
    return stream_child(child, on_chunk, limits, std::move(stop));
}

} // namespace platform
