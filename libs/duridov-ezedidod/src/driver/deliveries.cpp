#include "duridov_ezedidod/driver/deliveries.h"

#include "platform/log.h"
#include "platform/utf8.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace duridov_ezedidod::driver {

namespace {

namespace schema = zerudur_events::schema;
using engine::PhaseOutcome;
using engine::WorkflowEngineError;

schema::PromptSource drive_source(const std::string& accountable)
{
    return schema::PromptSource {schema::PromptSource::Zerudur {.reason = schema::ZerudurReason::WorkflowDrive, .accountable_agent = accountable}};
}

} // namespace

std::expected<void, WorkflowEngineError> deliver_to_leader(engine::WorkflowEngine& engine, std::string_view phase, std::string text)
{
    auto item = zerudur_core::ingress::make_item(zerudur_core::ingress::MessageKind {}, drive_source(engine.leader_accountable), std::move(text));
    if (!engine.leader_ingress.send(std::move(item)))
        return std::unexpected(WorkflowEngineError::leader_drive(std::string(phase), "the Leader's ingress is closed"));
    return {};
}

std::expected<zerudur_core::ingress::OutcomeReceiver, WorkflowEngineError> deliver_phase_to_leader(engine::WorkflowEngine& engine, std::string_view phase,
                                                                                                   std::string text)
{
    auto [item, completion] = zerudur_core::ingress::prompt_with_outcome_item(drive_source(engine.leader_accountable), std::move(text));
    // A refused item comes back and is dropped here, which closes its completion signal.
    if (!engine.leader_ingress.send(std::move(item)))
        return std::unexpected(WorkflowEngineError::leader_drive(std::string(phase), "the Leader's ingress is closed"));
    return std::move(completion);
}

std::expected<void, WorkflowEngineError> deliver_to_orchestrator(engine::WorkflowEngine& engine, std::string_view phase, std::string text)
{
    auto item = zerudur_core::ingress::make_item(zerudur_core::ingress::MessageKind {}, drive_source(engine.orchestrator_accountable), std::move(text));
    if (!engine.orchestrator_ingress.send(std::move(item)))
        return std::unexpected(WorkflowEngineError::orchestrator_drive(std::string(phase), "the Orchestrator's ingress is closed"));
    return {};
}

std::expected<engine::DriverExit, WorkflowEngineError> settle_failed_delivery(const engine::WorkflowEngine& engine, std::string_view phase, WorkflowEngineError error)
{
    if (engine.parked_signal.is_cancelled())
        return engine::DriverExit {engine::DriverExit::Parked {std::string(phase)}};
    return std::unexpected(std::move(error));
}

void discard_stale_reports(engine::WorkflowEngine& engine, std::string_view awaited_phase)
{
    while (auto report = engine.reports.try_recv()) {
        platform::log::warn(kLogTarget, "discarding a stale phase report buffered before this delivery",
                            {{"awaiting", std::string(awaited_phase)}, {"reported", report->phase}});
    }
}

void discard_stale_verdicts(engine::WorkflowEngine& engine, std::string_view awaited_phase)
{
    while (auto verdict = engine.verdicts.try_recv()) {
        platform::log::warn(kLogTarget, "discarding a stale phase verdict buffered before this gate",
                            {{"awaiting", std::string(awaited_phase)}, {"ruled", verdict->phase()}});
    }
}

std::string join_artifact_kinds(const std::vector<std::string>& kinds)
{
    if (kinds.empty())
        return "none";
    return fmt::format("{}", fmt::join(kinds, ", "));
}

std::string phase_instruction_text(std::string_view workflow_id, const definition::PhaseSpec& phase, const std::optional<std::string>& rework_reason)
{
    std::string rework;
    if (rework_reason)
        rework = fmt::format("\n\nThis phase was RETURNED for rework \u2014 address this before reporting it complete again:\n{}", *rework_reason);
    return fmt::format("Execute workflow `{}` phase `{}` ({}).\n\n{}\n\nInput artifact kinds: {}. Read any with the `ReadArtifact` tool.\nProduce artifact kinds: {}.{}\n\nWhen this phase's work is done, report it complete with `ReportPhase` so the workflow advances.",
                       workflow_id, phase.name, definition::phase_kind_lowercase(phase.kind), phase.instruction, join_artifact_kinds(phase.consumes),
                       join_artifact_kinds(phase.produces), rework);
}

std::optional<std::string> check_phase_report(const definition::PhaseSpec& current, const engine::PhaseReport& report)
{
    if (report.phase != current.name) {
        return fmt::format("That report named phase `{}`, but the phase you are running is `{}`. Report `{}` with `ReportPhase` once its work is done.",
                           report.phase, current.name, current.name);
    }
    if (std::holds_alternative<PhaseOutcome::Skipped>(report.outcome.value) && current.kind == definition::PhaseKind::Integration) {
        return fmt::format("Phase `{}` is the workflow's integration gate and cannot be skipped. Wire the work together, prove each behavior end to end, and write the behavior report \u2014 or, if the whole does not hold together, report it FAILED with what is broken so your Orchestrator can rule on it.",
                           current.name);
    }
    return std::nullopt;
}

std::string escalation_stall_text(std::string_view leader_handle, std::string_view escalation_text, std::optional<zerudur_events::EventSeq> escalation_seq)
{
    if (escalation_seq) {
        return fmt::format("Your Leader `{0}` ended its phase turn with an escalation still open (escalation seq {1}), so the phase is stalled until it is ruled: {2}\n\nRule it with `RuleAgent` (agent=`{0}`, escalation_seq={1}, verdict=proceed|abort), or if you cannot resolve it, escalate it to the operator \u2014 the ruling wakes the Leader to finish the phase.",
                           leader_handle, *escalation_seq, escalation_text);
    }
    return fmt::format("Your Leader `{}` ended its phase turn on an escalation, but its report carried no durable escalation seq to rule against: {}\n\nEscalate it to the operator.",
                       leader_handle, escalation_text);
}

std::string phase_review_request(std::string_view workflow_id, const definition::PhaseSpec& phase, const engine::WorkflowRunState& state,
                                 const std::optional<std::string>& completion_detail)
{
    std::string words = "not reported";
    bool failed = false;
    bool completed = false;
    if (const auto status = state.phase_statuses.find(phase.name); status != state.phase_statuses.end()) {
        if (const auto* outcome = status->second.outcome()) {
            if (std::holds_alternative<PhaseOutcome::Completed>(outcome->value)) {
                words = "complete";
                completed = true;
            } else if (const auto* failure = std::get_if<PhaseOutcome::Failed>(&outcome->value)) {
                words = failure->reason.empty() ? std::string("FAILED") : fmt::format("FAILED ({})", failure->reason);
                failed = true;
            } else if (const auto* skipped = std::get_if<PhaseOutcome::Skipped>(&outcome->value)) {
                words = skipped->reason.empty() ? std::string("skipped") : fmt::format("skipped ({})", skipped->reason);
            }
        } else {
            words = "entered";
        }
    }
    const auto products = join_artifact_kinds(phase.produces);
    if (failed) {
        return fmt::format("Workflow `{}`: the Leader reported phase `{}` {} (product kinds: {}). A failed phase cannot be approved. Review the failure, then return it with `ReturnPhase` and a rework instruction so the Leader redoes it \u2014 or, if the plan itself is at fault, re-plan the remaining tail with `ComposeWorkflow` first.",
                           workflow_id, phase.name, words, products);
    }
    std::string detail;
    if (completed && completion_detail && !platform::is_blank(*completion_detail))
        detail = fmt::format("\n\nLeader completion detail (a claim; verify it against the log):\n{}\n", platform::trim_unicode_whitespace(*completion_detail));
    return fmt::format("Workflow `{}`: the Leader reported phase `{}` {} (product kinds: {}).{} Review it against what this phase was to achieve. Then rule: approve it to advance the workflow (you may re-plan the remaining tail with `ComposeWorkflow` first), or return it with a reason to send it back to the Leader for rework.",
                       workflow_id, phase.name, words, products, detail);
}

} // namespace duridov_ezedidod::driver
