// Consolidation recovery at boot and the purges of deleted projects and sessions.
//
// `recover_consolidation` runs once per boot, before any consolidator tick: stale claims go back to
// the queue (charged one attempt when their pass may have been billed), interrupted drains are
// aborted and their drafts freed or, after three ambiguous interruptions, retained, and archive
// files of drains that never committed are deleted. Each stage commits on its own and is safe to
// repeat. Blocking; the host runs it on the blocking pool.
#pragma once

#include "zerudur_memory/error.h"
#include "zerudur_memory/store/store.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zerudur_memory::consolidator {

struct ConsolidationRecoveryReport {
    std::uint64_t claims_requeued = 0;
    std::uint64_t claims_failed = 0;
    std::uint64_t drains_requeued = 0;
    std::uint64_t drains_retained = 0;
    std::uint64_t archives_deleted = 0;
    bool operator==(const ConsolidationRecoveryReport&) const = default;
};

struct DrainRecovery {
    std::uint64_t requeued = 0;
    std::uint64_t retained = 0;
    bool operator==(const DrainRecovery&) const = default;
};

[[nodiscard]] std::expected<ConsolidationRecoveryReport, MemoryError> recover_consolidation(store::MemoryStore& store,
    const std::filesystem::path& archive_folder, std::int64_t now);
[[nodiscard]] std::expected<DrainRecovery, MemoryError> recover_drains(store::MemoryStore& store, std::int64_t now);
[[nodiscard]] std::expected<std::unordered_set<std::string>, MemoryError> committed_drain_ids(store::MemoryStore& store);

// Logs the boot report as the host does ("consolidation recovery reclaimed interrupted work", or
// the warning about preserved no-retry dispositions), or the failure.
void log_recovery_outcome(const std::expected<ConsolidationRecoveryReport, MemoryError>& outcome);

// Forgets everything stored under a project scope and the staged temps of its sessions; one
// transaction. Gives the number of deleted entries.
[[nodiscard]] std::expected<std::int64_t, MemoryError> purge_project(store::MemoryStore& store, std::string_view project_scope,
    const std::vector<std::string>& session_ids);
// Forgets a deleted conversation's session: its drafts, short rows, injected facts and staged temps
// (its long rows and claims stay). Gives the number of deleted short rows.
[[nodiscard]] std::expected<std::int64_t, MemoryError> purge_session(store::MemoryStore& store, std::string_view session_id);

} // namespace zerudur_memory::consolidator
