// The log-fold cache: per task log, the events of an instance's kinds read so far and the sequence
// number they were read up to, so that each refresh reads only what was appended since. The inbox
// instance keeps the five escalation kinds of every task log and answers the operator's escalation
// inbox: the parked escalations and the pending freezes that still wait for a ruling.
//
// Threads: `LogFoldCache` itself has one user at a time. `SharedLogFoldCache` hands it to one
// refresh at a time (others wait) and never holds its mutex while a refresh reads the disk.
// Refreshes block on SQLite reads: run them on the blocking pool. Nothing is persisted; a process
// starts with an empty cache.
#pragma once

#include "vudivir_iduz/state/host_step.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/reader/stored_event.h"
#include "zerudur_events/schema/escalation.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zerudur_events::reader {
class EventReader;
}

namespace vudivir_iduz::log_fold_cache {

using zerudur_events::reader::StoredEvent;

struct LogFoldEntry {
    zerudur_events::TaskId task_id;
    std::uint64_t folded_to = 0;       // the last sequence number folded in; 0 before any
    std::vector<StoredEvent> events;   // the instance's kinds, ascending by sequence number
};

// Hands the events read in one refresh (ascending) to an entry.
using FoldStep = std::function<void(LogFoldEntry& entry, std::vector<StoredEvent> events)>;

struct RefreshOutcome {
    std::size_t skipped_logs = 0;
    std::size_t events_read = 0;
};

class LogFoldCache {
public:
    // Brings every entry up to its log's tip; one bad log never fails the refresh. Fails only when
    // the data folder cannot be enumerated, leaving the cache as it was.
    [[nodiscard]] state::HostResult<RefreshOutcome> refresh(
        const std::filesystem::path& data_dir, const std::vector<std::string>& kinds, const FoldStep& fold);

    [[nodiscard]] const std::unordered_map<std::string, LogFoldEntry>& entries() const { return m_entries; }

private:
    // Keyed by the generic text of the log's path.
    std::unordered_map<std::string, LogFoldEntry> m_entries;
};

// The five kinds the inbox keeps, and its fold step (append in order).
[[nodiscard]] const std::vector<std::string>& inbox_kinds();
void append_events(LogFoldEntry& entry, std::vector<StoredEvent> events);

// A freeze that waits for the operator's ruling, or an escalation parked for one.
enum class WaitingKind : std::uint8_t { PendingFreeze, Parked };

struct WaitingEscalation {
    zerudur_events::TaskId task_id;
    WaitingKind kind = WaitingKind::PendingFreeze;
    zerudur_events::EventSeq escalation_seq = 0;
    zerudur_events::schema::HumanEscalation reason;
    // Ordering: when the session froze or parked, then the escalation's sequence number.
    std::int64_t at_epoch_micros = 0;
    bool spawned_as_subagent = false;
    friend bool operator==(const WaitingEscalation&, const WaitingEscalation&) = default;
};

struct PendingFreeze {
    zerudur_events::EventSeq seq = 0;
    zerudur_events::schema::HumanEscalation reason;
    std::int64_t frozen_at_epoch_micros = 0;
    friend bool operator==(const PendingFreeze&, const PendingFreeze&) = default;
};

// The freezes of one log that no `ruling.applied` has resolved, ascending by sequence number.
[[nodiscard]] std::vector<PendingFreeze> fold_log_events_by_seq(const std::vector<StoredEvent>& events);

// The waiting escalations of one task from its inbox-kind events: pending freezes and parked
// escalations that no ruling resolved. `spawned_as_subagent` is left false.
[[nodiscard]] std::vector<WaitingEscalation> collect_waiting_escalations(
    const zerudur_events::TaskId& task, const std::vector<StoredEvent>& events);

// All inbox-kind events of one log; none (and a warning) when they cannot be read.
[[nodiscard]] std::optional<std::vector<StoredEvent>> read_escalation_events(
    zerudur_events::reader::EventReader& log, const zerudur_events::TaskId& task);

// One task's waiting escalations without the cache; empty when its log cannot be read.
[[nodiscard]] std::vector<WaitingEscalation> read_task_escalations(
    const std::filesystem::path& data_dir, const zerudur_events::TaskId& task, bool spawned_as_subagent);

// The inbox cache shared by every inbox scan: one refresh at a time.
class SharedLogFoldCache {
public:
    // Refreshes the inbox instance and returns every log's waiting escalations, marked when a
    // cached `spawn` made their task a subagent, in inbox order.
    [[nodiscard]] state::HostResult<std::vector<WaitingEscalation>> scan_escalation_inbox(const std::filesystem::path& data_dir);

    // The last refresh's counts, for tests and diagnostics.
    [[nodiscard]] RefreshOutcome last_refresh_for_testing() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_returned;
    std::optional<LogFoldCache> m_cache {LogFoldCache {}}; // empty while a refresh has it
    RefreshOutcome m_last {};
};

} // namespace vudivir_iduz::log_fold_cache
