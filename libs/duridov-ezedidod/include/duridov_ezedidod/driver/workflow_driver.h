// The workflow driver: the task that carries one composed workflow from its first phase to its end
// on behalf of the workflow's Leader.
//
// The Leader's run builds the `WorkflowEngine` and runs `run_workflow_driver` as the body of its
// supervised one-shot task `workflow_driver`; the driver owns the engine until it returns. It keeps
// no state outside the Leader's log: each step is an appended event folded into the engine's run
// state, so a driver started again over the same log continues where the log says the workflow
// stands. Its waits race the stop signal against its queues, polling each in a random order so none
// is favoured; nothing is shared with the host but queue ends and the two signals.
#pragma once

#include "duridov_ezedidod/engine/workflow_engine.h"

#include <expected>

namespace duridov_ezedidod::driver {

// Composes (unless the log already holds the composition), tells the start notice, drives the phases
// and records the end. Parked and errors record nothing: the workflow stays in flight in the log.
[[nodiscard]] std::expected<engine::DriverExit, engine::WorkflowEngineError> run_workflow_driver(engine::WorkflowEngine& engine, engine::StartNotice start_notice);

// The phase step loop: choose, enter, hand out, wait for the report, record, request the review, wait
// for the ruling (committing re-plans at the gate), until every phase is settled, a stop, a park or
// an error.
[[nodiscard]] std::expected<engine::DriverExit, engine::WorkflowEngineError> drive_workflow_phases(engine::WorkflowEngine& engine);

} // namespace duridov_ezedidod::driver
