// What the workflow driver says and how it says it: the deliveries to the Leader's and the
// Orchestrator's inbound queues, the emptying of stale mailbox entries before each delivery, and
// every text the driver sends, word for word.
#pragma once

#include "duridov_ezedidod/engine/workflow_engine.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duridov_ezedidod::driver {

inline constexpr std::string_view kLogTarget = "duridov_ezedidod::driver";

// Queues the text on the Leader's inbound queue: `LeaderDrive` when the queue is closed.
[[nodiscard]] std::expected<void, engine::WorkflowEngineError> deliver_to_leader(engine::WorkflowEngine& engine, std::string_view phase, std::string text);
// The same with a completion signal: the receiving end learns how the Leader's turn on the phase ended.
[[nodiscard]] std::expected<zerudur_core::ingress::OutcomeReceiver, engine::WorkflowEngineError> deliver_phase_to_leader(engine::WorkflowEngine& engine,
                                                                                                                        std::string_view phase, std::string text);
// Queues the text on the Orchestrator's inbound queue: `OrchestratorDrive` when it is closed.
[[nodiscard]] std::expected<void, engine::WorkflowEngineError> deliver_to_orchestrator(engine::WorkflowEngine& engine, std::string_view phase, std::string text);

// A failed delivery while the Leader's run parks is the parked outcome for the phase, else the error.
[[nodiscard]] std::expected<engine::DriverExit, engine::WorkflowEngineError> settle_failed_delivery(const engine::WorkflowEngine& engine, std::string_view phase,
                                                                                                   engine::WorkflowEngineError error);

void discard_stale_reports(engine::WorkflowEngine& engine, std::string_view awaited_phase);
void discard_stale_verdicts(engine::WorkflowEngine& engine, std::string_view awaited_phase);

[[nodiscard]] std::string join_artifact_kinds(const std::vector<std::string>& kinds);
[[nodiscard]] std::string phase_instruction_text(std::string_view workflow_id, const definition::PhaseSpec& phase, const std::optional<std::string>& rework_reason);
// None when the report is accepted, else the reply for the Leader.
[[nodiscard]] std::optional<std::string> check_phase_report(const definition::PhaseSpec& current, const engine::PhaseReport& report);
[[nodiscard]] std::string escalation_stall_text(std::string_view leader_handle, std::string_view escalation_text, std::optional<zerudur_events::EventSeq> escalation_seq);
[[nodiscard]] std::string phase_review_request(std::string_view workflow_id, const definition::PhaseSpec& phase, const engine::WorkflowRunState& state,
                                               const std::optional<std::string>& completion_detail);

} // namespace duridov_ezedidod::driver
