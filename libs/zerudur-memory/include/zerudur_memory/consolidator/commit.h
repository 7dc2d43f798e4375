// The last step of a final-pass drain: the archive of every row the drain removes, then one
// transaction that writes the kept memories as long rows, deletes the superseded long rows and the
// drained short rows, settles every draft, records relations, writes the `consolidations` row,
// finishes the drain lock and resets recall's novelty state.
//
// The archive (`memory_archive/<drain id>.jsonl.gz`, one JSON line per removed row, gzip level 6)
// holds memory text, so the folder is private (0700) and each file 0600; it is written through a
// staging file, synced, renamed and the folder synced. An archive whose transaction then fails stays
// on disk without a `consolidations` row; boot recovery deletes it. Blocking; runs on the blocking
// pool.
#pragma once

#include "zerudur_memory/consolidator/store.h"

#include "vaziror_ururu/memory/consolidation_records.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace zerudur_memory::consolidator {

using vaziror_ururu::memory::FinalCommit;
using vaziror_ururu::memory::KeptMemory;

// The folder of the consolidation archives in the data directory.
[[nodiscard]] std::filesystem::path memory_archive_path(const std::filesystem::path& data_dir);

struct FinalCommitPlan {
    FinalDrain drain {};
    std::vector<KeptMemory> kept {};
    std::vector<std::int64_t> short_ids_to_drain {};  // ascending, each once
    std::vector<std::int64_t> discarded_short_ids {}; // in commit order
    std::vector<FinalCommit> commits {};
    std::vector<std::int64_t> archive_ids {}; // ascending, each once
    std::filesystem::path archive_path {};
    std::string llm_call_id {};
    std::int64_t now = 0;
};

// Builds the plan from the resolved kept memories and the submitted commits.
[[nodiscard]] FinalCommitPlan build_commit_plan(const FinalDrain& drain, std::vector<KeptMemory> kept, const std::vector<PendingDraft>& drafts,
    std::vector<FinalCommit> commits, const std::filesystem::path& archive_folder, std::string_view worker_id, std::int64_t now);

struct CommitCounts {
    std::int64_t produced_long = 0;
    std::int64_t superseded_long = 0;
    bool operator==(const CommitCounts&) const = default;
};

using KeptVector = std::optional<std::vector<std::int8_t>>;

// Archive, rename, then the commit transaction. Errors: "archive io: …" for files, the store's
// error (as `to_output_error`) otherwise.
[[nodiscard]] std::expected<CommitCounts, ConsolidatorOutputError> commit_final_drain(store::MemoryStore& store, const FinalCommitPlan& plan,
    const std::vector<KeptVector>& vectors);

// The archive lines of the ids whose rows still exist, in the given order.
[[nodiscard]] std::expected<std::vector<std::string>, MemoryError> archive_lines(store::MemoryStore& store, const std::vector<std::int64_t>& ids);
// The commit transaction alone.
[[nodiscard]] std::expected<CommitCounts, MemoryError> commit_final_pass(store::MemoryStore& store, const FinalCommitPlan& plan,
    const std::vector<KeptVector>& vectors);

// Drops every remembered last query embedding and raises `novelty_generation` by one (creating it
// at 1), inside the caller's transaction; gives the number of dropped keys.
[[nodiscard]] std::expected<std::int64_t, MemoryError> reset_novelty(platform::Connection& connection, std::int64_t now);

} // namespace zerudur_memory::consolidator
