// The factory's half of an agent's `Agent` call: the `ChildSessionStarter` every session's
// `SubagentHost` forwards to, and the route that carries a finished child's answer back to its
// parent.
//
// A spawn runs on the calling session's thread (the `Agent` tool's contract lets it block until the
// child is registered): the registry's `check_live_parent`, then the child's assembly through the
// shared builders (folder, genesis, engine), then the registry's `spawn_background_subagent`, which
// registers the child, seeds its mission and starts its run task. A refusal or failure at any step
// is a `SpawnFailure` with the `SpawnError` text the model reads; a child assembled but then refused
// loses its folder again. The child's run later hands its final answer to `SubagentAnswerRoute`,
// which stores it in the parent's offload store and tells the parent through its subagent notifier.
//
// The starter holds the registry and the builders weakly: the builders carry the starter in their
// shared factory, and the registry's launcher holds the builders. `wire_session_factory` ties the
// three together for the host.
#pragma once

#include "platform/guarded.h"
#include "zerudur_core/run/agent_session.h"
#include "zerudur_events/schema/common.h"
#include "zerudur_runtime/factory/session_spawn.h"
#include "zerudur_runtime/factory/agent_factory_builders.h"
#include "zerudur_runtime/factory/entry_points.h"
#include "zerudur_runtime/factory/genesis.h"
#include "zerudur_runtime/factory/supervisor_notices.h"
#include "zerudur_runtime/registry/registry.h"
#include "zerudur_runtime/registry/subagent_spawner.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_runtime::factory {

inline constexpr std::string_view kNoSubagentHostWired = "no subagent host is wired; background subagents are unavailable in this session";
inline constexpr std::string_view kFactoryDroppedDuringChildAssembly = "factory dropped during child assembly";
inline constexpr std::string_view kForeignCompletionPath = "the completion path cannot carry a subagent's result back to this session";
inline constexpr std::string_view kRehomingChildOutput = "re-homing child output";

// How a finished child's final answer reached the parent's offload store.
struct StoredChildAnswer {
    // None when the child gave no final text (nothing was stored).
    std::optional<zerudur_events::schema::OffloadRef> stored {};
    // Present when the text could not be stored: the error, in place of a reference.
    std::optional<std::string> error {};
};

// The report a parent reads when its background child finishes: the child's name and task id,
// the outcome, then the stored answer (its reference, size and preview, or why it could not be
// stored), the child's summary and its reports.
[[nodiscard]] std::string render_child_report(std::string_view name, const zerudur_events::TaskId& task, std::string_view outcome,
                                              const StoredChildAnswer& answer, const std::optional<std::string>& summary,
                                              const std::optional<std::vector<std::string>>& reports);

// The completion handle of one fresh background child. Called once, on the child's own thread,
// when its run completes; blocks while it stores the answer and delivers the notice.
class SubagentAnswerRoute final : public zerudur_core::run::AnswerRoute {
public:
    struct Child {
        std::string name {};
        zerudur_events::TaskId task {};
        std::string role {}; // "party-pooper", a custom agent's name
        std::filesystem::path parent_task_dir {};
    };

    SubagentAnswerRoute(std::shared_ptr<const BackgroundSubagentNotifier> notifier, Child child)
        : m_notifier(std::move(notifier))
        , m_child(std::move(child))
    {
    }

    void rehome_child_output(std::optional<std::string> final_answer, std::optional<std::string> summary,
                             std::optional<std::vector<std::string>> reports) override;

private:
    std::shared_ptr<const BackgroundSubagentNotifier> m_notifier;
    Child m_child;
};

// Where a resumed background child's final answer goes: the same route a fresh child gets, built
// from the child's handle (its role label and task id) and its parent's task folder.
class RegistryCompletionRoutes final : public SubagentCompletionRoutes {
public:
    explicit RegistryCompletionRoutes(registry::RegistryRef registry)
        : m_registry(std::move(registry))
    {
    }
    // None for a handle that names no task: such a child has no log to resume from anyway.
    [[nodiscard]] std::shared_ptr<zerudur_core::run::AnswerRoute> route_to_parent(const SessionHandle& child, const SessionHandle& parent,
                                                                                  const std::filesystem::path& parent_task_dir) override;

private:
    registry::RegistryRef m_registry;
};

class StandardChildStarter final : public ChildSessionStarter {
public:
    // `services` supplies the blocking pool that removes a refused child's folder. Unbound until
    // `bind_builders` and `bind_spawner`: a spawn before then is refused as unwired.
    explicit StandardChildStarter(std::shared_ptr<const SessionRunServices> services)
        : m_services(std::move(services))
    {
    }

    // Each set once, at wiring time; a second call keeps the first.
    void bind_builders(std::weak_ptr<SessionBuilders> builders);
    void bind_spawner(std::weak_ptr<registry::SubagentSpawner> spawner);

    // Blocks until the child is registered with its mission queued (never for its run). The child's
    // session token is a child of `cancel`, so cancelling the call stops the child; `label`, when
    // given, names the child in the report its parent reads when it finishes.
    [[nodiscard]] std::expected<platform::Uuid, vaziror_ururu::collab::SpawnFailure> start_child(
        const SubagentHost& parent, vaziror_ururu::collab::SpawnRequest request, std::optional<std::string> label,
        std::shared_ptr<vaziror_ururu::collab::SubagentCompletionPath> completion, const platform::CancellationToken& cancel) override;

private:
    struct Binding {
        std::weak_ptr<SessionBuilders> builders {};
        std::weak_ptr<registry::SubagentSpawner> spawner {};
        bool builders_bound = false;
        bool spawner_bound = false;
    };

    std::shared_ptr<const SessionRunServices> m_services;
    platform::Guarded<Binding> m_binding {};
};

// The registry and the factory of the process, wired to each other.
struct WiredSessionFactory {
    std::shared_ptr<StandardSessionBuilders> builders;
    std::shared_ptr<FactorySessionLauncher> launcher;
    std::shared_ptr<StandardChildStarter> child_starter;
    // Last: it goes first, so every session task is joined, on the owner's thread, before the
    // factory's parts are let go.
    registry::OwnedRegistry registry;
};

// Creates the registry over the factory's launcher, and the builders over the registry: the
// builders' shared factory gets the registry (weakly) and the child starter, the launcher gets the
// builders (`launcher_parts.builders` and the launcher named in `inputs` are replaced), and the
// starter gets the builders and the registry. Nothing starts a session before this returns.
[[nodiscard]] WiredSessionFactory wire_session_factory(registry::RegistryInputs inputs, StandardBuilderParts parts,
                                                       FactorySessionLauncher::Parts launcher_parts);

} // namespace zerudur_runtime::factory
