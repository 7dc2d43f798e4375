#include "zerudur_events/design/document.h"

#include "zerudur_events/schema/payload.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zerudur_events::design {
namespace {

using namespace schema;

DesignNode node(std::string id, std::optional<std::string> parent, DesignNodeKind kind = DesignNodeKind::Feature)
{
    DesignNode made;
    made.id = std::move(id);
    made.parent = std::move(parent);
    made.kind = kind;
    made.title = "title";
    made.body = "body";
    return made;
}

DesignDocument fold(const std::vector<EventPayload>& events)
{
    DesignDocument document;
    EventSeq seq = 0;
    for (const auto& event : events)
        document.apply_event(++seq, event);
    return document;
}

std::set<std::string> ids_of(const DesignDocument& document)
{
    std::set<std::string> ids;
    for (const auto& [id, unused] : document.nodes)
        ids.insert(id);
    return ids;
}

std::vector<std::string> ids_of(const std::vector<const DesignNode*>& nodes)
{
    std::vector<std::string> ids;
    for (const auto* entry : nodes)
        ids.push_back(entry->id);
    return ids;
}

TEST(DesignFold, ReUpsertKeepsTheNotesTheNodeAlreadyHas)
{
    auto first = node("a", std::nullopt);
    first.notes = {{.seq = 1, .text = "first version's note"}};
    auto second = node("a", std::nullopt);
    second.title = "second title";
    second.notes = {{.seq = 2, .text = "second version's note"}};

    auto document = fold({DesignNodeUpserted {first}, DesignNodeUpserted {second}});
    ASSERT_NE(document.node("a"), nullptr);
    EXPECT_EQ(document.node("a")->title, "second title");
    EXPECT_EQ(document.node("a")->notes, first.notes);

    // Once removed, the node is new again and takes the event's notes.
    document.apply_event(3, DesignNodeRemoved {"a", "restart"});
    EXPECT_EQ(document.node("a"), nullptr);
    document.apply_event(4, DesignNodeUpserted {second});
    EXPECT_EQ(document.node("a")->notes, second.notes);
}

TEST(DesignFold, RemovalTakesTheWholeSubtree)
{
    struct Case {
        std::string_view name;
        std::vector<DesignNode> nodes;
        std::string removed;
        std::set<std::string> remaining;
    };
    const Case cases[] = {
        {"subtree", {node("r", std::nullopt, DesignNodeKind::Design), node("f1", "r"), node("t1", "f1"), node("a1", "t1"), node("f2", "r")}, "f1", {"f2", "r"}},
        {"leaf", {node("r", std::nullopt, DesignNodeKind::Design), node("f1", "r"), node("f2", "r")}, "f2", {"f1", "r"}},
        // A under B and B under A: the walk must end, and both go with C beneath them.
        {"parent cycle", {node("a", "b"), node("b", "a"), node("c", "a"), node("d", std::nullopt)}, "a", {"d"}},
        // The removed id need not exist: whatever hangs under it still goes.
        {"absent id", {node("y", "x"), node("z", "y"), node("w", std::nullopt)}, "x", {"w"}},
        {"absent id without children", {node("w", std::nullopt)}, "x", {"w"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<EventPayload> events;
        for (const auto& entry : c.nodes)
            events.emplace_back(DesignNodeUpserted {entry});
        events.emplace_back(DesignNodeRemoved {c.removed, "why"});
        EXPECT_EQ(ids_of(fold(events)), c.remaining);
    }
}

TEST(DesignFold, OperatorEventsChangeProvenanceStatusAndRisk)
{
    const auto plain = node("n", std::nullopt);
    auto with = [&](auto change) {
        auto changed = plain;
        change(changed);
        return changed;
    };
    const auto assumed = with([](DesignNode& n) { n.provenance = DesignProvenance::Assumed; });
    const auto sensible = with([](DesignNode& n) { n.provenance = DesignProvenance::SensibleDefault; });
    const auto needs_call = with([](DesignNode& n) { n.provenance = DesignProvenance::NeedsYourCall; });
    const auto open_risk = with([](DesignNode& n) { n.risk = Risk {.description = "d", .resolvable = false, .acknowledged = false}; });
    const auto resolvable_risk = with([](DesignNode& n) { n.risk = Risk {.description = "d", .resolvable = true, .acknowledged = false}; });
    const auto stated_confirmed = with([](DesignNode& n) { n.status = DesignNodeStatus::Confirmed; });
    const auto stated_changed = [&](std::string title, std::string body) {
        return with([&](DesignNode& n) {
            n.title = title;
            n.body = body;
            n.status = DesignNodeStatus::Changed;
        });
    };

    struct Case {
        std::string_view name;
        DesignNode before;
        EventPayload event;
        DesignNode after;
    };
    const Case cases[] = {
        {"ratify assumed", assumed, DesignNodeRatified {"n"}, stated_confirmed},
        {"ratify sensible default", sensible, DesignNodeRatified {"n"}, stated_confirmed},
        {"ratify needs your call", needs_call, DesignNodeRatified {"n"}, needs_call},
        {"ratify stated", plain, DesignNodeRatified {"n"}, plain},
        {"ratify other id", assumed, DesignNodeRatified {"m"}, assumed},
        {"acknowledge open risk", open_risk, DesignRiskAcknowledged {"n"}, with([](DesignNode& n) { n.risk = Risk {.description = "d", .resolvable = false, .acknowledged = true}; })},
        {"acknowledge resolvable risk", resolvable_risk, DesignRiskAcknowledged {"n"}, resolvable_risk},
        {"acknowledge without risk", plain, DesignRiskAcknowledged {"n"}, plain},
        {"edit to same title", assumed, DesignNodeEdited {"n", "title", std::nullopt}, assumed},
        {"edit nothing", assumed, DesignNodeEdited {"n", std::nullopt, std::nullopt}, assumed},
        {"edit body only", assumed, DesignNodeEdited {"n", std::nullopt, "new body"}, stated_changed("title", "new body")},
        {"edit title, same body", needs_call, DesignNodeEdited {"n", "new title", "body"}, stated_changed("new title", "body")},
        {"edit other id", assumed, DesignNodeEdited {"m", "x", "y"}, assumed},
        {"reveal", assumed, DesignNodeRevealed {"n"}, assumed},
        {"other kind", assumed, RunStarted {RunId {new_v7_uuid()}}, assumed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto document = fold({DesignNodeUpserted {c.before}, c.event});
        ASSERT_EQ(document.nodes.size(), 1u);
        EXPECT_EQ(*document.node("n"), c.after);
    }
}

TEST(DesignFold, NotesAreNamedByTheSeqOfTheirAttachingEvent)
{
    DesignDocument document;
    document.apply_event(1, DesignNodeUpserted {node("n", std::nullopt)});
    document.apply_event(7, DesignNoteAttached {"n", "seven"});
    document.apply_event(8, DesignNoteAttached {"absent", "lost"});
    document.apply_event(9, DesignNoteAttached {"n", "nine"});
    document.apply_event(10, DesignNoteEdited {"n", 9, "nine, edited"});
    document.apply_event(11, DesignNoteEdited {"n", 8, "no such note"});
    document.apply_event(12, DesignNoteRemoved {"n", 7});
    EXPECT_EQ(document.node("n")->notes, (std::vector<DesignNote> {{.seq = 9, .text = "nine, edited"}}));

    // The same event applied twice attaches twice; an edit reaches the first, a removal both.
    document.apply_event(13, DesignNoteAttached {"n", "twice"});
    document.apply_event(13, DesignNoteAttached {"n", "twice"});
    document.apply_event(14, DesignNoteEdited {"n", 13, "once edited"});
    EXPECT_EQ(document.node("n")->notes,
        (std::vector<DesignNote> {{.seq = 9, .text = "nine, edited"}, {.seq = 13, .text = "once edited"}, {.seq = 13, .text = "twice"}}));
    document.apply_event(15, DesignNoteRemoved {"n", 13});
    EXPECT_EQ(document.node("n")->notes, (std::vector<DesignNote> {{.seq = 9, .text = "nine, edited"}}));
}

TEST(DesignFold, OpeningStartsAnEmptyDocument)
{
    const auto document = fold({DesignNodeUpserted {node("old", std::nullopt, DesignNodeKind::Design)}, DesignDocumentOpened {},
        DesignNodeUpserted {node("new", std::nullopt, DesignNodeKind::Design)}});
    EXPECT_EQ(ids_of(document), (std::set<std::string> {"new"}));
}

TEST(DesignQueries, ChildrenRootAndLookup)
{
    auto child = [](std::string id, std::uint32_t order) {
        auto made = node(std::move(id), "p");
        made.order = order;
        return made;
    };
    // Upserted out of id order, and the root candidates sort by bytes: "D" < "Da" < "d".
    const auto document = fold({DesignNodeUpserted {child("b", 2)}, DesignNodeUpserted {child("c", 1)}, DesignNodeUpserted {child("a", 2)},
        DesignNodeUpserted {node("d", std::nullopt, DesignNodeKind::Design)}, DesignNodeUpserted {node("Da", std::nullopt, DesignNodeKind::Design)},
        DesignNodeUpserted {child("D", 2)}, DesignNodeUpserted {child("big", 4294967295U)}});

    EXPECT_EQ(ids_of(document.ordered_children("p")), (std::vector<std::string> {"c", "D", "a", "b", "big"}));
    EXPECT_TRUE(document.ordered_children("nobody").empty());

    const auto by_parent = document.children_by_parent();
    ASSERT_EQ(by_parent.size(), 1u);
    EXPECT_EQ(ids_of(by_parent.at("p")), (std::vector<std::string> {"D", "a", "b", "big", "c"}));

    ASSERT_NE(document.root(), nullptr);
    EXPECT_EQ(document.root()->id, "Da");
    EXPECT_EQ(document.node("p"), nullptr);
    EXPECT_EQ(DesignDocument {}.root(), nullptr);
}

TEST(DesignQueries, RollupsCountEachNodeOfASubtreeOnce)
{
    auto make = [](std::string id, std::optional<std::string> parent, DesignProvenance provenance, DesignNodeStatus status, std::optional<Risk> risk) {
        auto made = node(std::move(id), std::move(parent));
        made.provenance = provenance;
        made.status = status;
        made.risk = std::move(risk);
        return made;
    };
    const Risk blocking {.description = "b", .resolvable = false};
    const Risk accepted {.description = "a", .resolvable = false, .acknowledged = true};
    const Risk resolvable {.description = "r", .resolvable = true};
    // r
    // ├── f: needs-your-call, changed, and a blocking risk (one open call, not two)
    // │   ├── t1: assumed with a blocking risk
    // │   └── t2: assumed, changed, with an acknowledged risk
    // └── g: stated with a resolvable risk
    // x and y hang under each other: a cycle off the tree.
    const auto document = fold({
        DesignNodeUpserted {make("r", std::nullopt, DesignProvenance::Stated, DesignNodeStatus::Draft, std::nullopt)},
        DesignNodeUpserted {make("f", "r", DesignProvenance::NeedsYourCall, DesignNodeStatus::Changed, blocking)},
        DesignNodeUpserted {make("t1", "f", DesignProvenance::Assumed, DesignNodeStatus::Draft, blocking)},
        DesignNodeUpserted {make("t2", "f", DesignProvenance::Assumed, DesignNodeStatus::Changed, accepted)},
        DesignNodeUpserted {make("g", "r", DesignProvenance::Stated, DesignNodeStatus::Confirmed, resolvable)},
        DesignNodeUpserted {make("x", "y", DesignProvenance::NeedsYourCall, DesignNodeStatus::Changed, std::nullopt)},
        DesignNodeUpserted {make("y", "x", DesignProvenance::Assumed, DesignNodeStatus::Draft, std::nullopt)},
    });
    const std::map<DesignNodeId, DesignRollup> expected {
        {"r", {.open_calls = 2, .changed = 2, .assumed = 2}},
        {"f", {.open_calls = 2, .changed = 2, .assumed = 2}},
        {"t1", {.open_calls = 1, .changed = 0, .assumed = 1}},
        {"t2", {.open_calls = 0, .changed = 1, .assumed = 1}},
        {"g", {.open_calls = 0, .changed = 0, .assumed = 0}},
        {"x", {.open_calls = 1, .changed = 1, .assumed = 1}},
        {"y", {.open_calls = 1, .changed = 1, .assumed = 1}},
    };
    EXPECT_EQ(document.rollups(), expected);
}

TEST(DesignQueries, CallsSettleWhenTheLastOpenRiskIsAcknowledged)
{
    EXPECT_TRUE(DesignDocument {}.all_calls_settled());

    auto risky = node("n", std::nullopt);
    risky.risk = Risk {.description = "d", .resolvable = false, .acknowledged = false};
    auto resolvable = node("m", std::nullopt);
    resolvable.risk = Risk {.description = "d", .resolvable = true, .acknowledged = false};
    auto document = fold({DesignNodeUpserted {risky}, DesignNodeUpserted {resolvable}});
    EXPECT_FALSE(document.all_calls_settled());
    document.apply_event(3, DesignRiskAcknowledged {"n"});
    EXPECT_TRUE(document.all_calls_settled());

    auto asks = node("q", std::nullopt);
    asks.provenance = DesignProvenance::NeedsYourCall;
    document.apply_event(4, DesignNodeUpserted {asks});
    EXPECT_FALSE(document.all_calls_settled());
    document.apply_event(5, DesignNodeRatified {"q"});
    EXPECT_FALSE(document.all_calls_settled());
    document.apply_event(6, DesignNodeEdited {"q", "decided", std::nullopt});
    EXPECT_TRUE(document.all_calls_settled());
}

TEST(DesignDigest, HashesTheNodeMapJsonInIdOrder)
{
    EXPECT_EQ(design_node_map_digest({}), platform::blake3_hash(std::string_view("{}")));

    auto second = node("b\"2", "a");
    second.facet = DesignFacet::EdgeCases;
    second.why = "why";
    second.risk = Risk {.description = "d", .resolvable = true, .acknowledged = false};
    second.notes = {{.seq = -3, .text = "n"}};
    second.order = 4294967295U;
    const auto document = fold({DesignNodeUpserted {second}, DesignNodeUpserted {node("a", std::nullopt, DesignNodeKind::Design)}});
    const std::string_view expected_json =
        R"({"a":{"id":"a","parent":null,"kind":"design","facet":null,"title":"title","body":"body","provenance":"stated","status":"draft",)"
        R"("why":null,"risk":null,"notes":[],"order":0},)"
        R"("b\"2":{"id":"b\"2","parent":"a","kind":"feature","facet":"edge-cases","title":"title","body":"body","provenance":"stated",)"
        R"("status":"draft","why":"why","risk":{"description":"d","resolvable":true,"acknowledged":false},"notes":[{"seq":-3,"text":"n"}],)"
        R"("order":4294967295}})";
    EXPECT_EQ(design_node_map_digest(document.nodes), platform::blake3_hash(expected_json));

    // The digest follows the tree, not the events that built it.
    auto moved_on = document;
    moved_on.apply_event(3, DesignNodeEdited {"a", "other", std::nullopt});
    EXPECT_NE(design_node_map_digest(moved_on.nodes), design_node_map_digest(document.nodes));
    moved_on.apply_event(4, DesignNodeUpserted {node("a", std::nullopt, DesignNodeKind::Design)});
    EXPECT_EQ(design_node_map_digest(moved_on.nodes), design_node_map_digest(document.nodes));
}

} // namespace
} // namespace zerudur_events::design
