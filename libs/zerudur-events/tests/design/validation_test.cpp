#include "zerudur_events/design/operator_action.h"
#include "zerudur_events/design/validation.h"

#include "zerudur_events/schema/payload.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zerudur_events::design {
namespace {

using namespace schema;

DesignNode node(std::string id, std::optional<std::string> parent, DesignNodeKind kind, std::optional<DesignFacet> facet = std::nullopt)
{
    DesignNode made;
    made.id = std::move(id);
    made.parent = std::move(parent);
    made.kind = kind;
    made.facet = facet;
    return made;
}

DesignDocument document_of(const std::vector<DesignNode>& nodes)
{
    DesignDocument document;
    for (const auto& entry : nodes)
        document.apply_event(1, DesignNodeUpserted {entry});
    return document;
}

constexpr auto kDesign = DesignNodeKind::Design;
constexpr auto kFeature = DesignNodeKind::Feature;
constexpr auto kTask = DesignNodeKind::Task;
constexpr auto kAspect = DesignNodeKind::Aspect;
constexpr auto kItem = DesignNodeKind::Item;
constexpr auto kSurface = DesignNodeKind::Surface;
constexpr auto kRules = DesignFacet::Rules;

TEST(DesignValidation, ReportsTheFirstProblemOfEachShape)
{
    struct Case {
        std::string_view name;
        std::vector<DesignNode> nodes;
        std::optional<std::string> design_problem;
        std::optional<std::string> ui_problem;
    };
    const std::string no_root = "the design has no `design` root node";
    const Case cases[] = {
        {"empty", {}, no_root, no_root},
        {"no root", {node("f", std::nullopt, kFeature)}, no_root, no_root},
        {"two roots", {node("d1", std::nullopt, kDesign), node("d2", std::nullopt, kDesign)},
            "the design has 2 `design` root nodes — exactly one is required", "the design has 2 `design` root nodes — exactly one is required"},
        {"full design document",
            {node("d", std::nullopt, kDesign), node("f", "d", kFeature), node("t", "f", kTask), node("ta", "t", kAspect, kRules),
                node("fa", "f", kAspect, DesignFacet::HappyPath), node("i", "ta", kItem)},
            std::nullopt, "node `f` is a `feature`, which does not belong in this design"},
        {"full UI design document", {node("d", std::nullopt, kDesign), node("s", "d", kSurface), node("i", "s", kItem)},
            "node `i` (`item`) sits under a `surface`, which the hierarchy does not allow", std::nullopt},
        {"aspect without facet", {node("d", std::nullopt, kDesign), node("f", "d", kFeature), node("a", "f", kAspect)},
            "node `a` (`aspect`) has a facet only an `aspect` may carry, or an aspect missing its facet",
            "node `a` is a `aspect`, which does not belong in this design"},
        {"facet on a task", {node("d", std::nullopt, kDesign), node("f", "d", kFeature), node("t", "f", kTask, kRules)},
            "node `t` (`task`) has a facet only an `aspect` may carry, or an aspect missing its facet",
            "node `f` is a `feature`, which does not belong in this design"},
        {"facet on the root", {node("d", std::nullopt, kDesign, kRules)},
            "node `d` (`design`) has a facet only an `aspect` may carry, or an aspect missing its facet",
            "node `d` (`design`) has a facet only an `aspect` may carry, or an aspect missing its facet"},
        {"second parentless node", {node("d", std::nullopt, kDesign), node("s", std::nullopt, kSurface)},
            "node `s` is a `surface`, which does not belong in this design", "node `s` (`surface`) has no parent — only the `design` root may"},
        {"missing parent", {node("d", std::nullopt, kDesign), node("s", "gone", kSurface)},
            "node `s` is a `surface`, which does not belong in this design", "node `s`'s parent `gone` is not in the design"},
        {"item under the root", {node("d", std::nullopt, kDesign), node("i", "d", kItem)},
            "node `i` (`item`) sits under a `design`, which the hierarchy does not allow",
            "node `i` (`item`) sits under a `design`, which the hierarchy does not allow"},
        {"task under the root", {node("d", std::nullopt, kDesign), node("t", "d", kTask)},
            "node `t` (`task`) sits under a `design`, which the hierarchy does not allow", "node `t` is a `task`, which does not belong in this design"},
        {"root under a missing parent", {node("d", "gone", kDesign)}, "node `d`'s parent `gone` is not in the design",
            "node `d`'s parent `gone` is not in the design"},
        {"root under its own child", {node("d", "s", kDesign), node("s", "d", kSurface)},
            "node `d` (`design`) sits under a `surface`, which the hierarchy does not allow",
            "node `d` (`design`) sits under a `surface`, which the hierarchy does not allow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto document = document_of(c.nodes);
        EXPECT_EQ(validate_design(document), c.design_problem);
        EXPECT_EQ(validate_ui_design(document), c.ui_problem);
    }
}

TEST(OperatorDesignActionText, DependsOnlyOnTheEventFields)
{
    struct Case {
        std::string_view name;
        EventPayload event;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"removed", DesignNodeRemoved {"n1", "out of scope"}, "The operator removed the design node 'n1' and everything beneath it — reason: out of scope"},
        {"ratified", DesignNodeRatified {"n1"}, "The operator ratified the design node 'n1' — accepted as stated."},
        {"risk acknowledged", DesignRiskAcknowledged {"n1"}, "The operator acknowledged the risk on design node 'n1' — accepted; proceed despite it."},
        {"edited title and body", DesignNodeEdited {"n1", "T", "B"}, "The operator edited the design node 'n1' — new title: T; new body: B."},
        {"edited title", DesignNodeEdited {"n1", "T", std::nullopt}, "The operator edited the design node 'n1' — new title: T."},
        {"edited body", DesignNodeEdited {"n1", std::nullopt, "B"}, "The operator edited the design node 'n1' — new body: B."},
        {"edited nothing", DesignNodeEdited {"n1", std::nullopt, std::nullopt}, "The operator edited the design node 'n1' (no fields changed)."},
        // Braces in operator text are data, never a format of their own.
        {"note attached", DesignNoteAttached {"n1", "see {} and {0}"}, "The operator attached a note to the design node 'n1': see {} and {0}"},
        {"note edited", DesignNoteEdited {"n1", 7, "better"}, "The operator edited the note on design node 'n1': better"},
        {"note removed", DesignNoteRemoved {"n1", 7}, "The operator removed a note from the design node 'n1'"},
        {"upserted", DesignNodeUpserted {node("n1", std::nullopt, kDesign)}, std::nullopt},
        {"revealed", DesignNodeRevealed {"n1"}, std::nullopt},
        {"opened", DesignDocumentOpened {}, std::nullopt},
        {"other kind", RunStarted {RunId {new_v7_uuid()}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(operator_design_action_text(c.event), c.text);
    }
}

} // namespace
} // namespace zerudur_events::design
