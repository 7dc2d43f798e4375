// The frame head of a compaction boundary, band by band, and the sizing of the handoff text that
// follows it.
//
// When a session compacts, everything before the new `compaction` event leaves the model's frame.
// What the model must still act on is restated mechanically in short Markdown bands (time and
// identity, inbox, recalled memories, todo list, offloaded results, last tool calls), built here from
// the evicted window and the session's state; no model is asked to summarise anything. Beside the
// bands sit the token arithmetic that decides when compaction is due and how many bytes a carried
// input may take after a handoff.
//
// Everything here is a pure function of its arguments; any thread may call it.
#pragma once

#include "zerudur_events/ids.h"
#include "zerudur_events/reader/stored_event.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/schema/json_value.h"
#include "zerudur_events/schema/run.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_core::run::steps {

inline constexpr std::string_view kHandoffWrapperLead = "This was your handoff to yourself:";
inline constexpr std::string_view kFrameBandsNote =
    "The frame bands above carry the mechanical state: inbox, todo list, recent tool calls, and resources. Reconstruct any "
    "missing context from the event log with `InspectLog` and from the workspace with your tools before continuing the work.";
inline constexpr std::string_view kCarriedInputHeader =
    "The input this turn is serving, carried across the boundary because no model call survived to write it into a handoff:";
inline constexpr std::string_view kCarriedInputMarker = "\n[input excerpted to fit the active model; the event log holds it whole]";

// One pending message between agents as the inbox band shows it.
struct InboxEntry {
    // The sender's actor text ("agent:{}:{}").
    std::string sender {};
    zerudur_events::EventSeq seq = 0;
    zerudur_events::schema::BusMessage message {};
    // Peer threads only: the recorded reply, when there is one.
    std::optional<std::string> reply {};

    friend bool operator==(const InboxEntry&, const InboxEntry&) = default;
};

struct InboxSnapshot {
    std::vector<InboxEntry> governing_directives {};
    std::vector<InboxEntry> peer_threads {};

    friend bool operator==(const InboxSnapshot&, const InboxSnapshot&) = default;
};

struct RecentToolCall {
    std::string tool {};
    zerudur_events::schema::JsonValue arguments {};

    friend bool operator==(const RecentToolCall&, const RecentToolCall&) = default;
};

struct OffloadedResult {
    // Empty when the tool use lies outside the window.
    std::string tool {};
    std::string offload_ref {};
    // Null when the tool use lies outside the window.
    zerudur_events::schema::JsonValue arguments {};
    std::uint64_t size_bytes = 0;

    friend bool operator==(const OffloadedResult&, const OffloadedResult&) = default;
};

// "## Time\n{}" (when `now_epoch_micros` is at least 1) and "## Identity\n{}" (when the text is not
// empty), joined with a blank line; empty when neither applies.
[[nodiscard]] std::string render_time_identity_bands(std::string_view identity, std::int64_t now_epoch_micros);
[[nodiscard]] std::string render_inbox_entry(const InboxEntry& entry);
// Nothing when both lists are empty.
[[nodiscard]] std::optional<std::string> render_inbox_band(const InboxSnapshot& inbox);
[[nodiscard]] std::string render_todo_band(const std::vector<zerudur_events::schema::TodoItem>& items);

// The last five tool uses of the window other than `Compact`, oldest first.
[[nodiscard]] std::vector<RecentToolCall> collect_recent_tool_calls(std::span<const zerudur_events::reader::StoredEvent> window);
[[nodiscard]] std::optional<std::string> render_recent_tool_calls_band(const std::vector<RecentToolCall>& calls);
// The window's successful offloaded results, each `offload_ref` once, at its last occurrence.
[[nodiscard]] std::vector<OffloadedResult> collect_offloaded_results(std::span<const zerudur_events::reader::StoredEvent> window);
[[nodiscard]] std::optional<std::string> render_resources_band(const std::vector<OffloadedResult>& results);

// Bytes of text as tokens: a quarter, rounded up, saturated at the largest 32-bit value.
[[nodiscard]] std::uint32_t tokens_of_bytes(std::uint64_t bytes);

// Whether `used_tokens` has reached min(ratio, 1) × window; never for a window of 0 or a ratio not
// above 0.
[[nodiscard]] bool is_compaction_due(std::uint32_t used_tokens, std::uint32_t context_window, double compaction_ratio);

// The byte budget of a handoff text: four times the largest token count strictly below the
// compaction threshold, less the two committed byte counts and the empty handoff wrapper, each
// subtraction stopping at 0.
[[nodiscard]] std::uint64_t compute_handoff_text_budget(std::uint32_t context_window, std::uint64_t committed_a,
                                                        std::uint64_t committed_b, double compaction_ratio);

// The handoff text with the carried input after it, excerpted (never inside a character) or left out
// to fit `budget` bytes.
[[nodiscard]] std::string build_carried_input_note(std::string_view handoff, std::string_view carried_input, std::uint64_t budget);

// The text, one space, and the frame-bands note.
[[nodiscard]] std::string append_frame_bands_note(std::string_view text);

} // namespace zerudur_core::run::steps
