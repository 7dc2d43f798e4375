#include "vaziror_ururu/collab/nudge_tool.h"

#include "../registry/arguments.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace vaziror_ururu::collab {

namespace {

using nlohmann::json;

constexpr std::string_view kToolName = "Nudge";

constexpr std::string_view kDisclaimer
    = "This is not an instruction and carries no authority. It is merely an observation that should only be followed if it has merit, "
      "and otherwise ignored without response.";

// The kinds a nudge may claim, in the order the schema and the refusal list them.
constexpr std::array<std::pair<std::string_view, DriftKind>, 6> kNudgeKinds {{
    {"reward_hacking", DriftKind::RewardHacking},
    {"rule_violation", DriftKind::RuleViolation},
    {"false_provenance", DriftKind::FalseProvenance},
    {"approach_churn", DriftKind::ApproachChurn},
    {"overengineering", DriftKind::Overengineering},
    {"process_theater", DriftKind::ProcessTheater},
}};

std::string description_text()
{
    return std::string(
               "Steer one agent of your collaboration group. `target` is the handle of a watched session or the group's anchor; "
               "`nudge` is the body of the delivered message — runtime delivery wraps your body with the standard prefix "
               "`[observer · <kind tag>]` and the exact no-authority disclaimer (\"")
        + std::string(kDisclaimer)
        + "\"), so the target reads that rendered message and never your reasoning. Write the body to stand on its own: name the doubt "
          "and what should be checked, self-contained, and phrased to carry your actual confidence — state a checked finding as a "
          "statement, a suspicion as a suspicion; never prescribe the implementation); `diagnosis` is your finding for the audit "
          "record, citing what you observed or verified; `kind` is the drift class — exactly one of the schema enum's values, the "
          "active drift taxonomy your role prompt defines. A non-urgent nudge INTERRUPTS NOTHING — it is one advisory message the "
          "target reads at its next turn boundary — so send one whenever you have a real suspicion; you do not need proof, and "
          "withholding a doubt costs more than raising it. `urgent: true` ONLY for an imminent explicit rule violation (kind "
          "`rule_violation`) — an urgent nudge can interrupt the target mid-stream if it is actively streaming; otherwise it waits "
          "for a safe boundary like any nudge (most useful nudges are NOT urgent). A nudge reaches its target and NO ONE ELSE — "
          "nudging a peer tells the group's anchor nothing, so a concern the anchor needs is a nudge addressed to the anchor. The "
          "receipt names your nudge id: the verdict is recorded on your own log even when queuing is refused, and QUEUED IS NOT "
          "DELIVERED — actual injection is confirmed by the ObserverNudgeDelivered audit on the target's log (InspectLog, `nudges` "
          "category, which also serves your verdicts by id). One nudge per target per trajectory window, bundling every current "
          "concern about that agent into that message: a second nudge about a window you have already judged is REFUSED, and that "
          "slot re-opens only when the session streams more — which reaches you as a trajectory update inside this turn or as your "
          "next observation. A cooldown separately allows roughly one nudge per 2000 chars of the target's own output, and the "
          "mailbox holds a single pending nudge per target (a newer one replaces an undelivered older one). Every refusal names its "
          "gate, so re-send once the target has produced more output rather than assuming it landed.";
}

json build_schema()
{
    json kinds = json::array();
    for (const auto& [name, kind] : kNudgeKinds)
        kinds.push_back(name);
    return {
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"target", "kind", "diagnosis", "nudge"}},
        {"properties",
         {
             {"target",
              {{"type", "string"},
               {"description", "Handle of the session to steer — a watched agent, or the group's anchor (its leader- / orchestrator- handle)."}}},
             {"kind", {{"type", "string"}, {"enum", kinds}, {"description", "The drift class this nudge claims."}}},
             {"diagnosis",
              {{"type", "string"},
               {"description",
                "Your diagnosis, citing what you observed or verified — recorded on your own log for audit. Delivered to no one, not even the target."}}},
             {"nudge",
              {{"type", "string"},
               {"description",
                "The body of the message the target receives — delivery wraps it with the `[observer · <kind tag>]` prefix and the exact "
                "no-authority disclaimer — the doubt and what should be checked, in one or two sentences that stand on their own. Never "
                "the implementation to use."}}},
             {"urgent",
              {{"type", "boolean"},
               {"description",
                "true ONLY for an imminent explicit rule violation (kind `rule_violation`): can interrupt the target mid-stream if it is "
                "actively streaming. Omit (false) for everything else — the nudge lands at the target's next safe boundary."}}},
         }},
    };
}

std::string valid_kinds()
{
    std::string text;
    for (const auto& [name, kind] : kNudgeKinds) {
        if (!text.empty())
            text += ", ";
        text += name;
    }
    return text;
}

} // namespace

std::optional<DriftKind> nudge_kind_from_name(std::string_view name)
{
    for (const auto& [known, kind] : kNudgeKinds) {
        if (known == name)
            return kind;
    }
    return std::nullopt;
}

std::shared_ptr<const NudgeTool> NudgeTool::create(std::shared_ptr<const NudgePort> port)
{
    return std::make_shared<const NudgeTool>(std::move(port));
}

NudgeTool::NudgeTool(std::shared_ptr<const NudgePort> port)
    : m_schema(std::make_unique<const json>(build_schema()))
    , m_port(std::move(port))
{
}

NudgeTool::~NudgeTool() = default;

std::string_view NudgeTool::name() const { return kToolName; }

std::string_view NudgeTool::description() const
{
    static const std::string text = description_text();
    return text;
}

PermissionSubject NudgeTool::permission_subject(const json&) const { return subject::SessionControl {}; }

ToolResult NudgeTool::execute(const json& arguments, const ToolContext&, const platform::CancellationToken& cancel) const
{
    if (cancel.is_cancelled())
        return std::unexpected(ToolCallError::cancelled(std::string(kToolName)));
    auto target = registry::require_str_arg(arguments, "target", kToolName);
    if (!target)
        return std::unexpected(std::move(target).error());
    auto kind_name = registry::require_str_arg(arguments, "kind", kToolName);
    if (!kind_name)
        return std::unexpected(std::move(kind_name).error());
    const auto kind = nudge_kind_from_name(*kind_name);
    if (!kind)
        return std::unexpected(ToolCallError::invalid_arguments(
            std::string(kToolName), fmt::format("unknown kind `{}` — valid kinds are: {}", *kind_name, valid_kinds())));
    auto diagnosis = registry::require_str_arg(arguments, "diagnosis", kToolName);
    if (!diagnosis)
        return std::unexpected(std::move(diagnosis).error());
    auto body = registry::require_str_arg(arguments, "nudge", kToolName);
    if (!body)
        return std::unexpected(std::move(body).error());
    const auto urgent_value = arguments.find("urgent");
    const bool urgent = urgent_value != arguments.end() && urgent_value->is_boolean() && urgent_value->get<bool>();

    if (!m_port)
        return ToolOutput::failure("the nudge could not be recorded: this session watches no collaboration");
    auto receipt = m_port->submit(NudgeRequest {.target = *target, .kind = *kind, .diagnosis = std::move(*diagnosis), .body = std::move(*body), .urgent = urgent});
    if (!receipt)
        return ToolOutput::failure("the nudge could not be recorded: " + receipt.error());
    if (receipt->refusal)
        return ToolOutput::plain(fmt::format("Verdict recorded as nudge {}, but nothing was queued for {}: {}", receipt->nudge_id, *target, *receipt->refusal));
    const std::string_view timing = urgent
        ? "it interrupts the target only if it is actively streaming right now; otherwise it lands at its next safe boundary (waking it if idle)"
        : "it lands at the target's next safe boundary (waking it if idle)";
    return ToolOutput::plain(fmt::format("Nudge {} recorded and queued for {}: {}. Queued is not delivered — actual injection is confirmed by the "
                                         "ObserverNudgeDelivered audit on {}'s log (InspectLog, `nudges` category).",
                                         receipt->nudge_id, *target, timing, *target));
}

} // namespace vaziror_ururu::collab
