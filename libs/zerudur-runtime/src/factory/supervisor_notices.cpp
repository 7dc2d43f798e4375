#include "zerudur_runtime/factory/supervisor_notices.h"

#include "platform/cause.h"
#include "platform/log.h"
#include "zerudur_runtime/factory/ingress_items.h"
#include "zerudur_runtime/factory/role_catalogue.h"
#include "zerudur_runtime/registry/registry.h"

#include <fmt/format.h>

namespace zerudur_runtime::factory {

namespace {

namespace schema = zerudur_events::schema;
namespace job_status = vaziror_ururu::exec::job_status;

// Only the notice warnings use their module path as the log target.
constexpr std::string_view kLogTarget = "zerudur_runtime::factory::supervisor_notices";

constexpr std::string_view kPartyPooperLabel = "party-pooper";

constexpr std::string_view kUnverifiedFindings = "\nTreat its findings as unverified and check them before relying on them.";

constexpr std::string_view kPartyPooperDisclaimer
    = "\nThis critique is deliberately harsh and argues one side by design, so it mixes real findings with plausible-sounding "
      "nonsense. Do not accept any of it on its face: establish that each objection is a REAL issue before acting on it or "
      "passing it on. An objection that reads wording literally to mean an extreme it plainly was never meant to claim is not a "
      "finding. Discard that kind and use common sense.";

PromptSource zerudur_source(ZerudurReason reason, const std::optional<std::string>& accountable_agent)
{
    PromptSource::Zerudur zerudur {.reason = reason, .accountable_agent = std::nullopt};
    if (accountable_agent.has_value())
        zerudur.accountable_agent.emplace(*accountable_agent);
    return PromptSource {std::move(zerudur)};
}

std::optional<std::string> ruler_name(const schema::RulerProvenance& ruler, std::string_view supervisor_handle)
{
    if (std::holds_alternative<schema::RulerProvenance::Operator>(ruler.value))
        return std::string("the operator");
    if (const auto* agent = std::get_if<schema::RulerProvenance::Agent>(&ruler.value)) {
        // The supervisor ruled its own child's escalation and already knows the outcome.
        if (agent->handle == supervisor_handle)
            return std::nullopt;
        return fmt::format("`{}` ({})", agent->handle, schema::slug(agent->role));
    }
    return std::nullopt;
}

} // namespace

NoticeRoute NoticeRoute::to_registry(registry::RegistryRef registry)
{
    return NoticeRoute([registry = std::move(registry)](std::string_view recipient,
                                                        zerudur_core::ingress::IngressItem item) -> std::optional<Result> {
        auto strong = registry.lock();
        if (!strong)
            return std::nullopt;
        auto delivered = strong->deliver_to_session(recipient, std::move(item));
        if (!delivered)
            return Result(std::unexpected(delivered.error().to_string()));
        return Result {};
    });
}

std::optional<NoticeRoute::Result> NoticeRoute::deliver(std::string_view recipient, zerudur_core::ingress::IngressItem item) const
{
    if (!m_deliver)
        return std::nullopt;
    return m_deliver(recipient, std::move(item));
}

SupervisorKind supervisor_kind_of(schema::SenderRole role)
{
    switch (role) {
    case schema::SenderRole::Orchestrator:
        return SupervisorKind::Orchestrator;
    case schema::SenderRole::Leader:
        return SupervisorKind::Leader;
    case schema::SenderRole::Tav:
        return SupervisorKind::RootAssistant;
    default:
        return SupervisorKind::Other;
    }
}

SupervisorKind supervisor_kind_of_handle(std::string_view supervisor_handle, std::optional<schema::SenderRole> live_role)
{
    if (live_role)
        return supervisor_kind_of(*live_role);
    if (const auto parts = zerudur_events::split_uuid_suffix(supervisor_handle)) {
        if (parts->prefix == role_entry(schema::AgentRole::Orchestrator).label)
            return SupervisorKind::Orchestrator;
        if (parts->prefix == role_entry(schema::AgentRole::Leader).label)
            return SupervisorKind::Leader;
    }
    return SupervisorKind::Other;
}

std::string rule_agent_instruction(std::string_view child_handle, std::optional<zerudur_events::EventSeq> escalation_seq,
                                   SupervisorKind supervisor)
{
    if (!escalation_seq) {
        if (supervisor == SupervisorKind::RootAssistant)
            return "A ruling cannot target it; resolve the question it raised if it stays stuck.";
        return "A ruling cannot target it; escalate this yourself if it stays stuck.";
    }
    switch (supervisor) {
    case SupervisorKind::Orchestrator:
    case SupervisorKind::Leader:
        return fmt::format("Approve or deny it with RuleAgent (agent=`{}`, escalation_seq={}, verdict=proceed|abort), or escalate this "
                           "yourself if you cannot resolve it.",
                           child_handle, *escalation_seq);
    case SupervisorKind::RootAssistant:
        return "Approve or deny it through your escalation surface, or resolve the question it raised.";
    case SupervisorKind::Other:
        break;
    }
    return "You cannot rule this from where you sit; escalate it up to your own supervisor if you cannot resolve it.";
}

std::string drive_completed_text(std::string_view child_handle, std::string_view report)
{
    return fmt::format("Your agent `{}` completed the turn you drove:\n\n{}", child_handle, report);
}

std::string escalation_filed_text(std::string_view child_handle, zerudur_events::EventSeq seq, std::string_view summary,
                                  SupervisorKind supervisor)
{
    return fmt::format("Your agent `{}` filed an escalation (seq {}); the escalated action is FROZEN until it is ruled: {}\n\nThe agent "
                       "keeps working on anything else it has and goes idle when it runs out — your ruling wakes it with the outcome."
                       "\n\n{}",
                       child_handle, seq, summary, rule_agent_instruction(child_handle, seq, supervisor));
}

std::optional<std::string> escalation_ruled_text(std::string_view child_handle, std::string_view supervisor_handle, SupervisorKind supervisor,
                                                 const schema::RulerProvenance& ruler, const zerudur_core::run::TurnOutcome& outcome)
{
    auto ruler_text = ruler_name(ruler, supervisor_handle);
    if (!ruler_text)
        return std::nullopt;
    using zerudur_core::run::TurnOutcome;
    if (const auto* answered = std::get_if<TurnOutcome::Answered>(&outcome.value)) {
        if (!answered->answer)
            return std::nullopt;
        return fmt::format("Your agent `{}`'s escalation was ruled on by {}; it applied the decision and its turn completed:\n\n{}",
                           child_handle, *ruler_text, *answered->answer);
    }
    if (const auto* ended = std::get_if<TurnOutcome::Ended>(&outcome.value)) {
        return fmt::format("Your agent `{}`'s escalation was ruled on by {}; the ruling was applied but the continued turn then ended "
                           "without completing: {}",
                           child_handle, *ruler_text, ended->reason);
    }
    if (const auto* parked = std::get_if<TurnOutcome::ParkedOnEscalation>(&outcome.value)) {
        if (parked->escalation_seq) {
            return fmt::format("Your agent `{}`'s escalation was ruled on by {}, but it ESCALATED AGAIN and is parked awaiting another "
                               "ruling (escalation seq {}): {}\n\n{}",
                               child_handle, *ruler_text, *parked->escalation_seq, parked->text,
                               rule_agent_instruction(child_handle, parked->escalation_seq, supervisor));
        }
        return fmt::format("Your agent `{}`'s escalation was ruled on by {}, but it ESCALATED AGAIN and its fresh park carried no durable "
                           "escalation seq to rule against: {}\n\n{}",
                           child_handle, *ruler_text, parked->text, rule_agent_instruction(child_handle, std::nullopt, supervisor));
    }
    return std::nullopt;
}

void ChildNotifier::deliver_child_notice(std::string_view recipient, ZerudurReason reason, std::string text) const
{
    auto delivered = m_route.deliver(recipient, new_directive_envelope(zerudur_source(reason, m_child), std::move(text)));
    if (delivered && !*delivered) {
        platform::log::warn(kLogTarget, "a child notice could not be delivered",
                            {{"child", m_child}, {"recipient", recipient}, {"reason", schema::slug(reason)}, {"error", delivered->error()}});
    }
}

void ChildNotifier::notify_drive_completed(std::string_view recipient, std::string_view report) const
{
    deliver_child_notice(recipient, ZerudurReason::FinalReport, drive_completed_text(m_child, report));
}

void ChildNotifier::notify_escalation_filed(zerudur_events::EventSeq seq, std::string_view summary) const
{
    deliver_child_notice(m_supervisor, ZerudurReason::EscalationNotice, escalation_filed_text(m_child, seq, summary, m_supervisor_kind));
}

void ChildNotifier::notify_escalation_ruled(const schema::RulerProvenance& ruler, const zerudur_core::run::TurnOutcome& outcome) const
{
    auto text = escalation_ruled_text(m_child, m_supervisor, m_supervisor_kind, ruler, outcome);
    if (text)
        deliver_child_notice(m_supervisor, ZerudurReason::EscalationNotice, std::move(*text));
}

void SupervisorSessionNotifier::escalation_parked(zerudur_events::EventSeq escalation_seq, std::string_view description)
{
    m_notifier.notify_escalation_filed(escalation_seq, description);
}

void SupervisorSessionNotifier::report_to_ruler(const schema::RulerProvenance& ruler, const zerudur_core::run::TurnOutcome& outcome)
{
    m_notifier.notify_escalation_ruled(ruler, outcome);
}

std::optional<std::string> background_job_finished_text(std::string_view job_id, std::string_view label,
                                                        const vaziror_ururu::exec::JobStatus& status)
{
    const std::string tail = fmt::format("Read its accumulated output with TaskOutput(task_id=\"{}\").", job_id);
    if (const auto* exited = std::get_if<job_status::Exited>(&status)) {
        if (exited->code)
            return fmt::format("Your background job `{}` (`{}`) finished: exited with code {}. {}", job_id, label, *exited->code, tail);
        return fmt::format("Your background job `{}` (`{}`) finished: terminated by a signal. {}", job_id, label, tail);
    }
    if (std::holds_alternative<job_status::Killed>(status))
        return fmt::format("Your background job `{}` (`{}`) was stopped. {}", job_id, label, tail);
    if (const auto* failed = std::get_if<job_status::Failed>(&status))
        return fmt::format("Your background job `{}` (`{}`) finished with a failure: {}. {}", job_id, label, failed->error, tail);
    return std::nullopt;
}

bool BackgroundJobNotifier::deliver(std::string_view job_id, std::string_view label, const vaziror_ururu::exec::JobStatus& status) const
{
    auto text = background_job_finished_text(job_id, label, status);
    if (!text)
        return true;
    auto delivered = m_route.deliver(m_owner, new_directive_envelope(zerudur_source(ZerudurReason::BackgroundComplete, std::nullopt), *text));
    if (!delivered)
        return false;
    if (!*delivered) {
        platform::log::warn(kLogTarget, "a background-job completion notice could not be delivered to the session",
                            {{"session", m_owner}, {"error", delivered->error()}, {"text", *text}});
        return false;
    }
    return true;
}

void BackgroundJobNotifier::notify_background_job_finished(std::string_view job_id, std::string_view label,
                                                           const vaziror_ururu::exec::JobStatus& status) const
{
    (void)deliver(job_id, label, status);
}

bool BackgroundJobNotifier::deliver_completion(std::string_view job_id, std::string_view command, const vaziror_ururu::exec::JobStatus& status)
{
    return deliver(job_id, command, status);
}

std::string background_subagent_finished_text(const BackgroundSubagentRecord& record)
{
    if (const auto* failed = std::get_if<SpawnError>(&record.outcome)) {
        return fmt::format("Your background subagent `{}` (task {}) could not run to completion — the spawn mechanism failed: {}.", record.name,
                           record.task_id.to_string(), platform::render_chain(failed->to_string(), failed->cause));
    }
    std::string text = std::get<BackgroundSubagentRecord::Finished>(record.outcome).report;
    text += kUnverifiedFindings;
    if (record.role == kPartyPooperLabel)
        text += kPartyPooperDisclaimer;
    return text;
}

void BackgroundSubagentNotifier::notify_background_subagent_finished(const BackgroundSubagentRecord& record) const
{
    std::string text = background_subagent_finished_text(record);
    auto delivered = m_route.deliver(m_spawner, new_directive_envelope(zerudur_source(ZerudurReason::BackgroundComplete, std::nullopt), text));
    if (delivered && !*delivered) {
        platform::log::warn(kLogTarget, "a background-completion notice could not be delivered to the spawning session",
                            {{"session", m_spawner},
                             {"subagent", record.name},
                             {"task_id", record.task_id.to_string()},
                             {"error", delivered->error()}});
    }
}

} // namespace zerudur_runtime::factory
