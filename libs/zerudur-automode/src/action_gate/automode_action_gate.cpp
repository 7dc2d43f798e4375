#include "zerudur_automode/action_gate/automode_action_gate.h"

#include <system_error>

#include <fmt/format.h>

#include "zerudur_automode/classifier/request.h"
#include "gate/structural.h"
#include "zerudur_automode/gate/verdict.h"
#include "zerudur_core/model/session_model.h"

namespace zerudur_automode::action_gate {

namespace fs = std::filesystem;
namespace core_gate = zerudur_core::gate;
using gate::GateVerdict;
using redozuv_ivadidad::AskApprover;
using redozuv_ivadidad::PermissionMode;

namespace {

core_gate::GateDecision to_decision(GateVerdict verdict)
{
    return std::visit(
        [](auto&& value) -> core_gate::GateDecision {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, gate::verdict::Allow>) {
                return core_gate::decision::Allow {};
            } else if constexpr (std::is_same_v<T, gate::verdict::Refuse>) {
                return core_gate::decision::Deny {
                    .reason = std::move(value.reason), .by_classifier = value.by_classifier, .basis_fingerprint = std::move(value.fingerprint)};
            } else if constexpr (std::is_same_v<T, gate::verdict::Ask>) {
                return core_gate::decision::Escalate {.text = std::move(value.message), .floor = value.approver};
            } else {
                return core_gate::decision::Defer {.holder = std::move(value.holder), .path = std::move(value.path)};
            }
        },
        std::move(verdict.value));
}

core_gate::PendingGateDecision ready(GateVerdict verdict)
{
    return core_gate::PendingGateDecision::ready(to_decision(std::move(verdict)));
}

GateContext gate_context(const core_gate::GateCall& call)
{
    return GateContext {.working_directory = call.context.cwd.string(),
        .workspace_root = call.context.workspace_root ? std::optional<std::string>(call.context.workspace_root->string()) : std::nullopt,
        .handle = call.context.session_handle,
        .structural_role = call.actor.structural_role};
}

bool is_path_subject(const PermissionSubject& subject)
{
    return std::holds_alternative<subject::ReadPaths>(subject) || std::holds_alternative<subject::WritePaths>(subject)
        || std::holds_alternative<subject::DeletePaths>(subject);
}

// The structural checks of a ruled call: path subjects pass asks up to the ruler's level.
GateVerdict check_ruled_paths(const RuleSet& rules, const gate::AutomodeGate& components, const core_gate::GateCall& call,
    const GateContext& context, std::optional<AskApprover> ruler)
{
    if (const auto* read = std::get_if<subject::ReadPaths>(&call.subject))
        return gate::check_read_paths(rules, call.tool_name, read->paths, context, ruler);
    if (const auto* write = std::get_if<subject::WritePaths>(&call.subject))
        return gate::check_write_targets(rules, components, call.tool_name, "write", write->paths, context, ruler);
    if (const auto* remove = std::get_if<subject::DeletePaths>(&call.subject))
        return gate::check_write_targets(rules, components, call.tool_name, "delete", remove->paths, context, ruler);
    return gate::check_native_tool_paths(rules, components, call.tool_name, call.subject, context);
}

// What the agent reads when the rules cannot judge its command. Text that does not parse keeps the
// plain answer; a command that parses is told what the scan could not see through.
std::string unjudgeable_text(deny_match::Unjudgeable why)
{
    using deny_match::Unjudgeable;
    switch (why) {
    case Unjudgeable::None:
    case Unjudgeable::NotUtf8:
        break;
    case Unjudgeable::ExpandedProgram:
        return "your command runs a program whose name is built from an expansion, so the operator's rules cannot "
               "tell what runs; name the program literally";
    case Unjudgeable::ShellReadsInput:
        return "your command has a shell run a script it reads from standard input or a pipe, so the operator's rules "
               "cannot see that script; pass the script with -c or as a file instead";
    case Unjudgeable::ExpandedScript:
        return "your command hands a shell or eval a script built from expansions, so the operator's rules cannot see "
               "what runs; write the script out literally";
    case Unjudgeable::NestedTooDeep:
        return "your command nests shell scripts deeper than the operator's rules follow; run the inner command "
               "directly";
    case Unjudgeable::OverBudget:
        return "your command is too complex for the operator's rules to judge in reasonable time; split it into "
               "simpler commands";
    }
    return "your command was unparsable, try again with a simpler command if possible";
}

// The structural checks of what a shell command writes through redirections. A ruled call passes the
// asks that name no level (the ruler saw the command) and those its ruler's level covers.
std::optional<GateVerdict> check_command_writes(const RuleSet& rules, const gate::AutomodeGate& components,
    const subject::Described& described, deny_match::ScanCache& scan_cache, const GateContext& context,
    std::optional<AskApprover> ruler, bool ruled)
{
    const auto* command = std::get_if<subject::CommandDetail>(&described.detail);
    if (command == nullptr || command->kind != 0)
        return std::nullopt;
    if (!scan_cache)
        scan_cache = std::make_shared<const deny_match::ShellCommandScan>(deny_match::scan_shell_commands(command->command, false));
    const deny_match::ShellCommandScan& scan = **scan_cache;
    // Over budget, the scan may have missed any write: nothing about the command can be vouched for.
    if (scan.opaque && scan.why == deny_match::Unjudgeable::OverBudget && rules.mode != PermissionMode::AcceptAll)
        return GateVerdict::refuse(unjudgeable_text(scan.why));
    GateVerdict verdict = gate::check_shell_writes(rules, components, scan, context, ruler);
    if (const auto* ask = std::get_if<gate::verdict::Ask>(&verdict.value); ask != nullptr && ruled && !ask->approver)
        return std::nullopt;
    if (verdict.is_allow())
        return std::nullopt;
    return verdict;
}

} // namespace

std::shared_ptr<const RuleSet> resolve_effective_rules(
    const gate::RuleSource& rule_source, const gate::ModeOverrides& mode_overrides, std::string_view session_handle)
{
    auto rules = rule_source.current_rules();
    const auto mode = mode_overrides.mode_for(session_handle);
    if (!mode || *mode == rules->mode)
        return rules;
    auto overridden = std::make_shared<RuleSet>(*rules);
    overridden->mode = *mode;
    return overridden;
}

PathVisibility ReadPathFilter::classify(const fs::path& path) const
{
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error)
        canonical = path;
    const auto text = gate::rule_path_text(canonical, m_canonical_root);
    if (!text)
        return PathVisibility::Denied;
    const RuleSet& rules = *m_rules;
    if (rules.mode == PermissionMode::AcceptAll)
        return PathVisibility::Allowed;
    for (const auto& rule : rules.deny_rules) {
        if (!deny_match::tool_selector_matches(rule.selector, m_tool_name))
            continue;
        if (const auto* paths = std::get_if<deny_match::scope::Paths>(&rule.scope); paths && deny_match::path_glob_matches(paths->glob, *text))
            return PathVisibility::Denied;
    }
    for (const auto& rule : rules.ask_rules) {
        if (!deny_match::tool_selector_matches(rule.selector, m_tool_name))
            continue;
        if (std::holds_alternative<deny_match::scope::Any>(rule.scope))
            return PathVisibility::Ask;
        if (const auto* paths = std::get_if<deny_match::scope::Paths>(&rule.scope); paths && deny_match::path_glob_matches(paths->glob, *text))
            return PathVisibility::Ask;
    }
    return PathVisibility::Allowed;
}

std::optional<ReadPathFilter> RuleSnapshot::read_filter_for(
    std::string_view tool_name, std::string_view session_handle, const std::optional<fs::path>& workspace_root) const
{
    auto rules = resolve_effective_rules(m_components.rule_source(), m_components.mode_overrides(), session_handle);
    if (rules->mode == PermissionMode::AcceptAll)
        return std::nullopt;
    const auto targets_reads = [](const std::vector<deny_match::CompiledRule>& list) {
        for (const auto& rule : list) {
            if (rule.selector.kind == deny_match::ToolSelectorKind::FileRead)
                return true;
        }
        return false;
    };
    if (!targets_reads(rules->deny_rules) && !targets_reads(rules->ask_rules))
        return std::nullopt;
    std::optional<fs::path> canonical_root;
    if (workspace_root) {
        std::error_code error;
        fs::path root = fs::canonical(*workspace_root, error);
        if (!error)
            canonical_root = std::move(root);
    }
    return ReadPathFilter(std::string(tool_name), std::move(canonical_root), std::move(rules));
}

AutomodeActionGate::AutomodeActionGate(
    gate::AutomodeGate components, std::shared_ptr<classifier::ClassifierModel> classifier_model, classifier::ClassifierTiming timing)
    : m_components(std::move(components))
    , m_classifier_model(std::move(classifier_model))
    , m_timing(std::move(timing))
{
}

bool AutomodeActionGate::classifies() const
{
    return m_components.classification().has_value() && m_classifier_model != nullptr;
}

core_gate::PendingGateDecision AutomodeActionGate::judge_call(const core_gate::GateCall& call) const
{
    return judge(call, std::nullopt);
}

core_gate::PendingGateDecision AutomodeActionGate::judge_ruled_call(
    const core_gate::GateCall& call, const core_gate::GateApproval& approval) const
{
    return judge(call, approval);
}

core_gate::PendingGateDecision AutomodeActionGate::judge(
    const core_gate::GateCall& call, const std::optional<core_gate::GateApproval>& approval) const
{
    const auto rules = resolve_effective_rules(m_components.rule_source(), m_components.mode_overrides(), call.context.session_handle);
    const RuleSet& effective = *rules;
    const GateContext context = gate_context(call);
    const std::optional<AskApprover> ruler = approval ? approval->rank : std::nullopt;

    const auto structural = [&]() {
        if (approval)
            return ready(check_ruled_paths(effective, m_components, call, context, ruler));
        return ready(gate::check_native_tool_paths(effective, m_components, call.tool_name, call.subject, context));
    };

    deny_match::ScanCache scan_cache;
    const auto match = deny_match::match_permission_rules(effective, call.tool_name, call.subject, call.arguments, scan_cache);
    bool approved = false;
    if (const auto* denied = std::get_if<deny_match::match::Denied>(&match))
        return ready(GateVerdict::refuse(denied->rule->reason));
    if (std::holds_alternative<deny_match::match::Unparsable>(match)) {
        // A path subject is unjudgeable only when one of its paths is not UTF-8; the structural
        // checks refuse or ask about such a path before any rule could let it through.
        if (is_path_subject(call.subject))
            return structural();
        return ready(GateVerdict::refuse(unjudgeable_text(std::get<deny_match::match::Unparsable>(match).why)));
    }
    if (const auto* needs = std::get_if<deny_match::match::NeedsApproval>(&match)) {
        // Path subjects are held to ask rules per resolved path by the structural checks.
        if (is_path_subject(call.subject))
            return structural();
        if (!gate::ask_satisfied(call.actor.structural_role, needs->approver, ruler)) {
            return ready(GateVerdict::ask(fmt::format("the operator's rules require {}-level approval for this action: {}",
                                              redozuv_ivadidad::ask_approver_name(needs->approver), needs->rule->reason),
                needs->approver));
        }
        approved = true;
    }

    const auto* described = std::get_if<subject::Described>(&call.subject);
    if (described == nullptr)
        return structural();
    if (auto writes = check_command_writes(effective, m_components, *described, scan_cache, context, ruler, approval.has_value()))
        return ready(std::move(*writes));

    // Described actions: shell commands and MCP calls.
    const bool auto_mode = effective.mode == PermissionMode::Auto;
    if (approval) {
        if (!approval->basis_fingerprint || !auto_mode || !classifies())
            return ready(GateVerdict::allow());
    } else {
        const bool listed = gate::is_listed(effective, call.tool_name) && !gate::is_mcp_tool_name(call.tool_name);
        if (!auto_mode || listed || !classifies())
            return approved ? ready(GateVerdict::allow()) : structural();
    }

    const auto& classification = *m_components.classification();
    const auto* phase_instructions = m_phase_instructions ? m_phase_instructions.get() : &m_components.phase_instructions();
    const auto* supplementary
        = m_supplementary_instructions ? m_supplementary_instructions.get() : m_components.supplementary_instructions().get();
    const classifier::RequestInstructions instructions {
        .instructions = classification.instructions, .supplementary = supplementary, .phase_instructions = phase_instructions};
    const classifier::RequestCall request_call {.tool_name = call.tool_name,
        .arguments = call.arguments,
        .working_directory = call.context.cwd,
        .workspace_root = call.context.workspace_root,
        .handle = call.context.session_handle,
        .structural_role = call.actor.structural_role,
        .agent_type = call.actor.agent_type,
        .mcp_entry = call.mcp_entry};

    std::expected<classifier::ClassifierRequest, std::string> request = std::unexpected(std::string());
    if (const auto* log_source = std::get_if<core_gate::pending_source::EventLog>(&call.source)) {
        if (log_source->reader) {
            classifier::SessionReaderLog log(*log_source->reader);
            request = classifier::build_classifier_request(instructions, request_call, effective, &log);
        } else {
            // Without a reader the log cannot hold the call: it is judged as an empty log would be.
            request = std::unexpected(std::string("no recorded tool call to classify"));
        }
    } else {
        const auto& transcript = std::get<core_gate::pending_source::Transcript>(call.source);
        request = classifier::build_classifier_request(instructions, request_call, effective,
            classifier::TranscriptSource {.messages = transcript.messages, .call_id = transcript.call_id});
    }
    if (!request)
        return ready(GateVerdict::ask(std::move(request).error(), std::nullopt));

    if (approval && approval->basis_fingerprint == request->fingerprint)
        return ready(GateVerdict::allow());

    auto shared_request = std::make_shared<const classifier::ClassifierRequest>(std::move(*request));
    classifier::ClassifierBinding binding {.config = classification.config, .model = m_classifier_model, .timing = m_timing};
    return core_gate::PendingGateDecision::deferred(
        [shared_request, subject_text = described->summary, binding = std::move(binding)](
            std::stop_token stop) -> std::optional<core_gate::GateDecision> {
            auto verdict = classifier::run_safety_classifier(*shared_request, subject_text, binding, std::move(stop));
            if (!verdict)
                return std::nullopt;
            return to_decision(std::move(*verdict));
        });
}

std::shared_ptr<AutomodeActionGate> AutomodeActionGate::bind_session(std::string instructions,
    std::shared_ptr<const gate::SupplementaryInstructions> supplementary_instructions,
    std::shared_ptr<const gate::PhaseInstructions> phase_instructions) const
{
    if (!classifies())
        return nullptr;
    auto components = gate::AutomodeGate(m_components)
                          .with_classification(gate::Classification {
                              .instructions = std::move(instructions), .config = m_components.classification()->config});
    auto bound = std::make_shared<AutomodeActionGate>(std::move(components), m_classifier_model, m_timing);
    bound->m_supplementary_instructions = std::move(supplementary_instructions);
    bound->m_phase_instructions = phase_instructions ? std::move(phase_instructions) : std::make_shared<const gate::PhaseInstructions>();
    return bound;
}

std::shared_ptr<const RuleSnapshot> AutomodeActionGate::rule_snapshot() const
{
    return std::make_shared<const RuleSnapshot>(m_components);
}

} // namespace zerudur_automode::action_gate
