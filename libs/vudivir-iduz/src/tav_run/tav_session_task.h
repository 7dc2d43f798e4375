// The task of one Tav session, from the stand-up's start signal to its end.
//
// Spawned by `build_tav_tools`, never restarted. It waits for the start signal (the stand-up sends it
// once the roster and the table know the session; a dropped signal releases it too), assembles the
// session through the production builders, hands it the finished jobs of the conversation's earlier
// session, maps the `TavDrive` onto the run loop (`Fresh`: a stand-up waiting for input; `Resume`;
// `Ruling`: a resume that redrives the frozen turn with the ruling) and runs it with the runtime's
// session runner, which performs the end duties every session shares. Tav has no re-home target and
// no answer route, and may wait on a human. After the run it reclaims the conversation's offloaded
// tool results when the run completed, leaves the finished, unread background jobs in the
// conversation's cell, and marks itself done (its log is closed by then).
#pragma once

#include "vudivir_iduz/tav_run/tav_runs.h"
#include "vudivir_iduz/tav_run/tav_session_table.h"

#include "platform/oneshot.h"
#include "platform/task.h"
#include "zerudur_runtime/factory/agent_factory_builders.h"
#include "zerudur_runtime/factory/session_runner.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vudivir_iduz::tav_run {

struct StartSignal {};

struct TavTaskInput {
    std::shared_ptr<zerudur_runtime::factory::StandardSessionBuilders> builders;
    std::filesystem::path data_dir;
    zerudur_events::TaskId conversation {};
    zerudur_runtime::factory::SessionHandle handle;
    std::optional<zerudur_events::writer::EventLog> log;
    std::vector<std::shared_ptr<const vaziror_ururu::Tool>> own_tools;
    std::shared_ptr<const zerudur_automode::gate::RuleSource> policy;
    zerudur_core::ingress::SessionIngress ingress;
    platform::CancellationToken session_token;
    TavDrive drive;
    std::shared_ptr<BackgroundJobsCell> jobs_cell;
    std::vector<vaziror_ururu::exec::FinishedJob> previous_jobs;
    zerudur_runtime::registry::RegistryRef registry;
    std::shared_ptr<const zerudur_runtime::factory::SessionRunServices> services;
    std::string scope_key;
    std::shared_ptr<SessionDone> done;
    platform::OneshotReceiver<StartSignal> start;
};

// What the run loop is started with for a drive.
[[nodiscard]] zerudur_core::run::RunStart run_start_for(const TavDrive& drive);

void run_tav_session(TavTaskInput input);
[[nodiscard]] platform::Task spawn_tav_session_task(TavTaskInput input);

} // namespace vudivir_iduz::tav_run
