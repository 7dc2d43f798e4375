// `TranscriptItem`: one entry of a session's conversation as the interface shows it (also the feed
// item of the interface records). Every item comes from exactly one stored event of the session's
// own log, so a page can be rebuilt from any range of the log and a new event shown the moment it
// is appended (`publish_transcript_append`, called by the session's live log tail).
//
// JSON: one object, `kind` first, then `id` and the variant's fields in declared order; optional
// fields are left out when absent, never written as null. `ts` and `sentTs` are epoch milliseconds
// as decimal text; `id` and `causedBy` are sequence numbers as decimal text.
//
// Pure functions; any thread. `publish_transcript_append` only hands the event to the hub.
#pragma once

#include "platform/codec/json_value.h"
#include "zerudur_events/reader/stored_event.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_events/schema/run.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vudivir_iduz::live_stream {
class LiveStream;
}

namespace vudivir_iduz::transcript {

// Tool output shown in the transcript is cut at this many bytes.
inline constexpr std::size_t kTranscriptOutputMaxBytes = 32768;

struct RecalledMemoryItem {
    std::uint64_t id = 0;
    std::string from;
    std::string scope;
    std::string tier;
    std::optional<std::string> category;
    std::optional<std::string> source;
    std::string kind;
    std::string recall;
    std::uint64_t ts_micros = 0;
    friend bool operator==(const RecalledMemoryItem&, const RecalledMemoryItem&) = default;
};

struct MessageItem {
    std::string id, author, text, ts;
    std::optional<std::string> sent_ts;
    std::vector<std::string> client_refs;
    std::optional<std::string> author_handle;
    friend bool operator==(const MessageItem&, const MessageItem&) = default;
};
struct ToolItem {
    std::string id, action;
    platform::codec::JsonValue args;
    std::string ts;
    friend bool operator==(const ToolItem&, const ToolItem&) = default;
};
struct ToolResultItem {
    std::string id, caused_by;
    bool ok = true;
    std::optional<std::string> error;
    std::optional<std::string> output;
    bool truncated = false;
    std::uint64_t size_bytes = 0;
    std::optional<std::string> offload_ref;
    std::string ts;
    friend bool operator==(const ToolResultItem&, const ToolResultItem&) = default;
};
struct ThinkingItem {
    std::string id, author, text, ts;
    friend bool operator==(const ThinkingItem&, const ThinkingItem&) = default;
};
struct InterruptedItem {
    std::string id, reason, ts;
    friend bool operator==(const InterruptedItem&, const InterruptedItem&) = default;
};
struct FailedItem {
    std::string id, reason;
    zerudur_events::schema::TurnFailureKind cause = zerudur_events::schema::TurnFailureKind::Other;
    std::optional<zerudur_events::schema::PlanProvider> plan_provider;
    std::string ts;
    friend bool operator==(const FailedItem&, const FailedItem&) = default;
};
struct CompactionItem {
    std::string id, ts;
    friend bool operator==(const CompactionItem&, const CompactionItem&) = default;
};
struct MemoryRecalledItem {
    std::string id;
    std::vector<RecalledMemoryItem> memories;
    std::string ts;
    friend bool operator==(const MemoryRecalledItem&, const MemoryRecalledItem&) = default;
};

struct TranscriptItem {
    std::variant<MessageItem, ToolItem, ToolResultItem, ThinkingItem, InterruptedItem, FailedItem, CompactionItem,
        MemoryRecalledItem>
        value;
    // The `id` every variant carries.
    [[nodiscard]] const std::string& id() const;
    friend bool operator==(const TranscriptItem&, const TranscriptItem&) = default;
};

struct PromptAuthor {
    std::string author;
    std::optional<std::string> handle;
    friend bool operator==(const PromptAuthor&, const PromptAuthor&) = default;
};

struct ShownOutput {
    std::optional<std::string> output; // absent for an empty text
    bool truncated = false;
    friend bool operator==(const ShownOutput&, const ShownOutput&) = default;
};

// The item of one stored event of the session `session_id`, whose own items are authored
// `own_label`; none for kinds that are not shown and events the rules exclude.
[[nodiscard]] std::optional<TranscriptItem> build_transcript_item(
    const zerudur_events::reader::StoredEvent& event, std::string_view own_label, std::string_view session_id);

// "tav", "orchestrator", "leader", "peer", "subagent" or "observer" for a session id.
[[nodiscard]] std::string session_kind_label(std::string_view session_id, std::optional<bool> despawns_on_finish);

// Who a prompt shows as; none for prompts the transcript does not show.
[[nodiscard]] std::optional<PromptAuthor> prompt_author(const zerudur_events::schema::PromptSource& source);

// The label of a sender role ("orchestrator", "leader", "peer", "operator", "tav").
[[nodiscard]] std::string_view sender_role_label(zerudur_events::schema::SenderRole role);

// At most 32768 bytes of `text`, cut on a UTF-8 character boundary.
[[nodiscard]] ShownOutput truncate_output(std::string_view text);

[[nodiscard]] std::string encode_transcript_item(const TranscriptItem& item);
[[nodiscard]] std::string encode_recalled_memory(const RecalledMemoryItem& memory);

// What the live log tail of one session keeps between appends.
struct TranscriptCursor {
    std::string label;
    zerudur_events::EventSeq first_seq = 1;
};

// Publishes `turnAppended` for an event at or after the cursor that makes an item; nothing otherwise.
void publish_transcript_append(const TranscriptCursor& cursor, const zerudur_events::reader::StoredEvent& event,
    std::string_view session_id, live_stream::LiveStream& hub);

} // namespace vudivir_iduz::transcript
