// One path that differs between a snapshot and the worktree as it stands, seen from the snapshot:
// what a restore would do to it and how many lines it would take out or bring back.
#pragma once

#include <cstdint>
#include <string>

namespace zerudur_snapshot {

// The order is the encoding (0, 1, 2) the interface receives: never renumber.
enum class ChangeKind : std::uint8_t {
    Modified = 0, // in the snapshot and in the worktree, other content or file type: rewritten
    Added = 1,    // in the worktree only: a restore deletes it
    Deleted = 2,  // in the snapshot only: a restore recreates it
};

struct PathChange {
    std::string path {}; // worktree-relative, forward slashes, as git listed it
    ChangeKind kind = ChangeKind::Modified;
    std::uint64_t added = 0;   // lines present now and not in the snapshot
    std::uint64_t deleted = 0; // lines present in the snapshot and not now
    friend bool operator==(const PathChange&, const PathChange&) = default;
};

} // namespace zerudur_snapshot
