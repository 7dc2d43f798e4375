// The timeline of a snapshot store: `timeline.jsonl` beside the shadow repository, one compact JSON
// object per line, one row per snapshot the store recorded and one per restore applied. The git
// repository holds the trees; the timeline holds their order, who caused each, when, and which paths
// it touched. Stored format: never rename a key or a `type` value.
//
//     {"type":"snapshot","tree":"4b825d…","actor":"ui-implementer-…","at_micros":1722150000000000,"paths":["a.txt"],"deleted":[]}
//     {"type":"restore","from":"4b825d…","scope_paths":[],"actor":"operator","at_micros":1722150060000000}
//
// Capture and restore append only under the worktree lock, so there is one writer per store at a
// time. Readers take no lock: a row being appended reads whole or is skipped. A line that is not JSON
// (a torn append) is skipped with a warning; a JSON row of an unknown shape (written by another
// version) is carried: left out of the history but kept as text for rewrites.
// All operations are synchronous on the calling thread.
#pragma once

#include "zerudur_snapshot/error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zerudur_snapshot {

struct SnapshotMeta {
    std::string tree {};
    std::string actor {};
    std::int64_t at_micros = 0;
    std::vector<std::string> paths {};   // staged by this capture, in staging order
    std::vector<std::string> deleted {}; // those of `paths` absent from the worktree at capture time
    friend bool operator==(const SnapshotMeta&, const SnapshotMeta&) = default;
};

struct RestoreMeta {
    std::string from {};                     // the snapshot id restored to, as asked for
    std::vector<std::string> scope_paths {}; // as given; empty for a whole-worktree restore
    std::string actor {};
    std::int64_t at_micros = 0;
    friend bool operator==(const RestoreMeta&, const RestoreMeta&) = default;
};

using TimelineEntry = std::variant<SnapshotMeta, RestoreMeta>;

struct TimelineRow {
    std::string line {};                   // the line's text after trimming
    std::optional<TimelineEntry> entry {}; // absent for a carried, unrecognized row
    friend bool operator==(const TimelineRow&, const TimelineRow&) = default;
};

// The row as written: compact JSON, `type` first, fields in declaration order. Fails only for a text
// that is not valid UTF-8 ("path contains invalid UTF-8 characters").
[[nodiscard]] std::expected<std::string, SnapshotError> encode_timeline_entry(const TimelineEntry& entry);
// Decodes one trimmed line by the strict rules: `type` and every field exactly once, no defaults,
// unknown keys ignored, `at_micros` a signed 64-bit integer. The error text says what did not match.
[[nodiscard]] std::expected<TimelineEntry, std::string> decode_timeline_entry(std::string_view line);

// Appends one row (creating the folder and the file when missing). Not synced to disk.
[[nodiscard]] std::expected<void, SnapshotError> append_timeline_entry(const std::filesystem::path& path,
                                                                       const TimelineEntry& entry);
// Every non-blank line that is JSON, in file order. A missing file is an empty timeline.
[[nodiscard]] std::expected<std::vector<TimelineRow>, SnapshotError> read_timeline(const std::filesystem::path& path);
// The decoded entries only, oldest first.
[[nodiscard]] std::expected<std::vector<TimelineEntry>, SnapshotError> read_timeline_entries(
    const std::filesystem::path& path);

} // namespace zerudur_snapshot
