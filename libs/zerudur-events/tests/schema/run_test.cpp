// Run and turn events: outcomes, prompt sources, todo items, failed turns and free reasoning
// details. Single-threaded.
#include "schema/decode_cases.h"

namespace zerudur_events::schema::test {
namespace {

constexpr std::string_view kRun = "0190f3a2-7b1c-7d4e-8f00-123456789abc";

std::string finished(std::string outcome)
{
    return R"({"RunFinished":{"run_id":")" + std::string(kRun) + R"(","outcome":)" + outcome + "}}";
}

std::string prompt(std::string source, std::string rest = R"(,"body":"b","client_refs":[])")
{
    return R"({"PromptReceived":{"source":)" + source + rest + "}}";
}

TEST(RunEvents, Decoding)
{
    const DecodeCase cases[] = {
        { "completed bare", finished(R"("Completed")"), "" },
        { "completed object with null", finished(R"({"Completed":null})"), "" },
        { "completed object with empty object", finished(R"({"Completed":{}})"), "invalid type: map, expected unit" },
        { "failed bare", finished(R"("Failed")"), "invalid type: unit variant, expected struct variant" },
        { "cancelled bare", finished(R"("Cancelled")"), "invalid type: unit variant, expected struct variant" },
        { "cancelled object", finished(R"({"Cancelled":{"by_actor":"a"}})"), "" },
        { "cancelled array", finished(R"({"Cancelled":["a"]})"), "" },
        { "cancelled without by_actor", finished(R"({"Cancelled":{}})"), "missing field `by_actor`" },
        { "outcome with a second key", finished(R"({"Cancelled":{"by_actor":"a"},"Completed":null})"), "expected value" },
        { "unknown outcome", finished(R"("Done")"), "unknown variant `Done`, expected one of `Completed`, `Failed`, `Cancelled`, `Escalated`" },
        { "run id not a uuid", R"({"RunStarted":{"run_id":"run-1"}})", "UUID parsing failed: invalid character: found `r` at 1" },
        { "operator source", prompt(R"({"Operator":{"channel":"x"}})"), "" },
        { "bare operator source", prompt(R"("Operator")"), "invalid type: unit variant, expected struct variant" },
        { "operator without channel", prompt(R"({"Operator":{}})"), "missing field `channel`" },
        { "agent keys in any order", prompt(R"({"Agent":{"role":"Leader","handle":"h"}})"), "" },
        { "agent array form", prompt(R"({"Agent":["h","Leader"]})"), "" },
        { "agent array in wrong order", prompt(R"({"Agent":["Leader","h"]})"), "unknown variant `h`, expected one of `Orchestrator`, `Leader`, `Planner`, `Worker`, `Operator`, `Tav`" },
        { "agent without either key names handle", prompt(R"({"Agent":{}})"), "missing field `handle`" },
        { "zerudur without accountable agent", prompt(R"({"Zerudur":{"reason":"Interrupt"}})"), "" },
        { "zerudur array short", prompt(R"({"Zerudur":["Interrupt"]})"), "invalid length 1, expected struct variant PromptSource::Zerudur with 2 elements" },
        { "zerudur slug is no name", prompt(R"({"Zerudur":{"reason":"interrupt"}})"),
            "unknown variant `interrupt`, expected one of `Interrupt`, `Mail`, `ClaimGranted`, `ClaimContended`, `BackgroundComplete`, `FinalReport`, `Resume`, `Observation`, `CompactionDue`, `ScheduledWakeup`, `CronDue`, `MonitorEvent`, `WorkflowDrive`, `EscalationNotice`, `QuestionTimeout`" },
        { "sender role object form", prompt(R"({"Agent":{"handle":"h","role":{"Tav":null}}})"), "" },
        { "sender role slug", prompt(R"({"Agent":{"handle":"h","role":"tav"}})"), "unknown variant `tav`, expected one of `Orchestrator`, `Leader`, `Planner`, `Worker`, `Operator`, `Tav`" },
        { "unknown source", prompt(R"({"Human":{}})"), "unknown variant `Human`, expected one of `Operator`, `Agent`, `Zerudur`" },
        { "prompt without client_refs", prompt(R"({"Operator":{"channel":"x"}})", R"(,"body":"b")"), "missing field `client_refs`" },
        { "prompt array form needs the optional time", R"({"PromptReceived":[{"Operator":["x"]},"b",[]]})", "invalid length 3, expected struct variant EventPayload::PromptReceived with 4 elements" },
        { "thinking without headline", R"({"AssistantThinkingAppended":{"content":"x"}})", "missing field `headline`" },
        { "context seq as float", R"({"ContextInjected":{"caused_by":42.0,"text":"t"}})", "invalid type: floating point `42.0`, expected i64" },
        { "todo items null", R"({"TodoWritten":{"items":null}})", "invalid type: null, expected a sequence" },
        { "todo item array form", R"({"TodoWritten":{"items":[["write tests","InProgress","writing tests"]]}})", "" },
        { "todo item camel key", R"({"TodoWritten":{"items":[{"content":"a","status":"Pending","activeForm":"b"}]}})", "missing field `active_form`" },
        { "todo item not a record", R"({"TodoWritten":{"items":["a"]}})", "invalid type: string \"a\", expected struct TodoItem" },
        { "spawn role lower case", R"({"Spawn":{"child_task_id":")" + std::string(kRun) + R"(","child_role":"observer","spawn_method":"observer"}})",
            "unknown variant `observer`, expected one of `SubAgent`, `Leader`, `Peer`, `Observer`" },
        { "turn failed two-element array", R"({"TurnFailed":["r","Other"]})", "invalid length 2, expected struct variant EventPayload::TurnFailed with 3 elements" },
        { "plan provider is no endpoint kind", R"({"TurnFailed":{"reason":"r","kind":"Auth","plan_provider":"openrouter"}})",
            "unknown variant `openrouter`, expected one of `openai`, `xai`, `kimi`, `minimax`" },
        { "details missing", R"({"AssistantReasoningDetails":{}})", "missing field `details`" },
        { "details null is a value", R"({"AssistantReasoningDetails":{"details":null}})", "" },
    };
    expect_decode_cases(cases);
}

TEST(RunEvents, AbsentValuesAreWrittenAsNull)
{
    auto read = decode_as<PromptReceived>(prompt(R"({"Zerudur":{"reason":"Mail"}})"));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->sent_at_epoch_micros);
    EXPECT_EQ(encode_or_fail(*read),
        R"({"PromptReceived":{"source":{"Zerudur":{"reason":"Mail","accountable_agent":null}},"body":"b","client_refs":[],"sent_at_epoch_micros":null}})");

    auto outcome = decode_as<RunFinished>(finished(R"({"Completed":null})"));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(encode_or_fail(*outcome), finished(R"("Completed")"));
}

TEST(RunEvents, ReasoningDetailsAreWrittenSorted)
{
    auto read = decode_as<AssistantReasoningDetails>(R"({"AssistantReasoningDetails":{"details":[{"b":1,"a":{"d":2,"c":3},"a":{"y":0}},1.50]}})");
    ASSERT_TRUE(read);
    EXPECT_EQ(encode_or_fail(*read), R"({"AssistantReasoningDetails":{"details":[{"a":{"y":0},"b":1},1.5]}})");
}

} // namespace
} // namespace zerudur_events::schema::test
