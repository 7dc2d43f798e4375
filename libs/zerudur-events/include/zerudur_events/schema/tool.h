// Events of tool calls, file changes, file-claim hand-offs and project restores.
//
// Enumerations here reach stored payloads by name; never renumber or reorder them.
#pragma once

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/common.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zerudur_events::schema {

// Whether a tool call succeeded. JSON: "Ok" or {"Failed":{"reason":…}}.
struct ToolStatus {
    struct Ok {
        friend bool operator==(const Ok&, const Ok&) = default;
    };
    struct Failed {
        std::string reason;
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    std::variant<Ok, Failed> value;

    friend bool operator==(const ToolStatus&, const ToolStatus&) = default;
};

enum class FileChangeKind : std::uint8_t { Created, Modified, Removed };

// A result text longer than this goes to the offload store; the log keeps at most this many bytes
// of it, cut back to a whole character.
inline constexpr std::size_t kInlineToolResultMaxBytes = 51200;

// "tool.use.appended"
struct ToolUseAppended {
    std::string tool;
    std::string call_id;
    JsonValue args;

    friend bool operator==(const ToolUseAppended&, const ToolUseAppended&) = default;
};

// "tool.result.appended"
struct ToolResultAppended {
    EventSeq caused_by = 0;
    std::string result_inline;
    ToolStatus status;

    friend bool operator==(const ToolResultAppended&, const ToolResultAppended&) = default;
};

// "tool.result.offloaded"
struct ToolResultOffloaded {
    EventSeq caused_by = 0;
    OffloadRef offload;
    ToolStatus status;
    std::string result_inline_head;

    friend bool operator==(const ToolResultOffloaded&, const ToolResultOffloaded&) = default;
};

// "file.changed"; a side that did not exist is the all-zero digest.
struct FileChanged {
    std::string path;
    Digest32 prev_hash {};
    Digest32 next_hash {};
    FileChangeKind kind = FileChangeKind::Modified;

    friend bool operator==(const FileChanged&, const FileChanged&) = default;
};

// "file.freed"
struct FileFreed {
    std::string path;
    friend bool operator==(const FileFreed&, const FileFreed&) = default;
};

// "claim.contended"
struct ClaimContended {
    std::string path;
    std::string waiter;
    friend bool operator==(const ClaimContended&, const ClaimContended&) = default;
};

// "project.file.restored"
struct ProjectFileRestored {
    std::string tree;
    std::vector<std::string> paths;
    bool whole = false;

    friend bool operator==(const ProjectFileRestored&, const ProjectFileRestored&) = default;
};

} // namespace zerudur_events::schema
