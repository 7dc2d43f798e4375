// The design events and the node, note and risk records: every key written, absent values as null,
// the one defaulted key of a risk, and the field-less opening event. Single-threaded.
#include "schema/decode_cases.h"

#include <string>

namespace zerudur_events::schema::test {
namespace {

const std::string kRootNodeText
    = R"({"id":"auth","parent":null,"kind":"design","facet":null,"title":"Sign-in","body":"b","provenance":"stated","status":"draft","why":null,"risk":null,"notes":[],"order":0})";

DesignNode root_node()
{
    return DesignNode { "auth", std::nullopt, DesignNodeKind::Design, std::nullopt, "Sign-in", "b", DesignProvenance::Stated, DesignNodeStatus::Draft,
        std::nullopt, std::nullopt, {}, 0 };
}

std::string upserted(std::string node)
{
    return R"({"DesignNodeUpserted":{"node":)" + node + "}}";
}

TEST(DesignEvents, WrittenForms)
{
    DesignNode full { "a/b", "a", DesignNodeKind::Aspect, DesignFacet::EdgeCases, "t", "b", DesignProvenance::NeedsYourCall, DesignNodeStatus::Changed, "w",
        Risk { "r", false, false }, { DesignNote { -42, "n" } }, 4294967295U };
    struct Case {
        std::string_view name;
        EventPayload payload;
        std::string expected;
    };
    const Case cases[] = {
        { "opened is an empty object", DesignDocumentOpened {}, R"({"DesignDocumentOpened":{}})" },
        { "a root node with every absent value as null", DesignNodeUpserted { root_node() }, upserted(kRootNodeText) },
        { "a full node",
            DesignNodeUpserted { full },
            upserted(R"({"id":"a/b","parent":"a","kind":"aspect","facet":"edge-cases","title":"t","body":"b","provenance":"needs-your-call","status":"changed","why":"w","risk":{"description":"r","resolvable":false,"acknowledged":false},"notes":[{"seq":-42,"text":"n"}],"order":4294967295})") },
        { "an edit of neither part", DesignNodeEdited { "n", std::nullopt, std::nullopt }, R"({"DesignNodeEdited":{"id":"n","title":null,"body":null}})" },
        { "a note edit", DesignNoteEdited { "n", 42, "x" }, R"({"DesignNoteEdited":{"id":"n","seq":42,"text":"x"}})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_or_fail(c.payload), c.expected);
    }
}

// The design fold hashes a node's stand-alone text, so it must be the very bytes of the payload.
TEST(DesignEvents, StandAloneNodeTextMatchesThePayload)
{
    std::string text;
    append_design_node_json(text, root_node());
    EXPECT_EQ(text, kRootNodeText);

    auto decoded = decode_design_node(" " + kRootNodeText + "\n");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, root_node());
    auto trailing = decode_design_node(kRootNodeText + "x");
    ASSERT_FALSE(trailing.has_value());
    EXPECT_EQ(trailing.error().detail, "trailing characters");
}

TEST(DesignEvents, AbsentValuesReadAsNone)
{
    auto without_optionals = decode_as<DesignNodeUpserted>(upserted(
        R"({"order":0,"notes":[],"status":"draft","provenance":{"stated":null},"body":"b","title":"Sign-in","kind":{"design":null},"id":"auth","extra":[[{}]]})"));
    ASSERT_TRUE(without_optionals);
    EXPECT_EQ(without_optionals->node, root_node());

    auto as_array = decode_as<DesignNodeUpserted>(upserted(R"(["auth",null,"design",null,"Sign-in","b","stated","draft",null,null,[],0])"));
    ASSERT_TRUE(as_array);
    EXPECT_EQ(as_array->node, root_node());

    auto risk = decode_as<DesignNodeUpserted>(upserted(R"(["n",null,"item",null,"t","b","assumed","draft",null,["r",true],[[7,"x"]],1])"));
    ASSERT_TRUE(risk);
    EXPECT_EQ(risk->node.risk, (Risk { "r", true, false }));
    EXPECT_EQ(risk->node.notes, (std::vector<DesignNote> { DesignNote { 7, "x" } }));

    auto edited = decode_as<DesignNodeEdited>(R"({"DesignNodeEdited":{"id":"n"}})");
    ASSERT_TRUE(edited);
    EXPECT_FALSE(edited->title);
    EXPECT_FALSE(edited->body);
}

TEST(DesignEvents, DecodeCases)
{
    auto node_with = [](std::string key, std::string value) {
        std::string text = R"({"id":"n","parent":null,"kind":"item","facet":null,"title":"t","body":"b","provenance":"stated","status":"draft","why":null,"risk":null,"notes":[],"order":0})";
        auto at = text.find("\"" + key + "\":");
        auto value_start = at + key.size() + 3;
        auto value_end = text.find_first_of(",}", value_start);
        return upserted(text.replace(value_start, value_end - value_start, value));
    };
    const DecodeCase cases[] = {
        { "opened with unrelated keys", R"({"DesignDocumentOpened":{"a":[1,{"b":null}],"a":2}})", "" },
        { "opened as an empty array", R"({"DesignDocumentOpened":[]})", "" },
        { "opened as an array with an element", R"({"DesignDocumentOpened":[1]})", "trailing characters" },
        { "opened as a bare name", R"("DesignDocumentOpened")", "invalid type: unit variant, expected struct variant" },
        { "opened body of wrong type", R"({"DesignDocumentOpened":5})", "invalid type: integer `5`, expected struct variant EventPayload::DesignDocumentOpened" },
        { "node without notes", upserted(R"({"id":"n","kind":"item","title":"t","body":"b","provenance":"stated","status":"draft","order":0})"), "missing field `notes`" },
        { "node without id and order names id first", upserted(R"({"kind":"item","title":"t","body":"b","provenance":"stated","status":"draft","notes":[]})"),
            "missing field `id`" },
        { "empty id and parent", node_with("parent", R"("")"), "" },
        { "facet on an item", node_with("facet", R"("rules")"), "" },
        { "order at the u32 limit", node_with("order", "4294967295"), "" },
        { "order past u32", node_with("order", "4294967296"), "invalid value: integer `4294967296`, expected u32" },
        { "order negative", node_with("order", "-1"), "invalid value: integer `-1`, expected u32" },
        { "order fraction", node_with("order", "1.0"), "invalid type: floating point `1.0`, expected u32" },
        { "kind as object", node_with("kind", R"({"surface":null})"), "" },
        { "kind capitalised", node_with("kind", R"("Surface")"), "unknown variant `Surface`, expected one of `design`, `feature`, `task`, `aspect`, `item`, `surface`" },
        { "kind null", node_with("kind", "null"), "expected value" },
        { "facet with underscore", node_with("facet", R"("edge_cases")"), "unknown variant `edge_cases`, expected one of `happy-path`, `edge-cases`, `rules`" },
        { "provenance with underscores", node_with("provenance", R"("needs_your_call")"),
            "unknown variant `needs_your_call`, expected one of `stated`, `sensible-default`, `assumed`, `needs-your-call`" },
        { "status capitalised", node_with("status", R"("Draft")"), "unknown variant `Draft`, expected one of `draft`, `confirmed`, `changed`" },
        { "risk without acknowledged", node_with("risk", R"({"description":"d","resolvable":false})"), "" },
        { "risk without resolvable", node_with("risk", R"({"description":"d"})"), "missing field `resolvable`" },
        { "risk array of one", node_with("risk", R"(["d"])"), "invalid length 1, expected struct Risk with 3 elements" },
        { "risk acknowledged null", node_with("risk", R"({"description":"d","resolvable":false,"acknowledged":null})"), "invalid type: null, expected a boolean" },
        { "note without seq", node_with("notes", R"([{"text":"x"}])"), "missing field `seq`" },
        { "note of wrong type", node_with("notes", R"(["x"])"), "invalid type: string \"x\", expected struct DesignNote" },
        { "node array of eleven", upserted(R"(["n",null,"item",null,"t","b","stated","draft",null,null,[]])"), "invalid length 11, expected struct DesignNode with 12 elements" },
        { "node of wrong type", upserted("7"), "invalid type: integer `7`, expected struct DesignNode" },
        { "edit array of one", R"({"DesignNodeEdited":["n"]})", "invalid length 1, expected struct variant EventPayload::DesignNodeEdited with 3 elements" },
        { "edit array with two nulls", R"({"DesignNodeEdited":["n",null,null]})", "" },
        { "ratified with an extra key", R"({"DesignNodeRatified":{"id":"n","x":[1,2]}})", "" },
        { "note edit without seq", R"({"DesignNoteEdited":{"id":"n","text":"t"}})", "missing field `seq`" },
        { "note edit seq as a string", R"({"DesignNoteEdited":{"id":"n","seq":"42","text":"t"}})", "invalid type: string \"42\", expected i64" },
        { "note edit negative seq", R"({"DesignNoteEdited":{"id":"n","seq":-42,"text":"t"}})", "" },
        { "note removal seq fraction", R"({"DesignNoteRemoved":{"id":"n","seq":1.0}})", "invalid type: floating point `1.0`, expected i64" },
        { "removal without reason", R"({"DesignNodeRemoved":{"id":"n"}})", "missing field `reason`" },
        { "revealed array of one", R"({"DesignNodeRevealed":["n"]})", "" },
    };
    expect_decode_cases(cases);
}

} // namespace
} // namespace zerudur_events::schema::test
