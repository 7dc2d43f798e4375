// Short-temp staging and the compaction outbox: how a session's activity reaches the short tier.
//
// As events land, the host's memory tail projects each one and stages the rows' vectors in
// `short_temp` (keyed like the rows they become, bound to their text by its hash). At a compaction
// boundary the evicted events are projected again, their staged vectors picked up, and the rows
// written together with an outbox row holding the `memory.appended` events still to be appended to
// the session's log; the drive appends them with idempotency keys, then the consolidation
// scheduler's events, and finishes the row, so a crash anywhere resumes without duplicates.
//
// Every outbox statement names the log as well as the compaction seq: each log counts its seqs
// from 1, so two sessions compacting at one seq stay apart, and a tail resumes only its own rows.
//
// All functions block (run them on the blocking pool); writes take the store's writer, reads a
// pooled reader.
#pragma once

#include "zerudur_memory/error.h"
#include "zerudur_memory/projector.h"
#include "zerudur_memory/store/store.h"
#include "zerudur_memory/store/vectors.h"

#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/writer/writer_handle.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_memory::compaction {

inline constexpr std::string_view kStagedKeyPhase = "main";
inline constexpr std::string_view kSchedulerKeyPhase = "commit_sched";
inline constexpr std::string_view kBoundaryCallId = "moved";
inline constexpr std::string_view kCompactionActor = "dovuzuz-uza::compaction";
inline constexpr std::string_view kAuditLabel = "memory::compaction_audit";
inline constexpr std::string_view kResumeLabel = "compaction_outbox_resume";

struct PendingCompaction {
    std::int64_t seq = 0;
    std::vector<std::int64_t> evicted_from_frame_seqs {};
    friend bool operator==(const PendingCompaction&, const PendingCompaction&) = default;
};

struct CompactionOutboxRow {
    std::string source_event_log {};
    std::int64_t compaction_event_seq = 0;
    std::int64_t events_persisted = 0;
    std::int64_t event_count = 0;
    std::string pending_events {};
    std::int64_t scheduler_prepared = 0;
    std::string pending_scheduler_events {};
};

struct StagedOutbox {
    bool staged = false;
    std::vector<zerudur_events::schema::EventPayload> events {};
};

// What follows a compaction for consolidation: implemented by the consolidation side (it counts the
// compaction, queues claims, evicts aged rows and may ask for a final pass). Its writes must be
// idempotent per compaction seq: a crash between its run and the outbox's record repeats the run.
class CompactionScheduler {
public:
    virtual ~CompactionScheduler() = default;
    [[nodiscard]] virtual std::expected<std::vector<zerudur_events::schema::EventPayload>, MemoryError>
    events_for_compaction(std::string_view scope, std::string_view session_id, std::int64_t compaction_seq) = 0;
};

// One boundary: the log it belongs to and the handle its events are appended through.
struct BoundaryContext {
    std::string scope;
    std::string session_id;
    std::string source_event_log;
    std::string actor = std::string(kCompactionActor);
    std::int64_t compaction_seq = 0;
    zerudur_events::writer::EventWriterHandle writer;
    // Absent: a compaction is followed by no scheduler events.
    std::shared_ptr<CompactionScheduler> scheduler {};
};

// Cursors and temps.
[[nodiscard]] std::expected<std::int64_t, MemoryError> short_temp_cursor(store::MemoryStore& store, std::string_view log);
[[nodiscard]] std::expected<std::int64_t, MemoryError> compaction_cursor(store::MemoryStore& store, std::string_view log);
[[nodiscard]] std::expected<void, MemoryError> commit_short_temp_cursor(store::MemoryStore& store, std::string_view log,
                                                                        std::int64_t seq);
[[nodiscard]] std::expected<bool, MemoryError> should_process_compaction(store::MemoryStore& store, std::string_view log,
                                                                         std::int64_t compaction_seq);
// Upserts one temp per row (rows without a source key are skipped), walking the three lists together.
[[nodiscard]] std::expected<void, MemoryError> stage_short_temps(store::MemoryStore& store, std::span<const ShortRow> rows,
                                                                 std::span<const std::optional<store::QuantizedEmbedding>> vectors,
                                                                 std::span<const std::string> call_ids);
// Deletes the log's temps at or below its compaction cursor; the number deleted.
[[nodiscard]] std::expected<std::int64_t, MemoryError> gc_short_temps(store::MemoryStore& store, std::string_view log);
[[nodiscard]] std::expected<void, MemoryError> delete_short_temps(store::MemoryStore& store, std::string_view log,
                                                                  std::span<const std::int64_t> seqs);
// For each row in order, its staged vector when one is staged under the row's key and text hash.
[[nodiscard]] std::expected<std::vector<std::optional<store::QuantizedEmbedding>>, MemoryError>
staged_vectors_for(store::MemoryStore& store, std::string_view log, std::span<const ShortRow> rows);
// The log's compaction events above its compaction cursor, ascending.
[[nodiscard]] std::expected<std::vector<PendingCompaction>, MemoryError>
pending_compactions(store::MemoryStore& store, std::string_view log, zerudur_events::reader::EventReader& reader);

// The outbox.
[[nodiscard]] std::expected<StagedOutbox, MemoryError>
stage_compaction_outbox(store::MemoryStore& store, std::string_view log, std::int64_t compaction_seq,
                        std::span<const ShortRow> rows, std::span<const std::optional<store::QuantizedEmbedding>> vectors,
                        std::span<const RowRelation> relations, std::string_view embed_call_id);
[[nodiscard]] std::expected<std::optional<CompactionOutboxRow>, MemoryError>
compaction_outbox_row(store::MemoryStore& store, std::string_view log, std::int64_t compaction_seq);
// The log's live rows, ascending by compaction seq.
[[nodiscard]] std::expected<std::vector<CompactionOutboxRow>, MemoryError>
pending_compaction_outbox(store::MemoryStore& store, std::string_view log);
[[nodiscard]] std::expected<std::vector<zerudur_events::schema::EventPayload>, MemoryError>
decode_outbox_events(const CompactionOutboxRow& row);
[[nodiscard]] std::expected<void, MemoryError> record_events_persisted(store::MemoryStore& store, std::string_view log,
                                                                       std::int64_t compaction_seq, std::int64_t persisted);
[[nodiscard]] std::expected<std::vector<zerudur_events::schema::EventPayload>, MemoryError>
prepare_scheduler_events(store::MemoryStore& store, const BoundaryContext& context);
[[nodiscard]] std::expected<void, MemoryError> finish_compaction_outbox(store::MemoryStore& store, std::string_view log,
                                                                        std::int64_t compaction_seq);
// Appends the staged events from `events_persisted`, then the scheduler's, then finishes the row.
[[nodiscard]] std::expected<void, MemoryError>
drain_compaction_outbox(store::MemoryStore& store, std::span<const zerudur_events::schema::EventPayload> staged,
                        std::int64_t events_persisted, const BoundaryContext& context);

// Ageing and pruning.
struct CompactionCount {
    std::int64_t count = 0;
    bool counted = false;
};
[[nodiscard]] std::expected<CompactionCount, MemoryError> count_session_compaction(store::MemoryStore& store,
                                                                                   std::string_view session_id,
                                                                                   std::string_view project_scope,
                                                                                   std::int64_t compaction_seq,
                                                                                   std::int64_t now);
[[nodiscard]] std::expected<std::int64_t, MemoryError> evict_aged_short_rows(store::MemoryStore& store, std::string_view scope);
[[nodiscard]] std::expected<std::int64_t, MemoryError> prune_injected_facts(store::MemoryStore& store,
                                                                            std::string_view session_id, std::int64_t at_or_before);

// The JSON array of payloads stored in `pending_events` and `pending_scheduler_events`.
[[nodiscard]] std::expected<std::string, MemoryError> encode_payload_list(std::span<const zerudur_events::schema::EventPayload> payloads);
[[nodiscard]] std::expected<std::vector<zerudur_events::schema::EventPayload>, std::string> decode_payload_list(std::string_view text);

// One whole boundary, in the order the host's compaction catch-up follows: skip a handled
// compaction, prune the injected facts of the evicted stretch, collect stale temps, resume this
// log's live row or project the evicted events and stage a new one, drive it, drop the moved temps.
[[nodiscard]] std::expected<void, MemoryError> process_compaction(store::MemoryStore& store, const BoundaryContext& context,
                                                                  std::span<const ProjectableEvent> evicted);

} // namespace zerudur_memory::compaction
