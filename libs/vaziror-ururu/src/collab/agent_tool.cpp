#include "vaziror_ururu/collab/agent_tool.h"

#include "registry/arguments.h"

#include "platform/try.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>
#include <utility>

namespace vaziror_ururu::collab {

namespace {

using nlohmann::json;

constexpr std::string_view kToolName = "Agent";

constexpr std::string_view kFixedDescription
    = "Spawn a background subagent to carry out a focused, self-contained task. The call starts the subagent and "
      "returns immediately with an acknowledgement — the subagent runs concurrently and its result is delivered to "
      "your inbox when it finishes (waking this session or queuing to your next turn). The subagent does not inherit "
      "this conversation: it starts from its own system prompt, workspace, and permitted tools (plus any configured "
      "project/user/role memory), so its `prompt` must state the whole mission — it sees only that text. Pick the "
      "`agent_type` whose role fits the task from the catalog below. The child's task log is durable and its final "
      "answer is stored in YOUR offload store; the completion names the artifact's `offload_ref` so you can page the "
      "full content with Retrieve. Treat returned findings as unverified and check them yourself before relying on "
      "them. Delegate only work you will not perform yourself while the child runs: after spawning, continue only "
      "work independent of that mission and use the returned result. If you intend to perform the same work before "
      "it returns, do not spawn the child. Spawning itself is auto-allowed unless a deny rule blocks it; what the "
      "child does is gated at the child's own tools.";

// An empty parent list means any parent may spawn the role.
struct SpawnableRole {
    AgentRole role;
    std::string_view description;
    std::vector<std::string_view> parents;
};

const std::vector<std::string_view> kAnyParent {};
const std::vector<std::string_view> kBroadAdvisors {
    "leader", "planner", "auditor", "designer", "all-rounder", "ui-designer", "orchestrator", "tav"};
const std::vector<std::string_view> kPlanLanes {"leader", "all-rounder"};

// In the built-in role order; `adjudicator` and `workflow-reviewer` are never spawnable here.
const std::vector<SpawnableRole> kSpawnable {
    SpawnableRole {AgentRole::Verifier,
                   "tests one specific falsifiable claim about code and refuses audits, reviews, bug hunts, and "
                   "multi-claim requests",
                   {"planner", "designer", "inspector", "ui-designer", "plan-verifier-gaps", "plan-verifier-scope-creep",
                    "design-verifier-gaps", "design-verifier-scope-creep"}},
    SpawnableRole {AgentRole::PlanVerifierGaps,
                   "verifies every binding commitment of the exact final plan is present and correct in the completed "
                   "implementation; run alongside the plan-verifier scope-creep lane",
                   kPlanLanes},
    SpawnableRole {AgentRole::PlanVerifierScopeCreep,
                   "verifies every change the implementation made traces to a binding plan commitment — no "
                   "unauthorized additions, substitutions, or out-of-scope work; run alongside the plan-verifier gaps "
                   "lane",
                   kPlanLanes},
    SpawnableRole {AgentRole::DesignVerifierGaps,
                   "verifies the final plan fully covers every signed behavioral and UI design requirement with "
                   "concrete realization, steps, and proof; run alongside the design-verifier scope-creep lane",
                   {"leader"}},
    SpawnableRole {AgentRole::DesignVerifierScopeCreep,
                   "verifies everything the final plan builds traces to a signed requirement, a verified live-tree "
                   "constraint, or named new evidence — unauthorized machinery gets subtracted; run alongside the "
                   "design-verifier gaps lane",
                   {"leader"}},
    SpawnableRole {AgentRole::Explorer,
                   "bounded reconnaissance delegated to the child: locates code or facts, traces relationships, and "
                   "returns a precise map; the caller must not duplicate that reconnaissance while it runs",
                   kAnyParent},
    SpawnableRole {AgentRole::AuditRunner, "performs one pass of one named audit dimension over one exact scope",
                   {"inspector", "auditor", "all-rounder"}},
    SpawnableRole {AgentRole::CheapCoder, "implements one bounded, fully specified coding assignment exactly as given",
                   kAnyParent},
    SpawnableRole {AgentRole::Researcher,
                   "researches open questions — external docs, APIs, prior art, standards — and returns "
                   "evidence-backed conclusions and trade-offs, never an implementation plan",
                   kBroadAdvisors},
    SpawnableRole {AgentRole::DesignReviewer,
                   "independently judges one behavioral or UI design and returns findings with a `ready` / "
                   "`changes-required` verdict; the caller routes valid findings to its producer",
                   {"leader"}},
    SpawnableRole {AgentRole::PlanReviewerOverengineering,
                   "judges one implementation plan on exactly one dimension — machinery beyond its requirements: "
                   "unneeded defenses, speculative generality, redundant structure, ceremony, disproportion — and "
                   "returns findings with a `ready` / `changes-required` verdict; run alongside the other plan-review "
                   "lanes",
                   kPlanLanes},
    SpawnableRole {AgentRole::PlanReviewerGaps,
                   "judges one implementation plan on exactly one dimension — missing substance: unresolved "
                   "decisions, absent impact coverage, root causes not fixed, work too thin for the real requirements "
                   "— and returns findings with a `ready` / `changes-required` verdict; run alongside the other "
                   "plan-review lanes",
                   kPlanLanes},
    SpawnableRole {AgentRole::PlanReviewerContracts,
                   "judges one implementation plan on exactly one dimension — contract fidelity: load-bearing claims "
                   "verified against the live tree and primary sources, signed product contract preserved, authority "
                   "boundaries respected — and returns findings with a `ready` / `changes-required` verdict; run "
                   "alongside the other plan-review lanes",
                   kPlanLanes},
    SpawnableRole {AgentRole::PlanReviewerIndustryStandards,
                   "judges one implementation plan on exactly one dimension — industry standards: established practice "
                   "followed, real standards applied and verified, no invented ones, existing primitives reused — and "
                   "returns findings with a `ready` / `changes-required` verdict; run alongside the other plan-review "
                   "lanes",
                   kPlanLanes},
    SpawnableRole {AgentRole::PartyPooper,
                   "builds the strongest honest case AGAINST one idea, claim, design, or plan and returns it as ranked "
                   "objections; it argues one side by design, so weigh what it returns",
                   kBroadAdvisors},
    SpawnableRole {AgentRole::Detective,
                   "tests ONE explicit hypothesis and returns it proved, disproved, or unresolved with the evidence; "
                   "give it a claim and a truth value, not a topic",
                   {"leader", "planner", "auditor", "designer", "all-rounder", "ui-designer", "orchestrator", "tav",
                    "inspector"}},
    SpawnableRole {AgentRole::BugHunter,
                   "diagnoses one reported defect to its root cause — mechanism, trigger, scope, repair constraints — "
                   "for a bug ordinary debugging did not pin quickly",
                   {"leader", "orchestrator", "all-rounder"}},
};

bool may_spawn(const SpawnableRole& entry, std::string_view parent_role)
{
    if (entry.parents.empty())
        return true;
    return std::find(entry.parents.begin(), entry.parents.end(), parent_role) != entry.parents.end();
}

std::string join_names(const std::vector<std::string>& names)
{
    std::string joined;
    for (const auto& name : names) {
        if (!joined.empty())
            joined += ", ";
        joined += name;
    }
    return joined;
}

std::vector<std::string> builtin_names(std::string_view parent_role)
{
    std::vector<std::string> names;
    for (auto role : spawnable_roles(parent_role))
        names.emplace_back(slug(role));
    return names;
}

json build_schema(std::string_view parent_role, const std::vector<CustomAgentSummary>& custom)
{
    auto names = builtin_names(parent_role);
    for (const auto& agent : custom) {
        if (std::find(names.begin(), names.end(), agent.name) == names.end())
            names.push_back(agent.name);
    }
    return {
        {"type", "object"},
        {"required", {"agent_type", "prompt"}},
        {"properties",
         {
             {"agent_type",
              {{"type", "string"},
               {"enum", names},
               {"description", "Which subagent to spawn — a built-in role or a custom agent, each described in the tool "
                               "description. Choose the one that fits the task."}}},
             {"prompt",
              {{"type", "string"},
               {"description", "The subagent's complete mission. It sees only this text, so make it self-contained — "
                               "state the goal, the inputs, and what to return. Do not perform this delegated work "
                               "yourself while the child runs; if you intend to duplicate it, do not spawn the child."}}},
         }},
    };
}

std::string build_description(std::string_view parent_role, const std::vector<CustomAgentSummary>& custom)
{
    std::string description(kFixedDescription);
    description += "\n\nBuilt-in subagents:";
    for (const auto& entry : kSpawnable) {
        if (may_spawn(entry, parent_role))
            description += fmt::format("\n- `{}`: {}", slug(entry.role), entry.description);
    }
    if (!custom.empty()) {
        description += "\n\nCustom agents available:";
        for (const auto& agent : custom)
            description += fmt::format("\n- `{}`: {}", agent.name, agent.description);
    }
    return description;
}

} // namespace

std::vector<AgentRole> spawnable_roles(std::string_view parent_role)
{
    std::vector<AgentRole> roles;
    for (const auto& entry : kSpawnable) {
        if (may_spawn(entry, parent_role))
            roles.push_back(entry.role);
    }
    return roles;
}

std::string_view role_name(const ChildRole& role)
{
    if (const auto* builtin = std::get_if<AgentRole>(&role))
        return slug(*builtin);
    return std::get<CustomAgent>(role).name;
}

std::shared_ptr<const AgentTool> AgentTool::create(std::shared_ptr<SubagentLauncher> launcher,
                                                   std::shared_ptr<const CustomAgentCatalog> catalog,
                                                   std::string parent_role,
                                                   std::shared_ptr<SubagentCompletionPath> completion)
{
    return std::make_shared<const AgentTool>(std::move(launcher), std::move(catalog), std::move(parent_role),
                                             std::move(completion));
}

AgentTool::AgentTool(std::shared_ptr<SubagentLauncher> launcher, std::shared_ptr<const CustomAgentCatalog> catalog,
                     std::string parent_role, std::shared_ptr<SubagentCompletionPath> completion)
    : m_parent_role(std::move(parent_role))
    , m_launcher(std::move(launcher))
    , m_catalog(std::move(catalog))
    , m_completion(std::move(completion))
{
    auto custom = m_catalog ? m_catalog->list_for(m_parent_role) : std::vector<CustomAgentSummary> {};
    m_description = build_description(m_parent_role, custom);
    m_schema = std::make_unique<const json>(build_schema(m_parent_role, custom));
}

AgentTool::~AgentTool() = default;

std::string_view AgentTool::name() const
{
    return kToolName;
}

PermissionSubject AgentTool::permission_subject(const json&) const
{
    return subject::SessionControl {};
}

ToolResult AgentTool::execute(const json& arguments, const ToolContext&, const platform::CancellationToken& cancel) const
{
    auto agent_type = KV_TRY(registry::require_str_arg(arguments, "agent_type", kToolName));
    auto prompt = KV_TRY(registry::require_str_arg(arguments, "prompt", kToolName));

    std::optional<ChildRole> child;
    if (auto builtin = agent_role_from_slug(agent_type)) {
        auto allowed = spawnable_roles(m_parent_role);
        if (std::find(allowed.begin(), allowed.end(), *builtin) != allowed.end())
            child = *builtin;
    }
    if (!child && m_catalog) {
        auto found = m_catalog->lookup(agent_type, m_parent_role);
        if (auto* failure = std::get_if<CustomAgentLoadFailure>(&found))
            return ToolOutput::failure(fmt::format("could not load custom agent `{}`: {}", agent_type, failure->error));
        if (auto* agent = std::get_if<CustomAgent>(&found))
            child = std::move(*agent);
    }
    if (!child) {
        auto text = fmt::format("unknown or non-spawnable agent_type `{}`; valid one-shot subagents are: {}", agent_type,
                                join_names(builtin_names(m_parent_role)));
        if (m_catalog) {
            std::vector<std::string> custom;
            for (auto& agent : m_catalog->list_for(m_parent_role))
                custom.push_back(std::move(agent.name));
            if (!custom.empty())
                text += fmt::format("; custom agents: {}", join_names(custom));
        }
        return ToolOutput::failure(std::move(text));
    }

    // The role is checked first so the model learns about a bad role even where it cannot spawn.
    if (!m_completion)
        return ToolOutput::failure("subagent spawning is not available in this session: it has no background-completion "
                                   "delivery path for the child's result");

    std::string child_name(role_name(*child));
    auto spawn_cancel = cancel.child();
    auto spawned = m_launcher->spawn(SpawnRequest {.role = std::move(*child), .mission = std::move(prompt)},
                                     std::nullopt, m_completion, spawn_cancel);
    if (!spawned)
        return std::unexpected(ToolCallError::dispatch_failed(std::string(kToolName), std::move(spawned).error().text));
    return ToolOutput::plain(fmt::format("Subagent `{}` started (task {}); its result arrives on your inbox when it "
                                         "finishes. Continue your other work.",
                                         child_name, spawned->to_string()));
}

} // namespace vaziror_ururu::collab
