// The group observer's builder and its assembly task.
//
// A group (an Orchestrator or a Leader with the sessions it drives) is watched by one observer
// session stood up beneath its anchor. The observer is assembled with the common builder sequence
// and the observer role's record, plus one tool of its own: `Nudge`, bound to its group's hub in the
// project's observer hubs and to its own log (every nudge is first an `observer.verdict` there). Its
// trajectory refresh and context-reset notice come with its enrichers, like every session's observer
// input. The same builder serves a fresh stand-up and the resume of a dormant observer.
//
// The assembly task runs on the session's own thread: it builds (blocking), reports readiness to the
// birth that waits for it, then runs the session through the session runner.
#pragma once

#include "zerudur_runtime/factory/session_spawn.h"
#include "zerudur_runtime/registry/launch_error.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zerudur_runtime::task_observer {
class ObserverHubRegistry;
}

namespace zerudur_runtime::factory {

inline constexpr std::string_view kNoObserverHubsText = "the project coordinator carries no observer hubs for the Nudge tool";
inline constexpr std::string_view kLabelObserver = "observer";
inline constexpr std::string_view kLabelPeer = "peer";

struct GroupObserverOrder {
    SessionBuildOrder order;
    // The anchor's handle: the key under which the group's hub is found.
    std::string group_key {};
    // Whom the observer's verdicts are recorded under: its own handle.
    std::string actor {};
    std::shared_ptr<const task_observer::ObserverHubRegistry> hubs {};
};

// The observer's assembly: its role record (observation group: the anchor), then the common
// sequence with the `Nudge` hook. Without hubs the hook fails with `kNoObserverHubsText`. Blocking.
[[nodiscard]] std::expected<ReadySession, SpawnError> assemble_group_observer(SessionBuilders& builders, GroupObserverOrder order);

// Starts the observer's assembly task, fresh or resumed (`request.start_mode`); `readiness`, when
// given, hears once the assembly is ready or why it is not.
[[nodiscard]] SpawnedSession spawn_group_observer_assembly(SessionSpawnRequest request, zerudur_events::ProjectId project,
                                                           std::optional<registry::MemberReadySender> readiness);

// A cadence session (an inspector or a tester beneath its supervisor), fresh or resumed, built with
// the common sequence and its role's record alone; the oversight cadences stand these up when no
// launcher of workflow members is installed.
[[nodiscard]] SpawnedSession spawn_cadence_peer_assembly(SessionSpawnRequest request, zerudur_events::ProjectId project,
                                                         std::optional<registry::MemberReadySender> readiness);

// ---- Birth: the anchor's assembly, once its tools are ready, stands its group's observer up and
// waits for the observer's assembly before its own start-up goes on.

inline constexpr std::string_view kBirthRegistryGoneText = "the coordinator registry shut down during observer birth";
inline constexpr std::string_view kBirthObserverFailedText = "the group's observer could not assemble: ";
inline constexpr std::string_view kBirthObserverVanishedText = "the group's observer assembly task ended before reporting readiness";

struct ObserverBirth {
    RegistryRef registry {};
    zerudur_events::ProjectId project {};
    SessionHandle anchor {};
    // The observer's session token is a child of this one (the anchor's).
    platform::CancellationToken parent_token {};
};

// Stands the observer up beneath the anchor and waits (stop-aware) for its readiness; the failure
// is the registry's refusal or one of the texts above. A stop ends the wait with no answer: the
// caller looks at its own tokens first.
[[nodiscard]] std::expected<void, std::string> birth_group_observer(const ObserverBirth& birth, std::stop_token stop);

} // namespace zerudur_runtime::factory
