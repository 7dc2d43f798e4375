// Engine assembly: the one place where a session's role decides which tools it may use.
//
// `build_role_toolset` turns a session's `RoleSpec`, its per-session `AgentFactory` and its
// `SessionWiring` into a `SessionBuilder`: the run loop's session record with the bound model, the
// tool registry and its allow-list, the filled system prompt, the bound automatic-mode gate, the
// enricher, the observer sink and the log readers in place, plus the optional services the factory
// hands through. The session runner finishes the record (run steps, notifier, blocking pool) and
// drives it.
//
// The allow-list rules are pure functions here so that every role's tool surface can be read, and
// tested, without building a session. `build_role_toolset` blocks (it opens log readers) and runs on
// the assembly's thread; it logs nothing and retries nothing.
#pragma once

#include "platform/blocking_pool.h"
#include "zerudur_runtime/registry/registry_ref.h"

#include "vaziror_ururu/collab/bus_sender.h"
#include "vaziror_ururu/exec/background_jobs.h"
#include "platform/time.h"
#include "vaziror_ururu/files/release_claim_tool.h"
#include "vaziror_ururu/registry/tool_registry.h"
#include "vaziror_ururu/tool.h"
#include "zerudur_core/run/agent_session.h"
#include "zerudur_events/ids.h"
#include "zerudur_runtime/bus/live_session_map.h"
#include "zerudur_runtime/factory/enrichers.h"
#include "zerudur_runtime/factory/genesis.h"
#include "zerudur_runtime/factory/role_catalogue.h"
#include "zerudur_runtime/factory/spawn_error.h"
#include "zerudur_runtime/factory/supervisor_notices.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerudur_runtime::factory {

// Step labels of `SpawnError::child_store` made here.
inline constexpr std::string_view kStepSeedTodoActivity = "seed todo activity";
inline constexpr std::string_view kStepOpenBusReader = "open bus reader";
inline constexpr std::string_view kStepOpenLogInspectionReader = "open log-inspection reader";

inline constexpr std::string_view kMachineScopedHomeMessage = "resolving the home directory for a machine-scoped session";

// A shared service the session carries without the factory knowing what it is: the coordinator link,
// the two extra services, the optional session component of a builder.
class SessionService {
public:
    virtual ~SessionService() = default;
};

// The role's phase texts, handed to the gate binding of a Leader; empty for every other role.
using PhaseTable = std::map<std::string, std::string, std::less<>>;

// Who the session is on the bus; absent for an observer.
struct SessionIdentityRecord {
    std::optional<std::string> parent_handle {}; // never for the root assistant
    SessionHandle handle {};
    std::uint8_t agent_role = kNoBuiltInRole;
    SenderRole sender_role = SenderRole::Worker;
    bool one_shot = false;
    bool operator==(const SessionIdentityRecord&) const = default;
};

[[nodiscard]] std::optional<SessionIdentityRecord> session_identity_of(const RoleSpec& spec);

// What the allow-list of a session depends on.
struct AllowListInputs {
    const RoleSpec* spec = nullptr;
    std::vector<std::string> default_tools {};  // the factory's; used when the role has no list of its own
    bool has_workspace_root = false;
    bool isolated_worktree = false;
    std::vector<std::string> extra_tool_names {}; // the role hook's tools, in registration order
};

// The fixed extra names of a role (AskUserQuestion, Rewind, design tools, WorkflowVerdict).
[[nodiscard]] std::vector<std::string> role_extra_tool_names(const RoleSpec& spec, bool isolated_worktree);
// The names every session that is not an observer and has no list of its own is given.
[[nodiscard]] std::vector<std::string> common_tool_names(const RoleSpec& spec);
// The session's allowed names in order: base list, then the additions, then `Agent` removed at the
// depth limit.
[[nodiscard]] std::vector<std::string> compose_allow_list(const AllowListInputs& inputs);

// The scratch folder named in the system prompt.
[[nodiscard]] std::filesystem::path scratch_directory(const std::filesystem::path& base_dir,
                                                      const std::optional<std::filesystem::path>& workspace_root,
                                                      const std::optional<std::string>& workflow);
// {workspace}, {os}, {scratch} and {home-context} filled in.
[[nodiscard]] std::string fill_prompt_placeholders(std::string_view prompt, std::string_view workspace,
                                                   std::string_view scratch, const std::optional<std::string>& home);

// The run loop's session record under construction, and the services installed beside it.
struct SessionBuilder {
    zerudur_core::run::SessionComponents components;
    // The registry as the session's dispatch, shared from allow-list time on.
    std::shared_ptr<const vaziror_ururu::registry::ToolRegistry> registry {};
    std::vector<std::string> allow_list {};
    // Handed through unchanged from the assembly request.
    bool engine_switch = false;
    zerudur_core::gate::GateActor gate_actor {};
    std::optional<std::uint8_t> agent_role {};
    SenderRole sender_role = SenderRole::Worker;
    std::filesystem::path task_dir {};
    // The writer and the subagent host stay with the session for its whole life.
    std::shared_ptr<SubagentHost> subagent_host {};
    std::optional<zerudur_events::RunId> run_id {};

    // Installed components, in installation order; each only when present. The log-inspection
    // handle is also the gate's reader of the session's log.
    std::shared_ptr<zerudur_core::model::SessionLogReader> log_inspection {};
    std::shared_ptr<SessionService> coordinator_link {};
    std::shared_ptr<const PhaseTable> phase_table {};
    std::shared_ptr<SessionService> extra_service_a {};
    std::shared_ptr<SessionService> extra_service_b {};
    std::shared_ptr<ContextEnricher> enricher {};
    std::optional<SessionIdentityRecord> identity {};
    std::shared_ptr<vaziror_ururu::collab::BusSender> bus_sender {};
    // The builder's optional session component (`with_component`).
    std::shared_ptr<SessionService> component {};

    // Stores the component, releasing the one held before; none leaves the builder unchanged.
    [[nodiscard]] SessionBuilder with_component(std::shared_ptr<SessionService> installed) &&;
};

struct RoleToolset {
    SessionBuilder builder;
    // Owned; the builder's `Bash` tool borrows it.
    std::unique_ptr<vaziror_ururu::exec::BackgroundJobs> jobs {};
};

// What engine assembly takes besides the factory, the role and the wiring.
struct EngineInputs {
    // The role hook's tools, registered last under their own names.
    std::vector<std::shared_ptr<const vaziror_ururu::Tool>> extra_tools {};
    // Handed unchanged to the session configuration.
    bool engine_switch = false;
    // The operator's home folder when known; never read from the environment here.
    std::optional<std::string> home_directory {};
    // Where the session's notices go (its background jobs' completions, its subagents' results).
    NoticeRoute notice_route {};
    // The bus's map of live sessions: a session with a bus identity gets its bus sender over it.
    std::shared_ptr<bus::LiveSessionMap> live_sessions {};
    // The registry whose roster the session's agent directory lists (held weakly, upgraded per call).
    registry::RegistryRef registry {};
    // Where the session's listing and operator-record reads run; inline when none.
    std::shared_ptr<platform::BlockingPool> blocking_pool {};
    // The claim release service of the tables the session claims in; none: no `ReleaseClaim`.
    std::shared_ptr<const vaziror_ururu::files::ClaimReleaser> claim_releaser {};
    // Read where the todo nudge needs "now"; the system clock by default.
    platform::WallClock wall_clock {};
};

// The `Agent` tool's completion path: the spawning session's subagent notifier. The child starter
// finds the notifier through it.
class SubagentNoticePath final : public vaziror_ururu::collab::SubagentCompletionPath {
public:
    explicit SubagentNoticePath(std::shared_ptr<const BackgroundSubagentNotifier> notifier)
        : m_notifier(std::move(notifier))
    {
    }
    [[nodiscard]] const std::shared_ptr<const BackgroundSubagentNotifier>& notifier() const { return m_notifier; }

private:
    std::shared_ptr<const BackgroundSubagentNotifier> m_notifier;
};

// Builds the session's engine. The wiring is consumed; on failure everything built so far is
// released.
[[nodiscard]] std::expected<RoleToolset, SpawnError> build_role_toolset(const std::shared_ptr<const AgentFactory>& factory,
                                                                        const RoleSpec& spec, const zerudur_events::TaskId& task,
                                                                        SessionWiring wiring, EngineInputs inputs);

} // namespace zerudur_runtime::factory
