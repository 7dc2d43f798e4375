// The shared decoding rules of every record: forms, keys, numbers, strings, UUIDs, digests,
// enumerations, nesting and error texts. Single-threaded.
#include "schema/decode_cases.h"

#include "platform/json.h"

#include <string>

namespace zerudur_events::schema::test {
namespace {

std::string nested_arrays(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(CodecRules, RecordForms)
{
    const DecodeCase cases[] = {
        { "object form with whitespace", " {\t\"ContextInjected\" :\r\n { \"text\" : \"t\" , \"caused_by\" : 42 } } \n", "" },
        { "array form", R"({"ContextInjected":[42,"t"]})", "" },
        { "unknown key skipped", R"({"ContextInjected":{"caused_by":1,"extra":{"a":[1,{"b":null}]},"text":"t"}})", "" },
        { "unknown key may repeat", R"({"ContextInjected":{"x":1,"x":2,"caused_by":1,"text":"t"}})", "" },
        { "key differing in case is unknown", R"({"ContextInjected":{"Caused_by":1,"text":"t"}})", "missing field `caused_by`" },
        { "escaped key matches", R"({"ContextInjected":{"caused\u005fby":1,"text":"t"}})", "" },
        { "duplicate field", R"({"ContextInjected":{"caused_by":1,"caused_by":1,"text":"t"}})", "duplicate field `caused_by`" },
        { "duplicate optional null", R"({"SessionTitleSet":{"session":"s","title":null,"title":"x"}})", "duplicate field `title`" },
        { "first missing in declared order", R"({"ContextInjected":{}})", "missing field `caused_by`" },
        { "empty array form", R"({"ContextInjected":[]})", "invalid length 0, expected struct variant EventPayload::ContextInjected with 2 elements" },
        { "short array form", R"({"ContextInjected":[1]})", "invalid length 1, expected struct variant EventPayload::ContextInjected with 2 elements" },
        { "one element text", R"({"AssistantTextAppended":[]})", "invalid length 0, expected struct variant EventPayload::AssistantTextAppended with 1 element" },
        { "surplus element", R"({"ContextInjected":[1,"t",3]})", "trailing characters" },
        { "trailing comma in array form", R"({"ContextInjected":[1,"t",]})", "trailing comma" },
        { "trailing comma in object", R"({"ContextInjected":{"caused_by":1,"text":"t",}})", "trailing comma" },
        { "key not a string", R"({"ContextInjected":{1:2}})", "key must be a string" },
        { "missing colon", R"({"ContextInjected":{"caused_by" 1}})", "expected `:`" },
        { "missing comma", R"({"ContextInjected":{"caused_by":1 "text":"t"}})", "expected `,` or `}`" },
        { "missing comma in array", R"({"ContextInjected":[1 "t"]})", "expected `,` or `]`" },
        { "body of wrong type", R"({"ContextInjected":5})", "invalid type: integer `5`, expected struct variant EventPayload::ContextInjected" },
        { "null body", R"({"ContextInjected":null})", "invalid type: null, expected struct variant EventPayload::ContextInjected" },
        { "text ends in object", R"({"ContextInjected":{"caused_by":1)", "EOF while parsing an object" },
        { "text ends in list", R"({"ObserverNudgeDelivered":{"target":"t","origin_seqs":[1,)", "EOF while parsing a value" },
        { "text ends in string", R"({"AssistantTextAppended":{"content":"abc)", "EOF while parsing a string" },
        { "trailing bytes", R"({"AssistantTextAppended":{"content":"a"}} x)", "trailing characters" },
        { "damaged literal", R"({"AssistantThinkingAppended":{"content":"a","headline":tru}})", "expected ident" },
        { "bool as string", R"({"AssistantThinkingAppended":{"content":"a","headline":"false"}})", "invalid type: string \"false\", expected a boolean" },
        { "null in required string", R"({"AssistantTextAppended":{"content":null}})", "invalid type: null, expected a string" },
        { "list of wrong type", R"({"ObserverNudgeDelivered":{"target":"t","origin_seqs":null}})", "invalid type: null, expected a sequence" },
        { "unknown value skipped with syntax checked", R"({"ContextInjected":{"x":[1,],"caused_by":1,"text":"t"}})", "expected value" },
    };
    expect_decode_cases(cases);
}

TEST(CodecRules, Integers)
{
    auto tokens = [](std::string number) { return R"({"SessionContextUsageUpdated":{"tokens":)" + number + "}}"; };
    auto seq = [](std::string number) { return R"({"ContextInjected":{"text":"t","caused_by":)" + number + "}}"; };
    auto size = [](std::string number) {
        return R"({"ToolResultOffloaded":{"caused_by":1,"status":"Ok","result_inline_head":"","offload":{"offload_ref":"r","preview":"p","size_bytes":)" + number + "}}}";
    };
    const DecodeCase cases[] = {
        { "u32 max", tokens("4294967295"), "" },
        { "u32 above max", tokens("4294967296"), "invalid value: integer `4294967296`, expected u32" },
        { "u32 negative", tokens("-1"), "invalid value: integer `-1`, expected u32" },
        { "u32 fraction", tokens("1.5"), "invalid type: floating point `1.5`, expected u32" },
        { "u32 exponent", tokens("1e3"), "invalid type: floating point `1000.0`, expected u32" },
        { "u32 string", tokens("\"1\""), "invalid type: string \"1\", expected u32" },
        { "i64 min", seq("-9223372036854775808"), "" },
        { "i64 negative", seq("-1"), "" },
        { "i64 above max", seq("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64" },
        { "i64 whole float", seq("42.0"), "invalid type: floating point `42.0`, expected i64" },
        { "i64 negative zero", seq("-0"), "invalid type: floating point `-0.0`, expected i64" },
        { "leading zero", seq("01"), "invalid number" },
        { "bare minus", seq("-"), "invalid number" },
        { "fraction without digits", seq("1.}"), "invalid number" },
        { "huge exponent", seq("1e400"), "number out of range" },
        { "u64 max", size("18446744073709551615"), "" },
        { "u64 beyond 64 bits is a float", size("18446744073709551616"), "invalid type: floating point `1.8446744073709552e19`, expected u64" },
        { "u64 negative", size("-1"), "invalid value: integer `-1`, expected u64" },
    };
    expect_decode_cases(cases);

    auto min = decode_as<ContextInjected>(seq("-9223372036854775808"));
    ASSERT_TRUE(min);
    EXPECT_EQ(min->caused_by, std::numeric_limits<std::int64_t>::min());
}

// A number under an unknown key is skipped by the payload decoder and kept by the plain value parse;
// both follow one rule for which number texts are accepted, range included.
TEST(CodecRules, SkippedAndKeptNumbersFollowOneRule)
{
    std::vector<std::string> numbers;
    for (const std::string_view mantissa : {"1", "-1", "0", "-0", "9.99", "123456789012345678901234567890"}) {
        for (const std::string_view exponent : {"", "e0", "e308", "e309", "e400", "e999", "E+999", "e-300", "e-400", "e-999", "e99999999999"})
            numbers.push_back(std::string(mantissa) + std::string(exponent));
    }
    for (const std::string_view malformed : {"1e", "1e+", "-", "01", "1.", ".5", "1.e5", "+1"})
        numbers.emplace_back(malformed);
    for (const auto& number : numbers) {
        SCOPED_TRACE(number);
        const auto kept = parse_json_value(number);
        const auto skipped = decode_payload(R"({"ContextInjected":{"caused_by":1,"extra":)" + number + R"(,"text":"t"}})");
        const auto skipped_in_list = decode_payload(R"({"ContextInjected":{"caused_by":1,"extra":[[)" + number + R"(]],"text":"t"}})");
        EXPECT_EQ(skipped.has_value(), kept.has_value()) << (kept ? skipped.error().to_string() : kept.error().to_string());
        EXPECT_EQ(skipped_in_list.has_value(), kept.has_value());
        // A malformed number at the very end of the plain text reads as its end instead; a number out
        // of range is named the same either way.
        if (!kept.has_value() && kept.error().detail == "number out of range") {
            EXPECT_EQ(skipped.error().detail, kept.error().detail);
        }
    }
    EXPECT_FALSE(parse_json_value("1e999"));
}

TEST(CodecRules, Strings)
{
    auto content = [](std::string json_string) { return R"({"AssistantTextAppended":{"content":)" + json_string + "}}"; };
    const DecodeCase cases[] = {
        { "escapes", content(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00")"), "" },
        { "raw control character", content("\"a\nb\""), "control character (\\u0000-\\u001F) found while parsing a string" },
        { "unknown escape", content(R"("a\qb")"), "invalid escape" },
        { "bad hex escape", content(R"("\u12g4")"), "invalid escape" },
        { "lone trailing surrogate", content(R"("\udc00")"), "lone leading surrogate in hex escape" },
        { "leading surrogate without pair", content(R"("\ud800x")"), "unexpected end of hex escape" },
        { "leading surrogate with bad pair", content(R"("\ud800\u0041")"), "lone leading surrogate in hex escape" },
        { "invalid UTF-8", content("\"\xff\""), "invalid unicode code point" },
        { "number where string", content("5"), "invalid type: integer `5`, expected a string" },
    };
    expect_decode_cases(cases);

    auto decoded = decode_as<AssistantTextAppended>(content(R"("a\"b\\c\/d\u00e9\ud83d\ude00")"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->content, "a\"b\\c/d\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(CodecRules, StringsAreWrittenWithMinimalEscapes)
{
    std::string text = encode_or_fail(AssistantTextAppended { std::string("q\" b\\ s/ \xc3\xa9 \x01 \x1f \b\f\n\r\t") });
    EXPECT_EQ(text, "{\"AssistantTextAppended\":{\"content\":\"q\\\" b\\\\ s/ \xc3\xa9 \\u0001 \\u001f \\b\\f\\n\\r\\t\"}}");
}

TEST(CodecRules, UuidForms)
{
    const std::string canonical = "0190f3a2-7b1c-7d4e-8f00-123456789abc";
    auto run = [](std::string text) { return R"({"RunStarted":{"run_id":")" + text + "\"}}"; };
    for (const std::string& form : { canonical, std::string("0190F3A2-7B1C-7D4E-8F00-123456789ABC"), std::string("{" + canonical + "}"),
             std::string("urn:uuid:" + canonical), std::string("0190f3a27b1c7d4e8f00123456789abc") }) {
        SCOPED_TRACE(form);
        auto decoded = decode_payload(run(form));
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(encode_or_fail(*decoded), run(canonical));
    }
    const DecodeCase cases[] = {
        { "35 characters", run(canonical.substr(1)), "UUID parsing failed: invalid group length in group 0: expected 8, found 7" },
        { "37 characters", run(canonical + "0"), "UUID parsing failed: invalid group length in group 4: expected 12, found 13" },
        { "stray character", run("0190f3a2-7b1c-7d4e-8f00-123456789abx"), "UUID parsing failed: invalid character: found `x` at 36" },
        { "too few groups", run("0190f3a2-7b1c7d4e-8f00-123456789abc"), "UUID parsing failed: invalid group count: expected 5, found 4" },
        { "short simple", run("0190f3a2"), "UUID parsing failed: invalid length: expected length 32 for simple format, found 8" },
        { "not a string", R"({"RunStarted":{"run_id":7}})", "invalid type: integer `7`, expected a formatted UUID string" },
    };
    expect_decode_cases(cases);
}

TEST(CodecRules, Digests)
{
    auto changed = [](std::string digest) {
        return R"({"FileChanged":{"path":"p","next_hash":")" + std::string(64, '0') + R"(","kind":"Modified","prev_hash":")" + digest + "\"}}";
    };
    std::string with_g = std::string(64, 'a');
    with_g[5] = 'g';
    const DecodeCase cases[] = {
        { "upper case", changed(std::string(64, 'A')), "" },
        { "63 digits", changed(std::string(63, 'a')), "Odd number of digits" },
        { "62 digits", changed(std::string(62, 'a')), "Invalid string length" },
        { "65 digits", changed(std::string(65, 'a')), "Odd number of digits" },
        { "bad digit", changed(with_g), "Invalid character 'g' at position 5" },
        { "null", R"({"FileChanged":{"path":"p","prev_hash":null}})", "invalid type: null, expected a hex encoded string" },
    };
    expect_decode_cases(cases);

    auto decoded = decode_payload(changed(std::string(64, 'A')));
    ASSERT_TRUE(decoded);
    EXPECT_NE(encode_or_fail(*decoded).find(std::string(64, 'a')), std::string::npos);
}

TEST(CodecRules, UnitEnumerations)
{
    auto status = [](std::string value) { return R"({"TodoWritten":{"items":[{"content":"c","active_form":"a","status":)" + value + "}]}}"; };
    const DecodeCase cases[] = {
        { "bare name", status("\"Pending\""), "" },
        { "object with null", status(R"({"Completed":null})"), "" },
        { "object with whitespace", status(R"({ "Completed" : null })"), "" },
        { "object with zero", status(R"({"Completed":0})"), "invalid type: integer `0`, expected unit" },
        { "two keys", status(R"({"Completed":null,"Pending":null})"), "expected value" },
        { "empty object", status("{}"), "expected value" },
        { "number", status("5"), "expected value" },
        { "null", status("null"), "expected value" },
        { "non-string key", status("{5:null}"), "invalid type: integer `5`, expected variant identifier" },
        { "lower case", status("\"pending\""), "unknown variant `pending`, expected one of `Pending`, `InProgress`, `Completed`" },
        { "snake case", status("\"in_progress\""), "unknown variant `in_progress`, expected one of `Pending`, `InProgress`, `Completed`" },
    };
    expect_decode_cases(cases);
}

TEST(CodecRules, UnknownVariantListsJoinByCount)
{
    const DecodeCase cases[] = {
        { "two names", R"({"ToolResultAppended":{"caused_by":1,"result_inline":"","status":"Maybe"}})", "unknown variant `Maybe`, expected `Ok` or `Failed`" },
        { "one name", R"({"RulingApplied":{"ruling":{"escalation_seq":1,"ruler":"Operator","resolution":"Proceed","rationale":"r","decided_at_epoch_micros":1}}})",
            "unknown variant `Proceed`, expected `Adjudication`" },
    };
    expect_decode_cases(cases);
}

TEST(CodecRules, NestingLimit)
{
    // The envelope and the body take two levels, so a free value may open 125 more before the
    // 128th open array fails.
    auto details = [](std::size_t depth) { return R"({"AssistantReasoningDetails":{"details":)" + nested_arrays(depth) + "}}"; };
    const DecodeCase cases[] = {
        { "127 open", details(125), "" },
        { "128 open", details(126), "recursion limit exceeded" },
        { "list field too deep", R"({"CloudRecorded":{"event":)" + nested_arrays(300) + "}}", "recursion limit exceeded" },
    };
    expect_decode_cases(cases);

    // The same limit holds for the plain parse, so a too-deep stored object is not even an object.
    EXPECT_TRUE(parse_json_value(nested_arrays(127)));
    auto too_deep = parse_json_value(nested_arrays(128));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().kind, SchemaErrorKind::RecursionLimit);
}

// A value skipped under an unknown key is held to the one nesting limit of outside JSON, counted
// over the whole text: the decoder refuses exactly the texts `check_json_nesting` refuses, in its
// words, wherever the unknown key sits and whatever the value nests.
TEST(CodecRules, SkippedValuesKeepTheOneNestingLimit)
{
    struct Place {
        std::string_view name;
        std::string before;
        std::string after;
        int open_around; // arrays and objects open where the value stands
    };
    const Place places[] = {
        { "record body", R"({"AssistantReasoningDetails":{"other":)", R"(,"details":1}})", 2 },
        { "fieldless body", R"({"DesignDocumentOpened":{"anything":)", "}}", 2 },
        { "nested record", R"({"ToolResultOffloaded":{"caused_by":1,"status":"Ok","result_inline_head":"","offload":{"offload_ref":"r","preview":"p","size_bytes":1,"other":)",
            "}}}", 3 },
    };
    const auto nested_objects = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += R"({"k":)";
        return text + "1" + std::string(static_cast<std::size_t>(depth), '}');
    };
    const auto mixed = [](int depth) {
        std::string open;
        std::string close;
        for (int i = 0; i < depth; ++i) {
            open += i % 2 == 0 ? "[" : R"({"k":)";
            close.insert(close.begin(), i % 2 == 0 ? ']' : '}');
        }
        return open + "null" + close;
    };
    const std::string too_deep(platform::display_text(platform::JsonErrorKind::TooDeep));
    for (const Place& place : places) {
        const int room = platform::kMaxJsonNesting - place.open_around;
        for (const int depth : { 1, room - 1, room, room + 1, room + 2, 1000, 100000 }) {
            for (const std::string& value : { nested_arrays(static_cast<std::size_t>(depth)), nested_objects(depth), mixed(depth) }) {
                const std::string text = place.before + value + place.after;
                SCOPED_TRACE(std::string(place.name) + ", " + std::to_string(depth) + " deep, starting " + value.substr(0, 8));
                const bool within = platform::check_json_nesting(text).has_value();
                EXPECT_EQ(within, depth <= room);
                const auto decoded = decode_payload(text);
                if (within) {
                    EXPECT_TRUE(decoded.has_value()) << decoded.error().to_string();
                    continue;
                }
                ASSERT_FALSE(decoded.has_value());
                EXPECT_EQ(decoded.error().kind, SchemaErrorKind::RecursionLimit);
                EXPECT_EQ(decoded.error().detail, too_deep);
            }
        }
    }
}

TEST(CodecRules, FreeJsonValuesAreCanonical)
{
    struct Case {
        std::string_view name;
        std::string input;
        std::string written;
    };
    const Case cases[] = {
        { "sorted keys, last duplicate wins", R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})" },
        { "nested objects sorted", R"([{"z":{"y":1,"x":2}},"s"])", R"([{"z":{"x":2,"y":1}},"s"])" },
        { "numbers", R"([0,-1,1.5,1e3,-0,1E-7,1e20,123456789012345678901234567890,18446744073709551615,-9223372036854775808])",
            R"([0,-1,1.5,1000.0,-0.0,1e-7,1e20,1.2345678901234568e29,18446744073709551615,-9223372036854775808])" },
        { "literals and strings", R"([null,true,false,"\u00e9/"])", "[null,true,false,\"\xc3\xa9/\"]" },
        { "whitespace dropped", " { \"k\" : [ 1 , 2 ] } ", R"({"k":[1,2]})" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto value = parse_json_value(row.input);
        ASSERT_TRUE(value) << value.error().to_string();
        EXPECT_EQ(to_json_text(*value), row.written);
    }
    EXPECT_EQ(JsonValue(std::int64_t { 5 }), *parse_json_value("5"));
}

TEST(CodecRules, ErrorPositions)
{
    struct Case {
        std::string_view name;
        std::string input;
        std::string text;
    };
    const Case cases[] = {
        { "empty text", "", "EOF while parsing a value at line 1 column 0" },
        { "missing field at the closing brace", "{\"ContextInjected\":\n{\"text\":\"t\"}}", "missing field `caused_by` at line 2 column 11" },
        { "bad value on a later line", "{\"ContextInjected\":{\n  \"caused_by\": 1.5,\n  \"text\": \"t\"}}", "invalid type: floating point `1.5`, expected i64 at line 2 column 18" },
        { "trailing characters", "{\"AssistantTextAppended\":{\"content\":\"\"}} x", "trailing characters at line 1 column 42" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto decoded = decode_payload(row.input);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().to_string(), row.text);
    }
}

TEST(CodecRules, EveryErrorKindHasADisplayText)
{
    for (auto kind = static_cast<std::uint8_t>(SchemaErrorKind::Syntax); kind <= static_cast<std::uint8_t>(SchemaErrorKind::Unserializable); ++kind)
        EXPECT_FALSE(display_text(static_cast<SchemaErrorKind>(kind)).empty());
}

} // namespace
} // namespace zerudur_events::schema::test
