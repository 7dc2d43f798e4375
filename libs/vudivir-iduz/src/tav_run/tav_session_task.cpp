#include "tav_session_task.h"

#include "platform/log.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_runtime/root/offload_reclaim.h"

#include <fmt/format.h>

namespace vudivir_iduz::tav_run {

namespace {

namespace core = zerudur_core;
namespace factory = zerudur_runtime::factory;
namespace schema = zerudur_events::schema;

// Marks the task done on every way out, after everything it owned is released.
struct DoneOnExit {
    std::shared_ptr<SessionDone> done;
    ~DoneOnExit()
    {
        if (done)
            done->mark_done();
    }
};

// Whether this run closed its bracket as completed: the newest `run.finished` after `before` says so.
bool run_completed_after(const std::filesystem::path& log_path, zerudur_events::EventSeq before)
{
    auto reader = zerudur_events::reader::EventReader::open(log_path);
    if (!reader)
        return false;
    auto tip = reader->max_seq();
    if (!tip || !tip->has_value() || **tip <= before)
        return false;
    auto finished = reader->of_kind_in_range("run.finished", before + 1, **tip);
    if (!finished || finished->empty())
        return false;
    const auto* run_finished = std::get_if<schema::RunFinished>(&finished->back().payload.value);
    return run_finished != nullptr && std::holds_alternative<schema::RunOutcome::Completed>(run_finished->outcome.value);
}

} // namespace

core::run::RunStart run_start_for(const TavDrive& drive)
{
    if (std::holds_alternative<TavDrive::Fresh>(drive.value))
        return core::run::RunStart {core::run::RunStart::Standup {}};
    if (const auto* ruling = std::get_if<TavDrive::Ruling>(&drive.value))
        return core::run::RunStart {core::run::RunStart::Resume {.ruling = ruling->ruling}};
    return core::run::RunStart {core::run::RunStart::Resume {.ruling = std::nullopt}};
}

void run_tav_session(TavTaskInput input)
{
    DoneOnExit done_guard {input.done};
    // The signal or its dropped sender: either way the stand-up is over and the session may run.
    (void)input.start.recv(std::stop_token {});

    auto ready = input.builders->assemble_root_assistant(factory::RootAssistantOrder {
        .task = input.conversation,
        .start_mode = zerudur_runtime::registry::StartMode::ContinueSession,
        .resume_log = std::move(input.log),
        .own_tools = std::move(input.own_tools),
        .policy = std::move(input.policy),
    });
    if (!ready) {
        platform::log::error(kLogTarget, "Tav standup: could not assemble Tav", {{"error", ready.error().to_string()}});
        // Nothing runs over this slot: its token tells the next open that it is stale.
        input.session_token.cancel();
        return;
    }

    // Shared so the hibernation sweep can ask about running jobs; the sweep holds it only for its
    // question, and the cell lets go of it before this task does.
    std::shared_ptr<vaziror_ururu::exec::BackgroundJobs> jobs(std::move(ready->jobs));
    if (jobs && input.jobs_cell)
        input.jobs_cell->set_live(jobs);
    if (jobs && !input.previous_jobs.empty()) {
        if (auto adopted = jobs->adopt_and_redeliver(std::move(input.previous_jobs)); !adopted)
            platform::log::warn(kLogTarget, "Tav standup: the earlier session's background jobs were not adopted",
                                {{"error", adopted.error()}, {"tav", input.handle}});
    }

    const auto log_path = zerudur_events::store::task_events_db_path(input.data_dir, input.conversation);
    const zerudur_events::EventSeq tip_before = ready->session.components.writer.last_seq();
    // The table keeps the background jobs out of the runner's hands: the finished ones the model has
    // not read go to the conversation's next session.
    factory::run_assembled_session(factory::SessionRunInput {
        .session = std::move(ready->session),
        .jobs = nullptr,
        .run_start = run_start_for(input.drive),
        .ingress = std::move(input.ingress),
        .task_id = input.conversation,
        .services = input.services,
        .label = "Tav",
        .registry = input.registry,
        .project_scope = input.scope_key,
        .handle = input.handle,
        .project = std::nullopt,
        .answer_route = nullptr,
        .session_token = input.session_token,
    });

    if (run_completed_after(log_path, tip_before))
        zerudur_runtime::root::reclaim_root_offloads(input.data_dir, input.conversation, std::nullopt);
    if (jobs) {
        if (input.jobs_cell)
            input.jobs_cell->set_live({});
        auto finished = jobs->take_unread_finished();
        if (input.jobs_cell)
            input.jobs_cell->set_once(std::move(finished));
        jobs.reset();
    }
}

platform::Task spawn_tav_session_task(TavTaskInput input)
{
    std::string name = "session " + input.handle;
    return platform::Task::spawn(std::move(name), [input = std::move(input)](std::stop_token) mutable { run_tav_session(std::move(input)); });
}

} // namespace vudivir_iduz::tav_run
