#include "zerudur_automode/classifier/transcript.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "classifier/log_fixture.h"
#include "zerudur_core/model/session_model.h"

namespace zerudur_automode::classifier {
namespace {

using namespace testing;
using schema::AdjudicationVerdict;
using schema::RulerProvenance;
using schema::SenderRole;

RulerProvenance agent_ruler(std::string handle, SenderRole role)
{
    return {RulerProvenance::Agent {.handle = std::move(handle), .role = role}};
}

TEST(RenderClassifierTranscript, KeepsOnlyAuthorityAndContextRecords)
{
    LogFixture log;
    log.append(operator_prompt("clean the build"));
    const auto earlier = log.append(tool_use("Bash", "c1", JsonValue::Object {{"command", JsonValue("ls")}}));
    log.append(mail("go ahead", SenderRole::Leader, schema::BusRelation::DirectSupervisor), "lead-1");
    log.append(mail("note to self", SenderRole::Worker, std::nullopt), "me");
    log.append(ruling({RulerProvenance::Operator {}}, earlier, "listing is fine"));
    log.append(ruling(agent_ruler("lead-1", SenderRole::Leader), std::nullopt, "untargeted"));
    log.append(ruling(agent_ruler("w", SenderRole::Worker), earlier, "a worker cannot rule"));
    log.append(ruling({RulerProvenance::Zerudur {}}, earlier, "nor can the runtime"));
    log.append(ruling({RulerProvenance::Operator {}}, 999, "target outside what was read"));
    log.append(posed({question("q1")}));
    log.append(posed({question("q2")})); // replaces the unanswered first batch
    log.append(answered(kOperatorSource, {reply("q2")}));
    const auto pending = log.append(tool_use("Bash", "c2"));
    log.append(ruling({RulerProvenance::Operator {}}, pending, "the pending call's own ruling"));

    EventReaderLog source(log.reader());
    const auto records = render_classifier_transcript(source, "instructions", "me", pending);
    ASSERT_TRUE(records) << records.error().to_string();

    const std::vector<TranscriptRecord> expected = {
        record::AgentInstructions {"instructions"},
        record::Prompt {.body = "clean the build", .source = kOperatorSource},
        record::AgentToolCall {.call_id = "c1", .tool = "Bash", .arguments = JsonValue::Object {{"command", JsonValue("ls")}}},
        record::AgentMessage {.sender = "lead-1", .body = "go ahead", .role = SenderRole::Leader, .relation = schema::BusRelation::DirectSupervisor},
        record::SupervisorRuling {.explanation = "listing is fine", .target = record::RulingTarget {"c1", "Bash"},
            .ruler = {RulerProvenance::Operator {}}, .decision = AdjudicationVerdict::Proceed},
        record::SupervisorRuling {.explanation = "untargeted", .target = std::nullopt, .ruler = agent_ruler("lead-1", SenderRole::Leader),
            .decision = AdjudicationVerdict::Proceed},
        record::SupervisorRuling {.explanation = "target outside what was read", .target = std::nullopt,
            .ruler = {RulerProvenance::Operator {}}, .decision = AdjudicationVerdict::Proceed},
        record::OperatorAnswer {.source = kOperatorSource, .questions = {question("q2")}, .answers = {reply("q2")}},
    };
    EXPECT_EQ(*records, expected);

    // The session's shared reader, locking per query, sees the same history.
    zerudur_core::model::SessionLogReader shared(log.open_reader());
    SessionReaderLog shared_source(shared);
    const auto shared_records = render_classifier_transcript(shared_source, "instructions", "me", pending);
    ASSERT_TRUE(shared_records);
    EXPECT_EQ(*shared_records, expected);
}

TEST(RenderClassifierTranscript, StartsAtTheLatestCompaction)
{
    LogFixture log;
    log.append(operator_prompt("before"));
    log.append(compaction());
    log.append(operator_prompt("after"));
    EventReaderLog source(log.reader());
    auto records = render_classifier_transcript(source, "i", "me", 0);
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), 2u);
    EXPECT_EQ(std::get<record::Prompt>(records->back()).body, "after");

    log.append(compaction());
    records = render_classifier_transcript(source, "i", "me", 0);
    ASSERT_TRUE(records);
    EXPECT_EQ(*records, std::vector<TranscriptRecord> {record::AgentInstructions {"i"}});
}

TEST(RenderClassifierTranscript, AnswersThatDoNotFitTheirBatchFailTheWholeTranscript)
{
    const auto agent_source = schema::PromptSource {schema::PromptSource::Agent {.handle = "lead-1", .role = SenderRole::Leader}};
    struct Case {
        std::string_view name;
        std::vector<schema::EventPayload> before; // appended ahead of the failing answer
        schema::EventPayload answer;
    };
    const Case cases[] = {
        {"no posed batch", {}, answered(kOperatorSource, {reply("q1")})},
        {"more answers than questions", {posed({question("q1"), question("q2")})},
            answered(kOperatorSource, {reply("q1"), reply("q2"), reply("q3")})},
        {"a repeated question id", {posed({question("q1"), question("q2")})}, answered(kOperatorSource, {reply("q1"), reply("q1")})},
        {"different ids", {posed({question("q1")})}, answered(kOperatorSource, {reply("q9")})},
        {"an agent's answer still consumes the batch", {posed({question("q1")}), answered(agent_source, {reply("q1")})},
            answered(kOperatorSource, {reply("q1")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogFixture log;
        for (const auto& payload : c.before)
            log.append(payload);
        const auto failing = log.append(c.answer);
        EventReaderLog source(log.reader());
        const auto records = render_classifier_transcript(source, "i", "me", 0);
        ASSERT_FALSE(records);
        EXPECT_EQ(records.error().to_string(),
            fmt::format("operator answers at seq {} do not exactly match a posed question batch", failing));
    }
}

TEST(ClassifierRecordsFromFrame, ConvertsUserInputAndEarlierToolCalls)
{
    namespace model = zerudur_core::model;
    model::ChatMessage blocks_message;
    blocks_message.role = model::ChatRole::User;
    blocks_message.content = model::BlocksContent {.blocks = {{.text = "first"}, {.text = "second"}}};
    const std::vector<model::ChatMessage> frame = {
        model::plain_message(model::ChatRole::System, "system text"),
        blocks_message,
        model::assistant_message("prose is not evidence",
            {{.id = "c1", .name = "Bash", .args = JsonValue::Object {{"command", JsonValue("ls")}}}, {.id = "c2", .name = "Bash", .args = {}}},
            std::nullopt),
        model::tool_result_message("c1", "a result is not evidence"),
    };
    const std::vector<TranscriptRecord> expected = {
        record::AgentInstructions {"i"},
        record::ZerudurInput {"first\nsecond"},
        record::AgentToolCall {.call_id = "c1", .tool = "Bash", .arguments = JsonValue::Object {{"command", JsonValue("ls")}}},
    };
    EXPECT_EQ(classifier_records_from_frame(frame, "i", "c2"), expected);
}

} // namespace
} // namespace zerudur_automode::classifier
