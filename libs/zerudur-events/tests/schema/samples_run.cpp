#include "schema/samples.h"

namespace zerudur_events::schema::test {

platform::Uuid sample_uuid(std::string_view text)
{
    auto uuid = platform::parse_uuid(text);
    return uuid ? *uuid : platform::Uuid {};
}

std::vector<EventPayload> sample_payloads_run()
{
    RunId run { sample_uuid("0190f3a2-7b1c-7d4e-8f00-123456789abc") };
    TaskId child { sample_uuid("0190f3a2-7b1c-7d4e-8f00-cba987654321") };
    JsonValue details = JsonValue::Array { JsonValue(JsonValue::Object { { "type", "reasoning.text" }, { "text", "plan" }, { "index", 0 } }),
        JsonValue(1.5), JsonValue(-3), JsonValue(nullptr) };
    return {
        RunStarted { run },
        RunFinished { run, RunOutcome { RunOutcome::Completed {} } },
        RunFinished { run, RunOutcome { RunOutcome::Failed { "model unavailable" } } },
        RunFinished { run, RunOutcome { RunOutcome::Cancelled { "operator:desktop" } } },
        RunFinished { run, RunOutcome { RunOutcome::Escalated { "needs a ruling" } } },
        Compaction { { 4, 5, -6 }, "handoff \"quoted\"\n", 3, "head" },
        Compaction { {}, "", std::nullopt, "" },
        Spawn { child, ChildRole::Observer, "observer" },
        PromptReceived { PromptSource { PromptSource::Operator { "desktop" } }, "hello/é", { "ref-1", "ref-2" }, 1'700'000'000'000'000 },
        PromptReceived { PromptSource { PromptSource::Agent { "esme-11030", SenderRole::Leader } }, "mail", {}, std::nullopt },
        PromptReceived { PromptSource { PromptSource::Zerudur { ZerudurReason::ClaimGranted, "kai-00001" } }, "granted", {}, std::nullopt },
        PromptReceived { PromptSource { PromptSource::Zerudur { ZerudurReason::QuestionTimeout, std::nullopt } }, "timeout", {}, -1 },
        AssistantThinkingAppended { "thinking", true },
        AssistantTextAppended { "answer \u0001 text" },
        ContextInjected { 42, "injected" },
        TodoWritten { { { "Run tests", TodoStatus::InProgress, "Running tests" }, { "Ship", TodoStatus::Pending, "Shipping" } } },
        TodoWritten { {} },
        AssistantInterrupted { "stopped by the operator" },
        TurnFailed { "limit", TurnFailureKind::PlanRateLimited, PlanProvider::MiniMax },
        TurnFailed { "other", TurnFailureKind::Other, std::nullopt },
        AssistantReasoningDetails { details },
        AssistantReasoningDetails { JsonValue(nullptr) },
    };
}

} // namespace zerudur_events::schema::test
