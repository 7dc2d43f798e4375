// The payload envelope: the kind table, the one-key object, the refusal to write Unrecognized and
// the errors that tell a foreign object from a malformed text. Single-threaded.
#include "schema/decode_cases.h"
#include "schema/samples.h"

#include <set>

namespace zerudur_events::schema::test {
namespace {

TEST(PayloadEnvelope, KindTableIsFixed)
{
    EXPECT_EQ(kEventPayloadVariantCount, 87U);
    std::set<std::string_view> kinds;
    std::set<std::string_view> names;
    for (std::size_t index = 0; index < kEventPayloadVariantCount; ++index) {
        kinds.insert(payload_kind(index));
        names.insert(payload_variant_name(index));
    }
    EXPECT_EQ(kinds.size(), 87U);
    EXPECT_EQ(names.size(), 87U);

    struct Case {
        std::size_t index;
        std::string_view kind;
        std::string_view name;
    };
    const Case cases[] = {
        { 0, "run.started", "RunStarted" },
        { 10, "workflow.artifact.committed", "ArtifactCommitted" },
        { 37, "bus.agent_message", "AgentMessage" },
        { 67, "design.node.upserted", "DesignNodeUpserted" },
        { 76, "user_question.answered", "UserAnswerReceived" },
        { 85, "cloud.box_lifecycle.recorded", "CloudBoxLifecycleRecorded" },
        { 86, "unrecognized", "Unrecognized" },
    };
    for (const auto& row : cases) {
        EXPECT_EQ(payload_kind(row.index), row.kind);
        EXPECT_EQ(payload_variant_name(row.index), row.name);
    }
    EventPayload unrecognized = Unrecognized { "{}" };
    EXPECT_EQ(unrecognized.kind(), "unrecognized");
    EXPECT_EQ(EventPayload(FileFreed { "p" }).kind(), "file.freed");
}

TEST(PayloadEnvelope, WritesCompactText)
{
    RunId run { sample_uuid("0190f3a2-7b1c-7d4e-8f00-123456789abc") };
    EXPECT_EQ(encode_or_fail(RunStarted { run }), R"({"RunStarted":{"run_id":"0190f3a2-7b1c-7d4e-8f00-123456789abc"}})");
    EXPECT_EQ(encode_or_fail(DesignDocumentOpened {}), R"({"DesignDocumentOpened":{}})");
}

TEST(PayloadEnvelope, UnrecognizedCannotBeWritten)
{
    auto encoded = encode_payload(Unrecognized { R"({"Later":{}})" });
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().kind, SchemaErrorKind::Unserializable);
    EXPECT_EQ(encoded.error().to_string(), "the enum variant EventPayload::Unrecognized cannot be serialized");
}

TEST(PayloadEnvelope, DecodeRefusals)
{
    const std::string all_names_tail = [] {
        std::string text = "expected one of ";
        for (std::size_t index = 0; index < kWritableVariantCount; ++index)
            text += (index ? ", `" : "`") + std::string(payload_variant_name(index)) + "`";
        return text;
    }();
    const DecodeCase cases[] = {
        { "empty text", "", "EOF while parsing a value" },
        { "only whitespace", " \n\t", "EOF while parsing a value" },
        { "array", "[]", "expected value" },
        { "number", "5", "expected value" },
        { "null", "null", "expected value" },
        { "empty object", "{}", "expected value" },
        { "bare struct variant", R"("RunStarted")", "invalid type: unit variant, expected struct variant" },
        { "bare fieldless variant", R"("DesignDocumentOpened")", "invalid type: unit variant, expected struct variant" },
        { "bare newtype variant", R"("Ack")", "invalid type: unit variant, expected newtype variant" },
        { "unknown bare string", R"("Later")", "unknown variant `Later`, " + all_names_tail },
        { "unknown key", R"({"Later":{}})", "unknown variant `Later`, " + all_names_tail },
        { "Unrecognized is no name", R"({"Unrecognized":"x"})", "unknown variant `Unrecognized`, " + all_names_tail },
        { "case differs", R"({"runStarted":{}})", "unknown variant `runStarted`, " + all_names_tail },
        { "second key", R"({"DesignDocumentOpened":{},"RunStarted":{}})", "expected value" },
        { "ends after body", R"({"DesignDocumentOpened":{})", "EOF while parsing an object" },
        { "no colon", R"({"DesignDocumentOpened" {}})", "expected `:`" },
        { "key not a string", R"({1:{}})", "invalid type: integer `1`, expected variant identifier" },
        { "missing required field", R"({"RunStarted":{}})", "missing field `run_id`" },
        { "newtype body of wrong type", R"({"Ack":5})", "invalid type: integer `5`, expected struct BusMessage" },
        { "escaped name", R"({"Design\u0044ocumentOpened":{}})", "" },
        { "fieldless with keys", R"({"DesignDocumentOpened":{"a":[1,{"b":2}],"c":null}})", "" },
        { "fieldless empty array", R"({"DesignDocumentOpened":[]})", "" },
        { "fieldless array with a value", R"({"DesignDocumentOpened":[1]})", "trailing characters" },
        { "extra key besides run_id", R"({"RunStarted":{"run_id":"0190f3a2-7b1c-7d4e-8f00-123456789abc","later":true}})", "" },
    };
    expect_decode_cases(cases);
}

TEST(PayloadEnvelope, ErrorKindsSeparateForeignObjects)
{
    // Only an object whose single key names no variant is UnknownVariant; the same unknown name
    // elsewhere is an ordinary decode failure.
    struct Case {
        std::string_view name;
        std::string input;
        SchemaErrorKind kind;
        std::string_view carried;
    };
    const Case cases[] = {
        { "foreign object", R"({"Later":{"x":1}})", SchemaErrorKind::UnknownVariant, "Later" },
        { "bare unknown string", R"("Later")", SchemaErrorKind::UnknownName, "Later" },
        { "nested unknown name", R"({"TodoWritten":{"items":[["c","Later","a"]]}})", SchemaErrorKind::UnknownName, "Later" },
        { "missing field", R"({"RunStarted":{}})", SchemaErrorKind::MissingField, "run_id" },
        { "duplicate field", R"({"FileFreed":{"path":"a","path":"b"}})", SchemaErrorKind::DuplicateField, "path" },
        { "not JSON", "{nope", SchemaErrorKind::Syntax, "" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto decoded = decode_payload(row.input);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, row.kind);
        EXPECT_EQ(decoded.error().name, row.carried);
    }
}

TEST(PayloadEnvelope, DecodedPayloadReencodesWithoutWhitespace)
{
    auto decoded = decode_payload("{ \"RunStarted\" :\n\t{ \"run_id\" : \"0190F3A2-7B1C-7D4E-8F00-123456789ABC\" } }\r\n");
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(encode_or_fail(*decoded), R"({"RunStarted":{"run_id":"0190f3a2-7b1c-7d4e-8f00-123456789abc"}})");
}

} // namespace
} // namespace zerudur_events::schema::test
