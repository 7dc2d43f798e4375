// A session's own task log, made or reopened before its engine is assembled.
//
// A fresh session gets its folder "task-<id>" under the data directory, an "events.db" in it and two
// genesis events: `run.started` (a new run id) and then `session.scope` (project, role, workflow). A
// resumed session reopens the log it already has, reads its open run back and writes nothing. Either
// way the builder gets one `SessionWiring`: the log itself (which the session goes on to own), its
// reader and a writer handle, the task folder and the `SubagentHost` through which the session later
// starts children.
//
// Every operation here blocks (it opens files or waits for the log's writer thread) and belongs on
// the assembly's own thread. Nothing here logs or retries: a failed step is a `SpawnError` naming
// the step, and the caller decides what to do with what was left on disk.
#pragma once

#include "vaziror_ururu/collab/subagent_launcher.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/factory/role_catalogue.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/factory/session_log.h"
#include "zerudur_runtime/factory/spawn_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zerudur_runtime::factory {

class AgentFactory;
class SubagentHost;

// Step labels of `SpawnError::child_store` made here.
inline constexpr std::string_view kStepCreateTaskDir = "create task dir";
inline constexpr std::string_view kStepOpenEventLog = "open event log";
inline constexpr std::string_view kStepAppendRunStarted = "append genesis RunStarted";
inline constexpr std::string_view kStepAppendSessionScope = "append genesis SessionScope";
inline constexpr std::string_view kStepOpenEventLogReader = "open event log reader";
inline constexpr std::string_view kStepReadRunIdentity = "read run identity";
inline constexpr std::string_view kStepOpenEngineToolsReader = "open engine-tools reader";

// What genesis or resume yields for one session; engine assembly consumes it.
struct SessionWiring {
    std::filesystem::path log_path;
    // The session task's own reader on the log; it goes on to the session's components.
    zerudur_events::reader::EventReader log_reader;
    SessionHandle handle;
    // The session's log, owned; it goes on to the session, whose task closes it.
    zerudur_events::writer::EventLog log;
    // A sender to the log's writer, for the session's parts that append.
    zerudur_events::writer::EventWriterHandle writer;
    std::shared_ptr<const std::filesystem::path> task_dir;
    std::shared_ptr<SubagentHost> subagent_host;
    // The log's open run: the new one on genesis, the one read back on resume, none when the log
    // holds no `run.started`.
    std::optional<zerudur_events::RunId> run_id;
};

// Starts a background child for a live parent: assembles it (folder, genesis, identity), registers
// it under the parent and seeds its mission. The coordinator side implements it; `SubagentHost`
// only forwards to it, so the host never needs to know the registry.
class ChildSessionStarter {
public:
    virtual ~ChildSessionStarter() = default;
    [[nodiscard]] virtual std::expected<platform::Uuid, vaziror_ururu::collab::SpawnFailure> start_child(
        const SubagentHost& parent, vaziror_ururu::collab::SpawnRequest request, std::optional<std::string> label,
        std::shared_ptr<vaziror_ururu::collab::SubagentCompletionPath> completion,
        const platform::CancellationToken& cancel)
        = 0;
};

// The object through which a session starts background subagents (the `Agent` tool's launcher).
// It keeps the session's factory alive, so children can be built from it for as long as the session
// can start them. Immutable; any thread.
class SubagentHost final : public vaziror_ururu::collab::SubagentLauncher {
public:
    SubagentHost(std::string task_dir, SessionHandle handle, zerudur_events::writer::EventWriterHandle writer,
                 std::shared_ptr<const AgentFactory> factory, SenderRole sender_role, std::uint8_t delegation_depth,
                 std::shared_ptr<ChildSessionStarter> starter);

    // Forwards to the starter; without one the spawn is refused as a broken mechanism.
    [[nodiscard]] std::expected<platform::Uuid, vaziror_ururu::collab::SpawnFailure> spawn(
        vaziror_ururu::collab::SpawnRequest request, std::optional<std::string> label,
        std::shared_ptr<vaziror_ururu::collab::SubagentCompletionPath> completion,
        const platform::CancellationToken& cancel) override;

    [[nodiscard]] const std::string& task_dir() const { return m_task_dir; }
    [[nodiscard]] const SessionHandle& handle() const { return m_handle; }
    [[nodiscard]] const zerudur_events::writer::EventWriterHandle& writer() const { return m_writer; }
    [[nodiscard]] const std::shared_ptr<const AgentFactory>& factory() const { return m_factory; }
    [[nodiscard]] SenderRole sender_role() const { return m_sender_role; }
    [[nodiscard]] std::uint8_t delegation_depth() const { return m_delegation_depth; }
    [[nodiscard]] const std::shared_ptr<ChildSessionStarter>& starter() const { return m_starter; }

private:
    std::string m_task_dir;
    SessionHandle m_handle;
    zerudur_events::writer::EventWriterHandle m_writer;
    std::shared_ptr<const AgentFactory> m_factory;
    SenderRole m_sender_role;
    std::uint8_t m_delegation_depth;
    std::shared_ptr<ChildSessionStarter> m_starter;
};

// The project of "project:<uuid>"; nothing for any other text. Never fails.
[[nodiscard]] std::optional<zerudur_events::ProjectId> parse_project_scope(std::string_view scope);
// Nothing when the text is absent, else `parse_project_scope` of it.
[[nodiscard]] std::optional<zerudur_events::ProjectId> project_id_of_scope(const std::optional<std::string>& scope);

// The session's project: none without a workspace root or without a scope text; a scope text that
// does not parse is a `Mechanism` error.
[[nodiscard]] std::expected<std::optional<zerudur_events::ProjectId>, SpawnError> resolve_project_scope(
    const AgentFactory& factory);

[[nodiscard]] std::filesystem::path factory_task_dir(const AgentFactory& factory, const zerudur_events::TaskId& task);

// Genesis of a fresh session: folder, log, `run.started`, `session.scope`, then the wiring. A failure
// after the folder was made leaves it behind for the caller's residue clean-up.
[[nodiscard]] std::expected<SessionWiring, SpawnError> create_session_log(
    const std::shared_ptr<const AgentFactory>& factory, const RoleSpec& spec, const zerudur_events::TaskId& task,
    std::shared_ptr<ChildSessionStarter> starter = nullptr);

// Resume: reads the open run back through a new reader and wires the caller's log, which the
// wiring takes over. Writes nothing.
[[nodiscard]] std::expected<SessionWiring, SpawnError> reopen_session_log(
    const std::shared_ptr<const AgentFactory>& factory, const RoleSpec& spec, const zerudur_events::TaskId& task,
    zerudur_events::writer::EventLog log, std::shared_ptr<ChildSessionStarter> starter = nullptr);

// A second read connection on the task's log for the engine's own tools, owned by the caller.
[[nodiscard]] std::expected<zerudur_events::reader::EventReader, SpawnError> open_engine_tools_reader(const AgentFactory& factory,
                                                                                  const zerudur_events::TaskId& task);

// Builds the wiring around an opened log. Fails only when the factory is already gone
// ("factory dropped during child assembly").
[[nodiscard]] std::expected<SessionWiring, SpawnError> assemble_child_session(
    const AgentFactory& factory, const RoleSpec& spec, std::filesystem::path task_dir, std::filesystem::path log_path,
    zerudur_events::writer::EventLog log, zerudur_events::reader::EventReader log_reader,
    std::optional<zerudur_events::RunId> run_id, std::shared_ptr<ChildSessionStarter> starter = nullptr);

} // namespace zerudur_runtime::factory
