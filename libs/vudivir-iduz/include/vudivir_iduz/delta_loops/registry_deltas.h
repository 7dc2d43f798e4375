// The loops that mirror the host's registries to the interface, each on one change source:
//
// - `conversation_delta`: the conversation registry's changes become `conversationUpserted` and
//   `conversationRemoved`. It remembers the ids it told about (seeded silently from one list).
// - `project_delta`: the coordinator registry's project changes become `projectUpserted` (after the
//   project's Orchestrator liveness) and `projectRemoved`; a fresh body announces every project.
// - `pause_delta`: every pause-state snapshot becomes `pauseStateChanged`.
//
// Each follows the live-mirror pattern: subscribe first, seed from one full read, apply each change
// as a delta; when the subscription reports that it fell behind, re-read everything and publish the
// difference; when the source closes, return. A change for something that vanished before it was
// looked up is published as removed. One body per supervisor thread owns its memory; no lock is held
// across a publish.
#pragma once

#include "vudivir_iduz/delta_loops/loop_host.h"

#include "zerudur_events/ids.h"

#include <set>
#include <stop_token>

namespace zerudur_runtime::registry {
class StandardCoordinatorRegistry;
}

namespace vudivir_iduz::delta_loops {

class ConversationDelta {
public:
    explicit ConversationDelta(LoopHost host);
    void run(std::stop_token stop);

private:
    void resync();

    LoopHost m_host;
    std::set<zerudur_events::TaskId> m_known;
};

class ProjectDelta {
public:
    explicit ProjectDelta(LoopHost host);
    void run(std::stop_token stop);

private:
    void resync(zerudur_runtime::registry::StandardCoordinatorRegistry& registry);
    void upsert(zerudur_runtime::registry::StandardCoordinatorRegistry& registry, const zerudur_events::ProjectId& project);
    void publish_removed(const zerudur_events::ProjectId& project);

    LoopHost m_host;
    std::set<zerudur_events::ProjectId> m_known;
};

// The pause-state loop keeps nothing: every message is a full snapshot.
void run_pause_delta(const LoopHost& host, std::stop_token stop);

} // namespace vudivir_iduz::delta_loops
