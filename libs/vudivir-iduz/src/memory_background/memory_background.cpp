#include "vudivir_iduz/memory_background/memory_background.h"

#include "vudivir_iduz/state/host_step.h"

#include "platform/cancellation.h"
#include "platform/log.h"
#include "platform/sleep.h"
#include "platform/time.h"
#include "zerudur_memory/compaction.h"
#include "zerudur_memory/projector.h"
#include "zerudur_memory/recall_consumer.h"
#include "zerudur_memory/session_drain.h"
#include "zerudur_memory/store/store.h"
#include "zerudur_memory/sweeper.h"
#include "zerudur_memory/writer.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace vudivir_iduz::memory_background {

namespace schema = zerudur_events::schema;
namespace compaction = zerudur_memory::compaction;
namespace recall = zerudur_memory::recall_consumer;
using state::step_failed;
using zerudur_events::reader::EventReader;
using zerudur_events::reader::StoredEvent;

namespace {

constexpr std::string_view kShortTempTarget = "zerudur_memory::short_temp";

template <typename T, typename E>
std::expected<T, std::string> at(std::string_view step, std::expected<T, E> result)
{
    if (!result)
        return std::unexpected(step_failed(step, result.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

std::expected<EventReader, std::string> open_reader(const TailContext& context)
{
    return at("open task log reader", EventReader::open(context.log_path));
}

compaction::BoundaryContext boundary(const TailContext& context, std::int64_t compaction_seq)
{
    return compaction::BoundaryContext {
        .scope = context.scope,
        .session_id = context.log_key,
        .source_event_log = context.log_key,
        .actor = std::string(compaction::kCompactionActor),
        .compaction_seq = compaction_seq,
        .writer = context.writer,
        .scheduler = context.services.scheduler,
    };
}

std::expected<void, std::string> recall_catch_up(const TailContext& context, EventReader& reader, bool at_start)
{
    auto applied = recall::catch_up_recall_events(reader, *context.services.store, context.log_key);
    if (!applied) {
        if (at_start)
            return std::unexpected(step_failed("recall catch-up", applied.error()));
        platform::log::warn(kLogTarget, "recall catch-up to tip", {{"error", applied.error().to_string()}});
        return {};
    }
    if (at_start && *applied > 0)
        platform::log::info(kLogTarget, "memory recall catch-up applied pending MemoryRecallPerformed events",
                            {{"applied", *applied}});
    return {};
}

} // namespace

std::expected<void, std::string> stage_event_temp(const TailContext& context, EventReader& reader, const StoredEvent& event,
                                                  std::stop_token stop)
{
    auto& store = *context.services.store;
    const zerudur_memory::ProjectionContext projection {
        .source_event_log = context.log_key,
        .scope = context.scope,
        .session_id = context.log_key,
        .now = std::max<std::int64_t>(platform::now_epoch_micros(), 0),
    };
    const auto rows = KV_TRY(at("project single", zerudur_memory::project_single_event(reader, event, projection)));
    if (!rows.empty() && context.services.router) {
        std::vector<std::string> texts;
        texts.reserve(rows.size());
        std::optional<zerudur_events::ProjectId> project;
        for (const auto& row : rows) {
            texts.push_back(row.content);
            if (!project)
                project = zerudur_memory::writer::project_of_scope(row.scope);
        }
        auto embedded = zerudur_memory::writer::embed_texts(*context.services.router, zerudur_memory::writer::kShortTempActor,
                                                            project, texts, stop);
        if (!embedded)
            platform::log::warn(kShortTempTarget, "embed-on-occurrence failed; staging no temp (boundary falls back to the sweeper)",
                                {{"error", embedded.error().to_string()}, {"rows", rows.size()}});
        else
            KV_TRY(at("stage embedded temp", compaction::stage_short_temps(store, rows, embedded->vectors, embedded->call_ids)));
    }
    return at("commit short_temp cursor", compaction::commit_short_temp_cursor(store, context.log_key, event.seq));
}

std::expected<void, std::string> catch_up_compaction(const TailContext& context, std::int64_t compaction_seq,
                                                     const std::vector<std::int64_t>& evicted)
{
    auto& store = *context.services.store;
    if (!KV_TRY(at("should_process_compaction", compaction::should_process_compaction(store, context.log_key, compaction_seq))))
        return {};
    std::vector<zerudur_memory::ProjectableEvent> loaded;
    if (!evicted.empty()) {
        auto reader = KV_TRY(open_reader(context));
        loaded = KV_TRY(at("load evicted events", zerudur_memory::load_evicted_events(reader, evicted)));
    }
    return at("write projected compaction", compaction::process_compaction(store, boundary(context, compaction_seq), loaded));
}

std::expected<void, std::string> tail_pass(const TailContext& context, std::stop_token stop)
{
    auto& store = *context.services.store;
    {
        auto reader = KV_TRY(open_reader(context));
        KV_TRY(recall_catch_up(context, reader, true));
    }
    {
        auto rows = KV_TRY(at("resume compaction outbox", compaction::pending_compaction_outbox(store, context.log_key)));
        for (const auto& row : rows) {
            const auto staged = KV_TRY(at("resume compaction outbox", compaction::decode_outbox_events(row)));
            KV_TRY(at("resume compaction outbox",
                      compaction::drain_compaction_outbox(store, staged, row.events_persisted,
                                                          boundary(context, row.compaction_event_seq))));
        }
    }
    KV_TRY(at("gc temps on boot", compaction::gc_short_temps(store, context.log_key)));
    const auto staged_cursor = KV_TRY(at("short_temp cursor", compaction::short_temp_cursor(store, context.log_key)));
    const auto compaction_cursor = KV_TRY(at("compaction cursor", compaction::compaction_cursor(store, context.log_key)));
    {
        auto reader = KV_TRY(open_reader(context));
        const auto from = std::max(staged_cursor, compaction_cursor) + 1;
        auto backlog = KV_TRY(at("read temp backlog", reader.range(from, std::numeric_limits<std::int64_t>::max())));
        for (const auto& event : backlog) {
            if (stop.stop_requested())
                return {};
            KV_TRY(stage_event_temp(context, reader, event, stop));
        }
        auto pending = KV_TRY(at("list pending compactions", compaction::pending_compactions(store, context.log_key, reader)));
        for (const auto& waiting : pending)
            KV_TRY(catch_up_compaction(context, waiting.seq, waiting.evicted_from_frame_seqs));
    }

    const auto recall_cursor = KV_TRY(at("read recall cursor", recall::recall_cursor(store, context.log_key)));
    auto subscription = context.writer.subscribe(recall_cursor + 1, zerudur_events::subscribe::SkipGaps::No);
    auto reader = KV_TRY(open_reader(context));
    auto staged_up_to = KV_TRY(at("short_temp cursor", compaction::short_temp_cursor(store, context.log_key)));
    while (!stop.stop_requested()) {
        auto item = subscription.next(stop);
        if (!item)
            return {};
        if (!*item) {
            if (stop.stop_requested())
                return {};
            return std::unexpected(step_failed("memory event tail stream", item->error()));
        }
        const auto& event = **item;
        if (const auto* compacted = std::get_if<schema::Compaction>(&event.payload.value)) {
            KV_TRY(catch_up_compaction(context, event.seq,
                                       std::vector<std::int64_t>(compacted->evicted_from_frame_seqs.begin(),
                                                                 compacted->evicted_from_frame_seqs.end())));
        } else if (std::holds_alternative<schema::MemoryRecallPerformed>(event.payload.value)) {
            const std::vector<recall::RecallItem> items {{.seq = event.seq, .payload = event.payload}};
            KV_TRY(at("apply recall event", recall::apply_recall_events(store, context.log_key, items, std::nullopt)));
        } else if (const auto* requested = std::get_if<schema::ConsolidationRequested>(&event.payload.value)) {
            if (context.services.consolidator)
                context.services.consolidator->start_tick(requested->project_scope);
        }
        if (event.seq > staged_up_to) {
            KV_TRY(stage_event_temp(context, reader, event, stop));
            staged_up_to = event.seq;
        }
        KV_TRY(recall_catch_up(context, reader, false));
    }
    return {};
}

void run_memory_event_tail(const TailContext& context, std::stop_token stop)
{
    while (!stop.stop_requested()) {
        auto pass = tail_pass(context, stop);
        if (stop.stop_requested())
            return;
        if (pass)
            platform::log::warn(kLogTarget, "memory event tail ended; restarting in 5s", {{"task", context.log_key}});
        else
            platform::log::error(kLogTarget, "memory event tail failed; restarting in 5s",
                                 {{"task", context.log_key}, {"error", pass.error()}});
        if (!platform::sleep_for(kTailRestartPause, stop))
            return;
    }
}

void run_memory_sweeper(const MemoryServices& services, const supervise::SupervisorClock& clock, std::stop_token stop)
{
    while (!stop.stop_requested()) {
        auto swept = zerudur_memory::sweeper::sweep_once(*services.store, *services.router, stop);
        if (swept && *swept > 0) {
            platform::log::debug(kLogTarget, "embedding sweep backfilled rows", {{"embedded", *swept}});
            continue;
        }
        if (!swept)
            platform::log::warn(kLogTarget, "embedding sweep failed; backing off", {{"error", swept.error().to_string()}});
        if (!clock.sleep(zerudur_memory::sweeper::kSweepPause, stop))
            return;
    }
}

void spawn_memory_sweeper(supervise::Supervisors& supervisors, MemoryServices services)
{
    if (!services.store || !services.router)
        return;
    supervisors.spawn_supervised_loop(std::string(kSweeperLoopName), [services = std::move(services)]() -> supervise::LoopBody {
        return [services](std::stop_token stop) { run_memory_sweeper(services, supervise::system_supervisor_clock(), std::move(stop)); };
    });
}

MemoryBackground::MemoryBackground(MemoryServices services)
    : m_services(std::move(services))
{
}

MemoryBackground::~MemoryBackground()
{
    stop_all();
}

MemoryServices MemoryBackground::services() const
{
    std::lock_guard lock(m_mutex);
    return m_services;
}

std::shared_ptr<zerudur_runtime::factory::SessionDrainStore> MemoryBackground::session_drain() const
{
    auto store = services().store;
    if (!store)
        return nullptr;
    return std::make_shared<MemorySessionDrain>(std::move(store));
}

void MemoryBackground::install_consolidation(std::shared_ptr<compaction::CompactionScheduler> scheduler,
                                             std::shared_ptr<zerudur_runtime::factory::ConsolidatorDispatch> consolidator)
{
    std::lock_guard lock(m_mutex);
    m_services.scheduler = std::move(scheduler);
    m_services.consolidator = std::move(consolidator);
}

void MemoryBackground::launch(const zerudur_runtime::factory::SessionTailStart& start)
{
    if (!start.scope_key)
        return;
    auto services = this->services();
    if (!services.store || !m_tasks.reap())
        return;

    const auto log_path = start.writer.path();
    TailContext context {
        .log_path = log_path,
        .log_key = log_path.parent_path().filename().string(),
        .scope = *start.scope_key,
        .writer = start.writer,
        .services = std::move(services),
    };
    // The task folder is "task-<uuid>"; the log key is the task id text, as the session drain uses.
    if (context.log_key.starts_with("task-"))
        context.log_key.erase(0, 5);
    m_tasks.spawn(std::string(kTailTaskName), [context = std::move(context), token = start.token](std::stop_token stop) {
        // The tail ends with its session as well as with the host.
        const auto tail_token = platform::CancellationToken::child_of(std::move(stop));
        const auto on_end = token.on_cancel([tail_token] { tail_token.cancel(); });
        run_memory_event_tail(context, tail_token.stop_token());
    });
}

void MemoryBackground::stop_all() { m_tasks.stop_all(); }

std::size_t MemoryBackground::running_for_testing() const { return m_tasks.running(); }

namespace {

class MemoryTailLauncher final : public zerudur_runtime::factory::SessionTailLauncher {
public:
    MemoryTailLauncher(std::shared_ptr<zerudur_runtime::factory::SessionTailLauncher> live, std::weak_ptr<MemoryBackground> memory)
        : m_live(std::move(live))
        , m_memory(std::move(memory))
    {
    }
    void launch(zerudur_runtime::factory::SessionTailStart start) override
    {
        auto memory = m_memory.lock();
        if (memory)
            memory->launch(start);
        if (m_live)
            m_live->launch(std::move(start));
    }

private:
    std::shared_ptr<zerudur_runtime::factory::SessionTailLauncher> m_live;
    std::weak_ptr<MemoryBackground> m_memory;
};

} // namespace

std::shared_ptr<zerudur_runtime::factory::SessionTailLauncher>
with_memory_tails(std::shared_ptr<zerudur_runtime::factory::SessionTailLauncher> live, std::weak_ptr<MemoryBackground> memory)
{
    return std::make_shared<MemoryTailLauncher>(std::move(live), std::move(memory));
}

MemorySessionDrain::MemorySessionDrain(std::shared_ptr<zerudur_memory::store::MemoryStore> store)
    : m_store(std::move(store))
{
}

std::expected<zerudur_events::EventSeq, std::string> MemorySessionDrain::compaction_cursor(std::string_view source_log)
{
    return at("compaction cursor", compaction::compaction_cursor(*m_store, source_log));
}

std::expected<MemorySessionDrain::Projection, std::string>
MemorySessionDrain::project_session_events(std::string_view project_scope, std::string_view source_log,
                                           std::vector<StoredEvent> events)
{
    auto drained = KV_TRY(at("session drain", zerudur_memory::session_drain::project_session_events(
                                                  *m_store, project_scope, source_log, source_log, events)));
    return Projection {
        .claim_ids = std::move(drained.queued_claim_ids),
        .consolidator_ticks = drained.queued_session_claim_ids.size(),
    };
}

} // namespace vudivir_iduz::memory_background
