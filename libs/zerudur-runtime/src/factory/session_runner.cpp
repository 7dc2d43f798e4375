#include "zerudur_runtime/factory/session_runner.h"

#include "platform/log.h"
#include "zerudur_events/error.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/memory.h"
#include "zerudur_runtime/registry/registry.h"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <stop_token>
#include <utility>

namespace zerudur_runtime::factory {

namespace {

namespace reg = registry;
namespace run = zerudur_core::run;

constexpr std::string_view kLogTarget = "zerudur_runtime::factory::session_runner";

// The four groups the runner sorts a run's result into; they decide the subtree stop, the session token's
// release and the session drain.
enum class EndGroup : std::uint8_t { QuietEnd, Suspension, Frozen, Terminal };

EndGroup group_of(const RunResult& result)
{
    const auto* end = std::get_if<run::RunEnd>(&result.value);
    if (end == nullptr)
        return EndGroup::Terminal;
    if (end->is<run::RunEnd::Completed>() || end->is<run::RunEnd::Cancelled>())
        return EndGroup::QuietEnd;
    if (end->is<run::RunEnd::Suspended>())
        return EndGroup::Suspension;
    if (end->is<run::RunEnd::AwaitingHuman>())
        return EndGroup::Frozen;
    return EndGroup::Terminal;
}


// Cancels the run-scope token when released, so a runner that leaves early never leaves its run's
// tools running.
class CancelOnRelease {
public:
    explicit CancelOnRelease(platform::CancellationToken token)
        : m_token(std::move(token))
    {
    }
    CancelOnRelease(const CancelOnRelease&) = delete;
    CancelOnRelease& operator=(const CancelOnRelease&) = delete;
    ~CancelOnRelease() { release(); }

    void release()
    {
        if (m_armed) {
            m_armed = false;
            m_token.cancel();
        }
    }

private:
    platform::CancellationToken m_token;
    bool m_armed = true;
};

// The drain of a session's new log events to the memory consolidator. Any failure is its text.
std::expected<void, std::string> drain_session_to_consolidator(const SessionRunServices& services, const std::string& project_scope,
                                                               const zerudur_events::TaskId& task,
                                                               const zerudur_events::writer::EventWriterHandle& writer,
                                                               const SessionHandle& handle)
{
    const std::string key = task.to_string();
    const zerudur_events::EventSeq cursor = KV_TRY(services.memory->compaction_cursor(key));
    const zerudur_events::EventSeq last = writer.last_seq();
    const zerudur_events::EventSeq from
        = cursor == std::numeric_limits<zerudur_events::EventSeq>::max() ? cursor : cursor + 1;

    auto read = [path = writer.path(), from, last]() -> std::expected<std::vector<zerudur_events::reader::StoredEvent>, std::string> {
        auto reader = zerudur_events::reader::EventReader::open(path);
        if (!reader)
            return std::unexpected(zerudur_events::error_chain_text(reader.error()));
        auto events = reader->range(from, last);
        if (!events)
            return std::unexpected(zerudur_events::error_chain_text(events.error()));
        return std::move(events).value();
    };
    std::expected<std::vector<zerudur_events::reader::StoredEvent>, std::string> events;
    if (services.blocking_pool) {
        auto joined = services.blocking_pool->submit("session-drain-read", std::move(read)).recv(std::stop_token {});
        if (!joined)
            return std::unexpected(std::string("the session drain's log read was dropped before it answered"));
        if (!joined->has_value())
            return std::unexpected(joined->error().to_string());
        events = std::move(**joined);
    } else {
        events = read();
    }
    if (!events)
        return std::unexpected(std::move(events).error());

    auto projection = KV_TRY(services.memory->project_session_events(project_scope, key, std::move(events).value()));
    if (services.consolidator) {
        for (std::size_t tick = 0; tick < projection.consolidator_ticks; ++tick)
            services.consolidator->start_tick(project_scope);
    }
    for (auto& claim : projection.claim_ids) {
        zerudur_events::schema::ConsolidationRequested requested {
            .kind = zerudur_events::schema::ConsolidationKind::Pre,
            .project_scope = project_scope,
            .claim_id = std::move(claim),
        };
        auto appended = writer.append(zerudur_events::schema::EventPayload {std::move(requested)}, handle);
        if (!appended)
            return std::unexpected(zerudur_events::error_chain_text(appended.error()));
    }
    return {};
}

} // namespace

std::optional<std::string> run_failure_text(const RunResult& result, std::string_view label)
{
    if (const auto* panicked = std::get_if<RunResult::Panicked>(&result.value))
        return fmt::format("the {} session task panicked: {}", label, panicked->message);
    if (const auto* error = std::get_if<run::RunError>(&result.value))
        return zerudur_events::error_chain_text(*error);
    return std::nullopt;
}

void record_session_end(const RegistryRef& registry, const SessionHandle& handle, const zerudur_events::TaskId& task, SessionEnd end)
{
    if (auto live = registry.lock())
        live->on_session_exit(handle, task, session_exit_of(end));
}

namespace {

// A child winds down when it is not frozen and its stop token fired or its queue closed.
bool has_winding_child(reg::StandardCoordinatorRegistry& registry, std::string_view handle)
{
    return registry.with_roster([&](const reg::Roster& roster) {
        for (const auto& [child, entry] : roster.live) {
            if (entry.summary.parent != handle || entry.summary.frozen != 0)
                continue;
            if (entry.park_token.is_cancelled() || entry.inbound_closed)
                return true;
        }
        return false;
    });
}

} // namespace

void await_children_wind_down(const RegistryRef& weak, std::string_view handle)
{
    std::optional<platform::BroadcastReceiver<reg::RosterChange>> changes;
    if (auto registry = weak.lock())
        changes.emplace(registry->subscribe_changes());
    if (!changes)
        return;
    while (true) {
        {
            auto registry = weak.lock();
            if (!registry || !has_winding_child(*registry, handle))
                return;
        }
        auto change = changes->recv(std::stop_token {});
        if (!change && change.error().kind == platform::WaitErrorKind::Closed)
            return;
    }
}

void await_children_wind_down(reg::StandardCoordinatorRegistry& registry, std::string_view handle)
{
    // Subscribed before the first look, so a change between the look and the wait is not missed.
    auto changes = registry.subscribe_changes();
    while (has_winding_child(registry, handle)) {
        auto change = changes.recv(std::stop_token {});
        if (!change && change.error().kind == platform::WaitErrorKind::Closed)
            return;
    }
}

void run_assembled_session(SessionRunInput input)
{
    // Tokens: the stop token, the session's log (which this task owns from here to its close) with the
    // runner's own writer handle, and the run-scope token with its guard. The run-scope token is a
    // child of the session token, so a despawn reaches the run through it.
    const platform::CancellationToken stop_token = input.ingress.clone_token_b();
    std::optional<zerudur_events::writer::EventLog> log = std::exchange(input.session.components.log, std::nullopt);
    std::optional<zerudur_events::writer::EventWriterHandle> writer {input.session.components.writer};
    const platform::CancellationToken run_scope = input.session_token.child();
    CancelOnRelease run_scope_guard {run_scope};

    // The host follows the session's log from here; the start tip is taken before the run appends.
    if (writer && input.services && input.services->tail_launcher) {
        if (auto launcher = input.services->tail_launcher()) {
            // Background subagents, fresh or resumed, are the runs labelled as such.
            launcher->launch(SessionTailStart {
                .handle = input.handle,
                .scope_key = input.project_scope,
                .writer = *writer,
                .start_tip = writer->last_seq(),
                .subagent = input.label == kLabelSubagent,
                .token = input.session_token,
            });
        }
    }

    // The run, with any panic inside it captured as the run's result.
    RunResult result {run::RunEnd {run::RunEnd::Completed {}}};
    {
        auto session = std::move(input.session);
        try {
            auto end = run::run_bracket(input.run_start, session, input.ingress, run_scope, input.services ? input.services->supervision.get() : nullptr,
                                        input.answer_route.get());
            if (end)
                result.value = std::move(end).value();
            else
                result.value = std::move(end).error();
        } catch (...) {
            result.value = RunResult::Panicked {current_panic_message()};
        }
        // The run's hold on the log's writer and readers ends here, before the writer drain.
    }
    const bool stopped_before_end = stop_token.is_cancelled();
    const EndGroup group = group_of(result);

    // Failure: the failure text and the Orchestrator fault report.
    const std::optional<std::string> failure_text = run_failure_text(result, input.label);
    if (failure_text && input.project) {
        if (auto registry = input.registry.lock())
            registry->report_orchestrator_fault(*input.project, input.handle, *failure_text);
    }

    // Subtree stop: stop the subtree after a suspension or a terminal end.
    if (group == EndGroup::Suspension || group == EndGroup::Terminal) {
        stop_token.cancel();
        if (!stopped_before_end) {
            if (auto registry = input.registry.lock())
                registry->stop_live_subtree(input.handle);
        }
    }

    // Children: wait for stopping children to leave.
    if (stop_token.is_cancelled())
        await_children_wind_down(input.registry, input.handle);

    // Token release: the session token (kept for a frozen run, whose ruling redrives it later), then the run scope.
    if (group != EndGroup::Frozen)
        input.session_token.cancel();
    run_scope_guard.release();

    // Session drain: after a clean end only.
    if (const auto* end = std::get_if<run::RunEnd>(&result.value); end != nullptr && input.project_scope && input.services
                                                                     && input.services->memory) {
        if (auto registry = input.registry.lock()) {
            const bool drains = group == EndGroup::QuietEnd
                                || (group == EndGroup::Suspension && (!stopped_before_end || registry->is_shutting_down()));
            registry.reset();
            if (drains) {
                auto drained = drain_session_to_consolidator(*input.services, *input.project_scope, input.task_id, *writer, input.handle);
                if (!drained) {
                    platform::log::warn(kLogTarget, "session drain to the consolidator failed; this scope's next consolidation activity picks up whatever was queued",
                                        {{"error", drained.error()}, {"agent", input.handle}});
                }
            }
        }
    }

    // Background jobs: the session that borrowed the table is gone; the table kills what still runs
    // and joins its watchers here, on this task, while the log still takes what they report.
    input.jobs.reset();

    // Writer drain, on this task: the writer runs what was queued and stops, so when it returns the
    // session's log is complete on disk.
    writer.reset();
    if (log)
        log->close();

    // End: the end-of-session line and the end value.
    SessionEnd end_value {SessionEnd::Ended {run::RunEnd {run::RunEnd::Completed {}}}};
    if (const auto* clean = std::get_if<run::RunEnd>(&result.value)) {
        end_value = SessionEnd {SessionEnd::Ended {*clean}};
    } else if (std::holds_alternative<RunResult::Panicked>(result.value)) {
        platform::log::error(kLogTarget, fmt::format("the {} session task panicked", input.label),
                             {{"error", *failure_text}});
        end_value = SessionEnd {SessionEnd::Failed {*failure_text}};
    } else {
        const auto& error = std::get<run::RunError>(result.value);
        const std::string own_text = error.to_string();
        platform::log::error(kLogTarget, fmt::format("the {} session ended with an infrastructure error", input.label),
                             {{"error", own_text}});
        end_value = SessionEnd {SessionEnd::Failed {*failure_text}};
    }

    // Report: the registry's record of the end.
    record_session_end(input.registry, input.handle, input.task_id, std::move(end_value));
}

platform::Task run_session_task(SessionRunInput input)
{
    std::string name = "session " + input.handle;
    return platform::Task::spawn(std::move(name), [input = std::move(input)](std::stop_token) mutable {
        run_assembled_session(std::move(input));
    });
}

std::string current_panic_message()
{
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        return text != nullptr ? std::string(text) : std::string("non-string panic payload");
    } catch (...) {
        return "non-string panic payload";
    }
}

} // namespace zerudur_runtime::factory
