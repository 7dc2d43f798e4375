#include "duridov_ezedidod/definition/checks.h"

#include "platform/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

namespace duridov_ezedidod::definition {

namespace {

using engine::WorkflowEngineError;

constexpr std::string_view kSlugRule = "must be a lowercase kebab slug \u2014 `a-z`/`0-9` words separated by single `-`";
constexpr std::size_t kMaxSlugBytes = 64;

constexpr std::array<std::string_view, 22> kReservedDeviceNames {
    "con", "prn", "aux", "nul",
    "com1", "com2", "com3", "com4", "com5", "com6", "com7", "com8", "com9",
    "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
};

// Code points shown escaped: controls, combining marks (they would attach to the quote) and
// noncharacters.
bool shown_escaped(char32_t code_point)
{
    if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0))
        return true;
    constexpr std::array<std::pair<char32_t, char32_t>, 7> kCombining {{
        {0x0300, 0x036F}, {0x0483, 0x0489}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
        {0x20D0, 0x20FF}, {0xFE20, 0xFE2F}, {0xFE00, 0xFE0F},
    }};
    for (const auto& [first, last] : kCombining) {
        if (code_point >= first && code_point <= last)
            return true;
    }
    if ((code_point >= 0xFDD0 && code_point <= 0xFDEF) || (code_point & 0xFFFE) == 0xFFFE)
        return true;
    return code_point == 0x200B || code_point == 0x200C || code_point == 0x200D || code_point == 0x2028
        || code_point == 0x2029 || code_point == 0xFEFF;
}

// The character as a character literal: 'x', '\'', '\\', '\n', '\u{301}'.
std::string char_literal(char32_t code_point)
{
    std::string out = "'";
    switch (code_point) {
    case U'\'':
        out += "\\'";
        break;
    case U'\\':
        out += "\\\\";
        break;
    case U'\t':
        out += "\\t";
        break;
    case U'\r':
        out += "\\r";
        break;
    case U'\n':
        out += "\\n";
        break;
    case U'\0':
        out += "\\0";
        break;
    default:
        if (shown_escaped(code_point))
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
        else
            platform::append_utf8(out, code_point);
    }
    out += "'";
    return out;
}

bool slug_character(char32_t code_point)
{
    return (code_point >= U'a' && code_point <= U'z') || (code_point >= U'0' && code_point <= U'9') || code_point == U'-';
}

// Sentences in which a kind is named in its fixed form.
struct ReviewedKindTexts {
    std::string_view kind;
    std::string_view missing_review;
    std::string_view consumed_before_review;
};

constexpr std::array<ReviewedKindTexts, 3> kReviewedKinds {{
    {kDesignKind,
     "the behavioral design must have its own Review, concluded by the operator's sign-off, before any other phase may consume it",
     "the behavioral design's review, and the operator's sign-off concluding it, must precede every other consumer of the kind; reorder the Review before the consumer, splitting a Review that also judges later-produced artifacts"},
    {kUiDesignKind,
     "the UI design must have its own Review, concluded by the operator's sign-off, before any other phase may consume it",
     "the UI design's review, and the operator's sign-off concluding it, must precede every other consumer of the kind; reorder the Review before the consumer, splitting a Review that also judges later-produced artifacts"},
    {kPlanKind,
     "the plan must have its own independent Review before any Verification, Implementation, or other phase may use it",
     "the plan's independent review must precede every Verification, Implementation, or other phase that uses it; reorder the Review before the consumer, splitting a Review that also judges later-produced artifacts"},
}};

std::optional<std::size_t> first_producer(std::span<const PhaseSpec> phases, std::string_view kind)
{
    for (std::size_t index = 0; index < phases.size(); ++index) {
        if (phases[index].produces_kind(kind))
            return index;
    }
    return std::nullopt;
}

std::optional<std::size_t> first_of_kind(std::span<const PhaseSpec> phases, PhaseKind kind, std::size_t from = 0)
{
    for (std::size_t index = from; index < phases.size(); ++index) {
        if (phases[index].kind == kind)
            return index;
    }
    return std::nullopt;
}

std::optional<std::size_t> last_of_kind(std::span<const PhaseSpec> phases, PhaseKind kind)
{
    for (std::size_t index = phases.size(); index > 0; --index) {
        if (phases[index - 1].kind == kind)
            return index - 1;
    }
    return std::nullopt;
}

bool has_kind(std::span<const PhaseSpec> phases, PhaseKind kind)
{
    return first_of_kind(phases, kind).has_value();
}

bool verification_between(std::span<const PhaseSpec> phases, std::size_t after, std::optional<std::size_t> before)
{
    const std::size_t end = before.value_or(phases.size());
    for (std::size_t index = after + 1; index < end; ++index) {
        if (phases[index].kind == PhaseKind::Verification)
            return true;
    }
    return false;
}

} // namespace

std::string_view slug_rule_text()
{
    return kSlugRule;
}

std::optional<std::string> validate_workflow_slug(std::string_view text)
{
    if (text.empty())
        return fmt::format("is blank \u2014 it {}", kSlugRule);
    if (text.size() > kMaxSlugBytes)
        return fmt::format("is {} bytes long \u2014 at most {} are allowed", text.size(), kMaxSlugBytes);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto scalar = platform::decode_utf8_lossy(rest);
        if (!slug_character(scalar.code_point))
            return fmt::format("contains {} \u2014 it {}", char_literal(scalar.code_point), kSlugRule);
        rest.remove_prefix(scalar.length);
    }
    if (text.front() == '-' || text.back() == '-' || text.find("--") != std::string_view::npos)
        return fmt::format("has a leading, trailing, or doubled `-` \u2014 it {}", kSlugRule);
    if (std::find(kReservedDeviceNames.begin(), kReservedDeviceNames.end(), text) != kReservedDeviceNames.end())
        return std::string("is a reserved Windows device name, which cannot be a directory name");
    return std::nullopt;
}

std::vector<std::string> check_workflow_ids(const WorkflowDefinition& definition)
{
    std::vector<std::string> violations;
    if (auto error = validate_workflow_slug(definition.id))
        violations.push_back(fmt::format("workflow id `{}` {} (the id names the workflow's artifact directory)", definition.id, *error));
    if (definition.phases.empty()) {
        violations.emplace_back("no phases");
        return violations;
    }

    std::set<std::string, std::less<>> names;
    const auto check_kind = [&](const PhaseSpec& phase, const std::string& kind) {
        if (auto error = validate_workflow_slug(kind)) {
            violations.push_back(fmt::format("phase `{}` names artifact kind `{}`, which {} (a kind names a directory in the workflow's artifact store)",
                                             phase.name, kind, *error));
        } else if (kind == kScratchKind) {
            violations.push_back(fmt::format("phase `{}` names artifact kind `{}`, which is the workflow's shared scratch directory and not a product \u2014 no phase may consume or produce it; agents write it directly and it is deleted when the workflow settles",
                                             phase.name, kind));
        }
    };
    for (const auto& phase : definition.phases) {
        if (platform::is_blank(phase.name)) {
            violations.emplace_back("a phase has a blank name \u2014 the name is the identifier reports and approval/return rulings address the phase by");
        } else if (!names.insert(phase.name).second) {
            violations.push_back(fmt::format("duplicate phase name `{}`", phase.name));
        }
        if (platform::is_blank(phase.instruction))
            violations.push_back(fmt::format("phase `{}` ({}) has an empty instruction", phase.name, phase_kind_name(phase.kind)));
        for (const auto& kind : phase.consumes)
            check_kind(phase, kind);
        for (const auto& kind : phase.produces)
            check_kind(phase, kind);
    }

    std::set<std::string, std::less<>> produced;
    for (const auto& phase : definition.phases) {
        for (const auto& kind : phase.consumes) {
            if (!produced.contains(kind))
                violations.push_back(fmt::format("phase `{}` consumes `{}` before any earlier phase produces it", phase.name, kind));
        }
        for (const auto& kind : phase.produces) {
            if (!produced.insert(kind).second)
                violations.push_back(fmt::format("kind `{}` is produced by more than one phase", kind));
        }
    }
    return violations;
}

std::expected<void, WorkflowEngineError> violations_to_result(const std::vector<std::string>& violations)
{
    if (violations.empty())
        return {};
    if (violations.size() == 1)
        return std::unexpected(WorkflowEngineError::invalid_definition(violations.front()));
    std::string joined = fmt::format("{} violations:", violations.size());
    for (const auto& violation : violations) {
        joined += "\n- ";
        joined += violation;
    }
    return std::unexpected(WorkflowEngineError::invalid_definition(std::move(joined)));
}

std::vector<std::string> validate_workflow_definition(std::span<const PhaseSpec> phases, std::size_t entered_prefix)
{
    std::vector<std::string> violations;
    const std::size_t p = entered_prefix;

    // 1. Fixed kind order.
    constexpr std::array<PhaseKind, 7> kOrdered {PhaseKind::Design, PhaseKind::Planning, PhaseKind::Implementation, PhaseKind::Audit,
                                                 PhaseKind::Integration, PhaseKind::Tests, PhaseKind::Documentation};
    for (std::size_t earlier = 0; earlier < kOrdered.size(); ++earlier) {
        for (std::size_t later = earlier + 1; later < kOrdered.size(); ++later) {
            const auto e = last_of_kind(phases, kOrdered[earlier]);
            const auto l = first_of_kind(phases, kOrdered[later], p);
            if (e && l && *e > *l) {
                violations.push_back(fmt::format(
                    "{} phase `{}` comes after {} phase `{}`: the fixed kind order is Design \u2192 Planning \u2192 Implementation \u2192 Audit \u2192 Integration \u2192 Tests \u2192 Documentation, and a produced design kind or plan must be reviewed before any other phase consumes it",
                    phase_kind_name(kOrdered[earlier]), phases[*e].name, phase_kind_name(kOrdered[later]), phases[*l].name));
            }
        }
    }

    // 2. Required phases and the proving tail.
    const bool planning = has_kind(phases, PhaseKind::Planning);
    const bool implementation = has_kind(phases, PhaseKind::Implementation);
    if (planning && !implementation)
        violations.emplace_back("the workflow has a Planning phase but no Implementation phase \u2014 a plan and the Implementation that executes it always live in the same workflow; never compose a workflow that plans for another workflow to implement");
    if (implementation) {
        if (!has_kind(phases, PhaseKind::Audit))
            violations.emplace_back("the workflow implements but has no Audit phase \u2014 every code-changing workflow is audited before its proving tail");
        if (!has_kind(phases, PhaseKind::Integration))
            violations.emplace_back("the workflow implements but has no Integration phase \u2014 the units it builds must be wired together and exercised as one whole before Tests certifies the final tree");
        if (!has_kind(phases, PhaseKind::Tests))
            violations.emplace_back("the workflow implements but has no Tests phase \u2014 the complete quality-gate matrix runs exactly once, in the Tests phase closing the proving tail, and nothing runs earlier");
    }
    if (const auto last_audit = last_of_kind(phases, PhaseKind::Audit)) {
        if (!first_of_kind(phases, PhaseKind::Tests, *last_audit + 1)) {
            violations.push_back(fmt::format("Audit phase `{}` has no later Tests phase \u2014 an audit repairs the objective findings it verifies, so it changes code, and a Tests phase must follow it to prove the corrected tree",
                                             phases[*last_audit].name));
        }
    }
    for (std::size_t index = 0; index < phases.size(); ++index) {
        if (phases[index].kind != PhaseKind::Tests)
            continue;
        for (std::size_t later = std::max(index + 1, p); later < phases.size(); ++later) {
            if (phases[later].kind != PhaseKind::Documentation) {
                violations.push_back(fmt::format("Tests phase `{}` is followed by a non-Documentation phase \u2014 the complete gate matrix runs exactly once, and only Documentation may come after it",
                                                 phases[index].name));
                break;
            }
        }
    }
    for (std::size_t index = 0; index < phases.size(); ++index) {
        const auto& phase = phases[index];
        if (phase.kind != PhaseKind::Integration)
            continue;
        if (index + 1 >= p && (index + 1 >= phases.size() || phases[index + 1].kind != PhaseKind::Tests)) {
            violations.push_back(fmt::format("Integration phase `{}` must be immediately followed by the Tests phase \u2014 Integration assembles and exercises the whole, then Tests certifies that exact tree once",
                                             phase.name));
        }
        if (!phase.produces_kind(kIntegrationKind)) {
            violations.push_back(fmt::format("Integration phase `{}` must produce `{}` \u2014 its behavior report is the phase's product, and approval checks the product is in place",
                                             phase.name, kIntegrationKind));
        }
    }

    // 3. Verification placement.
    const bool design = has_kind(phases, PhaseKind::Design);
    if (design && planning) {
        const auto last_planning = *last_of_kind(phases, PhaseKind::Planning);
        if (!verification_between(phases, last_planning, first_of_kind(phases, PhaseKind::Implementation)))
            violations.emplace_back("the workflow has Design and Planning but no Verification phase between Planning and Implementation \u2014 a design-verification phase must check that the final plan fully covers every signed design before it is implemented");
    }
    if (planning && implementation) {
        const auto last_implementation = *last_of_kind(phases, PhaseKind::Implementation);
        if (!verification_between(phases, last_implementation, first_of_kind(phases, PhaseKind::Audit)))
            violations.emplace_back("the workflow has Planning and Implementation but no Verification phase between Implementation and Audit \u2014 a plan-verification phase must check that the implementation faithfully followed the final plan");
    }

    // 4. Producers of the designed kinds.
    constexpr std::array<std::pair<std::string_view, PhaseKind>, 3> kProducers {{
        {kDesignKind, PhaseKind::Design}, {kUiDesignKind, PhaseKind::Design}, {kPlanKind, PhaseKind::Planning}}};
    for (const auto& [kind, expected] : kProducers) {
        if (const auto producer = first_producer(phases, kind); producer && phases[*producer].kind != expected) {
            violations.push_back(fmt::format("phase `{0}` produces `{1}` but has kind {2} \u2014 `{1}` is produced by a {3} phase",
                                             phases[*producer].name, kind, phase_kind_name(phases[*producer].kind), phase_kind_name(expected)));
        }
    }
    const auto d = first_producer(phases, kDesignKind);
    const auto u = first_producer(phases, kUiDesignKind);
    if (d && u) {
        if (*u < *d) {
            violations.push_back(fmt::format("phase `{}` produces `{}` before the behavioral Design phase `{}`: the UI design is built from the signed behavioral design this workflow produces, so the behavioral design's phase must precede it",
                                             phases[*u].name, kUiDesignKind, phases[*d].name));
        } else if (*u == *d) {
            violations.push_back(fmt::format("phase `{}` produces both `{}` and `{}`: the UI design must be produced by a separate later Design phase after the signed behavioral design",
                                             phases[*u].name, kDesignKind, kUiDesignKind));
        } else if (!phases[*u].consumes_kind(kDesignKind)) {
            violations.push_back(fmt::format("phase `{}` produces `{}` but does not consume `{}`: the UI design is built from the signed behavioral design this workflow produces",
                                             phases[*u].name, kUiDesignKind, kDesignKind));
        }
    }

    // 5. Reviews of the designed kinds.
    for (const auto& texts : kReviewedKinds) {
        if (!first_producer(phases, texts.kind))
            continue;
        std::optional<std::size_t> review;
        for (std::size_t index = 0; index < phases.size(); ++index) {
            if (phases[index].kind == PhaseKind::Review && phases[index].consumes_kind(texts.kind)) {
                review = index;
                break;
            }
        }
        if (!review) {
            violations.push_back(fmt::format("the workflow produces `{}` but no Review phase consumes it: {}", texts.kind, texts.missing_review));
            continue;
        }
        for (std::size_t index = 0; index < *review; ++index) {
            if (phases[index].consumes_kind(texts.kind)) {
                violations.push_back(fmt::format("phase `{}` consumes `{}` before Review phase `{}`: {}", phases[index].name, texts.kind,
                                                 phases[*review].name, texts.consumed_before_review));
            }
        }
    }

    // 6. Products and inputs of single phases.
    for (const auto& phase : phases) {
        if (phase.kind == PhaseKind::Audit && !phase.produces_kind(kAuditKind)) {
            violations.push_back(fmt::format("Audit phase `{}` must produce `{}` \u2014 the audit artifact is the phase's product, and approval checks the product is in place",
                                             phase.name, kAuditKind));
        }
    }
    const auto plan_producer = first_producer(phases, kPlanKind);
    for (std::size_t index = 0; index < phases.size(); ++index) {
        const auto& phase = phases[index];
        if ((phase.kind == PhaseKind::Verification || phase.kind == PhaseKind::Implementation) && plan_producer && index > *plan_producer
            && !phase.consumes_kind(kPlanKind)) {
            violations.push_back(fmt::format("{} phase `{}` does not consume `{}` \u2014 the plan is the controlling contract it executes or verifies against",
                                             phase_kind_name(phase.kind), phase.name, kPlanKind));
        }
        if (phase.kind == PhaseKind::Planning) {
            if (d && index > *d && !phase.consumes_kind(kDesignKind)) {
                violations.push_back(fmt::format("Planning phase `{}` does not consume `{}` \u2014 Planning plans from every signed design artifact the workflow produces",
                                                 phase.name, kDesignKind));
            }
            if (u && index > *u && !phase.consumes_kind(kUiDesignKind)) {
                violations.push_back(fmt::format("Planning phase `{}` does not consume `{}` \u2014 Planning plans from every signed design artifact the workflow produces",
                                                 phase.name, kUiDesignKind));
            }
        }
        if (phase.kind == PhaseKind::Review && phase.consumes.empty()) {
            violations.push_back(fmt::format("Review phase `{}` consumes nothing \u2014 a Review judges the artifact it consumes (`{}`, `{}`, or `{}`)",
                                             phase.name, kDesignKind, kUiDesignKind, kPlanKind));
        }
    }
    return violations;
}

std::expected<void, WorkflowEngineError> validate_workflow_revision(const WorkflowDefinition& definition, std::size_t entered_prefix)
{
    if (definition.phases.size() < entered_prefix) {
        return std::unexpected(WorkflowEngineError::invalid_definition(
            fmt::format("the entered prefix counts {} phases but the merged revision has only {} \u2014 the revision lost part of its own history",
                        entered_prefix, definition.phases.size())));
    }
    auto violations = check_workflow_ids(definition);
    auto order = validate_workflow_definition(definition.phases, entered_prefix);
    violations.insert(violations.end(), std::make_move_iterator(order.begin()), std::make_move_iterator(order.end()));
    return violations_to_result(violations);
}

std::expected<void, WorkflowEngineError> validate_new_workflow(const WorkflowDefinition& definition)
{
    return validate_workflow_revision(definition, 0);
}

} // namespace duridov_ezedidod::definition
