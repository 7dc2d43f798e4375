#include "zerudur_runtime/factory/genesis.h"

#include "platform/try.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/agent_factory.h"

#include <fmt/format.h>

#include <system_error>

namespace zerudur_runtime::factory {

namespace {

using zerudur_events::EventStoreError;
using zerudur_events::reader::EventReader;

constexpr std::string_view kProjectScopePrefix = "project:";

SpawnError store_failure(std::string_view step, const EventStoreError& error)
{
    return SpawnError::child_store(step, platform::as_cause(error));
}


// The scope text as a debug rendering shows a string: quoted, with quotes, backslashes and control
// characters escaped, so an odd text cannot break the message around it.
std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
            else
                out += c;
        }
    }
    out += '"';
    return out;
}

} // namespace

SubagentHost::SubagentHost(std::string task_dir, SessionHandle handle, zerudur_events::writer::EventWriterHandle writer,
                           std::shared_ptr<const AgentFactory> factory, SenderRole sender_role, std::uint8_t delegation_depth,
                           std::shared_ptr<ChildSessionStarter> starter)
    : m_task_dir(std::move(task_dir))
    , m_handle(std::move(handle))
    , m_writer(std::move(writer))
    , m_factory(std::move(factory))
    , m_sender_role(sender_role)
    , m_delegation_depth(delegation_depth)
    , m_starter(std::move(starter))
{
}

std::expected<platform::Uuid, vaziror_ururu::collab::SpawnFailure> SubagentHost::spawn(
    vaziror_ururu::collab::SpawnRequest request, std::optional<std::string> label,
    std::shared_ptr<vaziror_ururu::collab::SubagentCompletionPath> completion, const platform::CancellationToken& cancel)
{
    if (!m_starter) {
        return std::unexpected(vaziror_ururu::collab::SpawnFailure {
            SpawnError::mechanism("this session has no way to start subagents").to_string()});
    }
    return m_starter->start_child(*this, std::move(request), std::move(label), std::move(completion), cancel);
}

std::optional<zerudur_events::ProjectId> parse_project_scope(std::string_view scope)
{
    if (!scope.starts_with(kProjectScopePrefix))
        return std::nullopt;
    auto uuid = platform::parse_uuid(scope.substr(kProjectScopePrefix.size()));
    if (!uuid)
        return std::nullopt;
    return zerudur_events::ProjectId {*uuid};
}

std::optional<zerudur_events::ProjectId> project_id_of_scope(const std::optional<std::string>& scope)
{
    if (!scope)
        return std::nullopt;
    return parse_project_scope(*scope);
}

std::expected<std::optional<zerudur_events::ProjectId>, SpawnError> resolve_project_scope(const AgentFactory& factory)
{
    if (!factory.workspace_root() || !factory.scope())
        return std::optional<zerudur_events::ProjectId> {};
    if (auto project = parse_project_scope(*factory.scope()))
        return project;
    return std::unexpected(SpawnError::mechanism(
        "resolving the typed session's project scope",
        platform::make_cause(fmt::format("malformed project scope {}; expected `project:<uuid>`", debug_quoted(*factory.scope())))));
}

std::filesystem::path factory_task_dir(const AgentFactory& factory, const zerudur_events::TaskId& task)
{
    return zerudur_events::store::task_log_dir(factory.base_dir(), task);
}

std::expected<SessionWiring, SpawnError> create_session_log(const std::shared_ptr<const AgentFactory>& factory,
                                                            const RoleSpec& spec, const zerudur_events::TaskId& task,
                                                            std::shared_ptr<ChildSessionStarter> starter)
{
    auto task_dir = factory_task_dir(*factory, task);
    std::error_code code;
    std::filesystem::create_directories(task_dir, code);
    if (code) {
        return std::unexpected(SpawnError::child_store(
            kStepCreateTaskDir,
            platform::make_cause(zerudur_events::IoError::from_error_code(code, "create", task_dir).to_string())));
    }

    auto log_path = task_dir / zerudur_events::store::kEventsDbFileName;
    auto opened = zerudur_events::writer::EventLog::open(log_path, zerudur_events::store::LogScope::task(task));
    if (!opened)
        return std::unexpected(store_failure(kStepOpenEventLog, opened.error()));
    auto log = std::move(opened).value();

    const zerudur_events::RunId run_id {zerudur_events::new_v7_uuid()};
    if (auto appended = log.writer.append(zerudur_events::schema::RunStarted {run_id}, spec.handle); !appended)
        return std::unexpected(store_failure(kStepAppendRunStarted, appended.error()));

    auto project = KV_TRY(resolve_project_scope(*factory));

    zerudur_events::schema::SessionScope scope {
        .project_id = project,
        .agent_type = spec.agent_role == kNoBuiltInRole
            ? std::nullopt
            : std::optional<AgentRole> {static_cast<AgentRole>(spec.agent_role)},
        .workflow = spec.workflow,
    };
    if (auto appended = log.writer.append(std::move(scope), spec.handle); !appended)
        return std::unexpected(store_failure(kStepAppendSessionScope, appended.error()));

    auto reader = std::move(log.reader);
    return assemble_child_session(*factory, spec, std::move(task_dir), std::move(log_path), std::move(log), std::move(reader), run_id,
                                  std::move(starter));
}

std::expected<SessionWiring, SpawnError> reopen_session_log(const std::shared_ptr<const AgentFactory>& factory,
                                                            const RoleSpec& spec, const zerudur_events::TaskId& task,
                                                            zerudur_events::writer::EventLog log,
                                                            std::shared_ptr<ChildSessionStarter> starter)
{
    auto task_dir = factory_task_dir(*factory, task);
    auto log_path = task_dir / zerudur_events::store::kEventsDbFileName;
    auto opened = EventReader::open(log_path);
    if (!opened)
        return std::unexpected(store_failure(kStepOpenEventLogReader, opened.error()));
    auto reader = std::move(opened).value();

    auto latest = reader.latest_of_kind("run.started");
    if (!latest)
        return std::unexpected(store_failure(kStepReadRunIdentity, latest.error()));
    std::optional<zerudur_events::RunId> run_id;
    if (latest->has_value()) {
        if (const auto* started = std::get_if<zerudur_events::schema::RunStarted>(&(*latest)->payload.value))
            run_id = started->run_id;
    }

    return assemble_child_session(*factory, spec, std::move(task_dir), std::move(log_path), std::move(log),
                                  std::move(reader), run_id, std::move(starter));
}

std::expected<EventReader, SpawnError> open_engine_tools_reader(const AgentFactory& factory, const zerudur_events::TaskId& task)
{
    auto opened = EventReader::open(zerudur_events::store::task_events_db_path(factory.base_dir(), task));
    if (!opened)
        return std::unexpected(store_failure(kStepOpenEngineToolsReader, opened.error()));
    return std::move(opened).value();
}

std::expected<SessionWiring, SpawnError> assemble_child_session(const AgentFactory& factory, const RoleSpec& spec,
                                                                std::filesystem::path task_dir, std::filesystem::path log_path,
                                                                zerudur_events::writer::EventLog log,
                                                                EventReader log_reader,
                                                                std::optional<zerudur_events::RunId> run_id,
                                                                std::shared_ptr<ChildSessionStarter> starter)
{
    auto shared_dir = std::make_shared<const std::filesystem::path>(std::move(task_dir));
    auto handle = spec.handle;
    std::shared_ptr<const AgentFactory> strong = factory.self_ref().lock();
    if (!strong)
        return std::unexpected(SpawnError::mechanism("factory dropped during child assembly"));
    auto writer = log.writer;
    auto host = std::make_shared<SubagentHost>(shared_dir->string(), handle, writer, std::move(strong), spec.sender_role,
                                               spec.delegation_depth, std::move(starter));
    return SessionWiring {
        .log_path = std::move(log_path),
        .log_reader = std::move(log_reader),
        .handle = std::move(handle),
        .log = std::move(log),
        .writer = std::move(writer),
        .task_dir = std::move(shared_dir),
        .subagent_host = std::move(host),
        .run_id = run_id,
    };
}

} // namespace zerudur_runtime::factory
