// The consolidator tick: one short background run for one project scope. It reclaims stale claims,
// runs the pre-consolidation pass over at most one claimed batch, appends the pass's events, and
// runs a final-pass drain when the scope holds enough drafts.
//
// `ConsolidatorDispatcher` owns the ticks: each runs on a named task ("consolidator-tick") the
// dispatcher joins, under a semaphore of 50 permits, so no tick outlives the dispatcher and none is
// detached. `start_tick` never blocks. Every failure of a tick is logged and swallowed: the memory
// database, not the log, is the truth of consolidation state.
#pragma once

#include "zerudur_memory/consolidator/commit.h"
#include "zerudur_memory/consolidator/oneshot.h"
#include "zerudur_memory/consolidator/store.h"

#include "platform/guarded.h"
#include "platform/semaphore.h"
#include "platform/task.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/payload.h"

#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_memory::consolidator {

inline constexpr std::size_t kMaxConcurrentTicks = 50;
inline constexpr std::string_view kConsolidatorActor = "zerudur-runtime::consolidator";

// What every tick shares, made once when the dispatcher is built.
struct TickContext {
    std::shared_ptr<store::MemoryStore> store {};
    std::filesystem::path archive_folder {};
    // The consolidator role's model for one run of the given scope.
    std::function<std::unique_ptr<zerudur_core::model::ModelCalls>(std::string_view project_scope)> model {};
    std::shared_ptr<const zerudur_core::gate::ActionGate> gate {};
    // Embeds kept memories: one slot per text, none for a text that cannot be embedded.
    std::function<std::expected<std::vector<KeptVector>, std::string>(const std::vector<std::string>& texts, std::string_view actor,
        std::optional<zerudur_events::ProjectId> project)>
        embed {};
    // Appends one event of the tick; an error text when it could not.
    std::function<std::expected<void, std::string>(const zerudur_events::schema::EventPayload& payload)> append {};
    // The custom agent names `role:` scopes may name besides the built-in roles; none when empty.
    std::function<std::vector<std::string>(std::string_view project_scope)> agent_names {};
    // Read-only tools offered to both passes besides the submit tool (the memory search tools, which
    // record the long ids they return in `retrieved`, the set the final pass's checks read).
    std::function<std::vector<std::shared_ptr<const vaziror_ururu::Tool>>(std::string_view project_scope,
        std::shared_ptr<vaziror_ururu::memory::RetrievedLongIds> retrieved)>
        extra_tools {};
    vaziror_ururu::ToolContext tool_context {};
    // Epoch microseconds.
    std::function<std::int64_t()> clock {};
};

// The result of a pass: events to append, or an error to log.
using PassResult = std::expected<std::vector<zerudur_events::schema::EventPayload>, ConsolidatorOutputError>;

// The pre-consolidation pass for one claim of the scope; an empty list when nothing was claimed.
[[nodiscard]] PassResult run_pre_pass(const TickContext& context, std::string_view project_scope, std::string_view worker_id, std::int64_t now,
    const platform::CancellationToken& cancel);

struct FinalPassFailure {
    ConsolidatorOutputError error;
    bool keep_bound = false; // the drafts stay bound when the tick releases the lock
};
// The final pass over an opened drain.
[[nodiscard]] std::expected<std::vector<zerudur_events::schema::EventPayload>, FinalPassFailure> run_final_pass(const TickContext& context,
    const FinalDrain& drain, std::string_view worker_id, const platform::CancellationToken& cancel);

// One tick, without the semaphore: sweep, pre pass, events, final pass, events.
void dispatch_consolidation(const TickContext& context, std::string_view project_scope, const platform::CancellationToken& cancel);

// Appends the events in order; the first failure is logged with `step` and the rest dropped.
void persist_consolidator_events(const TickContext& context, const std::vector<zerudur_events::schema::EventPayload>& events, std::string_view step);

class ConsolidatorDispatcher {
public:
    explicit ConsolidatorDispatcher(TickContext context, std::size_t permits = kMaxConcurrentTicks);
    ConsolidatorDispatcher(const ConsolidatorDispatcher&) = delete;
    ConsolidatorDispatcher& operator=(const ConsolidatorDispatcher&) = delete;
    // Stops every tick (their model calls see the stop) and joins them.
    ~ConsolidatorDispatcher();

    // Starts one tick for the scope on its own task; never blocks.
    void start_tick(std::string project_scope);
    // Waits until every tick started so far has ended, for tests.
    void wait_idle_for_testing();

private:
    TickContext m_context;
    platform::Semaphore m_semaphore;
    platform::Guarded<std::list<platform::Task>> m_ticks;
};

} // namespace zerudur_memory::consolidator
