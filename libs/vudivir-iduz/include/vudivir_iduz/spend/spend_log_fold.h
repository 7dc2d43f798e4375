// Folding the spend out of the router's journal log: the full re-scan that rebuilds the totals (at
// boot, after a restart, or when the cache asks for a refold) and the catch-up that folds only what
// the cache has not seen.
//
// The journal is one task log (the current task's, whose writer the router is given), so one event
// sequence says how far the cache has got. Both functions block on SQLite reads and belong on the
// blocking pool or a loop's own thread; they take a reader the caller opened and use it from this
// thread only. A read error is the caller's to report (under its own step name): the cache then
// keeps its last-known totals.
#pragma once

#include "vudivir_iduz/spend/spend_cache.h"

#include "zerudur_events/error.h"
#include "zerudur_events/reader/event_reader.h"

#include <cstdint>
#include <expected>
#include <filesystem>

namespace vudivir_iduz::spend {

// A re-scan's result: the state folded from the first event up to and including `seq`.
struct SpendSnapshot {
    SpendState state {};
    std::uint64_t seq = 0;
};

// Folds every call-journal event of the log with `apply_call_event` into a fresh state. The bound
// is read first, so rows appended during the scan are left for the catch-up.
[[nodiscard]] std::expected<SpendSnapshot, zerudur_events::EventStoreError> scan_spend_from_log(zerudur_events::reader::EventReader& reader);

// Opens the log at `events_db` read-only and scans it (a missing log is an error: the journal is
// created before any call can be made).
[[nodiscard]] std::expected<SpendSnapshot, zerudur_events::EventStoreError> scan_spend_from_log_file(const std::filesystem::path& events_db);

// Re-scans and replaces the cache's state when the cache asks for a refold, else folds the
// call-journal events after its folded sequence one by one. A failed re-scan sets the refold flag
// again and returns its error. The cache's folded sequence afterwards.
[[nodiscard]] std::expected<std::uint64_t, zerudur_events::EventStoreError> bring_spend_cache_up_to_date(
    SpendCache& cache, zerudur_events::reader::EventReader& reader);

} // namespace vudivir_iduz::spend
