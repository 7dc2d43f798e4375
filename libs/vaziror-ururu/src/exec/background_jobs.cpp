#include "vaziror_ururu/exec/background_jobs.h"

#include "vaziror_ururu/exec/shell_exec.h"

#include "platform/log.h"
#include "platform/utf8.h"

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

namespace vaziror_ururu::exec {

namespace detail {

// Shared by a job's map entry, its watcher and its readers. The three notice flags only ever go from
// false to true, and only under `notice_mutex`; they are atomics so the registry can pre-filter jobs
// without waiting behind a sink call that holds the notice lock.
struct JobState {
    platform::Guarded<JobStatus> status {}; // a default JobStatus is Running
    platform::Guarded<std::optional<pid_t>> process_group {};
    struct Rings {
        OutputRing standard_output {};
        OutputRing standard_error {};
    };
    platform::Guarded<Rings> output {};

    std::mutex notice_mutex;
    std::atomic<bool> read_after_exit {false};
    std::atomic<bool> notice_delivered {false};
    std::atomic<bool> handed_off {false};

    [[nodiscard]] JobStatus status_copy()
    {
        return status.with_lock([](const JobStatus& current) { return current; });
    }
};

} // namespace detail

namespace {

constexpr std::string_view kLogTarget = "vaziror_ururu::exec::background_jobs";

using detail::JobState;

enum class NoticeCaller : std::uint8_t { Watcher, Redelivery };

// The notice rule, under the job's notice lock. The lock is held across the sink call on purpose:
// it is what keeps a watcher and a flush from delivering the same notice twice.
void settle_notice(JobState& state, std::uint64_t number, const std::string& command, CompletionSink* sink,
                   CompletionSignal& signal, NoticeCaller caller)
{
    // Read before the notice lock: no other job lock is taken under it, and a final status never changes.
    const JobStatus status = state.status_copy();
    std::lock_guard lock(state.notice_mutex);
    if (caller == NoticeCaller::Watcher && state.handed_off.load())
        return;
    if (state.notice_delivered.load())
        return;
    auto mark_delivered = [&] {
        state.notice_delivered.store(true);
        signal.raise();
    };
    // A job stopped through the registry was already reported by the stop itself.
    if (caller == NoticeCaller::Watcher && std::holds_alternative<job_status::Killed>(status)) {
        mark_delivered();
        return;
    }
    if (state.read_after_exit.load()) {
        mark_delivered();
        return;
    }
    if (sink == nullptr)
        return;
    if (sink->deliver_completion(format_job_id(number), command, status))
        mark_delivered();
}

void set_read_after_exit(JobState& state)
{
    std::lock_guard lock(state.notice_mutex);
    state.read_after_exit.store(true);
}

void set_handed_off(JobState& state)
{
    std::lock_guard lock(state.notice_mutex);
    state.handed_off.store(true);
}

// Final states are written only over `Running`, so a stop's `Killed` survives the later reap.
void settle_status(JobState& state, JobStatus final_status)
{
    state.status.with_lock([&](JobStatus& current) {
        if (is_running(current))
            current = std::move(final_status);
    });
}

void kill_process_group(JobState& state)
{
    if (auto group = state.process_group.with_lock([](const std::optional<pid_t>& value) { return value; }))
        platform::signal_process_group(*group, SIGKILL);
}

struct WatchedJob {
    platform::Child child;
    platform::CancellationToken token;
    std::shared_ptr<JobState> state;
    std::uint64_t number = 0;
    std::string command;
    std::shared_ptr<CompletionSink> sink;
    std::shared_ptr<CompletionSignal> signal;
    ToolContext context;
    std::shared_ptr<std::atomic<bool>> done;
};

JobStatus watch_until_exit(WatchedJob& job)
{
    auto on_chunk = [&](platform::OutputStream stream, std::string_view chunk) {
        while (!chunk.empty()) {
            const auto piece = chunk.substr(0, kReadChunkBytes);
            // Stored before it is shown: whoever sees a line live can read it back at once.
            job.state->output.with_lock([&](JobState::Rings& rings) {
                (stream == platform::OutputStream::Stdout ? rings.standard_output : rings.standard_error).append(piece);
            });
            job.context.emit_output(platform::utf8_lossy(piece));
            chunk.remove_prefix(piece.size());
        }
    };
    // No time-out: a background job runs until it exits, is stopped, or its registry goes away. The
    // token ends the copying at once; the stop itself has already sent SIGKILL to the group.
    const platform::RunLimits limits {.timeout = std::nullopt, .kill_grace = std::chrono::milliseconds {0}};
    auto exit = platform::stream_child(job.child, on_chunk, limits, job.token.stop_token());
    if (!exit) {
        if (exit.error().kind == platform::ProcessErrorKind::Cancelled)
            return job_status::Killed {};
        return job_status::Failed {.error = fmt::format("error waiting for command: {}", exit.error().to_string())};
    }
    if (job.token.is_cancelled())
        return job_status::Killed {};
    std::optional<std::int32_t> code;
    if (auto exit_code = exit->status.code())
        code = static_cast<std::int32_t>(*exit_code);
    return job_status::Exited {.code = code};
}

void watch_background_job(WatchedJob job)
{
    try {
        settle_status(*job.state, watch_until_exit(job));
        if (job.sink)
            settle_notice(*job.state, job.number, job.command, job.sink.get(), *job.signal, NoticeCaller::Watcher);
    } catch (const std::exception& error) {
        // A broken invariant in a watcher must not end the application; the job is reported failed.
        platform::log::error(kLogTarget, "background job watcher panicked",
                             {{"job", format_job_id(job.number)}, {"error", std::string_view(error.what())}});
        settle_status(*job.state, job_status::Failed {.error = "background task failed"});
    }
    job.done->store(true);
}

} // namespace

std::string status_label(const JobStatus& status)
{
    if (const auto* exited = std::get_if<job_status::Exited>(&status)) {
        if (exited->code)
            return fmt::format("exited with code {}", *exited->code);
        return "exited (terminated by signal)";
    }
    if (std::holds_alternative<job_status::Killed>(status))
        return "killed";
    if (const auto* failed = std::get_if<job_status::Failed>(&status))
        return fmt::format("failed: {}", failed->error);
    return "running";
}

std::optional<std::uint64_t> parse_job_id(std::string_view id)
{
    if (!id.starts_with(kJobIdPrefix))
        return std::nullopt;
    std::string_view digits = id.substr(kJobIdPrefix.size());
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc {} || end != digits.data() + digits.size())
        return std::nullopt;
    return number;
}

std::string format_job_id(std::uint64_t number)
{
    return fmt::format("{}{}", kJobIdPrefix, number);
}

void CompletionSignal::raise()
{
    {
        std::lock_guard lock(m_mutex);
        m_permit = true;
    }
    m_raised.notify_one();
}

bool CompletionSignal::wait_until(platform::Deadline deadline, std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    const bool taken = m_raised.wait_until(lock, stop, deadline.when(), [&] { return m_permit; });
    if (taken)
        m_permit = false;
    return taken;
}

bool CompletionSignal::try_take()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_permit, false);
}

void OutputRing::append(std::string_view chunk)
{
    if (chunk.size() >= m_capacity) {
        m_dropped += m_bytes.size() + (chunk.size() - m_capacity);
        m_bytes.assign(chunk.end() - static_cast<std::ptrdiff_t>(m_capacity), chunk.end());
        return;
    }
    m_bytes.insert(m_bytes.end(), chunk.begin(), chunk.end());
    if (m_bytes.size() > m_capacity) {
        const std::size_t excess = m_bytes.size() - m_capacity;
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(excess));
        m_dropped += excess;
    }
}

OutputRing::Taken OutputRing::take(Whole whole)
{
    Taken taken {.bytes = {}, .dropped = std::exchange(m_dropped, 0)};
    std::size_t count = m_bytes.size();
    if (whole == Whole::No) {
        // A line still being written stays for the next read.
        const auto last_newline = std::find(m_bytes.rbegin(), m_bytes.rend(), '\n');
        count = static_cast<std::size_t>(m_bytes.rend() - last_newline);
    }
    const auto end = m_bytes.begin() + static_cast<std::ptrdiff_t>(count);
    taken.bytes.assign(m_bytes.begin(), end);
    m_bytes.erase(m_bytes.begin(), end);
    return taken;
}

std::string render_job_output(std::string_view bytes, std::uint64_t dropped, const LineFilter* filter)
{
    std::string text = platform::utf8_lossy(bytes);
    if (filter != nullptr && *filter) {
        std::string kept;
        bool first = true;
        std::string_view rest = text;
        while (true) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            if ((*filter)(line)) {
                if (!first)
                    kept += '\n';
                kept += line;
                first = false;
            }
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
        text = std::move(kept);
    }
    if (dropped > 0)
        return fmt::format("\u2026 [{} earlier bytes dropped \u2014 output outran reads] \u2026\n{}", dropped, text);
    return text;
}

std::unique_ptr<BackgroundJobs> BackgroundJobs::create()
{
    return std::make_unique<BackgroundJobs>();
}

BackgroundJobs::BackgroundJobs()
    : m_completion_signal(std::make_shared<CompletionSignal>())
{
}

BackgroundJobs::~BackgroundJobs()
{
    kill_all();
    auto watchers = m_watchers.with_lock([](std::vector<Watcher>& all) { return std::exchange(all, {}); });
    for (auto& watcher : watchers) {
        if (watcher.thread.joinable())
            watcher.thread.join();
    }
}

void BackgroundJobs::set_completion_sink(std::shared_ptr<CompletionSink> sink)
{
    auto previous = m_registry.with_lock([&](Registry& registry) { return std::exchange(registry.sink, std::move(sink)); });
    // `previous` is released here, outside the lock.
}

void BackgroundJobs::join_finished_watchers()
{
    auto finished = m_watchers.with_lock([](std::vector<Watcher>& all) {
        std::vector<Watcher> done;
        for (auto it = all.begin(); it != all.end();) {
            if (it->done->load()) {
                done.push_back(std::move(*it));
                it = all.erase(it);
            } else {
                ++it;
            }
        }
        return done;
    });
    // Joined (by the jthread destructors) here, with no lock held.
}

std::expected<std::string, std::string> BackgroundJobs::register_job(std::string command, platform::Child child,
                                                                     ToolContext context)
{
    auto state = std::make_shared<JobState>();
    if (child.pid() > 0)
        state->process_group.with_lock([&](std::optional<pid_t>& group) { group = child.process_group(); });
    const platform::CancellationToken token;

    struct Admitted {
        std::uint64_t number = 0;
        std::shared_ptr<CompletionSink> sink {};
    };
    auto admitted = m_registry.with_lock([&](Registry& registry) -> std::optional<Admitted> {
        if (registry.jobs.size() >= kMaxBackgroundJobs) {
            // Only a finished job whose output was read after it finished may make room.
            for (auto it = registry.jobs.begin(); it != registry.jobs.end(); ++it) {
                const auto& job = *it->second.state;
                if (job.read_after_exit.load() && !is_running(it->second.state->status_copy())) {
                    registry.jobs.erase(it);
                    break;
                }
            }
        }
        if (registry.jobs.size() >= kMaxBackgroundJobs)
            return std::nullopt;
        const std::uint64_t number = registry.next_id++;
        registry.jobs.emplace(number, Entry {
                                          .command = command,
                                          .started = std::chrono::steady_clock::now(),
                                          .token = token,
                                          .state = state,
                                      });
        return Admitted {.number = number, .sink = registry.sink};
    });
    if (!admitted) {
        // Dropping the child kills its whole group and reaps the shell.
        { [[maybe_unused]] const platform::Child refused = std::move(child); }
        return std::unexpected(fmt::format(
            "too many background jobs (max {}). Free a slot first: read a finished job's output with TaskOutput, or "
            "stop a running one with TaskStop.",
            kMaxBackgroundJobs));
    }

    join_finished_watchers();
    auto done = std::make_shared<std::atomic<bool>>(false);
    WatchedJob job {
        .child = std::move(child),
        .token = token,
        .state = std::move(state),
        .number = admitted->number,
        .command = std::move(command),
        .sink = std::move(admitted->sink),
        .signal = m_completion_signal,
        .context = std::move(context),
        .done = done,
    };
    std::jthread thread([job = std::move(job)]() mutable { watch_background_job(std::move(job)); });
    m_watchers.with_lock([&](std::vector<Watcher>& all) { all.push_back(Watcher {.done = done, .thread = std::move(thread)}); });
    return format_job_id(admitted->number);
}

StopOutcome BackgroundJobs::stop(std::string_view id)
{
    const auto number = parse_job_id(id);
    if (!number)
        return StopOutcome {.kind = StopOutcomeKind::NotFound};
    return m_registry.with_lock([&](Registry& registry) {
        auto found = registry.jobs.find(*number);
        if (found == registry.jobs.end())
            return StopOutcome {.kind = StopOutcomeKind::NotFound};
        JobState& state = *found->second.state;
        auto final_status = state.status.with_lock([](JobStatus& current) -> std::optional<JobStatus> {
            if (!is_running(current))
                return current;
            current = job_status::Killed {};
            return std::nullopt;
        });
        if (final_status)
            return StopOutcome {.kind = StopOutcomeKind::AlreadyFinished, .final_status = std::move(final_status)};
        found->second.token.cancel();
        kill_process_group(state);
        // The job stays in the map so its output can still be read.
        return StopOutcome {.kind = StopOutcomeKind::Stopped};
    });
}

std::optional<OutputSnapshot> BackgroundJobs::read_output(std::string_view id)
{
    const auto number = parse_job_id(id);
    if (!number)
        return std::nullopt;
    auto entry = m_registry.with_lock([&](Registry& registry) -> std::optional<Entry> {
        auto found = registry.jobs.find(*number);
        if (found == registry.jobs.end())
            return std::nullopt;
        return found->second;
    });
    if (!entry)
        return std::nullopt;
    JobState& state = *entry->state;
    JobStatus status = state.status_copy();
    const bool running = is_running(status);
    const auto whole = running ? OutputRing::Whole::No : OutputRing::Whole::Yes;
    auto [out, err] = state.output.with_lock([&](JobState::Rings& rings) {
        return std::pair {rings.standard_output.take(whole), rings.standard_error.take(whole)};
    });
    if (!running)
        set_read_after_exit(state);
    return OutputSnapshot {
        .command = std::move(entry->command),
        .standard_output = std::move(out.bytes),
        .standard_output_dropped = out.dropped,
        .standard_error = std::move(err.bytes),
        .standard_error_dropped = err.dropped,
        .status = std::move(status),
        .elapsed = std::chrono::steady_clock::now() - entry->started,
    };
}

bool BackgroundJobs::has_live_jobs() const
{
    return m_registry.with_lock([](const Registry& registry) {
        return std::any_of(registry.jobs.begin(), registry.jobs.end(), [&](const auto& item) {
            JobState& state = *item.second.state;
            if (is_running(state.status_copy()))
                return true;
            return registry.sink != nullptr && !state.notice_delivered.load() && !state.read_after_exit.load();
        });
    });
}

void BackgroundJobs::flush_finished()
{
    struct Owed {
        std::uint64_t number = 0;
        std::string command {};
        std::shared_ptr<JobState> state {};
    };
    std::shared_ptr<CompletionSink> sink;
    auto owed = m_registry.with_lock([&](Registry& registry) {
        sink = registry.sink;
        std::vector<Owed> list;
        for (const auto& [number, entry] : registry.jobs) {
            JobState& state = *entry.state;
            if (!is_running(state.status_copy()) && !state.notice_delivered.load() && !state.read_after_exit.load())
                list.push_back(Owed {.number = number, .command = entry.command, .state = entry.state});
        }
        return list;
    });
    for (const auto& job : owed)
        settle_notice(*job.state, job.number, job.command, sink.get(), *m_completion_signal, NoticeCaller::Redelivery);
}

std::vector<FinishedJob> BackgroundJobs::take_unread_finished()
{
    auto taken = m_registry.with_lock([](Registry& registry) {
        std::map<std::uint64_t, Entry> unread;
        for (auto it = registry.jobs.begin(); it != registry.jobs.end();) {
            JobState& state = *it->second.state;
            if (is_running(state.status_copy())) {
                // It ends with this registry and will never notify.
                set_handed_off(state);
                ++it;
            } else if (state.read_after_exit.load()) {
                ++it;
            } else {
                unread.insert(registry.jobs.extract(it++));
            }
        }
        return unread;
    });
    // The entries are copied out as data after the registry lock; a finished job's watcher no longer
    // writes its rings, and its own locks keep the copy whole.
    std::vector<FinishedJob> finished;
    finished.reserve(taken.size());
    for (auto& [number, entry] : taken) {
        JobState& state = *entry.state;
        auto rings = state.output.with_lock([](JobState::Rings& current) { return std::exchange(current, {}); });
        finished.push_back(FinishedJob {
            .number = number,
            .command = std::move(entry.command),
            .started = entry.started,
            .status = state.status_copy(),
            .standard_output = std::move(rings.standard_output),
            .standard_error = std::move(rings.standard_error),
            .notice_delivered = state.notice_delivered.load(),
        });
    }
    return finished;
}

std::expected<void, std::string> BackgroundJobs::adopt_and_redeliver(std::vector<FinishedJob> previous)
{
    const std::size_t resident = m_registry.with_lock([](const Registry& registry) { return registry.jobs.size(); });
    if (resident != 0)
        return std::unexpected(
            fmt::format("adopt_and_redeliver requires a standup-fresh registry (found {} resident job(s))", resident));

    std::map<std::uint64_t, Entry> moved;
    for (auto& job : previous) {
        auto state = std::make_shared<JobState>();
        state->status.with_lock([&](JobStatus& current) { current = job.status; });
        state->output.with_lock([&](JobState::Rings& rings) {
            rings.standard_output = std::move(job.standard_output);
            rings.standard_error = std::move(job.standard_error);
        });
        state->notice_delivered.store(job.notice_delivered);
        moved.insert_or_assign(job.number, Entry {.command = std::move(job.command), .started = job.started, .token = {}, .state = std::move(state)});
    }

    std::shared_ptr<CompletionSink> sink;
    std::vector<std::pair<std::uint64_t, Entry>> adopted(moved.begin(), moved.end());
    m_registry.with_lock([&](Registry& registry) {
        sink = registry.sink;
        for (auto& [number, entry] : moved) {
            registry.next_id = std::max(registry.next_id, number + 1);
            registry.jobs.insert_or_assign(number, std::move(entry));
        }
    });
    for (const auto& [number, entry] : adopted)
        settle_notice(*entry.state, number, entry.command, sink.get(), *m_completion_signal, NoticeCaller::Redelivery);
    return {};
}

void BackgroundJobs::kill_all()
{
    m_registry.with_lock([](Registry& registry) {
        for (auto& [number, entry] : registry.jobs) {
            JobState& state = *entry.state;
            const bool was_running = state.status.with_lock([](JobStatus& current) {
                if (!is_running(current))
                    return false;
                current = job_status::Killed {};
                return true;
            });
            if (!was_running)
                continue;
            set_handed_off(state);
            entry.token.cancel();
            kill_process_group(state);
        }
        registry.jobs.clear();
    });
}

} // namespace vaziror_ururu::exec
