#include "zerudur_memory/consolidator/recovery.h"

#include "zerudur_memory/consolidator/store.h"
#include "zerudur_memory/store/schema.h"

#include "consolidator/sql.h"

#include "platform/log.h"
#include "platform/try.h"
#include "platform/utf8.h"

#include <fmt/core.h>

#include <system_error>

namespace zerudur_memory::consolidator {

namespace {

using platform::Connection;

constexpr std::string_view kLogTarget = "zerudur_memory::consolidator";
constexpr std::string_view kPartialSuffix = ".jsonl.gz.partial";
constexpr std::string_view kArchiveSuffix = ".jsonl.gz";
// The staging files of the platform's atomic writer: "<drain>.jsonl.gz.tmp.<pid>.<n>". One left
// behind was never renamed, so it never belongs to a committed drain.
constexpr std::string_view kStagingMarker = ".jsonl.gz.tmp.";

void report_failed_stage(const ConsolidationRecoveryReport& report, std::string_view stage)
{
    if (report.claims_failed != 0 || report.drains_retained != 0)
        platform::log::warn(kLogTarget, "consolidation recovery committed no-retry state before a later stage failed",
            { { "claims_requeued", report.claims_requeued }, { "claims_failed", report.claims_failed },
                { "drains_requeued", report.drains_requeued }, { "drains_retained", report.drains_retained }, { "failed_stage", stage } });
    else if (report.claims_requeued != 0 || report.drains_requeued != 0)
        platform::log::info(kLogTarget, "consolidation recovery committed retryable state before a later stage failed",
            { { "claims_requeued", report.claims_requeued }, { "drains_requeued", report.drains_requeued }, { "failed_stage", stage } });
}

// The drain id a file of the archive folder belongs to; nothing for files that are no archive.
std::optional<std::string> archive_stem(std::string_view name)
{
    if (name.ends_with(kPartialSuffix))
        return std::string(name.substr(0, name.size() - kPartialSuffix.size()));
    if (name.ends_with(kArchiveSuffix))
        return std::string(name.substr(0, name.size() - kArchiveSuffix.size()));
    return std::nullopt;
}

} // namespace

std::expected<DrainRecovery, MemoryError> recover_drains(store::MemoryStore& store, std::int64_t now)
{
    return store::write_transaction(store, [&](Connection& connection) -> std::expected<DrainRecovery, MemoryError> {
        auto unmarked = KV_TRY(sql::query_texts(connection, "SELECT drain_id FROM drain_locks WHERE state = 'finalizing' AND no_requeue = 0", {}));
        auto marked = KV_TRY(sql::query_texts(connection, "SELECT drain_id FROM drain_locks WHERE state = 'finalizing' AND no_requeue = 1", {}));
        KV_TRY(sql::execute(connection, "UPDATE drain_locks SET state = 'aborted', finished_at = ?1 WHERE state = 'finalizing'", { now }));
        DrainRecovery recovery;
        for (const auto& drain : unmarked) {
            KV_TRY(sql::execute(connection, "UPDATE consolidation_drafts SET state = 'pending', drain_id = NULL WHERE drain_id = ?1",
                { std::string_view(drain) }));
            ++recovery.requeued;
        }
        for (const auto& drain : marked) {
            auto charged = KV_TRY(sql::execute(connection,
                "UPDATE consolidation_drafts SET finalize_failures = finalize_failures + 1 WHERE drain_id = ?1", { std::string_view(drain) }));
            auto freed = KV_TRY(sql::execute(connection,
                "UPDATE consolidation_drafts SET state = 'pending', drain_id = NULL WHERE drain_id = ?1 AND finalize_failures < ?2",
                { std::string_view(drain), static_cast<std::int64_t>(store::kMaxFinalDrainAttempts) }));
            if (freed > 0)
                ++recovery.requeued;
            if (freed < charged)
                ++recovery.retained;
        }
        return recovery;
    });
}

std::expected<std::unordered_set<std::string>, MemoryError> committed_drain_ids(store::MemoryStore& store)
{
    auto lease = store.writer();
    auto ids = KV_TRY(sql::query_texts(lease.connection(), "SELECT drain_id FROM consolidations", {}));
    return std::unordered_set<std::string>(ids.begin(), ids.end());
}

std::expected<ConsolidationRecoveryReport, MemoryError> recover_consolidation(store::MemoryStore& store, const std::filesystem::path& archive_folder,
    std::int64_t now)
{
    ConsolidationRecoveryReport report;
    auto claims = KV_TRY(revert_stale_claims(store, now - kStaleClaimAgeMicros, now));
    report.claims_requeued = static_cast<std::uint64_t>(claims.requeued);
    report.claims_failed = static_cast<std::uint64_t>(claims.failed);

    auto drains = recover_drains(store, now);
    if (!drains) {
        report_failed_stage(report, "drain recovery");
        return std::unexpected(std::move(drains).error());
    }
    report.drains_requeued = drains->requeued;
    report.drains_retained = drains->retained;

    std::error_code error;
    std::filesystem::directory_iterator listing(archive_folder, error);
    if (error == std::errc::no_such_file_or_directory)
        return report;
    if (error) {
        report_failed_stage(report, "archive sweep");
        return std::unexpected(MemoryError::database_file("list", archive_folder.string(), error.message()));
    }
    auto committed = committed_drain_ids(store);
    if (!committed) {
        report_failed_stage(report, "archive sweep");
        return std::unexpected(std::move(committed).error());
    }
    for (auto entry = std::filesystem::begin(listing); entry != std::filesystem::end(listing); entry.increment(error)) {
        if (error) {
            platform::log::warn(kLogTarget, "could not inspect one consolidation archive entry", { { "error", error.message() } });
            break;
        }
        auto name = entry->path().filename().string();
        if (!platform::is_valid_utf8(name))
            continue;
        bool orphan = false;
        if (name.find(kStagingMarker) != std::string::npos)
            orphan = true;
        else if (auto stem = archive_stem(name))
            orphan = !committed->contains(*stem);
        if (!orphan)
            continue;
        std::error_code removal;
        if (std::filesystem::remove(entry->path(), removal) && !removal)
            ++report.archives_deleted;
        else if (removal)
            platform::log::warn(kLogTarget, "could not delete an orphaned consolidation archive",
                { { "path", entry->path() }, { "error", removal.message() } });
    }
    return report;
}

void log_recovery_outcome(const std::expected<ConsolidationRecoveryReport, MemoryError>& outcome)
{
    if (!outcome) {
        platform::log::warn(kLogTarget, "consolidation recovery on boot failed", { { "error", outcome.error().to_string() } });
        return;
    }
    const auto& report = *outcome;
    if (report.claims_failed != 0 || report.drains_retained != 0)
        platform::log::warn(kLogTarget, "consolidation recovery preserved no-retry dispositions for ambiguous stale work",
            { { "claims_requeued", report.claims_requeued }, { "claims_failed", report.claims_failed },
                { "drains_requeued", report.drains_requeued }, { "drains_retained", report.drains_retained },
                { "archives_deleted", report.archives_deleted } });
    else if (report.claims_requeued != 0 || report.drains_requeued != 0 || report.archives_deleted != 0)
        platform::log::info(kLogTarget, "consolidation recovery reclaimed interrupted work",
            { { "claims_requeued", report.claims_requeued }, { "drains_requeued", report.drains_requeued },
                { "archives_deleted", report.archives_deleted } });
}

std::expected<std::int64_t, MemoryError> purge_project(store::MemoryStore& store, std::string_view project_scope,
    const std::vector<std::string>& session_ids)
{
    return store::write_transaction(store, [&](Connection& connection) -> std::expected<std::int64_t, MemoryError> {
        KV_TRY(sql::execute(connection, "DELETE FROM consolidations WHERE drain_id IN (SELECT drain_id FROM drain_locks WHERE project_scope = ?1)",
            { project_scope }));
        KV_TRY(sql::execute(connection, "DELETE FROM drain_locks WHERE project_scope = ?1", { project_scope }));
        KV_TRY(sql::execute(connection, "DELETE FROM consolidation_claims WHERE project_scope = ?1", { project_scope }));
        KV_TRY(sql::execute(connection, "DELETE FROM consolidation_drafts WHERE project_scope = ?1", { project_scope }));
        auto deleted = KV_TRY(sql::execute(connection, "DELETE FROM entries WHERE scope = ?1", { project_scope }));
        if (!session_ids.empty()) {
            sql::Params params;
            for (const auto& id : session_ids)
                params.emplace_back(std::string_view(id));
            KV_TRY(sql::execute(connection, fmt::format("DELETE FROM short_temp WHERE session_id IN ({})", sql::placeholders(session_ids.size())), params));
        }
        return deleted;
    });
}

std::expected<std::int64_t, MemoryError> purge_session(store::MemoryStore& store, std::string_view session_id)
{
    return store::write_transaction(store, [&](Connection& connection) -> std::expected<std::int64_t, MemoryError> {
        KV_TRY(sql::execute(connection,
            "DELETE FROM consolidation_drafts WHERE claim_id IN (SELECT claim_id FROM consolidation_claims WHERE session_id = ?1)", { session_id }));
        auto deleted = KV_TRY(sql::execute(connection, "DELETE FROM entries WHERE session_id = ?1 AND tier = 'short'", { session_id }));
        KV_TRY(sql::execute(connection, "DELETE FROM injected_facts WHERE session_id = ?1", { session_id }));
        KV_TRY(sql::execute(connection, "DELETE FROM short_temp WHERE session_id = ?1", { session_id }));
        return deleted;
    });
}

} // namespace zerudur_memory::consolidator
