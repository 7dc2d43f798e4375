// The registry-backed tool services: one registry operation per call, on behalf of the bound
// supervisor, with the registry's answers worded for the model that asked.
#include "zerudur_runtime/registry/registry_handle.h"

#include "zerudur_runtime/factory/ingress_items.h"
#include "zerudur_runtime/registry/registry.h"

#include <fmt/format.h>

namespace zerudur_runtime::registry {

namespace schema = zerudur_events::schema;
using schema::AgentRole;

namespace {

schema::PromptSource agent_source(const std::string& handle, schema::SenderRole role)
{
    return schema::PromptSource {schema::PromptSource::Agent {.handle = handle, .role = role}};
}

schema::AdjudicationVerdict verdict_of(bool abort)
{
    return abort ? schema::AdjudicationVerdict::Abort : schema::AdjudicationVerdict::Proceed;
}

// The role a supervisor may add to its team: all-rounders for an Orchestrator; designers, planners,
// implementers, auditors, documenters and ui-designers for a Leader.
bool in_peer_roster(AgentRole role, DriveMode mode)
{
    return is_drivable(role, mode);
}

std::string source_text(const RegistryError& error)
{
    return error.source ? error.source->to_string() : error.to_string();
}

} // namespace

// ---- The peer driver.

RegistryPeerDriver::RegistryPeerDriver(std::string supervisor, RegistryRef registry, DriveMode mode)
    : RegistryHandle(std::move(supervisor), std::move(registry))
    , m_mode(mode)
{
}

bool RegistryPeerDriver::drives_all_rounders() const
{
    return m_mode == DriveMode::Orchestrator;
}

std::string_view RegistryPeerDriver::noun() const
{
    return drives_all_rounders() ? "all-rounder" : "peer";
}

std::string RegistryPeerDriver::refusal(std::string_view peer, const RegistryError& error) const
{
    switch (error.kind) {
    case RegistryErrorKind::NoSuchSession:
        return fmt::format("DrivePeer: no peer answers to `{}` \u2014 it is not one of your peers, or it has already ended", peer);
    case RegistryErrorKind::Frozen:
        return fmt::format("DrivePeer: peer `{}` is frozen awaiting an operator ruling on an escalation and cannot take input until that is "
                           "resolved",
                           peer);
    case RegistryErrorKind::Closed:
        return fmt::format("DrivePeer: peer `{}` is shutting down and cannot take input", peer);
    case RegistryErrorKind::WakeFailed:
        return fmt::format("DrivePeer: peer `{}` could not be resumed: {}", peer, source_text(error));
    case RegistryErrorKind::Refused:
        break;
    }
    return fmt::format("DrivePeer: {}", error.to_string());
}

ServiceAnswer RegistryPeerDriver::spawn(AgentRole role, std::string mission) const
{
    const auto slug = schema::slug(role);
    if (!in_peer_roster(role, m_mode))
        return std::unexpected(fmt::format("DrivePeer could not stand up `{}`: a {} is outside this supervisor's peer roster", slug, slug));
    auto registry = upgrade();
    if (!registry)
        return std::unexpected(fmt::format("DrivePeer could not stand up `{}`: {}", slug, kRegistryShutDownText));
    const auto supervisor = registry->session_by_handle(bound());
    if (!supervisor || !supervisor->project) {
        return std::unexpected(fmt::format("DrivePeer could not stand up `{}`: the supervisor {} is not a live session of a project", slug,
                                           bound()));
    }
    auto peer = registry->stand_up_peer(*supervisor->project, bound(), role, {}, zerudur_events::TaskId {zerudur_events::new_v7_uuid()});
    if (!peer)
        return std::unexpected(fmt::format("DrivePeer could not stand up `{}`: {}", slug, peer.error().to_string()));

    const auto sender = drives_all_rounders() ? schema::SenderRole::Orchestrator : schema::SenderRole::Leader;
    auto delivered = registry->deliver_to_session(*peer, factory::new_directive_envelope(agent_source(bound(), sender), std::move(mission)));
    if (!delivered) {
        // The peer stays stood up; the caller learns its handle from the text.
        return std::unexpected(fmt::format("DrivePeer: the peer {} stood up but its mission could not be delivered: {}", *peer,
                                           delivered.error().to_string()));
    }
    if (drives_all_rounders()) {
        return fmt::format("Stood up all-rounder `{}` and delivered its mission; it is now working on its own in the shared project checkout. It "
                           "can message you when it has something \u2014 inspect its log to check progress. It stays available after "
                           "reporting: prompt this same handle to reuse it (waking it if dormant), or spawn another all-rounder for "
                           "independent concurrent work.",
                           *peer);
    }
    return fmt::format("Stood up peer `{}` ({}) and delivered its mission; it is now working on its own. It can message you when it has "
                       "something \u2014 inspect its log to check progress, and prompt, steer, rule, or despawn it by handle.",
                       *peer, slug);
}

ServiceAnswer RegistryPeerDriver::prompt(std::string_view peer, std::string instruction) const
{
    auto registry = upgrade();
    if (!registry)
        return std::unexpected(refusal(peer, RegistryError::closed(bound())));
    const auto sender = drives_all_rounders() ? schema::SenderRole::Orchestrator : schema::SenderRole::Leader;
    auto answer = registry->prompt_peer(bound(), peer, factory::new_directive_envelope(agent_source(bound(), sender), std::move(instruction)), m_mode);
    if (!answer)
        return std::unexpected(refusal(peer, answer.error()));
    return fmt::format("Delivered your prompt to {} `{}`; it is working on it (woken if it was dormant). Inspect its log or wait for it to "
                       "reach you \u2014 this does not block on its turn.",
                       noun(), peer);
}

ServiceAnswer RegistryPeerDriver::interrupt(std::string_view peer, std::string redirection) const
{
    auto registry = upgrade();
    if (!registry)
        return std::unexpected(refusal(peer, RegistryError::closed(bound())));
    const auto sender = drives_all_rounders() ? schema::SenderRole::Orchestrator : schema::SenderRole::Leader;
    auto answer = registry->interrupt_peer(bound(), peer, factory::make_steer_item(agent_source(bound(), sender), std::move(redirection)), m_mode);
    if (!answer)
        return std::unexpected(refusal(peer, answer.error()));
    return fmt::format("Delivered an interrupt to {} `{}`; it will redirect its current turn.", noun(), peer);
}

ServiceAnswer RegistryPeerDriver::rule(std::string_view peer, std::string rationale, bool abort, std::int64_t escalation_seq) const
{
    auto registry = upgrade();
    if (!registry)
        return std::unexpected(refusal(peer, RegistryError::closed(bound())));
    const auto sender = drives_all_rounders() ? schema::SenderRole::Orchestrator : schema::SenderRole::Leader;
    auto [item, reply] = factory::new_ruling_envelope(agent_source(bound(), sender), verdict_of(abort), escalation_seq, {}, rationale);
    auto answer = registry->prompt_peer(bound(), peer, std::move(item), m_mode);
    if (!answer)
        return std::unexpected(refusal(peer, answer.error()));
    return fmt::format("Delivered your ruling to {} `{}`; it will apply your decision and continue on its own. This does not block on the "
                       "continued turn \u2014 inspect its log for the result (or a refusal).",
                       noun(), peer);
}

ServiceAnswer RegistryPeerDriver::despawn(std::string_view peer, std::string_view reason) const
{
    auto registry = upgrade();
    if (!registry)
        return std::unexpected(refusal(peer, RegistryError::closed(bound())));
    const auto mode = drives_all_rounders() ? ChildDespawnMode::OversightRoles : ChildDespawnMode::WorkerRoles;
    auto outcome = registry->despawn_child(bound(), peer, mode);
    if (std::holds_alternative<child_despawn_outcome::NotAChild>(outcome))
        return std::unexpected(refusal(peer, RegistryError::no_such_session(std::string(peer))));
    if (const auto* failed = std::get_if<child_despawn_outcome::DespawnFailed>(&outcome))
        return std::unexpected(fmt::format("DrivePeer: {}", failed->text));
    return fmt::format("Despawned {} `{}` ({}); it left the team graph and its log is preserved.", noun(), peer, reason);
}

// ---- The Leader despawner.

ServiceAnswer RegistryLeaderDespawner::despawn_leader(std::string_view leader, std::string_view reason) const
{
    const auto not_found = fmt::format("DespawnLeader: no Leader answers to `{}` \u2014 it is not one of the Leaders you stood up, or it has "
                                       "already been torn down (a workflow that ends is reclaimed for you)",
                                       leader);
    auto registry = upgrade();
    if (!registry)
        return std::unexpected(fmt::format("DespawnLeader: `{}` could not be torn down: {}", leader, kRegistryShutDownText));
    auto wrong_role = registry->with_roster([&](const Roster& roster) -> std::optional<std::string> {
        const SessionSummary* summary = summary_for(roster, leader);
        if (summary && summary->parent == bound() && summary->role != AgentRole::Leader) {
            const auto role = summary->role ? std::string(schema::slug(*summary->role)) : std::string("none");
            return fmt::format("{} is not a Leader \u2014 its agent type is {}; this teardown despawns a Leader and its whole subtree", leader, role);
        }
        return std::nullopt;
    });
    if (wrong_role)
        return std::unexpected(fmt::format("DespawnLeader: {}", *wrong_role));
    auto outcome = registry->despawn_child(bound(), leader, ChildDespawnMode::Teardown);
    if (std::holds_alternative<child_despawn_outcome::NotAChild>(outcome))
        return std::unexpected(not_found);
    if (const auto* failed = std::get_if<child_despawn_outcome::DespawnFailed>(&outcome))
        return std::unexpected(fmt::format("DespawnLeader: `{}` could not be torn down: {}", leader, failed->text));
    return fmt::format("Tore down Leader `{}` and everything beneath it ({}). Their logs are preserved \u2014 inspect them for anything the run "
                       "produced. The Leader cannot be resumed; start the workflow again if the work is still wanted.",
                       leader, reason);
}

// ---- The ruling service.

ServiceAnswer RegistryRulingService::rule(std::string_view target, bool abort, std::int64_t escalation_seq, std::string rationale) const
{
    auto registry = upgrade();
    if (!registry)
        return std::unexpected(fmt::format("RuleAgent: agent `{}` is shutting down and cannot take a ruling", target));
    const auto sender = m_kind == RulerKind::Orchestrator ? schema::SenderRole::Orchestrator : schema::SenderRole::Leader;
    auto [item, reply] = factory::new_ruling_envelope(agent_source(bound(), sender), verdict_of(abort), escalation_seq, {}, rationale);
    auto answer = registry->rule_descendant(bound(), target, std::move(item));
    if (answer)
        return fmt::format("Delivered your ruling to `{}`; it will apply your decision and continue on its own. This does not block on the "
                           "continued turn \u2014 inspect its log for the result (or a refusal).",
                           target);
    const auto& error = answer.error();
    switch (error.kind) {
    case RegistryErrorKind::NoSuchSession:
        if (m_kind == RulerKind::Orchestrator) {
            return std::unexpected(fmt::format("RuleAgent: no agent answers to `{}` in your project subtree \u2014 it is not one of your Leaders "
                                               "or their peers, or it has already ended",
                                               target));
        }
        return std::unexpected(fmt::format("RuleAgent: no agent answers to `{}` in your subtree \u2014 it is not one of your peers or a "
                                           "subagent beneath them, or it has already ended",
                                           target));
    case RegistryErrorKind::Closed:
        return std::unexpected(fmt::format("RuleAgent: agent `{}` is shutting down and cannot take a ruling", target));
    case RegistryErrorKind::Frozen:
        return std::unexpected(fmt::format("RuleAgent: agent `{}` is frozen awaiting an OPERATOR ruling and cannot be ruled by you until that "
                                           "is resolved \u2014 it is in the operator's inbox",
                                           target));
    case RegistryErrorKind::WakeFailed:
        return std::unexpected(fmt::format("RuleAgent: agent `{}` could not be resumed to rule: {}", target, source_text(error)));
    case RegistryErrorKind::Refused:
        break;
    }
    return std::unexpected(fmt::format("RuleAgent: {}", error.to_string()));
}

// ---- The ruling relay.

std::expected<std::optional<std::string>, RegistryError> RegistryRulingRelay::notify_inspector(std::string notice) const
{
    auto registry = upgrade();
    if (!registry)
        return std::unexpected(RegistryError::closed(bound()));
    auto inspector = registry->cadence_child(bound(), CadenceRole::Inspector);
    if (!inspector)
        return std::optional<std::string> {};
    auto source = schema::PromptSource {schema::PromptSource::Zerudur {.reason = schema::ZerudurReason::EscalationNotice, .accountable_agent = bound()}};
    auto delivered = registry->deliver_to_session(*inspector, factory::new_directive_envelope(std::move(source), std::move(notice)));
    if (!delivered)
        return std::unexpected(std::move(delivered).error());
    return inspector;
}

std::expected<void, RegistryError> RegistryRulingRelay::notify_supervisor(std::string notice) const
{
    auto registry = upgrade();
    if (!registry)
        return std::unexpected(RegistryError::closed(bound()));
    auto source = schema::PromptSource {schema::PromptSource::Zerudur {.reason = schema::ZerudurReason::EscalationNotice, .accountable_agent = bound()}};
    return registry->deliver_to_session(bound(), factory::new_directive_envelope(std::move(source), std::move(notice)));
}

RegistryToolServices make_registry_tool_services(std::string supervisor, RegistryRef registry, RulerKind kind)
{
    const auto mode = kind == RulerKind::Orchestrator ? DriveMode::Orchestrator : DriveMode::Leader;
    RegistryToolServices services {
        .peer_driver = std::make_shared<const RegistryPeerDriver>(supervisor, registry, mode),
        .leader_despawner = nullptr,
        .ruling = std::make_shared<const RegistryRulingService>(supervisor, registry, kind),
        .ruling_relay = std::make_shared<const RegistryRulingRelay>(supervisor, registry),
    };
    if (kind == RulerKind::Orchestrator)
        services.leader_despawner = std::make_shared<const RegistryLeaderDespawner>(std::move(supervisor), std::move(registry));
    return services;
}

} // namespace zerudur_runtime::registry
