// `SubagentSpawner`: the registry's half of starting a background subagent from an agent's `Agent`
// call, and the texts with which it refuses.
//
// Every spawn makes two calls, in this order: `check_live_parent` before the factory assembles the
// child (so a parent that may not take new work costs no assembly), then
// `spawn_background_subagent` with the assembled child, which registers it beneath its parent,
// seeds its mission as the first and only item of its queue and has the launcher start its run
// task. The roster lock is released between the two, so the second call looks at the parent again.
//
// The registry implements it; the factory's child starter holds it weakly. Both calls take the
// roster lock once, never wait on a session and may be called from any thread. A refusal changes
// nothing in the roster.
#pragma once

#include "zerudur_runtime/registry/admission.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zerudur_core::run {
class AnswerRoute;
}
namespace zerudur_runtime::factory {
struct SubagentStandUp;
}

namespace zerudur_runtime::registry {

inline constexpr std::string_view kSpawnParentNotLive = "the spawning session is not live; a background subagent needs a live parent";
inline constexpr std::string_view kSpawnParentEnded = "the spawning session ended before its subagent could be registered";
inline constexpr std::string_view kSpawnMissionNotSeeded = "the subagent ingress closed before its mission prompt could be seeded";
inline constexpr std::string_view kSpawnScopePaused = "the spawning session's scope is paused; resume it before spawning a subagent";
inline constexpr std::string_view kSpawnProjectFaulted
    = "the spawning session's project is faulted and parked; resume it before spawning a subagent";
inline constexpr std::string_view kSpawnParentFrozen = "the spawning session is frozen awaiting an operator ruling";
// A host whose launcher cannot run an already assembled session cannot start background subagents.
inline constexpr std::string_view kSpawnNoRunLauncher
    = "background subagents cannot start: the installed session launcher does not run assembled sessions";

// The refusal text for a spawning session's admission verdict; none when it was admitted. Every
// kind of hold reads alike.
[[nodiscard]] std::optional<std::string_view> spawning_refusal_text(const AdmissionVerdict& verdict);

class SubagentSpawner {
public:
    virtual ~SubagentSpawner() = default;

    // Refuses a parent that is not live (or no longer takes input), or whose scope a pause, a
    // project fault or a pending operator ruling holds.
    [[nodiscard]] virtual std::expected<void, std::string> check_live_parent(std::string_view parent) = 0;

    // Registers the assembled child beneath its still-live parent, seeds its mission and starts its
    // run task, which carries `completion` (the child's answer goes there when it finishes). The run
    // task is not awaited. On refusal the child, assembled session included, is dropped unstarted.
    [[nodiscard]] virtual std::expected<void, std::string> spawn_background_subagent(
        factory::SubagentStandUp standup, std::shared_ptr<zerudur_core::run::AnswerRoute> completion)
        = 0;
};

} // namespace zerudur_runtime::registry
