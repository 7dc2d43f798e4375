// The consolidation step that follows each compaction of a session: count the compaction, queue
// claims over the rows it aged out, evict old discarded rows, and ask for consolidator ticks (one
// `memory.consolidation.requested` "Pre" per claim, one "Final" when the scope holds 10 or more
// undrained drafts). Running it again for the same compaction yields the same requests: the count
// is taken once and a repeated run re-reads the claims the first run queued.
//
// The compaction outbox calls it through `compaction::CompactionScheduler`; blocking, on the
// memory tail's task.
#pragma once

#include "zerudur_memory/compaction.h"
#include "zerudur_memory/consolidator/store.h"

#include <functional>
#include <memory>

namespace zerudur_memory::consolidator {

[[nodiscard]] std::expected<std::vector<zerudur_events::schema::EventPayload>, MemoryError> record_compaction(store::MemoryStore& store,
    std::string_view project_scope, std::string_view session_id, std::int64_t compaction_seq, std::int64_t now);

// The scheduler the memory tail hands its boundary context.
[[nodiscard]] std::shared_ptr<compaction::CompactionScheduler> make_compaction_scheduler(std::shared_ptr<store::MemoryStore> store,
    std::function<std::int64_t()> clock = {});

} // namespace zerudur_memory::consolidator
