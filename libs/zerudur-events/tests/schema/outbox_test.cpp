// The whole texts the memory database keeps: lists of pending payloads (written through the payload
// codec, so each element is the bytes an event log stores), lists of short ids, and the xAI account
// answer the cost resolver reads. Single-threaded.
#include "schema/decode_cases.h"
#include "schema/samples.h"

#include "zerudur_events/schema/stored_lists.h"
#include "zerudur_events/schema/xai_account.h"

#include <string>
#include <vector>

namespace zerudur_events::schema::test {
namespace {

std::vector<EventPayload> all_samples()
{
    std::vector<EventPayload> all;
    for (auto group : { sample_payloads_run, sample_payloads_session, sample_payloads_tool, sample_payloads_escalation, sample_payloads_model_call,
             sample_payloads_memory, sample_payloads_workflow, sample_payloads_design }) {
        auto samples = group();
        all.insert(all.end(), samples.begin(), samples.end());
    }
    return all;
}

TEST(PayloadList, ElementsAreTheBytesOfTheLog)
{
    auto samples = all_samples();
    std::string expected = "[";
    for (const auto& payload : samples) {
        SCOPED_TRACE(payload.variant_name());
        auto alone = encode_event_payload_list(std::span(&payload, 1));
        ASSERT_TRUE(alone.has_value()) << alone.error().to_string();
        std::string row = encode_or_fail(payload);
        EXPECT_EQ(*alone, "[" + row + "]");
        expected += (expected.size() > 1 ? "," : "") + row;
    }
    expected += "]";

    auto list = encode_event_payload_list(samples);
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    EXPECT_EQ(*list, expected);
    auto decoded = decode_payload_list(*list);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, samples);
}

TEST(PayloadList, EmptyAndUnwritableLists)
{
    auto empty = encode_event_payload_list({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "[]");

    // One payload that cannot be written fails the whole list, so nothing half-written is stored.
    std::vector<EventPayload> with_hole { DesignDocumentOpened {}, Unrecognized { R"({"Later":{}})" }, DesignDocumentOpened {} };
    auto refused = encode_event_payload_list(with_hole);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail, "the enum variant EventPayload::Unrecognized cannot be serialized");
}

TEST(PayloadList, DecodeCases)
{
    std::string opened = R"({"DesignDocumentOpened":{}})";
    auto deep_cloud = [](std::size_t arrays) {
        return R"({"CloudRecorded":{"event":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
    };
    struct Case {
        std::string_view name;
        std::string input;
        std::string error;
        std::size_t count = 0;
    };
    const Case cases[] = {
        { "empty", " [ ]\n", "", 0 },
        { "white space between tokens", "[\n " + opened + " ,\t" + opened + "\r\n]  ", "", 2 },
        { "trailing characters", "[" + opened + "] x", "trailing characters" },
        { "trailing comma", "[" + opened + ",]", "trailing comma" },
        { "not a list", opened, "invalid type: map, expected a sequence" },
        { "a bare element", R"(["RunStarted"])", "invalid type: unit variant, expected struct variant" },
        { "an element not an object", "[5]", "expected value" },
        // The list itself holds one of the 127 levels a stored payload may open.
        { "deepest payload inside a list", "[" + deep_cloud(124) + "]", "", 1 },
        { "one level too deep inside a list", "[" + deep_cloud(125) + "]", "recursion limit exceeded" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_payload_list(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
            EXPECT_EQ(decoded->size(), c.count);
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().detail, c.error);
        }
    }
    EXPECT_TRUE(decode_payload(deep_cloud(125)).has_value()) << "the same payload alone stays within the limit";

    // Unlike a log row, an element outside the vocabulary fails the list instead of reading as
    // Unrecognized: the outbox only holds payloads this build wrote.
    auto foreign = decode_payload_list("[" + opened + R"(,{"Later":{}}])");
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().kind, SchemaErrorKind::UnknownVariant);
    EXPECT_EQ(foreign.error().name, "Later");
}

TEST(I64List, DecodeCases)
{
    struct Case {
        std::string_view name;
        std::string_view input;
        std::vector<std::int64_t> expected;
        std::string error;
    };
    const Case cases[] = {
        { "values across the range", "[1,-2,9223372036854775807,-9223372036854775808]", { 1, -2, 9223372036854775807, -9223372036854775807 - 1 }, "" },
        { "empty with white space", " [ ] ", {}, "" },
        { "past i64", "[9223372036854775808]", {}, "invalid value: integer `9223372036854775808`, expected i64" },
        { "fraction", "[1.0]", {}, "invalid type: floating point `1.0`, expected i64" },
        { "string element", R"(["1"])", {}, "invalid type: string \"1\", expected i64" },
        { "null", "null", {}, "invalid type: null, expected a sequence" },
        { "trailing characters", "[1] 2", {}, "trailing characters" },
        { "empty text", "", {}, "EOF while parsing a value" },
        { "unterminated", "[1,", {}, "EOF while parsing a value" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_i64_list(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
            EXPECT_EQ(*decoded, c.expected);
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().detail, c.error);
            EXPECT_NE(decoded.error().to_string().find(" at line 1 column "), std::string::npos);
        }
    }
}

TEST(XaiAccount, DecodeCases)
{
    struct Case {
        std::string_view name;
        std::string_view input;
        RawXaiUser expected;
        std::string error;
    };
    const Case cases[] = {
        { "both keys", R"({"userId":"u-1","subscriptionTier":"SuperGrok","email":"x@example.org"})", { "u-1", "SuperGrok" }, "" },
        { "empty object", "{}", {}, "" },
        { "only keys of other names", R"({"id":1,"tier":{"a":[]}})", {}, "" },
        { "null user id", R"({"userId":null,"subscriptionTier":"t"})", { std::nullopt, "t" }, "" },
        { "empty array", "[]", {}, "" },
        { "array of one", R"(["u"])", { "u", std::nullopt }, "" },
        { "array of three", R"(["u","t","x"])", {}, "trailing characters" },
        { "user id as a number", R"({"userId":5})", {}, "invalid type: integer `5`, expected a string" },
        { "user id twice", R"({"userId":"a","userId":"b"})", {}, "duplicate field `userId`" },
        { "key in other case is skipped", R"({"userid":"a"})", {}, "" },
        { "not an object", R"("u")", {}, "invalid type: string \"u\", expected struct RawXaiUser" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_xai_account(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
            EXPECT_EQ(*decoded, c.expected);
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().detail, c.error);
        }
    }
}

} // namespace
} // namespace zerudur_events::schema::test
