// Reading, checking and joining workflow definitions: the texts a model gets back for what it sent.
#include "workflow_fixture.h"

#include "duridov_ezedidod/definition/checks.h"

#include "zerudur_events/error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace duridov_ezedidod::definition {
namespace {

using engine::WorkflowEngineErrorKind;
using nlohmann::json;
using test::phase;

json phase_json(std::string name, json kind = "Exploration")
{
    return json {{"name", std::move(name)}, {"kind", std::move(kind)}, {"instruction", "look"}, {"consumes", json::array()}, {"produces", json::array()}};
}

TEST(WorkflowDefinitionJson, ReadsTheFormsAndNamesWhatIsWrong)
{
    struct Case {
        const char* label;
        json value;
        const char* error; // empty: reads
    };
    auto missing_consumes = phase_json("a");
    missing_consumes.erase("consumes");
    auto extra_key = phase_json("a");
    extra_key["description"] = "ignored";
    const std::vector<Case> cases {
        {"object", json {{"id", "w"}, {"phases", json::array({phase_json("a")})}}, ""},
        {"empty phases read", json {{"id", "w"}, {"phases", json::array()}}, ""},
        {"unknown keys ignored", json {{"id", "w"}, {"phases", json::array({extra_key})}, {"note", 1}}, ""},
        {"one-key kind object", json {{"id", "w"}, {"phases", json::array({phase_json("a", json {{"Audit", nullptr}})})}}, ""},
        {"positional phase", json {{"id", "w"}, {"phases", json::array({json::array({"p", "Planning", "plan it", json::array(), json::array({"plan"})})})}}, ""},
        {"positional definition", json::array({"w", json::array({phase_json("a")})}), ""},
        {"lowercase kind", json {{"id", "w"}, {"phases", json::array({phase_json("a", "design")})}}, "unknown variant `design`"},
        {"two-key kind object", json {{"id", "w"}, {"phases", json::array({phase_json("a", json {{"Audit", nullptr}, {"Tests", nullptr}})})}}, "expected enum PhaseKind"},
        {"missing consumes", json {{"id", "w"}, {"phases", json::array({missing_consumes})}}, "missing field `consumes`"},
        {"numeric id", json {{"id", 5}, {"phases", json::array()}}, "invalid type: integer `5`, expected a string"},
        {"nothing", json::object(), "missing field `id`"},
        {"no phases", json {{"id", "w"}}, "missing field `phases`"},
        {"four-element phase", json {{"id", "w"}, {"phases", json::array({json::array({"p", "Planning", "x", json::array()})})}}, "invalid length 4, expected struct PhaseSpec with 5 elements"},
        {"three-element definition", json::array({"w", json::array(), 1}), "invalid length 3, expected fewer elements in array"},
        {"one-element definition", json::array({"w"}), "invalid length 1, expected struct WorkflowDefinition with 2 elements"},
        {"a string", json("w"), "invalid type: string \"w\", expected struct WorkflowDefinition"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto read = read_workflow_definition_json(c.value);
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(read.has_value()) << read.error();
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
        }
    }

    auto positional = read_workflow_definition_json(json {{"id", "w"}, {"phases", json::array({json::array({"p", "Planning", "plan it", json::array(), json::array({"plan"})})})}});
    ASSERT_TRUE(positional.has_value());
    EXPECT_EQ(positional->phases.front(), (PhaseSpec {.name = "p", .kind = PhaseKind::Planning, .instruction = "plan it", .consumes = {}, .produces = {"plan"}}));
}

TEST(WorkflowDefinitionJson, DecodeWrapsReadingAndChecksAndRoundTrips)
{
    auto codec = decode_workflow_definition(json {{"id", "w"}, {"phases", json::array({phase_json("a", "design")})}});
    ASSERT_FALSE(codec.has_value());
    EXPECT_EQ(codec.error().kind, WorkflowEngineErrorKind::DefinitionCodec);
    EXPECT_EQ(codec.error().to_string(), "definition codec: decoding the workflow definition");
    EXPECT_NE(zerudur_events::error_chain_text(codec.error()).find("unknown variant `design`"), std::string::npos);

    auto empty = decode_workflow_definition(json {{"id", "w"}, {"phases", json::array()}});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().to_string(), "invalid workflow definition: no phases");

    // Planning before Design breaks only the order rules, which a decode does not run.
    WorkflowDefinition reordered {.id = "w", .phases = {phase("plan", PhaseKind::Planning, {}, {"plan"}), phase("design", PhaseKind::Design)}};
    auto encoded = encode_workflow_definition(reordered);
    ASSERT_TRUE(encoded.has_value());
    auto decoded = decode_workflow_definition(*encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, reordered);
    EXPECT_FALSE(validate_new_workflow(reordered).has_value());

    // Through the event's value too.
    auto value = encode_workflow_definition_value(test::full_workflow());
    ASSERT_TRUE(value.has_value());
    auto from_value = decode_workflow_definition(*value);
    ASSERT_TRUE(from_value.has_value());
    EXPECT_EQ(*from_value, test::full_workflow());

    EXPECT_EQ(reordered.phase("plan"), &reordered.phases[0]);
    EXPECT_EQ(reordered.phase("Plan"), nullptr);
}

TEST(WorkflowSlug, FollowsTheRule)
{
    const std::string rule = std::string(slug_rule_text());
    struct Case {
        std::string text;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases {
        {"design", std::nullopt},
        {"con-1", std::nullopt},
        {"com0", std::nullopt},
        {"a1-b2", std::nullopt},
        {std::string(64, 'a'), std::nullopt},
        {"", "is blank \u2014 it " + rule},
        {std::string(65, 'a'), "is 65 bytes long \u2014 at most 64 are allowed"},
        {std::string(65, 'A'), "is 65 bytes long \u2014 at most 64 are allowed"},
        {"CON", "contains 'C' \u2014 it " + rule},
        {"a'b", "contains '\\'' \u2014 it " + rule},
        {"a\\b", "contains '\\\\' \u2014 it " + rule},
        {"a\"b", "contains '\"' \u2014 it " + rule},
        {"a\tb", "contains '\\t' \u2014 it " + rule},
        {std::string("a\0b", 3), "contains '\\0' \u2014 it " + rule},
        {"a\x01", "contains '\\u{1}' \u2014 it " + rule},
        {"e\xCC\x81", "contains '\\u{301}' \u2014 it " + rule},
        {"caf\xC3\xA9", "contains '\xC3\xA9' \u2014 it " + rule},
        {"a b", "contains ' ' \u2014 it " + rule},
        {"-a", "has a leading, trailing, or doubled `-` \u2014 it " + rule},
        {"a-", "has a leading, trailing, or doubled `-` \u2014 it " + rule},
        {"a--b", "has a leading, trailing, or doubled `-` \u2014 it " + rule},
        {"con", "is a reserved Windows device name, which cannot be a directory name"},
        {"lpt9", "is a reserved Windows device name, which cannot be a directory name"},
        {"nul", "is a reserved Windows device name, which cannot be a directory name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(validate_workflow_slug(c.text), c.error);
    }
}

TEST(StructuralChecks, ReportEveryViolationInOrderJoined)
{
    WorkflowDefinition bad {
        .id = "Bad",
        .phases = {
            phase("a", PhaseKind::Design, {"plan"}, {"design", "scratch"}),
            PhaseSpec {.name = " ", .kind = PhaseKind::Review, .instruction = "\t", .consumes = {"design"}, .produces = {}},
            phase("a", PhaseKind::Planning, {}, {"design", "Plan", "loop"}),
            phase("c", PhaseKind::Exploration, {"self"}, {"self", "self"}),
        },
    };
    const std::string rule = std::string(slug_rule_text());
    const std::vector<std::string> expected {
        "workflow id `Bad` contains 'B' \u2014 it " + rule + " (the id names the workflow's artifact directory)",
        "phase `a` names artifact kind `scratch`, which is the workflow's shared scratch directory and not a product \u2014 no phase may consume or produce it; agents write it directly and it is deleted when the workflow settles",
        "a phase has a blank name \u2014 the name is the identifier reports and approval/return rulings address the phase by",
        "phase ` ` (Review) has an empty instruction",
        "duplicate phase name `a`",
        "phase `a` names artifact kind `Plan`, which contains 'P' \u2014 it " + rule + " (a kind names a directory in the workflow's artifact store)",
        "phase `a` consumes `plan` before any earlier phase produces it",
        "kind `design` is produced by more than one phase",
        "phase `c` consumes `self` before any earlier phase produces it",
        "kind `self` is produced by more than one phase",
    };
    EXPECT_EQ(check_workflow_ids(bad), expected);

    auto joined = violations_to_result({"first", "second"});
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().to_string(), "invalid workflow definition: 2 violations:\n- first\n- second");
    auto single = violations_to_result({"only"});
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ(single.error().to_string(), "invalid workflow definition: only");
    EXPECT_TRUE(violations_to_result({}).has_value());
    EXPECT_EQ(check_workflow_ids(WorkflowDefinition {.id = "design", .phases = {}}), std::vector<std::string> {"no phases"});
}

TEST(PhaseOrderRules, AcceptTheCompleteShapes)
{
    EXPECT_TRUE(validate_new_workflow(test::full_workflow()).has_value());
    EXPECT_TRUE(validate_new_workflow(test::eight_phase_workflow()).has_value());
    WorkflowDefinition exploring {.id = "look", .phases = {phase("one", PhaseKind::Exploration), phase("two", PhaseKind::Exploration)}};
    EXPECT_TRUE(validate_new_workflow(exploring).has_value());
}

TEST(PhaseOrderRules, ReportViolationsInRuleOrder)
{
    const std::string kind_order_tail = ": the fixed kind order is Design \u2192 Planning \u2192 Implementation \u2192 Audit \u2192 Integration \u2192 Tests \u2192 Documentation, and a produced design kind or plan must be reviewed before any other phase consumes it";
    const std::string integration_tail = " must be immediately followed by the Tests phase \u2014 Integration assembles and exercises the whole, then Tests certifies that exact tree once";

    // Documentation moved between Integration and Tests: exactly two violations, in this order.
    auto moved = test::full_workflow();
    std::swap(moved.phases[9], moved.phases[10]);
    EXPECT_EQ(validate_workflow_definition(moved.phases, 0),
              (std::vector<std::string> {"Tests phase `tests` comes after Documentation phase `documentation`" + kind_order_tail,
                                         "Integration phase `integration`" + integration_tail}));

    // An Integration phase last.
    WorkflowDefinition last_integration {.id = "w", .phases = {phase("integrate", PhaseKind::Integration, {}, {"integration"})}};
    EXPECT_EQ(validate_workflow_definition(last_integration.phases, 0), (std::vector<std::string> {"Integration phase `integrate`" + integration_tail}));

    // The Tests rule looks only at phases at or past the entered prefix.
    const std::string tests_text = "Tests phase `t` is followed by a non-Documentation phase \u2014 the complete gate matrix runs exactly once, and only Documentation may come after it";
    WorkflowDefinition entered {.id = "w", .phases = {phase("x", PhaseKind::Exploration), phase("t", PhaseKind::Tests), phase("i", PhaseKind::Implementation),
                                                       phase("y", PhaseKind::Exploration)}};
    auto contains = [](const std::vector<std::string>& list, const std::string& text) { return std::find(list.begin(), list.end(), text) != list.end(); };
    EXPECT_FALSE(contains(validate_workflow_definition(entered.phases, 4), tests_text));
    entered.phases.push_back(phase("late", PhaseKind::Implementation));
    EXPECT_TRUE(contains(validate_workflow_definition(entered.phases, 4), tests_text));

    // A prefix longer than the definition gives only its own text.
    auto lost = validate_workflow_revision(test::eight_phase_workflow(), 9);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().to_string(), "invalid workflow definition: the entered prefix counts 9 phases but the merged revision has only 8 \u2014 the revision lost part of its own history");
}

TEST(PhaseOrderRules, CoverRequiredPhasesProducersAndReviews)
{
    // Implementation alone, plan produced by the wrong kind, unreviewed, unconsumed.
    WorkflowDefinition bare {.id = "w", .phases = {
        phase("explore", PhaseKind::Exploration, {}, {"plan"}),
        phase("build", PhaseKind::Implementation),
        phase("check", PhaseKind::Review),
        phase("audit", PhaseKind::Audit),
    }};
    const std::vector<std::string> expected {
        "the workflow implements but has no Integration phase \u2014 the units it builds must be wired together and exercised as one whole before Tests certifies the final tree",
        "the workflow implements but has no Tests phase \u2014 the complete quality-gate matrix runs exactly once, in the Tests phase closing the proving tail, and nothing runs earlier",
        "Audit phase `audit` has no later Tests phase \u2014 an audit repairs the objective findings it verifies, so it changes code, and a Tests phase must follow it to prove the corrected tree",
        "phase `explore` produces `plan` but has kind Exploration \u2014 `plan` is produced by a Planning phase",
        "the workflow produces `plan` but no Review phase consumes it: the plan must have its own independent Review before any Verification, Implementation, or other phase may use it",
        "Audit phase `audit` must produce `audit` \u2014 the audit artifact is the phase's product, and approval checks the product is in place",
        "Implementation phase `build` does not consume `plan` \u2014 the plan is the controlling contract it executes or verifies against",
        "Review phase `check` consumes nothing \u2014 a Review judges the artifact it consumes (`design`, `ui-design`, or `plan`)",
    };
    EXPECT_EQ(validate_workflow_definition(bare.phases, 0), expected);

    // A planning-only workflow, and design kinds produced in the wrong shape.
    WorkflowDefinition designs {.id = "w", .phases = {
        phase("ui", PhaseKind::Design, {}, {"ui-design"}),
        phase("behaviour", PhaseKind::Design, {}, {"design"}),
        phase("plan", PhaseKind::Planning, {"design"}, {"plan"}),
        phase("review", PhaseKind::Review, {"design", "ui-design", "plan"}),
    }};
    const std::vector<std::string> expected_designs {
        "the workflow has a Planning phase but no Implementation phase \u2014 a plan and the Implementation that executes it always live in the same workflow; never compose a workflow that plans for another workflow to implement",
        "the workflow has Design and Planning but no Verification phase between Planning and Implementation \u2014 a design-verification phase must check that the final plan fully covers every signed design before it is implemented",
        "phase `ui` produces `ui-design` before the behavioral Design phase `behaviour`: the UI design is built from the signed behavioral design this workflow produces, so the behavioral design's phase must precede it",
        "phase `plan` consumes `design` before Review phase `review`: the behavioral design's review, and the operator's sign-off concluding it, must precede every other consumer of the kind; reorder the Review before the consumer, splitting a Review that also judges later-produced artifacts",
        "Planning phase `plan` does not consume `ui-design` \u2014 Planning plans from every signed design artifact the workflow produces",
    };
    EXPECT_EQ(validate_workflow_definition(designs.phases, 0), expected_designs);

    WorkflowDefinition same {.id = "w", .phases = {phase("both", PhaseKind::Design, {}, {"design", "ui-design"}), phase("r", PhaseKind::Review, {"design", "ui-design"})}};
    EXPECT_EQ(validate_workflow_definition(same.phases, 0),
              std::vector<std::string> {"phase `both` produces both `design` and `ui-design`: the UI design must be produced by a separate later Design phase after the signed behavioral design"});
    WorkflowDefinition detached {.id = "w", .phases = {phase("d", PhaseKind::Design, {}, {"design"}), phase("u", PhaseKind::Design, {}, {"ui-design"}),
                                                        phase("r", PhaseKind::Review, {"design", "ui-design"})}};
    EXPECT_EQ(validate_workflow_definition(detached.phases, 0),
              std::vector<std::string> {"phase `u` produces `ui-design` but does not consume `design`: the UI design is built from the signed behavioral design this workflow produces"});
}

} // namespace
} // namespace duridov_ezedidod::definition
