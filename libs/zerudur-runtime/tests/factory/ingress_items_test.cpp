#include "zerudur_runtime/factory/ingress_items.h"

#include "platform/time.h"
#include "zerudur_events/design/validation.h"
#include "zerudur_events/schema/payload.h"

#include <gtest/gtest.h>

namespace zerudur_runtime::factory {
namespace {

namespace ingress = zerudur_core::ingress;
namespace schema = zerudur_events::schema;

PromptSource operator_source() { return PromptSource {PromptSource::Operator {.channel = "desktop"}}; }

TEST(IngressItems, ConstructorsFillKindTextReferencesAndReply)
{
    const std::uint64_t before = static_cast<std::uint64_t>(platform::now_epoch_micros());
    const RulerProvenance ruler {RulerProvenance::Operator {}};

    struct Case {
        std::string_view name;
        IngressItem item;
        std::size_t kind_index;
        std::vector<std::string> refs;
        bool has_reply;
    };
    auto with_reply = make_ingress_with_reply(operator_source(), "asked");
    auto rule_with_reply = make_rule_item_with_reply(operator_source(), AdjudicationVerdict::Proceed, 7, ruler, "go");
    auto observation = new_observation_envelope(operator_source(), "watch");
    auto ruling = new_ruling_envelope(operator_source(), AdjudicationVerdict::Abort, 9, ruler, "stop");
    std::vector<Case> cases;
    cases.push_back({"directive", new_directive_envelope(operator_source(), "do it", {"a.md", "b.md"}), 0, {"a.md", "b.md"}, false});
    cases.push_back({"message", make_ingress_message(operator_source(), "hello"), 0, {}, false});
    cases.push_back({"with reply", std::move(with_reply.first), 0, {}, true});
    cases.push_back({"observation", std::move(observation.first), 0, {}, true});
    cases.push_back({"steer", make_steer_item(operator_source(), "turn left"), 1, {}, false});
    cases.push_back({"rule", make_rule_item(operator_source(), AdjudicationVerdict::Proceed, 3, ruler, "why"), 2, {}, false});
    cases.push_back({"rule with reply", std::move(rule_with_reply.first), 2, {}, true});
    cases.push_back({"ruling envelope", std::move(ruling.first), 2, {}, true});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.item.kind.index(), c.kind_index);
        EXPECT_EQ(c.item.references, c.refs);
        EXPECT_EQ(c.item.reply.has_value(), c.has_reply);
        EXPECT_EQ(c.item.source, operator_source());
        EXPECT_GE(c.item.created_at, before);
    }
    EXPECT_EQ(cases[1].item.text, "hello");
    EXPECT_EQ(cases[5].item.text, "why");
}

TEST(IngressItems, ReplySlotStartsUnansweredAndCarriesTheAnswer)
{
    auto [item, receiver] = make_ingress_with_reply(operator_source(), "asked");
    EXPECT_FALSE(receiver.try_recv().has_value());
    ASSERT_TRUE(std::move(*item.reply).send(ingress::IngressReply("done")).has_value());
    auto answer = receiver.try_recv();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->value(), "done");
}

TEST(IngressItems, RuleFieldsRoundTripThroughTheItem)
{
    const RulerProvenance rulers[] = {
        RulerProvenance {RulerProvenance::Operator {}},
        RulerProvenance {RulerProvenance::Agent {.handle = "leader-0190f3a2-0000-7000-8000-000000000001", .role = schema::SenderRole::Leader}},
        RulerProvenance {RulerProvenance::Zerudur {}},
    };
    for (const auto& ruler : rulers) {
        auto item = make_rule_item(operator_source(), AdjudicationVerdict::Proceed, 42, ruler, "because");
        auto fields = rule_fields_of(item);
        ASSERT_TRUE(fields.has_value());
        EXPECT_EQ(*fields, (RuleFields {.verdict = AdjudicationVerdict::Proceed, .escalation_seq = 42, .ruler = ruler}));
    }
    EXPECT_FALSE(rule_fields_of(make_ingress_message(operator_source(), "not a ruling")).has_value());
}

TEST(IngressItems, UnreadableRuleRecordsGiveNoFields)
{
    ingress::IngressKind kind(std::in_place_type<ingress::RulingKind>);
    std::get<ingress::RulingKind>(kind).ruling = JsonValue(JsonValue::Object {{"verdict", JsonValue("Maybe")}});
    EXPECT_FALSE(rule_fields_of(ingress::make_item(std::move(kind), operator_source(), "r")).has_value());
}

TEST(IngressItems, DesignMutationsRoundTrip)
{
    const DesignMutation mutations[] = {
        {DesignMutation::Ratify {.id = "n1"}},
        {DesignMutation::AcknowledgeRisk {.id = "n2"}},
        {DesignMutation::Edit {.id = "n3", .title = "T", .body = "B"}},
        {DesignMutation::AttachNote {.id = "n4", .note = "note"}},
        {DesignMutation::EditNote {.id = "n5", .seq = 12, .text = "new"}},
        {DesignMutation::RemoveNote {.id = "n6", .seq = 13}},
        {DesignMutation::Remove {.id = "n7", .reason = "gone"}},
    };
    for (const auto& mutation : mutations) {
        SCOPED_TRACE(mutation.value.index());
        EXPECT_EQ(design_mutation_from_json(design_mutation_to_json(mutation)), mutation);
    }
    EXPECT_EQ(schema::to_json_text(design_mutation_to_json(mutations[5])), R"({"RemoveNote":{"id":"n6","seq":13}})");
    EXPECT_FALSE(design_mutation_from_json(JsonValue(JsonValue::Object {{"Rename", JsonValue(JsonValue::Object {{"id", JsonValue("x")}})}})));
}

schema::EventPayload upsert(std::string id, std::optional<std::string> parent, schema::DesignNodeKind kind)
{
    schema::DesignNode node;
    node.id = std::move(id);
    node.parent = std::move(parent);
    node.kind = kind;
    node.title = "title";
    return schema::DesignNodeUpserted {.node = std::move(node)};
}

TEST(DesignBatchCheck, ValidatesTheFoldedCopyOnly)
{
    using zerudur_events::design::DesignDocument;
    int validator_calls = 0;
    const DesignValidator counting = [&](const DesignDocument& document) {
        ++validator_calls;
        return zerudur_events::design::validate_design(document);
    };

    DesignDocument current;
    current.apply_event(1, upsert("root", std::nullopt, schema::DesignNodeKind::Design));
    const DesignDocument before = current;

    // An empty batch on an empty design: nothing to validate.
    EXPECT_FALSE(check_design_batch(nullptr, {}, StartEmpty::No, counting).has_value());
    EXPECT_EQ(validator_calls, 0);

    // A feature under the existing root is well formed.
    const std::vector<schema::EventPayload> child = {upsert("f1", "root", schema::DesignNodeKind::Feature)};
    EXPECT_FALSE(check_design_batch(&current, child, StartEmpty::No, counting).has_value());
    EXPECT_EQ(validator_calls, 1);

    // The same batch against an empty start has an orphaned feature.
    auto refused = check_design_batch(&current, child, StartEmpty::Yes, counting);
    ASSERT_TRUE(refused.has_value());
    auto problem = zerudur_events::design::validate_design([&] {
        DesignDocument alone;
        alone.apply_event(1, child[0]);
        return alone;
    }());
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(*refused, "Design structure: this batch would leave the design structurally invalid, so nothing from it was applied. " + *problem
                            + " Re-issue it as a well-formed whole — author a parent before its children, and keep a re-parent or split "
                              "within one call rather than across two.");
    EXPECT_EQ(current, before);
}

TEST(DesignBatchCheck, AnyValidatorTextIsEmbedded)
{
    const DesignValidator always = [](const zerudur_events::design::DesignDocument&) { return std::optional<std::string>("X went wrong."); };
    const std::vector<schema::EventPayload> batch = {upsert("root", std::nullopt, schema::DesignNodeKind::Design)};
    auto message = check_design_batch(nullptr, batch, StartEmpty::No, always);
    ASSERT_TRUE(message.has_value());
    EXPECT_NE(message->find("nothing from it was applied. X went wrong. Re-issue it"), std::string::npos);
}

TEST(WorkflowWorktreeDir, JoinsTheWorkflowUnderTheProject)
{
    EXPECT_EQ(workflow_worktree_dir("/p", std::string("wf-1")), std::filesystem::path("/p/.kestrovin/worktrees/wf-1"));
    EXPECT_EQ(workflow_worktree_dir("/p", std::nullopt), std::filesystem::path("/p"));
}

} // namespace
} // namespace zerudur_runtime::factory
