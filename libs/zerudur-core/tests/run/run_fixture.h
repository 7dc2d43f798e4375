// A session on a real event log in a temporary folder, with scripted fakes for the model, the tool
// registry, the action gate, the steps outside the loop's spine and the notifier.
#pragma once

#include "platform_test/temp_dir.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_core/run/agent_session.h"
#include "zerudur_core/run/run_steps.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/writer/writer_handle.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zerudur_core::run::test {

namespace schema = zerudur_events::schema;
using model::ChatStreamResult;

inline std::vector<ChatStreamResult> text_reply(std::string text)
{
    return {model::ChatStreamEvent {model::ChatTextDelta {std::move(text)}}, model::ChatStreamEvent {model::ChatFinish {model::FinishReason::Stop}}};
}

inline std::vector<ChatStreamResult> tool_reply(std::vector<model::ToolCall> calls)
{
    std::vector<ChatStreamResult> events;
    for (auto& call : calls)
        events.push_back(model::ChatStreamEvent {model::ChatToolCall {std::move(call)}});
    events.push_back(model::ChatStreamEvent {model::ChatFinish {model::FinishReason::ToolCalls}});
    return events;
}

inline model::ToolCall tool_call(std::string id, std::string name, std::string args_json)
{
    auto args = schema::parse_json_value(args_json);
    return model::ToolCall {.id = std::move(id), .name = std::move(name), .args = args.has_value() ? *args : schema::JsonValue {}};
}

class FakeModel final : public model::ModelCalls, public model::BindingControl {
public:
    void script(std::vector<ChatStreamResult> events)
    {
        std::lock_guard lock(m_mutex);
        m_scripts.push_back(std::move(events));
    }
    [[nodiscard]] int calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    [[nodiscard]] std::vector<model::ChatRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    [[nodiscard]] std::vector<model::ScopeId> closed_scopes() const
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

    std::expected<model::ChatStream, model::RouterError> chat(model::ChatRequest request, std::stop_token) override
    {
        std::vector<ChatStreamResult> events;
        {
            std::lock_guard lock(m_mutex);
            ++m_calls;
            m_requests.push_back(std::move(request));
            if (m_scripts.empty())
                return std::unexpected(model::RouterError::config_error("the test scripted no further model call"));
            events = std::move(m_scripts.front());
            m_scripts.pop_front();
        }
        auto [sender, receiver] = platform::make_unbounded_channel<ChatStreamResult>();
        for (auto& event : events)
            (void)sender.try_send(std::move(event));
        return std::move(receiver);
    }
    std::expected<model::ChatStream, model::RouterError> chat_with_binding(model::ChatRequest request, redozuv_ivadidad::ModelBinding,
                                                                            std::stop_token stop) override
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
    void report_compaction_state(model::CompactionState) override { }
    void open_scope(const model::ScopeId&) override { }
    void announce_scope(const model::ScopeId&) override { }
    void close_scope(const model::ScopeId& scope) override
    {
        std::lock_guard lock(m_mutex);
        m_closed.push_back(scope);
    }
    std::uint32_t context_window() override { return 100000; }
    std::uint32_t context_window_warm(std::stop_token) override { return 100000; }

private:
    mutable std::mutex m_mutex;
    std::deque<std::vector<ChatStreamResult>> m_scripts;
    std::vector<model::ChatRequest> m_requests;
    std::vector<model::ScopeId> m_closed;
    int m_calls = 0;
};

// The registry: every listed name is a tool whose call runs `on_call`.
class FakeTools final : public vaziror_ururu::registry::ToolDispatch {
public:
    using OnCall = std::function<vaziror_ururu::ToolResult(std::string_view, const nlohmann::json&, const platform::CancellationToken&)>;

    FakeTools(std::vector<std::string> names, OnCall on_call)
        : m_names(std::move(names))
        , m_on_call(std::move(on_call))
    {
    }
    std::vector<vaziror_ururu::registry::ToolDefinition> definitions(const std::vector<std::string>& names) const override
    {
        std::vector<vaziror_ururu::registry::ToolDefinition> out;
        for (const auto& name : names)
            if (has_tool(name))
                out.push_back({.name = name, .description = "a test tool", .input_schema = R"({"type":"object"})"});
        return out;
    }
    bool has_tool(std::string_view name) const override { return std::find(m_names.begin(), m_names.end(), name) != m_names.end(); }
    std::optional<vaziror_ururu::registry::ToolDefinition> definition(std::string_view) const override { return std::nullopt; }
    vaziror_ururu::PermissionSubject permission_subject(std::string_view name, const nlohmann::json& arguments) const override
    {
        if (name == "Write" && arguments.is_object() && arguments.contains("path") && arguments["path"].is_string())
            return vaziror_ururu::subject::WritePaths {.paths = {arguments["path"].get<std::string>()}};
        if (name == "Shell" && arguments.is_object() && arguments.contains("command") && arguments["command"].is_string())
            return vaziror_ururu::subject::Described {.summary = "shell", .detail = vaziror_ururu::subject::CommandDetail {.command = arguments["command"].get<std::string>(), .kind = 0}};
        return vaziror_ururu::subject::None {};
    }
    vaziror_ururu::ToolResult call(std::string_view name, const nlohmann::json& arguments, const vaziror_ururu::ToolContext&,
                                   const platform::CancellationToken& cancel) const override
    {
        return m_on_call(name, arguments, cancel);
    }

private:
    std::vector<std::string> m_names;
    OnCall m_on_call;
};

class FakeGate final : public gate::ActionGate {
public:
    void script(gate::GateDecision decision)
    {
        std::lock_guard lock(m_mutex);
        m_decisions.push_back(std::move(decision));
    }
    gate::PendingGateDecision judge_call(const gate::GateCall&) const override
    {
        std::lock_guard lock(m_mutex);
        if (m_decisions.empty())
            return gate::PendingGateDecision::ready(gate::decision::Allow {});
        auto decision = std::move(m_decisions.front());
        m_decisions.pop_front();
        return gate::PendingGateDecision::ready(std::move(decision));
    }
    gate::PendingGateDecision judge_ruled_call(const gate::GateCall& call, const gate::GateApproval&) const override { return judge_call(call); }

private:
    mutable std::mutex m_mutex;
    mutable std::deque<gate::GateDecision> m_decisions;
};

// The steps outside the spine, answering as a session with nothing pending would.
class FakeSteps : public RunSteps {
public:
    std::vector<HumanEscalation> filed;
    std::deque<RulingOutcome> rulings;

    std::expected<BindingStep, RunError> activate_pending_binding_change(AgentSession&, const TurnArgs&, const platform::CancellationToken&, ingress::SessionIngress&) override
    {
        return StepContinue {};
    }
    std::expected<BindingStep, RunError> activate_armed_binding_switch(AgentSession&, const TurnArgs&, const platform::CancellationToken&, ingress::SessionIngress&) override
    {
        return StepContinue {};
    }
    std::expected<BindingStep, RunError> switch_model_binding(AgentSession&, ingress::IngressItem, const TurnArgs&, const platform::CancellationToken&, ingress::SessionIngress&) override
    {
        return StepContinue {};
    }
    std::expected<BindingStep, RunError> compact_on_request(AgentSession&, const TurnArgs&, const platform::CancellationToken&, ingress::SessionIngress&) override
    {
        return StepContinue {};
    }
    std::expected<void, RunError> apply_design_write_back(AgentSession&, ingress::IngressItem) override { return {}; }
    std::expected<RulingOutcome, RunError> apply_escalation_ruling(AgentSession&, const platform::CancellationToken&, const platform::CancellationToken&,
                                                                   ingress::IngressItem&) override
    {
        auto outcome = std::move(rulings.front());
        rulings.pop_front();
        return outcome;
    }
    std::expected<void, RunError> resume_pending_handoff(AgentSession&) override { return {}; }
    std::expected<bool, RunError> perform_compaction(AgentSession&, std::string, const platform::CancellationToken&) override { return true; }
    std::expected<BoundaryStep, RunError> turn_boundary(AgentSession&, ingress::SessionIngress*, const TurnArgs&,
                                                        const platform::CancellationToken&, const platform::CancellationToken&) override
    {
        return BoundaryContinue {};
    }
    std::expected<void, RunError> count_down_handoff_budget(AgentSession&) override { return {}; }
    std::expected<OverflowStep, RunError> on_context_overflow(AgentSession&, const model_call::ModelCallFailure& failure, std::uint32_t&,
                                                              const platform::CancellationToken&, const platform::CancellationToken&) override
    {
        return TurnFlow {TurnFlow::Failed {failure.reason}};
    }
    std::expected<ReadBeforeVerdict, RunError> check_read_before(AgentSession&, const vaziror_ururu::PermissionSubject&, const platform::CancellationToken&) override
    {
        return ReadBeforePass {};
    }
    std::expected<ToolFlow, RunError> file_escalation(AgentSession&, EventSeq, HumanEscalation escalation, std::optional<gate::ApprovalRank>,
                                                      Parking) override
    {
        filed.push_back(escalation);
        return ToolFlow {ToolFlow::Escalated {"escalated"}};
    }
    std::expected<ToolFlow, RunError> post_questions(AgentSession&, EventSeq, const vaziror_ururu::ToolCallError&) override
    {
        return ToolFlow {ToolFlow::QuestionPosed {"a question"}};
    }
};

class FakeNotifier final : public SessionNotifier {
public:
    std::vector<std::pair<RulerProvenance, TurnOutcome>> rulers;
    void escalation_parked(EventSeq, std::string_view) override { }
    void report_to_ruler(const RulerProvenance& ruler, const TurnOutcome& outcome) override { rulers.emplace_back(ruler, outcome); }
};

// A writer handle whose writer is gone: every append fails with WriterChannelClosed.
inline zerudur_events::writer::EventWriterHandle closed_writer(const zerudur_events::writer::EventWriterHandle& like)
{
    auto [jobs, receiver] = platform::make_bounded_channel<zerudur_events::writer::WriterJob>(1);
    {
        auto dropped = std::move(receiver);
    }
    auto [seq_sender, last_seq] = platform::make_watch<zerudur_events::EventSeq>(0);
    auto shared = std::make_shared<zerudur_events::writer::WriterShared>(
        zerudur_events::writer::WriterShared {.path = like.path(), .last_seq = last_seq, .scope = like.scope()});
    return zerudur_events::writer::EventWriterHandle(std::move(jobs), std::move(shared));
}

// Puts a writer handle in place of the session's. Destroyed and rebuilt rather than assigned: the
// handle's move assignment releases its join guard before its job sender, so assigning over the last
// clone of a live writer waits for a thread that is still fed.
inline void replace_writer(zerudur_events::writer::EventWriterHandle& slot, zerudur_events::writer::EventWriterHandle replacement)
{
    std::destroy_at(&slot);
    std::construct_at(&slot, std::move(replacement));
}

struct Harness {
    platform_test::TempDir dir;
    std::filesystem::path log_path;
    // The session owns its model and steps; the harness keeps a view of each to script and inspect.
    FakeModel* model = nullptr;
    std::shared_ptr<FakeGate> gate = std::make_shared<FakeGate>();
    FakeSteps* steps = nullptr;
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    std::unique_ptr<AgentSession> session;
    std::optional<ingress::IngressSender> sender;
    std::optional<ingress::SessionIngress> ingress;
    platform::CancellationToken cancel;

    explicit Harness(FakeTools::OnCall on_call = {}, std::vector<std::string> tool_names = {"Read", "Write", "Shell"})
    {
        const auto task = zerudur_events::TaskId {zerudur_events::new_v7_uuid()};
        const auto folder = dir.path() / ("task-" + task.to_string());
        std::filesystem::create_directories(folder);
        log_path = folder / "events.db";
        auto log = zerudur_events::writer::EventLog::open(log_path, zerudur_events::store::LogScope::task(task));
        if (!log.has_value())
            throw std::runtime_error(log.error().to_string());
        auto gate_reader = zerudur_events::reader::EventReader::open(log_path);
        if (!on_call)
            on_call = [](std::string_view, const nlohmann::json&, const platform::CancellationToken&) -> vaziror_ururu::ToolResult {
                return vaziror_ururu::ToolOutput::plain("ok");
            };
        auto owned_model = std::make_unique<FakeModel>();
        model = owned_model.get();
        auto owned_steps = std::make_unique<FakeSteps>();
        steps = owned_steps.get();
        session = std::make_unique<AgentSession>(AgentSession {
            .components = SessionComponents {
                .actor_id = "agent:ada-1:worker",
                .session_handle = "ada-1",
                .writer = log->writer,
                .reader = std::move(log->reader),
                .log = std::move(*log),
                .gate_reader = std::make_shared<model::SessionLogReader>(std::move(*gate_reader)),
                .model = std::move(owned_model),
                .binding = model,
                .tools = std::make_shared<FakeTools>(tool_names, std::move(on_call)),
                .tool_names = tool_names,
                .gate = gate,
                .steps = std::move(owned_steps),
                .blocking_pool = std::make_shared<platform::BlockingPool>("run-test", 2),
                .notifier = notifier,
                .working_directory = dir.path(),
            },
        });
        auto [made_sender, made_ingress] = ingress::SessionIngress::create();
        sender.emplace(std::move(made_sender));
        ingress.emplace(std::move(made_ingress));
    }

    // Takes the session's model out, for a test model that wraps it; the caller installs its own.
    std::unique_ptr<FakeModel> release_model()
    {
        session->components.binding = nullptr;
        return std::unique_ptr<FakeModel>(static_cast<FakeModel*>(session->components.model.release()));
    }

    // Appends under the operator's actor id, as a delivery or a tool would.
    zerudur_events::EventSeq seed(schema::EventPayload payload)
    {
        auto seq = session->components.writer.append(std::move(payload), "operator:desktop");
        if (!seq.has_value())
            throw std::runtime_error(seq.error().to_string());
        return *seq;
    }

    RunId seed_run()
    {
        RunId id {zerudur_events::new_v7_uuid()};
        seed(schema::RunStarted {.run_id = id});
        return id;
    }

    [[nodiscard]] std::vector<zerudur_events::reader::StoredEvent> events() const
    {
        auto reader = zerudur_events::reader::EventReader::open(log_path);
        auto all = reader->all_events();
        return all.has_value() ? *all : std::vector<zerudur_events::reader::StoredEvent> {};
    }

    [[nodiscard]] std::vector<std::string> kinds() const
    {
        std::vector<std::string> out;
        for (const auto& event : events())
            out.push_back(event.kind);
        return out;
    }

    void send(ingress::IngressItem item) { ASSERT_TRUE(sender->send(std::move(item)).has_value()); }
};

inline schema::PromptSource operator_source() { return schema::PromptSource {schema::PromptSource::Operator {.channel = "desktop"}}; }
inline schema::PromptSource agent_source(std::string handle)
{
    return schema::PromptSource {schema::PromptSource::Agent {.handle = std::move(handle), .role = schema::SenderRole::Leader}};
}

// A turn input with a reply channel.
inline std::pair<ingress::IngressItem, ingress::ReplyReceiver> prompt(std::string text, schema::PromptSource source = operator_source())
{
    auto [reply, receiver] = platform::make_oneshot<ingress::IngressReply>();
    auto item = ingress::make_item(ingress::MessageKind {}, std::move(source), std::move(text));
    item.reply.emplace(std::move(reply));
    return {std::move(item), std::move(receiver)};
}

} // namespace zerudur_core::run::test
