// Events of a session's runs and turns: the run bracket, the inputs a session received, the
// assistant's streamed output, injected context, the todo list, failed and interrupted turns,
// compaction boundaries and spawned children.
//
// Enumerations here reach stored payloads by name; their order is the order of decode errors, so
// never renumber or reorder them.
#pragma once

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/json_value.h"
#include "zerudur_events/schema/prompt_source.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zerudur_events::schema {

// How a run ended. JSON: "Completed", {"Failed":{"reason":…}}, {"Cancelled":{"by_actor":…}},
// {"Escalated":{"summary":…}}.
struct RunOutcome {
    struct Completed {
        friend bool operator==(const Completed&, const Completed&) = default;
    };
    struct Failed {
        std::string reason;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Cancelled {
        std::string by_actor;
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    struct Escalated {
        std::string summary;
        friend bool operator==(const Escalated&, const Escalated&) = default;
    };

    std::variant<Completed, Failed, Cancelled, Escalated> value;

    friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
};

enum class TodoStatus : std::uint8_t { Pending, InProgress, Completed };

struct TodoItem {
    std::string content;
    TodoStatus status = TodoStatus::Pending;
    std::string active_form;

    friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

enum class ChildRole : std::uint8_t { SubAgent, Leader, Peer, Observer };

enum class TurnFailureKind : std::uint8_t { RateLimited, OutOfCredits, Auth, PlanRateLimited, PlanAuth, Other };

// A provider plan as events name it. JSON: "openai", "xai", "kimi", "minimax".
enum class PlanProvider : std::uint8_t { OpenAi, Xai, Kimi, MiniMax };

// "run.started"
struct RunStarted {
    RunId run_id;
    friend bool operator==(const RunStarted&, const RunStarted&) = default;
};

// "run.finished"
struct RunFinished {
    RunId run_id;
    RunOutcome outcome;
    friend bool operator==(const RunFinished&, const RunFinished&) = default;
};

// "compaction"
struct Compaction {
    std::vector<EventSeq> evicted_from_frame_seqs;
    std::string frame_handoff_text;
    std::optional<EventSeq> prev_frame_seq;
    std::string frame_head;

    friend bool operator==(const Compaction&, const Compaction&) = default;
};

// "spawn"
struct Spawn {
    TaskId child_task_id;
    ChildRole child_role = ChildRole::SubAgent;
    std::string spawn_method;

    friend bool operator==(const Spawn&, const Spawn&) = default;
};

// "prompt.received"
struct PromptReceived {
    PromptSource source;
    std::string body;
    std::vector<std::string> client_refs;
    std::optional<std::int64_t> sent_at_epoch_micros;

    friend bool operator==(const PromptReceived&, const PromptReceived&) = default;
};

// "assistant.thinking.appended"
struct AssistantThinkingAppended {
    std::string content;
    bool headline = false;
    friend bool operator==(const AssistantThinkingAppended&, const AssistantThinkingAppended&) = default;
};

// "assistant.text.appended"
struct AssistantTextAppended {
    std::string content;
    friend bool operator==(const AssistantTextAppended&, const AssistantTextAppended&) = default;
};

// "context.injected"
struct ContextInjected {
    EventSeq caused_by = 0;
    std::string text;
    friend bool operator==(const ContextInjected&, const ContextInjected&) = default;
};

// "todo.written": the whole list; an empty list clears it.
struct TodoWritten {
    std::vector<TodoItem> items;
    friend bool operator==(const TodoWritten&, const TodoWritten&) = default;
};

// "assistant.interrupted"
struct AssistantInterrupted {
    std::string reason;
    friend bool operator==(const AssistantInterrupted&, const AssistantInterrupted&) = default;
};

// "turn.failed"
struct TurnFailed {
    std::string reason;
    TurnFailureKind kind = TurnFailureKind::Other;
    std::optional<PlanProvider> plan_provider;
    friend bool operator==(const TurnFailed&, const TurnFailed&) = default;
};

// "assistant.reasoning_details": the provider's value, any JSON (null included).
struct AssistantReasoningDetails {
    JsonValue details;
    friend bool operator==(const AssistantReasoningDetails&, const AssistantReasoningDetails&) = default;
};

} // namespace zerudur_events::schema
