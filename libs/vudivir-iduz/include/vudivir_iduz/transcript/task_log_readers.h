// The readers behind the interface's transcript and subagent views: each call opens the session's
// own event log with a read connection of its own, reads what it needs and closes it. Nothing is
// cached and no lock is shared, so the session may keep appending; a page reflects the log up to
// the tip read at its start.
//
// The session id arrives from the interface; only the task id parsed from its UUID suffix names a
// log, so no other text ever reaches a path. An id without one, or a task without a log, reads as
// empty.
//
// Blocking: call on the blocking pool or a thread that may wait on disk. Every failed step is
// logged once as "operation failed" with its step label, and its host error text returned.
#pragma once

#include "vudivir_iduz/state/host_step.h"
#include "vudivir_iduz/transcript/transcript_item.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_events::reader {
class EventReader;
}

namespace vudivir_iduz::transcript {

// A page spans at most one 512-wide window per read step and keeps at most 200 items.
inline constexpr std::int64_t kTranscriptWindow = 512;
inline constexpr std::size_t kTranscriptPageItems = 200;

struct TranscriptPage {
    std::vector<TranscriptItem> turns; // ascending by sequence number
    std::int64_t window_start_seq = 0;
    bool has_earlier = false;
    friend bool operator==(const TranscriptPage&, const TranscriptPage&) = default;
};

struct SubagentEntry {
    std::string handle;     // the agent type, a hyphen and the child's task id
    std::string agent_type; // the `agent_type` argument of the `Agent` call that started it
    std::int64_t tool_call_seq = 0;
    friend bool operator==(const SubagentEntry&, const SubagentEntry&) = default;
};

// The eleven kinds an item can come from.
[[nodiscard]] const std::vector<std::string>& transcript_kinds();

// The newest page.
[[nodiscard]] state::HostResult<TranscriptPage> read_transcript_tip(
    const std::filesystem::path& data_dir, std::string_view session_id, std::optional<bool> despawns_on_finish);

// The page that ends just before `before_seq`; empty for 1 or less.
[[nodiscard]] state::HostResult<TranscriptPage> read_transcript_earlier(const std::filesystem::path& data_dir,
    std::string_view session_id, std::optional<bool> despawns_on_finish, std::int64_t before_seq);

// The items of every event from `first` to `last`, both included.
[[nodiscard]] state::HostResult<std::vector<TranscriptItem>> read_transcript_range(zerudur_events::reader::EventReader& log,
    std::string_view session_id, std::optional<bool> despawns_on_finish, std::int64_t first, std::int64_t last);

// The subagents the session started, in the order it started them.
[[nodiscard]] state::HostResult<std::vector<SubagentEntry>> read_subagents(
    const std::filesystem::path& data_dir, std::string_view session_id);

// Interface JSON: {"turns":[…],"windowStartSeq":…,"hasEarlier":…} and {"handle","agentType","toolCallSeq"}.
[[nodiscard]] std::string encode_transcript_page(const TranscriptPage& page);
[[nodiscard]] std::string encode_subagent_entry(const SubagentEntry& entry);

} // namespace vudivir_iduz::transcript
