#include "vudivir_iduz/spend/spend_log_fold.h"

#include "platform/try.h"

#include <array>
#include <string>
#include <utility>

namespace vudivir_iduz::spend {

namespace reader = zerudur_events::reader;
using zerudur_events::EventStoreError;

namespace {

// Visits the call-journal events with seq in [from, to], ascending; the first unreadable row fails
// the whole visit, so a scan never replaces good totals with a partial fold.
template <typename OnEvent>
std::expected<void, EventStoreError> visit_call_events(reader::EventReader& log, zerudur_events::EventSeq from,
    zerudur_events::EventSeq to, OnEvent&& on_event)
{
    if (from > to)
        return {};
    return log.for_each_of_kinds_in_range(call_journal_kinds(), from, to,
        [&](reader::RowOutcome row) -> std::expected<reader::VisitControl, EventStoreError> {
            if (!row)
                return std::unexpected(std::move(row).error());
            on_event(*row);
            return reader::VisitControl::Continue;
        });
}

} // namespace

std::expected<SpendSnapshot, EventStoreError> scan_spend_from_log(reader::EventReader& log)
{
    const auto max_seq = KV_TRY(log.max_seq());
    SpendSnapshot snapshot;
    if (!max_seq || *max_seq < 1)
        return snapshot;
    KV_TRY(visit_call_events(log, 1, *max_seq, [&](const reader::StoredEvent& event) {
        apply_call_event(snapshot.state, event.payload);
    }));
    snapshot.seq = static_cast<std::uint64_t>(*max_seq);
    return snapshot;
}

std::expected<SpendSnapshot, EventStoreError> scan_spend_from_log_file(const std::filesystem::path& events_db)
{
    auto log = KV_TRY(reader::EventReader::open(events_db));
    return scan_spend_from_log(log);
}

std::expected<std::uint64_t, EventStoreError> bring_spend_cache_up_to_date(SpendCache& cache, reader::EventReader& log)
{
    if (cache.needs_refold()) {
        auto snapshot = scan_spend_from_log(log);
        if (!snapshot) {
            cache.request_refold();
            return std::unexpected(std::move(snapshot).error());
        }
        cache.replace_if_fresher(std::move(snapshot->state), snapshot->seq);
        return cache.folded_seq();
    }
    const auto max_seq = KV_TRY(log.max_seq());
    const auto folded = cache.folded_seq();
    if (!max_seq || static_cast<std::uint64_t>(*max_seq) <= folded)
        return folded;
    KV_TRY(visit_call_events(log, static_cast<zerudur_events::EventSeq>(folded + 1), *max_seq,
        [&](const reader::StoredEvent& event) {
            (void)cache.fold_if_newer(static_cast<std::uint64_t>(event.seq), event.payload);
        }));
    return cache.folded_seq();
}

} // namespace vudivir_iduz::spend
