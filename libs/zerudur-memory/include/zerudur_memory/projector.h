// The short-row projection: the one pure function that turns an ordered batch of one log's stored
// events into short-tier memory rows and the relations between them. The compaction boundary, the
// session-end drain and the embed-on-occurrence staging all project through it, so a row staged
// ahead of time and the row a boundary writes later have the same key and the same text.
//
// Also here: the event reads the background loops need around the projection (the evicted events
// of a compaction, a tool result with the call it answers) and the memory summary block agents put
// in their results. Everything is pure or reads only the event-log reader it is given; any thread.
#pragma once

#include "zerudur_memory/error.h"

#include "zerudur_events/ids.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/reader/stored_event.h"
#include "zerudur_events/schema/payload.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zerudur_memory {

// Stored as the `kind` text of a short row: never rename.
enum class ShortRowKind : std::uint8_t { Prompt, Thinking, Text, ToolCall, OutboundSend, AgentMessage };
[[nodiscard]] std::string_view short_row_kind_text(ShortRowKind kind);

struct ShortRow {
    std::optional<std::int64_t> source_event_seq {};
    std::string content {};
    std::optional<std::string> prompt_source {};
    std::string scope {};
    std::string session_id {};
    std::string actor_role {};
    std::optional<std::string> source_event_log {};
    std::int64_t chunk_ordinal = 0;
    std::int64_t created_at = 0;
    std::int64_t event_ts = 0;
    ShortRowKind kind = ShortRowKind::Text;
    friend bool operator==(const ShortRow&, const ShortRow&) = default;
};

// One end of a relation: an event of the same log (resolved to the batch's last row of that event)
// or a position in this call's row list.
struct RowRef {
    struct Seq {
        std::int64_t seq = 0;
        friend bool operator==(const Seq&, const Seq&) = default;
    };
    struct Index {
        std::size_t index = 0;
        friend bool operator==(const Index&, const Index&) = default;
    };
    std::variant<Seq, Index> value;
    friend bool operator==(const RowRef&, const RowRef&) = default;
};

struct RowRelation {
    RowRef from;
    RowRef to;
    std::string relation;
    std::int64_t created_at = 0;
    friend bool operator==(const RowRelation&, const RowRelation&) = default;
};

struct ProjectedRows {
    std::vector<ShortRow> rows {};
    std::vector<RowRelation> relations {};
};

struct ProjectionContext {
    std::string source_event_log;
    std::string scope;
    std::string session_id;
    std::int64_t now = 0;
};

// The projection's input record of one stored event.
struct ProjectableEvent {
    zerudur_events::schema::EventPayload payload;
    std::string actor;
    std::string actor_role;
    std::int64_t seq = 0;
    std::int64_t created_at = 0;
};

// An operator prompt above this size estimate is split into chunks.
inline constexpr std::size_t kPromptChunkEstimate = 30000;

// "operator" for an operator prompt, the sender role's slug for an agent prompt, else the actor
// text without a trailing "-<uuid>".
[[nodiscard]] std::string event_actor_role(const zerudur_events::reader::StoredEvent& event);
[[nodiscard]] ProjectableEvent to_projectable_event(const zerudur_events::reader::StoredEvent& event);

// Pure; never fails: events it does not understand or cannot pair yield nothing.
[[nodiscard]] ProjectedRows project_event_to_short_rows(const ProjectionContext& context,
                                                        std::span<const ProjectableEvent> events);

// The size estimate of a text: characters above U+007F count one each, ASCII ones a quarter
// (rounded up).
[[nodiscard]] std::size_t prompt_size_estimate(std::string_view text);

// The 32-byte BLAKE3 digest of a row's content.
[[nodiscard]] std::array<std::uint8_t, 32> content_hash(std::string_view content);

// The events of `seqs` in that order; seqs the log no longer holds fail together as
// CompactionMissingSeqs.
[[nodiscard]] std::expected<std::vector<ProjectableEvent>, MemoryError>
load_evicted_events(zerudur_events::reader::EventReader& reader, std::span<const std::int64_t> seqs);

// One event's rows; a tool result is projected with the call it answers, read from the log first.
[[nodiscard]] std::expected<std::vector<ShortRow>, MemoryError>
project_single_event(zerudur_events::reader::EventReader& reader, const zerudur_events::reader::StoredEvent& event,
                     const ProjectionContext& context);

// The memory summary block: "<memory_summary>\n" + summary + "\n</memory_summary>".
[[nodiscard]] std::string wrap_memory_summary(std::string_view summary);
// The trimmed text between the first opening tag and the first closing tag after it (tags matched
// ignoring ASCII case); nullopt without both.
[[nodiscard]] std::optional<std::string> extract_memory_summary(std::string_view text);

} // namespace zerudur_memory
