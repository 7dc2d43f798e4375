// Tool, file and claim events: tool statuses, offload references, digests and free arguments.
// Single-threaded.
#include "schema/decode_cases.h"

namespace zerudur_events::schema::test {
namespace {

std::string result(std::string status)
{
    return R"({"ToolResultAppended":{"caused_by":1,"result_inline":"r","status":)" + status + "}}";
}

std::string offloaded(std::string offload)
{
    return R"({"ToolResultOffloaded":{"caused_by":1,"offload":)" + offload + R"(,"status":"Ok","result_inline_head":"h"}})";
}

TEST(ToolEvents, Decoding)
{
    const std::string zeros(64, '0');
    const DecodeCase cases[] = {
        { "ok bare", result(R"("Ok")"), "" },
        { "ok object with null", result(R"({"Ok":null})"), "" },
        { "failed bare", result(R"("Failed")"), "invalid type: unit variant, expected struct variant" },
        { "failed without reason", result(R"({"Failed":{}})"), "missing field `reason`" },
        { "failed array form", result(R"({"Failed":["denied"]})"), "" },
        { "unknown status", result(R"("Err")"), "unknown variant `Err`, expected `Ok` or `Failed`" },
        { "offload any texts", offloaded(R"({"offload_ref":"other-ABC","size_bytes":0,"preview":""})"), "" },
        { "offload array form", offloaded(R"(["r",18446744073709551615,"p"])"), "" },
        { "offload short array", offloaded(R"(["r",1])"), "invalid length 2, expected struct OffloadRef with 3 elements" },
        { "offload negative size", offloaded(R"({"offload_ref":"r","size_bytes":-1,"preview":"p"})"), "invalid value: integer `-1`, expected u64" },
        { "offload without preview", offloaded(R"({"offload_ref":"r","size_bytes":1})"), "missing field `preview`" },
        { "offloaded empty object names caused_by", R"({"ToolResultOffloaded":{}})", "missing field `caused_by`" },
        { "offloaded with only caused_by names offload", R"({"ToolResultOffloaded":{"caused_by":1}})", "missing field `offload`" },
        { "caused_by as float", R"({"ToolResultOffloaded":{"caused_by":1.0}})", "invalid type: floating point `1.0`, expected i64" },
        { "file kind lower case", R"({"FileChanged":{"path":"p","prev_hash":")" + zeros + R"(","next_hash":")" + zeros + R"(","kind":"created"}})",
            "unknown variant `created`, expected one of `Created`, `Modified`, `Removed`" },
        { "prev hash missing", R"({"FileChanged":{"path":"p","next_hash":")" + zeros + R"(","kind":"Created"}})", "missing field `prev_hash`" },
        { "claim without waiter", R"({"ClaimContended":{"path":"p"}})", "missing field `waiter`" },
        { "args of any type", R"({"ToolUseAppended":{"tool":"Bash","call_id":"c","args":[1,"x",null]}})", "" },
        { "args null", R"({"ToolUseAppended":{"tool":"Bash","call_id":"c","args":null}})", "" },
    };
    expect_decode_cases(cases);
}

TEST(ToolEvents, WrittenForms)
{
    Digest32 next {};
    next[0] = 0xAB;
    next[31] = 0x01;
    EXPECT_EQ(encode_or_fail(FileChanged { "a.txt", Digest32 {}, next, FileChangeKind::Created }),
        R"({"FileChanged":{"path":"a.txt","prev_hash":")" + std::string(64, '0') + R"(","next_hash":"ab)" + std::string(60, '0') + R"(01","kind":"Created"}})");
    EXPECT_EQ(encode_or_fail(ToolResultAppended { 3, "x", ToolStatus { ToolStatus::Failed { "stopped" } } }),
        R"({"ToolResultAppended":{"caused_by":3,"result_inline":"x","status":{"Failed":{"reason":"stopped"}}}})");
    EXPECT_EQ(encode_or_fail(ProjectFileRestored { "t", {}, true }), R"({"ProjectFileRestored":{"tree":"t","paths":[],"whole":true}})");
}

} // namespace
} // namespace zerudur_events::schema::test
