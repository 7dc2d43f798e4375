// Real task and project logs in a temporary data folder, written through the event log's own
// writer, for the boot recovery tests. Each seeded session log starts as genesis writes it:
// `run.started`, then `session.scope` under the session's handle.
#pragma once

#include "platform_test/temp_dir.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vudivir_iduz::state::bootstrap::recovery::test {

namespace schema = zerudur_events::schema;
using zerudur_events::ProjectId;
using zerudur_events::TaskId;
using Role = schema::AgentRole;

inline TaskId new_task()
{
    return TaskId {zerudur_events::new_v7_uuid()};
}
inline ProjectId new_project()
{
    return ProjectId {zerudur_events::new_v7_uuid()};
}

inline std::string label_of(std::optional<Role> role)
{
    return role ? std::string(schema::slug(*role)) : std::string("tav");
}

inline schema::RunStarted run_started()
{
    return schema::RunStarted {zerudur_events::RunId {zerudur_events::new_v7_uuid()}};
}
inline schema::RunFinished run_finished()
{
    return schema::RunFinished {zerudur_events::RunId {zerudur_events::new_v7_uuid()}, schema::RunOutcome {schema::RunOutcome::Completed {}}};
}
inline schema::Spawn spawn(const TaskId& child, schema::ChildRole role)
{
    return schema::Spawn {.child_task_id = child, .child_role = role, .spawn_method = "agent_loop"};
}
inline schema::WorkflowComposed composed(std::string workflow)
{
    return schema::WorkflowComposed {.workflow_id = std::move(workflow), .revision = 0, .phases = schema::JsonValue()};
}
inline schema::WorkflowWorkspaceBound bound(std::string workflow, std::optional<std::string> worktree_dir)
{
    std::optional<schema::IsolatedWorkflowWorkspace> isolated;
    if (worktree_dir)
        isolated = schema::IsolatedWorkflowWorkspace {*worktree_dir, "kestrovin/workflow/x", "main", "abc123"};
    return schema::WorkflowWorkspaceBound {.workflow_id = std::move(workflow), .isolated = std::move(isolated)};
}
inline schema::WorkflowEnded ended(std::string workflow)
{
    return schema::WorkflowEnded {.workflow_id = std::move(workflow), .state = schema::WorkflowEndState {schema::WorkflowEndState::Completed {}}};
}
inline schema::HumanEscalation escalation_reason(std::string summary)
{
    return schema::HumanEscalation {schema::HumanEscalation::AgentEscalation {std::move(summary)}};
}
inline schema::AwaitingHumanEntered awaiting()
{
    return schema::AwaitingHumanEntered {.reason = escalation_reason("stuck"), .frozen_at_epoch_micros = 1};
}
inline schema::EscalationParked parked(std::string summary)
{
    return schema::EscalationParked {.reason = escalation_reason(std::move(summary)), .parked_at_epoch_micros = 2, .pending_tool_use_seq = std::nullopt};
}
inline schema::RulingApplied ruling_for(zerudur_events::EventSeq escalation_seq)
{
    schema::RulingApplied applied;
    applied.ruling.escalation_seq = escalation_seq;
    applied.ruling.ruler = schema::RulerProvenance {schema::RulerProvenance::Operator {}};
    return applied;
}
inline schema::PromptReceived operator_prompt()
{
    return schema::PromptReceived {.source = schema::PromptSource {schema::PromptSource::Operator {"desktop"}}, .body = "go", .client_refs = {}, .sent_at_epoch_micros = std::nullopt};
}
inline schema::TurnFailed turn_failed()
{
    return schema::TurnFailed {.reason = "rate limited", .kind = schema::TurnFailureKind::RateLimited, .plan_provider = std::nullopt};
}

// One seeded session: its task, handle, role and project.
struct Session {
    TaskId task {};
    std::string handle {};
    std::optional<Role> role {};
    std::optional<ProjectId> project {};
};

class DataDir {
public:
    [[nodiscard]] const std::filesystem::path& path() const { return m_dir.path(); }

    // A session log: genesis (`run.started`, `session.scope`) then `events`, all under the handle.
    Session session(std::optional<Role> role, std::optional<ProjectId> project, const std::vector<schema::EventPayload>& events = {},
                    std::optional<TaskId> task = std::nullopt)
    {
        Session session {.task = task.value_or(new_task()), .role = role, .project = project};
        session.handle = zerudur_runtime::factory::make_session_handle(label_of(role), session.task.value);
        std::vector<schema::EventPayload> all {run_started(), schema::SessionScope {.project_id = project, .agent_type = role, .workflow = std::nullopt}};
        all.insert(all.end(), events.begin(), events.end());
        write_task_log(session.task, all, session.handle);
        return session;
    }

    // Appends more events to a session's log.
    void append(const Session& session, const std::vector<schema::EventPayload>& events) { write_task_log(session.task, events, session.handle); }

    void write_task_log(const TaskId& task, const std::vector<schema::EventPayload>& events, const std::string& actor)
    {
        auto folder = zerudur_events::store::task_log_dir(path(), task);
        std::filesystem::create_directories(folder);
        write_log(folder / "events.db", zerudur_events::store::LogScope::task(task), events, actor);
    }

    void project_log(const ProjectId& project, const std::vector<schema::ProjectLifecycleTransition>& transitions)
    {
        auto scope = zerudur_events::store::LogScope::project(project);
        auto folder = path() / scope.dir_name();
        std::filesystem::create_directories(folder);
        std::vector<schema::EventPayload> events;
        for (const auto& transition : transitions)
            events.push_back(schema::ProjectLifecycleChanged {transition});
        write_log(folder / "events.db", scope, events, "operator:desktop");
    }

    // A file that is no log at all where a log should be.
    void torn_file(const std::string& folder_name)
    {
        std::filesystem::create_directories(path() / folder_name);
        std::ofstream(path() / folder_name / "events.db") << "this is not a database";
    }

private:
    static void write_log(const std::filesystem::path& db, const zerudur_events::store::LogScope& scope,
                          const std::vector<schema::EventPayload>& events, const std::string& actor)
    {
        auto log = zerudur_events::writer::EventLog::open(db, scope);
        ASSERT_TRUE(log.has_value()) << log.error().to_string();
        for (const auto& event : events) {
            auto appended = log->writer.append(event, actor);
            ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
        }
        log->close();
    }

    platform_test::TempDir m_dir {};
};

inline schema::ProjectLifecycleTransition created()
{
    return schema::ProjectLifecycleTransition {schema::ProjectLifecycleTransition::Created {"alpha", "/src/alpha"}};
}
inline schema::ProjectLifecycleTransition archived()
{
    return schema::ProjectLifecycleTransition {schema::ProjectLifecycleTransition::Archived {}};
}
inline schema::ProjectLifecycleTransition unarchived()
{
    return schema::ProjectLifecycleTransition {schema::ProjectLifecycleTransition::Unarchived {}};
}
inline schema::ProjectLifecycleTransition deleted()
{
    return schema::ProjectLifecycleTransition {schema::ProjectLifecycleTransition::Deleted {}};
}

// The projects the coordinator registry is told about, as a plain table.
class Authority final : public zerudur_runtime::registry::ProjectAuthority {
public:
    std::map<ProjectId, zerudur_runtime::registry::ProjectEntry> entries;
    std::optional<zerudur_runtime::registry::ProjectEntry> project(const ProjectId& id) const override
    {
        if (auto found = entries.find(id); found != entries.end())
            return found->second;
        return std::nullopt;
    }
    std::vector<zerudur_runtime::registry::ProjectEntry> projects() const override
    {
        std::vector<zerudur_runtime::registry::ProjectEntry> all;
        for (const auto& [id, entry] : entries)
            all.push_back(entry);
        return all;
    }
};

} // namespace vudivir_iduz::state::bootstrap::recovery::test
