// The one error type of the snapshot engine: every operation on a snapshot store (preparing it,
// running the shadow git, capturing, reading the timeline, diffing, previewing, restoring) fails with
// one of these kinds. Each kind owns a fixed display text, which logs carry in their `error` field and
// which the rewind commands and the Rewind tool show unless they map a kind to their own sentence.
// Consumers match on the kind, never on the text.
#pragma once

#include "platform/cause.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace zerudur_snapshot {

// The order is part of the type's identity: never renumber, never reuse a value.
enum class SnapshotErrorKind : std::uint8_t {
    Git = 0,              // a git run failed, or succeeded without the answer its caller needs
    Io = 1,               // starting git, its pipes, or a file-system step failed
    ClaimConflict = 2,    // a restore's scope holds a path another agent or rewind has claimed
    NoSuchSnapshot = 3,   // the snapshot id names no object the shadow repository still holds
    OutsideWorkspace = 4, // a requested path lies outside the project worktree
    NotTracked = 5,       // the project's worktree is not snapshotted
    Cancelled = 6,        // the caller's cancellation fired
};

// The fixed leading text of a kind ("git failed: ", "snapshot cancelled", ...).
[[nodiscard]] std::string_view display_text(SnapshotErrorKind kind);

struct SnapshotError {
    SnapshotErrorKind kind = SnapshotErrorKind::Io;
    // Git: git's standard error (untrimmed) or the raiser's text. Io: the I/O error's own text.
    // NoSuchSnapshot: the id as asked for. OutsideWorkspace: the path (invalid UTF-8 replaced).
    std::string detail {};
    // ClaimConflict only.
    std::string path {};
    std::string holder {};
    // Io only: the operating-system error, so callers can still test for a missing file; empty when
    // the failure came with a text alone (a child process failure, an encoding failure).
    std::error_code io_code {};
    platform::Cause cause {};

    [[nodiscard]] static SnapshotError git(std::string detail);
    [[nodiscard]] static SnapshotError io(std::error_code code);
    [[nodiscard]] static SnapshotError io_text(std::string detail, std::error_code code = {});
    [[nodiscard]] static SnapshotError claim_conflict(std::string path, std::string holder);
    [[nodiscard]] static SnapshotError no_such_snapshot(std::string id);
    [[nodiscard]] static SnapshotError outside_workspace(std::string path);
    [[nodiscard]] static SnapshotError not_tracked();
    [[nodiscard]] static SnapshotError cancelled();

    [[nodiscard]] bool is(SnapshotErrorKind other) const { return kind == other; }
    // The display text: "git failed: fatal: ...", "`a.txt` is being edited by `agent-7`", ...
    [[nodiscard]] std::string to_string() const;
};

} // namespace zerudur_snapshot
