// The host's memory background work: the memory event tail of every session that has a memory
// scope, the embedding sweeper loop, and the session drain the runtime calls when a session ends.
//
// The memory event tail follows one session's own log and keeps memory.db in step with it: recall
// events raise the recalled entries' counters, every event is projected and embedded as it lands
// (staged in `short_temp`), each `compaction` moves the evicted stretch into short rows through the
// compaction outbox, and each `memory.consolidation.requested` starts one consolidator tick. All its
// progress lives in per-log cursors in memory.db, so restarts of the tail, the session or the
// process lose and repeat nothing. A pass that fails, or whose subscription ends, is logged and the
// next starts 5 s later from the stored cursors.
//
// Threads: each tail runs on a task of its own (`memory_event_tail`), started by `MemoryBackground`
// (through the session-tail launcher) and ended by the session's cancellation token or the host's
// stop; its database and log reads run on that task, one step at a time. The sweeper runs as the
// supervised loop `memory_sweeper`. `MemoryBackground` is released on the host's thread after the
// live tails: its destruction stops and joins every memory tail, and launches after it start none.
#pragma once

#include "vudivir_iduz/supervise.h"
#include "vudivir_iduz/supervise/task_set.h"

#include "platform/task.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/factory/session_runner.h"
#include "zerudur_runtime/factory/session_tail_launcher.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_router::router {
class Router;
}
namespace zerudur_memory::store {
class MemoryStore;
}
namespace zerudur_memory::compaction {
class CompactionScheduler;
}

namespace vudivir_iduz::memory_background {

inline constexpr std::string_view kLogTarget = "vudivir_iduz";
inline constexpr std::string_view kTailTaskName = "memory_event_tail";
inline constexpr std::string_view kSweeperLoopName = "memory_sweeper";
inline constexpr std::chrono::seconds kTailRestartPause {5};

// What the memory side shares: the store, the router its embeddings go through, the compaction
// scheduler and consolidator dispatch of the consolidation side (either may be absent).
struct MemoryServices {
    std::shared_ptr<zerudur_memory::store::MemoryStore> store;
    std::shared_ptr<zerudur_router::router::Router> router;
    std::shared_ptr<zerudur_memory::compaction::CompactionScheduler> scheduler {};
    std::shared_ptr<zerudur_runtime::factory::ConsolidatorDispatch> consolidator {};
};

// One session's tail, fixed when it starts.
struct TailContext {
    std::filesystem::path log_path;
    // The task id text: the log's `source_event_log` key and the session key of its rows.
    std::string log_key;
    std::string scope;
    zerudur_events::writer::EventWriterHandle writer;
    MemoryServices services;
};

// One event staged ahead of its compaction: projected (with the tool call it answers), embedded,
// staged, cursor committed. An embedding failure stages nothing and still commits the cursor.
[[nodiscard]] std::expected<void, std::string> stage_event_temp(const TailContext& context,
                                                                zerudur_events::reader::EventReader& reader,
                                                                const zerudur_events::reader::StoredEvent& event,
                                                                std::stop_token stop);
// One compaction's boundary: the evicted events become short rows through the outbox.
[[nodiscard]] std::expected<void, std::string> catch_up_compaction(const TailContext& context, std::int64_t compaction_seq,
                                                                   const std::vector<std::int64_t>& evicted);
// One pass: catch-up from the cursors, then the live subscription until it ends (nothing) or a
// step fails (the host error of that step).
[[nodiscard]] std::expected<void, std::string> tail_pass(const TailContext& context, std::stop_token stop);
// Passes with the 5 s pause between them, until `stop`.
void run_memory_event_tail(const TailContext& context, std::stop_token stop);

// The sweeper loop's body: passes back to back while they embed something, else a 30 s pause.
void run_memory_sweeper(const MemoryServices& services, const supervise::SupervisorClock& clock, std::stop_token stop);
void spawn_memory_sweeper(supervise::Supervisors& supervisors, MemoryServices services);

class MemoryBackground {
public:
    explicit MemoryBackground(MemoryServices services);
    MemoryBackground(const MemoryBackground&) = delete;
    MemoryBackground& operator=(const MemoryBackground&) = delete;
    ~MemoryBackground();

    // Starts the memory tail of a session that has a memory scope; nothing for one without.
    void launch(const zerudur_runtime::factory::SessionTailStart& start);
    // Stops and joins every tail; later launches start nothing.
    void stop_all();
    // The consolidation side's services, installed once they exist.
    void install_consolidation(std::shared_ptr<zerudur_memory::compaction::CompactionScheduler> scheduler,
                               std::shared_ptr<zerudur_runtime::factory::ConsolidatorDispatch> consolidator);

    [[nodiscard]] MemoryServices services() const;
    // The session drain over the same store, for session runs the host sets up itself (the root
    // assistant's); none when the store is absent.
    [[nodiscard]] std::shared_ptr<zerudur_runtime::factory::SessionDrainStore> session_drain() const;
    [[nodiscard]] std::size_t running_for_testing() const;

private:
    mutable std::mutex m_mutex;
    MemoryServices m_services; // guarded by m_mutex (copied out)
    supervise::TaskSet m_tasks;
};

// The launcher the runtime is given: the host's live-tail launcher first, then the memory tail,
// which the launcher reaches only weakly.
[[nodiscard]] std::shared_ptr<zerudur_runtime::factory::SessionTailLauncher>
with_memory_tails(std::shared_ptr<zerudur_runtime::factory::SessionTailLauncher> live, std::weak_ptr<MemoryBackground> memory);

// The runtime's session drain over memory.db: the log's compaction cursor, and the projection of
// the session's unprojected events (rows keyed by the log's name) with claims queued.
class MemorySessionDrain final : public zerudur_runtime::factory::SessionDrainStore {
public:
    explicit MemorySessionDrain(std::shared_ptr<zerudur_memory::store::MemoryStore> store);
    [[nodiscard]] std::expected<zerudur_events::EventSeq, std::string> compaction_cursor(std::string_view source_log) override;
    [[nodiscard]] std::expected<Projection, std::string> project_session_events(
        std::string_view project_scope, std::string_view source_log, std::vector<zerudur_events::reader::StoredEvent> events) override;

private:
    std::shared_ptr<zerudur_memory::store::MemoryStore> m_store;
};

} // namespace vudivir_iduz::memory_background
