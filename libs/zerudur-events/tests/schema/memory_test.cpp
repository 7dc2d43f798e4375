// The memory events and their nested records: optional sources, the one defaulted timing, and
// the array form of a recall, which needs every value including `timings`. Single-threaded.
#include "schema/decode_cases.h"

#include <string>

namespace zerudur_events::schema::test {
namespace {

const std::string kHash(64, '0');

TEST(MemoryEvents, WrittenForms)
{
    Digest32 zero {};
    struct Case {
        std::string_view name;
        EventPayload payload;
        std::string expected;
    };
    const Case cases[] = {
        { "an entry without a source writes both source keys as null",
            MemoryAppended { -3, zero, "user", "text", "s", std::nullopt, std::nullopt },
            R"({"MemoryAppended":{"entry_id":-3,"content_hash":")" + kHash
                + R"(","scope":"user","kind":"text","session_id":"s","source_event_log":null,"source_event_seq":null}})" },
        { "a recall without timings",
            MemoryRecallPerformed { zero, { 1, -2 }, "user", "e", "r", true, std::nullopt },
            R"({"MemoryRecallPerformed":{"query_hash":")" + kHash + R"(","hits":[1,-2],"scope_filter":"user","embed_call_id":"e","rerank_call_id":"r","degraded":true,"timings":null}})" },
        { "timings always carry the scan wait",
            MemoryRecallPerformed { zero, {}, "user", "e", "r", false, RecallTimings { 1, 2, 3, 0, 5, 6 } },
            R"({"MemoryRecallPerformed":{"query_hash":")" + kHash
                + R"(","hits":[],"scope_filter":"user","embed_call_id":"e","rerank_call_id":"r","degraded":false,"timings":{"embed_ms":1,"semantic_ms":2,"lexical_ms":3,"scan_wait_ms":0,"rerank_ms":5,"total_ms":6}}})" },
        { "a consolidation request names its pass as a bare string",
            ConsolidationRequested { ConsolidationKind::Final, "project:p", std::nullopt },
            R"({"ConsolidationRequested":{"kind":"Final","project_scope":"project:p","claim_id":null}})" },
        { "a recalled hit writes every key",
            MemoryRecalled { { "block" }, { RecalledHit { 1, "c", "short", "user", std::nullopt, "leader", std::nullopt, "text", 5 } } },
            R"({"MemoryRecalled":{"lines":["block"],"hits":[{"entry_id":1,"content":"c","tier":"short","scope":"user","category":null,"actor_role":"leader","prompt_source":null,"kind":"text","event_ts_micros":5}]}})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_or_fail(c.payload), c.expected);
    }
}

TEST(MemoryEvents, AbsentAndDefaultedValues)
{
    auto appended = decode_as<MemoryAppended>(R"({"MemoryAppended":{"entry_id":1,"content_hash":")" + kHash
        + R"(","scope":"user","kind":"text","session_id":"s","source_event_seq":9}})");
    ASSERT_TRUE(appended);
    EXPECT_FALSE(appended->source_event_log);
    EXPECT_EQ(appended->source_event_seq, 9);

    auto recall = decode_as<MemoryRecallPerformed>(R"({"MemoryRecallPerformed":{"query_hash":")" + kHash
        + R"(","hits":[],"scope_filter":"u","embed_call_id":"e","rerank_call_id":"r","degraded":false,"timings":{"embed_ms":1,"semantic_ms":2,"lexical_ms":3,"rerank_ms":5,"total_ms":6}}})");
    ASSERT_TRUE(recall);
    ASSERT_TRUE(recall->timings);
    EXPECT_EQ(*recall->timings, (RecallTimings { 1, 2, 3, 0, 5, 6 }));

    auto aborted = decode_as<ConsolidationAborted>(R"({"ConsolidationAborted":{"reason":"r"}})");
    ASSERT_TRUE(aborted);
    EXPECT_EQ(*aborted, (ConsolidationAborted { std::nullopt, std::nullopt, "r" }));

    auto hit = decode_as<MemoryRecalled>(
        R"({"MemoryRecalled":{"lines":[],"hits":[{"kind":"text","entry_id":1,"content":"c","tier":"long","scope":"user","actor_role":"a","event_ts_micros":9223372036854775807,"extra":[1]}]}})");
    ASSERT_TRUE(hit);
    ASSERT_EQ(hit->hits.size(), 1U);
    EXPECT_FALSE(hit->hits[0].category);
    EXPECT_FALSE(hit->hits[0].prompt_source);
    EXPECT_EQ(hit->hits[0].event_ts_micros, 9223372036854775807);
}

TEST(MemoryEvents, RefusedBodies)
{
    auto timings = [](std::string value) {
        return R"({"MemoryRecallPerformed":{"query_hash":")" + kHash
            + R"(","hits":[],"scope_filter":"u","embed_call_id":"e","rerank_call_id":"r","degraded":false,"timings":)" + value + "}}";
    };
    auto recall_array = [](std::string tail) { return R"({"MemoryRecallPerformed":[")" + kHash + R"(",[1],"u","e","r",false)" + tail + "]}"; };
    auto hit = [](std::string body) { return R"({"MemoryRecalled":{"lines":[],"hits":[)" + body + "]}}"; };
    auto digest = [](std::size_t digits) {
        return R"({"OperatorMemoryAuthored":{"entry_id":1,"scope":"u","category":"fact","content_hash":")" + std::string(digits, 'F') + "\"}}";
    };
    const std::string timings_length = ", expected struct RecallTimings with 6 elements";
    const DecodeCase cases[] = {
        { "scan wait given as null", timings(R"({"embed_ms":1,"semantic_ms":2,"lexical_ms":3,"scan_wait_ms":null,"rerank_ms":5,"total_ms":6})"),
            "invalid type: null, expected u32" },
        { "timings without total", timings(R"({"embed_ms":1,"semantic_ms":2,"lexical_ms":3,"rerank_ms":5})"), "missing field `total_ms`" },
        { "timings without embed", timings(R"({"semantic_ms":2})"), "missing field `embed_ms`" },
        { "timings total past u32", timings(R"([1,2,3,4,5,4294967296])"), "invalid value: integer `4294967296`, expected u32" },
        { "timings array of two", timings("[1,2]"), "invalid length 2" + timings_length },
        { "timings array of three", timings("[1,2,3]"), "invalid length 4" + timings_length },
        { "timings array of four", timings("[1,2,3,4]"), "invalid length 4" + timings_length },
        { "timings array of five", timings("[1,2,3,4,5]"), "invalid length 5" + timings_length },
        { "timings array of six", timings("[1,2,3,4,5,4294967295]"), "" },
        { "timings array of seven", timings("[1,2,3,4,5,6,7]"), "trailing characters" },
        // The recall's array form has no default: `timings` must be there, as null when absent.
        { "recall array of six", recall_array(""), "invalid length 6, expected struct variant EventPayload::MemoryRecallPerformed with 7 elements" },
        { "recall array with null timings", recall_array(",null"), "" },
        { "hits as records", R"({"MemoryRecallPerformed":{"query_hash":")" + kHash + R"(","hits":[{"entry_id":1}]}})", "invalid type: map, expected i64" },
        { "hits null", R"({"MemoryRecallPerformed":{"query_hash":")" + kHash + R"(","hits":null}})", "invalid type: null, expected a sequence" },
        { "pass name in lower case", R"({"ConsolidationRequested":{"kind":"final","project_scope":"p"}})", "unknown variant `final`, expected `Pre` or `Final`" },
        { "pass as object with null", R"({"ConsolidationRequested":{"kind":{"Final":null},"project_scope":"p","claim_id":null}})", "" },
        { "pass as object with a value", R"({"ConsolidationRequested":{"kind":{"Pre":0},"project_scope":"p"}})", "invalid type: integer `0`, expected unit" },
        { "pass as object with a second key", R"({"ConsolidationRequested":{"kind":{"Pre":null,"Final":null},"project_scope":"p"}})", "expected value" },
        { "abort without reason", R"({"ConsolidationAborted":{"claim_id":"c","drain_id":null}})", "missing field `reason`" },
        { "hit without tier", hit(R"({"entry_id":1,"content":"c","scope":"u","actor_role":"a","kind":"k","event_ts_micros":1})"), "missing field `tier`" },
        { "hit without kind", hit(R"({"entry_id":1,"content":"c","tier":"t","scope":"u","actor_role":"a","event_ts_micros":1})"), "missing field `kind`" },
        { "hit time past i64", hit(R"([1,"c","t","u",null,"a",null,"k",9223372036854775808])"), "invalid value: integer `9223372036854775808`, expected i64" },
        { "hit array of eight", hit(R"([1,"c","t","u",null,"a",null,"k"])"), "invalid length 8, expected struct RecalledHit with 9 elements" },
        { "hit as a string", hit(R"("memory")"), "invalid type: string \"memory\", expected struct RecalledHit" },
        { "recalled lines without hits", R"({"MemoryRecalled":{"lines":["x"]}})", "missing field `hits`" },
        { "appended without id or digest", R"({"MemoryAppended":{"scope":"u","kind":"k","session_id":"s"}})", "missing field `entry_id`" },
        { "upper-case digest", digest(64), "" },
        { "digest of 63 digits", digest(63), "Odd number of digits" },
        { "digest of 65 digits", digest(65), "Odd number of digits" },
        { "digest of 62 digits", digest(62), "Invalid string length" },
        { "claim with equal bounds", R"({"PreConsolidatorClaimed":["c","w",-9223372036854775808,-9223372036854775808]})", "" },
        { "finalized counts at the limits", R"({"ConsolidationFinalized":{"drain_id":"d","produced_long_count":0,"superseded_long_count":4294967295,"llm_call_id":"c"}})", "" },
        { "finalized count past u32", R"({"ConsolidationFinalized":{"drain_id":"d","produced_long_count":4294967296,"superseded_long_count":0,"llm_call_id":"c"}})",
            "invalid value: integer `4294967296`, expected u32" },
        { "finalized without call id", R"({"ConsolidationFinalized":{"drain_id":"d","produced_long_count":0,"superseded_long_count":0}})", "missing field `llm_call_id`" },
    };
    expect_decode_cases(cases);
}

} // namespace
} // namespace zerudur_events::schema::test
