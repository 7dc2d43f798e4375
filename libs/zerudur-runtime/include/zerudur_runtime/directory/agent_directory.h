// The agent directory: which sessions an agent may see, list and read, and the genesis readers the
// rest of the runtime uses to place a log in the team graph.
//
// Everything rests on one visibility rule, `can_view`, judged between the caller's `ViewerScope`
// (fixed when the factory builds the session's services) and a target's `GenesisScope` (the first
// `session.scope` row of the target's log). Listing, log inspection and the operator-message reader
// all use it; a handle a model passes is parsed into label and UUID before it names a folder.
//
// The services keep no mutable state: every call opens its own read connections and drops them, and
// the registry is reached through a weak reference per call, so a directory never keeps a torn-down
// registry alive. Calls block on disk; the tools run them on the session's blocking pool.
#pragma once

#include "vaziror_ururu/collab/directory.h"
#include "vaziror_ururu/collab/inspect_log_tool.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_runtime/registry/delivery.h"
#include "zerudur_runtime/registry/registry_ref.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zerudur_runtime::directory {

// The caller, as fixed when its services are built.
struct ViewerScope {
    std::optional<std::string> workflow {}; // the anchor handle of the caller's workflow
    std::optional<zerudur_events::schema::AgentRole> agent_type {}; // none: the root assistant or a custom agent
    std::optional<zerudur_events::ProjectId> project {};
    bool sees_all = false; // the root assistant's sessions
    bool operator==(const ViewerScope&) const = default;
};

// What a log's genesis says of its session.
struct GenesisScope {
    std::string handle {}; // the actor of the first `session.scope` row that records one
    std::optional<std::string> workflow {};
    std::optional<zerudur_events::schema::AgentRole> agent_type {};
    std::optional<zerudur_events::ProjectId> project {};
    bool operator==(const GenesisScope&) const = default;
};

// The one visibility rule: the root assistant sees all; anyone sees its own workflow; an Orchestrator
// also every Orchestrator, its project and the root assistant; a Leader its project's Orchestrator and
// Leaders; a Tester its project; nobody else anything.
[[nodiscard]] bool can_view(const ViewerScope& viewer, const GenesisScope& target, std::string_view target_handle);

// True for the root assistant's sessions as a listing sees them: no built-in type, no workflow, no
// project, and the handle's label exactly "tav".
[[nodiscard]] bool is_root_assistant(const std::optional<zerudur_events::schema::AgentRole>& type,
                                     const std::optional<std::string>& workflow,
                                     const std::optional<zerudur_events::ProjectId>& project, std::string_view handle);

// The genesis scope of an open log; none when it has no `session.scope` row with an actor, or the read fails.
[[nodiscard]] std::optional<GenesisScope> read_genesis_scope(zerudur_events::reader::EventReader& reader);
// The workflow anchor of the session a handle names; none when the handle does not parse, the log
// does not open or has no scope row.
[[nodiscard]] std::optional<std::string> read_session_genesis(const std::filesystem::path& data_dir, std::string_view handle);
// The first `custom_subagent.identity` payload of a session's log, if any.
[[nodiscard]] std::optional<zerudur_events::schema::CustomSubagentIdentity>
read_custom_subagent_identity(const std::filesystem::path& data_dir, const platform::Uuid& session);

struct DirectoryParts {
    std::filesystem::path data_dir {};
    ViewerScope viewer {};
    registry::RegistryRef registry {};
    // The caller on the bus; none when the caller has no message bus (then nothing is messageable).
    std::optional<registry::DirectoryRow> bus_identity {};
    // The project the caller's messages are confined to.
    std::optional<zerudur_events::ProjectId> bus_scope {};
};

class StandardAgentDirectory final : public vaziror_ururu::collab::AgentDirectory {
public:
    explicit StandardAgentDirectory(DirectoryParts parts);
    [[nodiscard]] std::expected<vaziror_ururu::collab::AgentListPage, std::string>
    list(const vaziror_ururu::collab::AgentListQuery& query) const override;

private:
    DirectoryParts m_parts;
};

// A log opened for inspection: the reader (one connection, shared; lock it for each read) and the
// session's task folder, which holds its offloaded results.
struct InspectedLog {
    std::shared_ptr<std::mutex> lock {};
    std::shared_ptr<zerudur_events::reader::EventReader> reader {};
    std::filesystem::path task_dir {};
    std::string handle {};
};

// The inspector is also `InspectLog`'s view of other sessions' logs. Visibility is judged against the
// handle the log's own genesis records, never against the label a model wrote in front of the UUID.
class LogInspector final : public vaziror_ururu::collab::CrossLogInspector {
public:
    LogInspector(std::filesystem::path data_dir, ViewerScope viewer);
    // The log of the session `handle` names, or the refusal text for the model.
    [[nodiscard]] std::expected<InspectedLog, std::string> open_for_inspection(std::string_view handle) const;
    [[nodiscard]] std::expected<vaziror_ururu::collab::InspectableLog, std::string> open_log(std::string_view handle) const override;

private:
    std::filesystem::path m_data_dir;
    ViewerScope m_viewer;
};

} // namespace zerudur_runtime::directory
