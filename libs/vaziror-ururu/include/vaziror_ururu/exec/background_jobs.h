// A session's registry of shell commands started in the background by `Bash`: ids `bg_0`, `bg_1`, …
// (counted per registry, never reused), each job's command, process group, a bounded capture of both
// output streams and its exit status, and the rule deciding when the session is told that a job has
// finished.
//
// Ownership and threads. The registry has one owner, the session's task, which destroys it as the
// session ends: every job still running is then killed (`kill_all`) and the watchers are joined, on
// that task. The session's `Bash` tool borrows it (the task outlives every call of its tools); any
// thread may call it. Each job has one watcher thread, started by `register_job`, that copies the
// pipes into the job's rings, reaps the shell and records the final status; watchers hold the job's
// state and a copy of the completion sink, never the registry, so no watcher ever releases it.
//
// Locks: the registry lock guards only the map, the counter and the sink. Each job has its own short
// locks (status, process group, output rings, notice flags); the notice lock is the one lock held
// across a call out (the sink), so one job's notice can never be delivered twice. Sinks must not block
// and must not call back into the registry.
#pragma once

#include "vaziror_ururu/tool.h"

#include "platform/cancellation.h"
#include "platform/guarded.h"
#include "platform/process.h"
#include "platform/sleep.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace vaziror_ururu::exec {

inline constexpr std::size_t kMaxBackgroundJobs = 64;
inline constexpr std::size_t kJobRingBytes = 1'048'576;
inline constexpr std::string_view kJobIdPrefix = "bg_";

// ---- Job status: `Running` until it moves, once, to one of the final states.

namespace job_status {
struct Running {
    bool operator==(const Running&) const = default;
};
struct Exited {
    std::optional<std::int32_t> code {}; // absent when a signal ended the process
    bool operator==(const Exited&) const = default;
};
struct Killed { // stopped through the registry
    bool operator==(const Killed&) const = default;
};
struct Failed {
    std::string error {}; // "error waiting for command: …"
    bool operator==(const Failed&) const = default;
};
} // namespace job_status

using JobStatus = std::variant<job_status::Running, job_status::Exited, job_status::Killed, job_status::Failed>;

[[nodiscard]] inline bool is_running(const JobStatus& status)
{
    return std::holds_alternative<job_status::Running>(status);
}

// "running", "exited with code 3", "exited (terminated by signal)", "killed", "failed: …".
[[nodiscard]] std::string status_label(const JobStatus& status);

// The job number an id names: "bg_" and an unsigned decimal 64-bit number, an optional leading "+"
// accepted. Anything else names no job.
[[nodiscard]] std::optional<std::uint64_t> parse_job_id(std::string_view id);
[[nodiscard]] std::string format_job_id(std::uint64_t number);

// Where completion notices leave the registry (the session factory's sink queues them on the
// session's inbound queue). True when the notice reached the session; false keeps it owed.
class CompletionSink {
public:
    virtual ~CompletionSink() = default;
    [[nodiscard]] virtual bool deliver_completion(std::string_view job_id, std::string_view command,
                                                  const JobStatus& status)
        = 0;
};

// A one-permit wake-up: raised each time a job's notice is marked delivered. A raise while nobody
// waits is kept (one, not counted) for the next wait.
class CompletionSignal {
public:
    void raise();
    // Takes the kept permit, waiting for one until the deadline or the stop. True when taken.
    [[nodiscard]] bool wait_until(platform::Deadline deadline, std::stop_token stop);
    [[nodiscard]] bool try_take();

private:
    std::mutex m_mutex;
    std::condition_variable_any m_raised;
    bool m_permit = false;
};

// A byte ring of at most `capacity` bytes; appending past it drops the oldest bytes and counts them.
class OutputRing {
public:
    explicit OutputRing(std::size_t capacity = kJobRingBytes)
        : m_capacity(capacity)
    {
    }

    void append(std::string_view chunk);
    // Removes and returns the bytes up to and including the last line feed (nothing without one), or
    // everything with `Whole::Yes`; the dropped count goes with them and starts again from 0.
    enum class Whole : bool { No = false, Yes = true };
    struct Taken {
        std::string bytes {};
        std::uint64_t dropped = 0;
    };
    [[nodiscard]] Taken take(Whole whole);
    [[nodiscard]] std::size_t size() const { return m_bytes.size(); }

private:
    std::size_t m_capacity;
    std::deque<char> m_bytes;
    std::uint64_t m_dropped = 0;
};

enum class StopOutcomeKind : std::uint8_t { Stopped, AlreadyFinished, NotFound };

struct StopOutcome {
    StopOutcomeKind kind = StopOutcomeKind::NotFound;
    std::optional<JobStatus> final_status {}; // AlreadyFinished only
    bool operator==(const StopOutcome&) const = default;
};

// What one read of a job returns: only what arrived since the previous read.
struct OutputSnapshot {
    std::string command {};
    std::string standard_output {};
    std::uint64_t standard_output_dropped = 0;
    std::string standard_error {};
    std::uint64_t standard_error_dropped = 0;
    JobStatus status {};
    std::chrono::nanoseconds elapsed {};
};

// Decides which lines of a read `TaskOutput` shows; the caller compiles the model's pattern.
using LineFilter = std::function<bool(std::string_view line)>;

// One stream of a snapshot as `TaskOutput` shows it: decoded leniently, filtered line by line when a
// filter is given, and prefixed with the dropped-bytes note when the ring overflowed.
[[nodiscard]] std::string render_job_output(std::string_view bytes, std::uint64_t dropped, const LineFilter* filter);

// A finished job whose output nobody has read, as plain data: what a session's table leaves its
// next incarnation. No thread, process or lock comes with it.
struct FinishedJob {
    std::uint64_t number = 0;
    std::string command {};
    std::chrono::steady_clock::time_point started {};
    JobStatus status {};
    OutputRing standard_output {};
    OutputRing standard_error {};
    // True when its completion notice already reached the session.
    bool notice_delivered = false;
};

namespace detail {
struct JobState;
}

class BackgroundJobs {
public:
    [[nodiscard]] static std::unique_ptr<BackgroundJobs> create();
    BackgroundJobs();
    BackgroundJobs(const BackgroundJobs&) = delete;
    BackgroundJobs& operator=(const BackgroundJobs&) = delete;
    BackgroundJobs(BackgroundJobs&&) = delete;
    BackgroundJobs& operator=(BackgroundJobs&&) = delete;
    // Kills every job still running, then joins the watchers. Never on a watcher (none holds it).
    ~BackgroundJobs();

    // Replaces the sink; jobs registered before keep the sink they were registered with.
    void set_completion_sink(std::shared_ptr<CompletionSink> sink);

    // Takes over a started shell (leader of its own group, both outputs piped) and starts its watcher.
    // `context` is a copy of the starting call's context, for its live-output sink. Returns the job id,
    // or the refusal text of a full registry (the child is then killed).
    [[nodiscard]] std::expected<std::string, std::string> register_job(std::string command, platform::Child child,
                                                                       ToolContext context);
    [[nodiscard]] StopOutcome stop(std::string_view id);
    [[nodiscard]] std::optional<OutputSnapshot> read_output(std::string_view id);
    // A job running, or (with a sink installed) a finished job whose notice is still owed.
    [[nodiscard]] bool has_live_jobs() const;
    // Delivers every owed notice now, in ascending job number.
    void flush_finished();
    // Takes the finished jobs nobody has read out of this registry, as data; running jobs stay here
    // and will never notify.
    [[nodiscard]] std::vector<FinishedJob> take_unread_finished();
    // On a registry of a session stood up again: takes over the finished, unread jobs its previous
    // incarnation left (under their numbers) and delivers their owed notices. Refused when this
    // registry already holds jobs (the hand-over is then dropped).
    [[nodiscard]] std::expected<void, std::string> adopt_and_redeliver(std::vector<FinishedJob> previous);
    void kill_all();

    [[nodiscard]] const std::shared_ptr<CompletionSignal>& completion_signal() const { return m_completion_signal; }

private:
    struct Entry {
        std::string command {};
        std::chrono::steady_clock::time_point started {};
        platform::CancellationToken token {};
        std::shared_ptr<detail::JobState> state {};
    };
    struct Registry {
        std::uint64_t next_id = 0;
        std::map<std::uint64_t, Entry> jobs {};
        std::shared_ptr<CompletionSink> sink {};
    };
    struct Watcher {
        std::shared_ptr<std::atomic<bool>> done {};
        std::jthread thread {};
    };

    void join_finished_watchers();

    std::shared_ptr<CompletionSignal> m_completion_signal;
    platform::Guarded<Registry> m_registry;
    platform::Guarded<std::vector<Watcher>> m_watchers;
};

} // namespace vaziror_ururu::exec
