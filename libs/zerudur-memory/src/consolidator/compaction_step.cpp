#include "zerudur_memory/consolidator/compaction_step.h"

#include "platform/time.h"
#include "platform/try.h"

namespace zerudur_memory::consolidator {

namespace {

using zerudur_events::schema::ConsolidationKind;
using zerudur_events::schema::ConsolidationRequested;
using zerudur_events::schema::EventPayload;

class StoreCompactionScheduler final : public compaction::CompactionScheduler {
public:
    StoreCompactionScheduler(std::shared_ptr<store::MemoryStore> store, std::function<std::int64_t()> clock)
        : m_store(std::move(store))
        , m_clock(std::move(clock))
    {
    }
    std::expected<std::vector<EventPayload>, MemoryError> events_for_compaction(std::string_view scope, std::string_view session_id,
        std::int64_t compaction_seq) override
    {
        return record_compaction(*m_store, scope, session_id, compaction_seq, m_clock ? m_clock() : platform::now_epoch_micros());
    }

private:
    std::shared_ptr<store::MemoryStore> m_store;
    std::function<std::int64_t()> m_clock;
};

} // namespace

std::expected<std::vector<EventPayload>, MemoryError> record_compaction(store::MemoryStore& store, std::string_view project_scope,
    std::string_view session_id, std::int64_t compaction_seq, std::int64_t now)
{
    auto counted = KV_TRY(compaction::count_session_compaction(store, session_id, project_scope, compaction_seq, now));
    auto claims = counted.counted ? KV_TRY(queue_compaction_claims(store, session_id, project_scope, counted.count, compaction_seq, now))
                                  : KV_TRY(claims_for_compaction(store, project_scope, compaction_seq));
    KV_TRY(compaction::evict_aged_short_rows(store, project_scope));
    std::vector<EventPayload> payloads;
    for (auto& claim_id : claims)
        payloads.push_back(EventPayload { ConsolidationRequested { ConsolidationKind::Pre, std::string(project_scope), std::move(claim_id) } });
    if (KV_TRY(count_pending_drafts(store, project_scope)) >= kFinalPassMinDrafts)
        payloads.push_back(EventPayload { ConsolidationRequested { ConsolidationKind::Final, std::string(project_scope), std::nullopt } });
    return payloads;
}

std::shared_ptr<compaction::CompactionScheduler> make_compaction_scheduler(std::shared_ptr<store::MemoryStore> store, std::function<std::int64_t()> clock)
{
    return std::make_shared<StoreCompactionScheduler>(std::move(store), std::move(clock));
}

} // namespace zerudur_memory::consolidator
