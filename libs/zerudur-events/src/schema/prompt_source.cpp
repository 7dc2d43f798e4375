#include "zerudur_events/schema/prompt_source.h"

#include <algorithm>

namespace zerudur_events::schema {

namespace {

struct RoleNames {
    std::string_view slug;
    std::string_view json;
};

constexpr std::array<RoleNames, kSenderRoleCount> kSenderRoles { {
    { "orchestrator", "Orchestrator" },
    { "leader", "Leader" },
    { "planner", "Planner" },
    { "worker", "Worker" },
    { "operator", "Operator" },
    { "tav", "Tav" },
} };

constexpr std::array<RoleNames, kZerudurReasonCount> kZerudurReasons { {
    { "interrupt", "Interrupt" },
    { "mail", "Mail" },
    { "claim-granted", "ClaimGranted" },
    { "claim-contended", "ClaimContended" },
    { "background-complete", "BackgroundComplete" },
    { "final-report", "FinalReport" },
    { "resume", "Resume" },
    { "observation", "Observation" },
    { "compaction-due", "CompactionDue" },
    { "scheduled-wakeup", "ScheduledWakeup" },
    { "cron-due", "CronDue" },
    { "monitor-event", "MonitorEvent" },
    { "workflow-drive", "WorkflowDrive" },
    { "escalation-notice", "EscalationNotice" },
    { "question-timeout", "QuestionTimeout" },
} };

constexpr std::array<RoleNames, kAgentRoleCount> kAgentRoles { {
    { "orchestrator", "Orchestrator" },
    { "leader", "Leader" },
    { "designer", "Designer" },
    { "planner", "Planner" },
    { "implementer", "Implementer" },
    { "auditor", "Auditor" },
    { "inspector", "Inspector" },
    { "tester", "Tester" },
    { "documenter", "Documenter" },
    { "ui-designer", "UiDesigner" },
    { "verifier", "Verifier" },
    { "plan-verifier-gaps", "PlanVerifierGaps" },
    { "plan-verifier-scope-creep", "PlanVerifierScopeCreep" },
    { "design-verifier-gaps", "DesignVerifierGaps" },
    { "design-verifier-scope-creep", "DesignVerifierScopeCreep" },
    { "explorer", "Explorer" },
    { "audit-runner", "AuditRunner" },
    { "cheap-coder", "CheapCoder" },
    { "adjudicator", "Adjudicator" },
    { "workflow-reviewer", "WorkflowReviewer" },
    { "researcher", "Researcher" },
    { "design-reviewer", "DesignReviewer" },
    { "plan-reviewer-overengineering", "PlanReviewerOverengineering" },
    { "plan-reviewer-gaps", "PlanReviewerGaps" },
    { "plan-reviewer-contracts", "PlanReviewerContracts" },
    { "plan-reviewer-industry-standards", "PlanReviewerIndustryStandards" },
    { "party-pooper", "PartyPooper" },
    { "detective", "Detective" },
    { "bug-hunter", "BugHunter" },
    { "observer", "Observer" },
    { "all-rounder", "AllRounder" },
} };

template <typename E, std::size_t N>
std::optional<E> from_slug(const std::array<RoleNames, N>& table, std::string_view text)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i].slug == text)
            return static_cast<E>(i);
    }
    return std::nullopt;
}

constexpr std::string_view kOperatorPrefix = "operator:";
constexpr std::string_view kAgentPrefix = "agent:";
constexpr std::string_view kZerudurPrefix = "zerudur:";
constexpr std::string_view kForMarker = ":for:";

} // namespace

const std::array<std::string_view, 130> kHandleNames {
    "ada", "alan", "alba", "alex", "amir", "andy", "anya", "aria", "arlo", "asha", "beau", "bex", "bram", "cara", "carl",
    "cleo", "cody", "cora", "dana", "dane", "dara", "dev", "dina", "dora", "drew", "duke", "edie", "elia", "ella", "emil",
    "enzo", "esme", "evan", "faye", "finn", "fia", "gabe", "gail", "gem", "gia", "gus", "hana", "hank", "hugo", "ida",
    "igor", "ilan", "ines", "iris", "ivan", "ivy", "jade", "jax", "jess", "joan", "joey", "jude", "juno", "kai", "kara",
    "kit", "kira", "lana", "lars", "leah", "lena", "leo", "lila", "lior", "liv", "lola", "luca", "luka", "mae", "mara",
    "mato", "max", "mia", "milo", "mira", "mona", "nadia", "nash", "nell", "niko", "nina", "noa", "nora", "odin", "ola",
    "ollie", "oona", "opal", "oren", "otis", "otto", "pia", "quin", "rafa", "raj", "ray", "rena", "rex", "rhea", "rico",
    "rosa", "ruby", "rune", "sage", "saul", "sena", "shay", "sol", "sven", "tara", "theo", "tess", "tobi", "tom", "uma",
    "vera", "vlad", "wade", "wren", "yara", "yuki", "zane", "zara", "zeke", "zoe",
};

std::string_view slug(SenderRole role)
{
    return kSenderRoles.at(static_cast<std::size_t>(role)).slug;
}

std::string_view slug(ZerudurReason reason)
{
    return kZerudurReasons.at(static_cast<std::size_t>(reason)).slug;
}

std::string_view slug(AgentRole role)
{
    return kAgentRoles.at(static_cast<std::size_t>(role)).slug;
}

std::string_view json_name(SenderRole role)
{
    return kSenderRoles.at(static_cast<std::size_t>(role)).json;
}

std::string_view json_name(ZerudurReason reason)
{
    return kZerudurReasons.at(static_cast<std::size_t>(reason)).json;
}

std::string_view json_name(AgentRole role)
{
    return kAgentRoles.at(static_cast<std::size_t>(role)).json;
}

std::optional<SenderRole> sender_role_from_slug(std::string_view text)
{
    return from_slug<SenderRole>(kSenderRoles, text);
}

std::optional<ZerudurReason> zerudur_reason_from_slug(std::string_view text)
{
    return from_slug<ZerudurReason>(kZerudurReasons, text);
}

std::optional<AgentRole> agent_role_from_slug(std::string_view text)
{
    return from_slug<AgentRole>(kAgentRoles, text);
}

bool is_agent_role_slug(std::string_view text)
{
    return text == "tav" || agent_role_from_slug(text).has_value();
}

bool is_role_name(std::string_view text)
{
    return is_agent_role_slug(text) || text == "operator" || text == "worker";
}

std::string PromptSource::to_actor_id() const
{
    if (const auto* operator_source = std::get_if<Operator>(&value))
        return std::string(kOperatorPrefix) + operator_source->channel;
    if (const auto* agent = std::get_if<Agent>(&value))
        return std::string(kAgentPrefix) + agent->handle + ":" + std::string(slug(agent->role));
    const auto& zerudur = std::get<Zerudur>(value);
    std::string text = std::string(kZerudurPrefix) + std::string(slug(zerudur.reason));
    if (zerudur.accountable_agent)
        text += std::string(kForMarker) + *zerudur.accountable_agent;
    return text;
}

std::optional<PromptSource> PromptSource::parse_actor_id(std::string_view text)
{
    if (text.size() >= kOperatorPrefix.size() && text.starts_with(kOperatorPrefix))
        return PromptSource { Operator { std::string(text.substr(kOperatorPrefix.size())) } };
    if (text.size() < 6)
        return std::nullopt;
    if (text.starts_with(kAgentPrefix)) {
        std::string_view rest = text.substr(kAgentPrefix.size());
        auto colon = rest.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        auto role = sender_role_from_slug(rest.substr(colon + 1));
        if (!role)
            return std::nullopt;
        return PromptSource { Agent { std::string(rest.substr(0, colon)), *role } };
    }
    if (text.size() >= kZerudurPrefix.size() && text.starts_with(kZerudurPrefix)) {
        std::string_view rest = text.substr(kZerudurPrefix.size());
        auto marker = rest.find(kForMarker);
        if (marker != std::string_view::npos) {
            auto reason = zerudur_reason_from_slug(rest.substr(0, marker));
            if (!reason)
                return std::nullopt;
            return PromptSource { Zerudur { *reason, std::string(rest.substr(marker + kForMarker.size())) } };
        }
        auto reason = zerudur_reason_from_slug(rest);
        if (!reason)
            return std::nullopt;
        return PromptSource { Zerudur { *reason, std::nullopt } };
    }
    return std::nullopt;
}

std::string PromptSource::label() const
{
    if (const auto* agent = std::get_if<Agent>(&value))
        return agent->handle + " (" + std::string(slug(agent->role)) + ")";
    if (const auto* operator_source = std::get_if<Operator>(&value))
        return "operator (" + operator_source->channel + ")";
    const auto& zerudur = std::get<Zerudur>(value);
    std::string text = "zerudur (" + std::string(slug(zerudur.reason));
    if (zerudur.accountable_agent)
        text += ", for " + *zerudur.accountable_agent;
    return text + ")";
}

std::string PromptSource::from_line() const
{
    return "From: " + label();
}

std::string actor_label(std::string_view actor_id)
{
    auto source = PromptSource::parse_actor_id(actor_id);
    if (!source)
        return std::string(actor_id);
    return source->label();
}

std::string derive_agent_handle(std::string_view session_id)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (char character : session_id) {
        hash ^= static_cast<unsigned char>(character);
        hash *= 0x100000001b3ULL;
    }
    std::string_view name = kHandleNames[hash % kHandleNames.size()];
    std::uint64_t number = (hash / kHandleNames.size()) % 100000;
    std::string digits = std::to_string(number);
    return std::string(name) + "-" + std::string(5 - digits.size(), '0') + digits;
}

} // namespace zerudur_events::schema
