// Sessions for the runner and entry-point tests: a data folder in a temporary directory, real task
// logs, the real run-loop steps and an accept-all action gate, with a scripted model in place of a
// provider. `TestBuilders` plays the per-role builders: it writes a fresh session's genesis (or
// reopens a resumed one), runs the role hook, and records what it was asked to build.
#pragma once

#include "platform/channel.h"
#include "platform_test/temp_dir.h"
#include "vaziror_ururu/exec/background_jobs.h"
#include "vaziror_ururu/registry/catalogue.h"
#include "zerudur_automode/action_gate/automode_action_gate.h"
#include "zerudur_automode/deny_match/rule_set.h"
#include "zerudur_automode/gate/automode_gate.h"
#include "zerudur_core/model/session_model.h"
#include "zerudur_core/run/steps/standard_run_steps.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/session.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/factory/session_spawn.h"
#include "zerudur_runtime/registry/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zerudur_runtime::factory::test {

namespace core = zerudur_core;
namespace run = zerudur_core::run;
namespace schema = zerudur_events::schema;
namespace reg = zerudur_runtime::registry;
using namespace std::chrono_literals;

// Answers every call with one text reply, or throws when told to.
class ScriptedModel final : public core::model::ModelCalls, public core::model::BindingControl {
public:
    enum class Fault : std::uint8_t { None, ThrowText, ThrowNonText };

    // `chats`, when given, counts the calls made through every model that shares it.
    explicit ScriptedModel(std::string answer, Fault fault = Fault::None, std::shared_ptr<std::atomic<std::uint32_t>> chats = nullptr)
        : m_answer(std::move(answer))
        , m_fault(fault)
        , m_chats(std::move(chats))
    {
    }

    std::expected<core::model::ChatStream, core::model::RouterError> chat(core::model::ChatRequest, std::stop_token) override
    {
        if (m_chats)
            m_chats->fetch_add(1);
        if (m_fault == Fault::ThrowText)
            throw std::runtime_error("the model exploded");
        if (m_fault == Fault::ThrowNonText)
            throw 42;
        auto [sender, receiver] = platform::make_unbounded_channel<core::model::ChatStreamResult>();
        static_cast<void>(sender.try_send(core::model::ChatStreamEvent {core::model::ChatTextDelta {m_answer}}));
        static_cast<void>(sender.try_send(core::model::ChatStreamEvent {core::model::ChatFinish {core::model::FinishReason::Stop}}));
        return std::move(receiver);
    }
    std::expected<core::model::ChatStream, core::model::RouterError> chat_with_binding(core::model::ChatRequest request,
                                                                                        redozuv_ivadidad::ModelBinding, std::stop_token stop) override
    {
        return chat(std::move(request), std::move(stop));
    }
    void refresh_binding() override { }
    void clear_cached_binding() override { }
    void set_session_binding(std::optional<redozuv_ivadidad::ModelBinding>) override { }
    std::optional<redozuv_ivadidad::ModelBinding> router_binding() override { return std::nullopt; }
    std::optional<redozuv_ivadidad::ModelBinding> role_binding() override { return std::nullopt; }
    std::optional<redozuv_ivadidad::WakeBindingDirective> wake_directive() override { return std::nullopt; }
    std::uint32_t context_window_for(std::optional<redozuv_ivadidad::ModelBinding>, std::stop_token) override { return 100000; }
    void report_context_usage(std::uint32_t, std::uint32_t) override { }
    void report_compaction_state(core::model::CompactionState) override { }
    void open_scope(const core::model::ScopeId&) override { }
    void announce_scope(const core::model::ScopeId&) override { }
    void close_scope(const core::model::ScopeId&) override { }
    std::uint32_t context_window() override { return 100000; }
    std::uint32_t context_window_warm(std::stop_token) override { return 100000; }

private:
    std::string m_answer;
    Fault m_fault;
    std::shared_ptr<std::atomic<std::uint32_t>> m_chats;
};

class RecordingNotifier final : public run::SessionNotifier {
public:
    void escalation_parked(zerudur_events::EventSeq, std::string_view) override { }
    void report_to_ruler(const schema::RulerProvenance&, const run::TurnOutcome&) override { }
};

class TestPrompts final : public RolePrompts {
public:
    std::string compose_role_prompt(std::string_view label, bool one_shot) const override
    {
        return std::string(one_shot ? "[one-shot] " : "[persistent] ") + "You are the " + std::string(label) + ".";
    }
    std::string tav_system_prompt() const override { return "You are Tav."; }
    std::string one_shot_system_prompt(std::string_view role_text) const override { return "[one-shot] " + std::string(role_text); }
};

// What the builders were asked for, in order.
struct BuildRecord {
    RoleSpec role;
    StartMode mode = StartMode::NewSession;
    bool had_hook = false;
    std::vector<std::string> hook_tools {};
    bool engine_assembled = false;
};

class TestBuilders final : public SessionBuilders {
public:
    ScriptedModel::Fault fault = ScriptedModel::Fault::None;
    std::string answer = "Ready when you are.";
    // Model calls made by every session these builders assembled.
    std::shared_ptr<std::atomic<std::uint32_t>> model_calls = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();

    std::expected<ReadySession, SpawnError> assemble(SessionBuildOrder order, RoleHook hook) override
    {
        BuildRecord record {.role = order.role, .mode = order.start_mode, .had_hook = static_cast<bool>(hook)};
        const auto dir = zerudur_events::store::task_log_dir(order.log_base, order.task_id);
        const auto path = zerudur_events::store::task_events_db_path(order.log_base, order.task_id);
        // The session owns its log, as an assembled session does.
        std::optional<zerudur_events::writer::EventLog> log = std::move(order.resume_log);
        std::optional<zerudur_events::writer::EventWriterHandle> writer;
        if (log) {
            writer.emplace(log->writer);
        } else {
            std::filesystem::create_directories(dir);
            auto opened = zerudur_events::writer::EventLog::open(path, zerudur_events::store::LogScope::task(order.task_id));
            if (!opened)
                return std::unexpected(SpawnError::child_store("open event log", platform::as_cause(opened.error())));
            log.emplace(std::move(opened).value());
            writer.emplace(log->writer);
            const auto actor = order.role.handle;
            static_cast<void>(writer->append(schema::RunStarted {.run_id = zerudur_events::RunId {zerudur_events::new_v7_uuid()}}, actor));
            std::optional<schema::AgentRole> agent_type;
            if (order.role.agent_role < kNoBuiltInRole)
                agent_type = static_cast<schema::AgentRole>(order.role.agent_role);
            static_cast<void>(writer->append(
                schema::SessionScope {.project_id = order.project, .agent_type = agent_type, .workflow = order.role.workflow}, actor));
        }
        if (hook) {
            auto tools = hook(RoleHookInput {.task_dir = dir, .writer = *writer, .subagent_host = nullptr});
            if (!tools) {
                remember(std::move(record));
                return std::unexpected(std::move(tools).error());
            }
            for (const auto& tool : *tools)
                record.hook_tools.emplace_back(tool->name());
        }
        record.engine_assembled = true;

        auto reader = zerudur_events::reader::EventReader::open(path);
        auto gate_reader = zerudur_events::reader::EventReader::open(path);
        if (!reader || !gate_reader)
            return std::unexpected(SpawnError::child_store("open event log reader", nullptr));
        auto jobs = vaziror_ururu::exec::BackgroundJobs::create();
        auto rules = zerudur_automode::deny_match::RuleSet {};
        rules.mode = redozuv_ivadidad::PermissionMode::AcceptAll;
        const auto handle = order.role.handle;
        auto scripted_model = std::make_unique<ScriptedModel>(answer, fault, model_calls);
        core::model::BindingControl* const binding = scripted_model.get();
        ReadySession ready {
            .session = run::AgentSession {
                .components = run::SessionComponents {
                    .actor_id = "agent:" + handle + ":" + order.role.label(),
                    .session_handle = handle,
                    .writer = *writer,
                    .reader = std::move(*reader),
                    .log = std::move(log),
                    .gate_reader = std::make_shared<core::model::SessionLogReader>(std::move(*gate_reader)),
                    .model = std::move(scripted_model),
                    .binding = binding,
                    .tools = std::make_shared<const vaziror_ururu::registry::ToolRegistry>(
                        vaziror_ururu::registry::new_standard_registry(*jobs).with_enabled({})),
                    .gate = std::make_shared<zerudur_automode::action_gate::AutomodeActionGate>(
                        zerudur_automode::gate::AutomodeGate::create(std::move(rules))),
                    .steps = std::make_unique<run::steps::StandardRunSteps>(),
                    .blocking_pool = pool,
                    .notifier = notifier,
                    .base_system_text = order.role.system_prompt,
                    .working_directory = order.log_base,
                    .project_id = order.project,
                },
            },
            .jobs = std::move(jobs),
        };
        writer.reset();
        remember(std::move(record));
        return ready;
    }
    const RolePrompts& prompts() const override { return m_prompts; }

    [[nodiscard]] std::vector<BuildRecord> builds() const
    {
        std::lock_guard lock(m_mutex);
        return m_builds;
    }

    std::shared_ptr<platform::BlockingPool> pool = std::make_shared<platform::BlockingPool>("factory-test", 2);

private:
    void remember(BuildRecord record)
    {
        std::lock_guard lock(m_mutex);
        m_builds.push_back(std::move(record));
    }

    TestPrompts m_prompts;
    mutable std::mutex m_mutex;
    std::vector<BuildRecord> m_builds;
};

class OneProject final : public reg::ProjectAuthority {
public:
    explicit OneProject(reg::ProjectEntry entry)
        : m_entry(std::move(entry))
    {
    }
    std::optional<reg::ProjectEntry> project(const zerudur_events::ProjectId& id) const override
    {
        return id == m_entry.id ? std::optional {m_entry} : std::nullopt;
    }
    std::vector<reg::ProjectEntry> projects() const override { return {m_entry}; }

private:
    reg::ProjectEntry m_entry;
};

// The gate's rule configuration, fixed for the test.
class RuleSourceOf final : public zerudur_automode::gate::RuleSource {
public:
    explicit RuleSourceOf(zerudur_automode::deny_match::RuleSet rules)
        : m_rules(std::make_shared<const zerudur_automode::deny_match::RuleSet>(std::move(rules)))
    {
    }
    [[nodiscard]] std::shared_ptr<const zerudur_automode::deny_match::RuleSet> current_rules() const override { return m_rules; }

private:
    std::shared_ptr<const zerudur_automode::deny_match::RuleSet> m_rules;
};

// An Orchestrator's workflow tools stand outside these tests: it gets none and is ready at once.
class ReadyTools final : public OrchestratorToolProvider {
public:
    OrchestratorExtras build(const std::filesystem::path&, const zerudur_events::writer::EventWriterHandle&,
                             const std::shared_ptr<SubagentHost>&) override
    {
        return OrchestratorExtras {.tools = {}, .readiness = [](const platform::CancellationToken&) { return std::expected<void, StandupError> {}; }};
    }
};

// A fresh session's build order. Built field by field: g++ 12 warns about the shared pointers of a
// designated-initializer temporary it cannot see initialised.
inline SessionBuildOrder fresh_order(RoleSpec role, const zerudur_events::TaskId& task, const std::filesystem::path& base)
{
    SessionBuildOrder order;
    order.role = std::move(role);
    order.task_id = task;
    order.log_base = base;
    return order;
}

// Every event kind of a task's log, in order, read through a fresh connection.
inline std::vector<std::string> log_kinds(const std::filesystem::path& base, const zerudur_events::TaskId& task)
{
    auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(base, task));
    if (!reader)
        return {};
    auto events = reader->all_events();
    std::vector<std::string> kinds;
    if (events)
        for (const auto& event : *events)
            kinds.push_back(event.kind);
    return kinds;
}

// Waits for the first roster change the predicate accepts; fails the test rather than hang.
template <typename Predicate>
std::optional<reg::RosterChange> await_change(platform::BroadcastReceiver<reg::RosterChange>& changes, Predicate accept,
                                              std::chrono::seconds limit = 20s)
{
    const auto deadline = platform::Deadline::after(limit);
    while (true) {
        auto change = changes.recv_until(deadline, {});
        if (!change) {
            if (change.error().kind == platform::WaitErrorKind::Lagged)
                continue;
            ADD_FAILURE() << "no matching roster change arrived in time";
            return std::nullopt;
        }
        if (accept(*change))
            return std::move(*change);
    }
}

} // namespace zerudur_runtime::factory::test
