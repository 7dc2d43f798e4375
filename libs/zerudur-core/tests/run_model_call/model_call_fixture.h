// Fakes for the model-call tests: a session model that plays scripted openings, a clock whose sleeps
// are recorded instead of slept, an observer sink that can act on the deltas it sees, and a real
// event log in a temporary folder behind the session's append path.
#pragma once

#include "zerudur_core/model/session_model.h"
#include "run/model_call/model_call.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/writer/writer_handle.h"

#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace model_call_test {

namespace mc = zerudur_core::run::model_call;
namespace model = zerudur_core::model;
namespace schema = zerudur_events::schema;

// One opening of the model: an error, or a stream of these results. A held stream keeps its sending
// end open after its results, so that reading past them waits.
struct ScriptedStream {
    std::vector<model::ChatStreamResult> results;
    bool held = false;
};
using Opening = std::variant<model::RouterError, ScriptedStream>;

class ScriptedModel final : public model::ModelCalls, public model::BindingControl {
public:
    explicit ScriptedModel(std::vector<Opening> openings)
        : m_openings(openings.begin(), openings.end())
    {
    }

    int calls = 0;
    std::vector<std::optional<redozuv_ivadidad::ModelBinding>> bindings_used;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> usage_reports;
    std::vector<model::CompactionState> router_statuses;
    std::uint32_t window = 100'000;

    std::expected<model::ChatStream, model::RouterError> chat(model::ChatRequest, std::stop_token) override
    {
        bindings_used.push_back(std::nullopt);
        return open();
    }
    std::expected<model::ChatStream, model::RouterError> chat_with_binding(model::ChatRequest, redozuv_ivadidad::ModelBinding binding,
                                                                         std::stop_token) override
    {
        bindings_used.push_back(std::move(binding));
        return open();
    }
    void refresh_binding() override { }
    void clear_cached_binding() override { }
    void set_session_binding(std::optional<redozuv_ivadidad::ModelBinding>) override { }
    std::optional<redozuv_ivadidad::ModelBinding> router_binding() override { return std::nullopt; }
    std::optional<redozuv_ivadidad::ModelBinding> role_binding() override { return std::nullopt; }
    std::optional<redozuv_ivadidad::WakeBindingDirective> wake_directive() override { return std::nullopt; }
    std::uint32_t context_window_for(std::optional<redozuv_ivadidad::ModelBinding>, std::stop_token) override { return window; }
    void report_context_usage(std::uint32_t used, std::uint32_t context_window) override { usage_reports.emplace_back(used, context_window); }
    void report_compaction_state(model::CompactionState state) override { router_statuses.push_back(state); }
    void open_scope(const model::ScopeId&) override { }
    void announce_scope(const model::ScopeId&) override { }
    void close_scope(const model::ScopeId&) override { }
    std::uint32_t context_window() override { return window; }
    std::uint32_t context_window_warm(std::stop_token) override { return window; }

private:
    std::expected<model::ChatStream, model::RouterError> open()
    {
        ++calls;
        if (m_openings.empty())
            return std::unexpected(model::RouterError::config_error("the script has no more openings"));
        Opening opening = std::move(m_openings.front());
        m_openings.pop_front();
        if (auto* error = std::get_if<model::RouterError>(&opening))
            return std::unexpected(std::move(*error));
        auto& script = std::get<ScriptedStream>(opening);
        auto [sender, receiver] = platform::make_unbounded_channel<model::ChatStreamResult>();
        for (auto& result : script.results)
            EXPECT_TRUE(sender.send(std::move(result), {}).has_value());
        if (script.held)
            m_held.push_back(std::move(sender));
        return std::move(receiver);
    }

    std::deque<Opening> m_openings;
    std::vector<platform::Sender<model::ChatStreamResult>> m_held;
};

// A wall clock fixed at `now`; every sleep is recorded and runs `on_sleep` instead of waiting.
struct RecordingClock {
    std::chrono::system_clock::time_point now_point = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    std::vector<std::chrono::nanoseconds> sleeps;
    std::function<void()> on_sleep;
    mc::BackoffClock clock {
        .now = [this] { return now_point; },
        .sleep = [this](std::chrono::nanoseconds delay, std::stop_token) {
            sleeps.push_back(delay);
            if (on_sleep)
                on_sleep();
            return true;
        },
    };
};

// Records what it is told; `on_reasoning` and `on_answer` let a test act in the middle of a stream.
class RecordingSink final : public mc::ObserverSink {
public:
    std::vector<std::string> reasoning;
    std::vector<std::string> answers;
    std::vector<zerudur_events::EventSeq> thinking_seqs;
    std::vector<zerudur_events::EventSeq> reply_seqs;
    std::optional<mc::PendingNudge> nudge;
    std::vector<mc::PendingNudge> returned;
    std::function<void(std::string_view)> on_reasoning;
    std::function<void(std::string_view)> on_answer;

    void reasoning_delta(std::string_view text, bool) override
    {
        reasoning.emplace_back(text);
        if (on_reasoning)
            on_reasoning(text);
    }
    void answer_delta(std::string_view text) override
    {
        answers.emplace_back(text);
        if (on_answer)
            on_answer(text);
    }
    void thinking_block_recorded(zerudur_events::EventSeq seq) override { thinking_seqs.push_back(seq); }
    void reply_block_recorded(zerudur_events::EventSeq seq) override { reply_seqs.push_back(seq); }
    void tool_output_delta(zerudur_events::EventSeq, std::string_view) override { }
    std::optional<mc::PendingNudge> take_pending_nudge() override { return std::exchange(nudge, std::nullopt); }
    void return_nudge(mc::PendingNudge returned_nudge) override { returned.push_back(std::move(returned_nudge)); }
};

// A real task log; `fail_kind` makes the append path refuse one event kind as a closed writer would.
class SessionLog {
public:
    SessionLog()
    {
        const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
        m_path = zerudur_events::store::task_events_db_path(m_temp.path(), task);
        std::filesystem::create_directories(m_path.parent_path());
        auto opened = zerudur_events::writer::EventLog::open(m_path, zerudur_events::store::LogScope::task(task));
        EXPECT_TRUE(opened.has_value());
        m_log.emplace(std::move(opened).value());
    }

    std::string fail_kind;
    mc::AppendSessionEvent append = [this](schema::EventPayload payload) -> std::expected<zerudur_events::EventSeq, zerudur_events::EventStoreError> {
        if (!fail_kind.empty() && payload.kind() == fail_kind)
            return std::unexpected(zerudur_events::EventStoreError::writer_channel_closed());
        return m_log->writer.append(std::move(payload), "agent:esme-00001:worker");
    };

    [[nodiscard]] std::vector<zerudur_events::reader::StoredEvent> events() { return m_log->reader.all_events().value(); }
    [[nodiscard]] std::vector<std::string> kinds()
    {
        std::vector<std::string> kinds;
        for (const auto& event : events())
            kinds.push_back(event.kind);
        return kinds;
    }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    zerudur_events::writer::EventLog& log() { return *m_log; }

private:
    platform_test::TempDir m_temp;
    std::filesystem::path m_path;
    std::optional<zerudur_events::writer::EventLog> m_log;
};

inline model::ChatStreamResult thinking(std::string text) { return model::ChatReasoningDelta {std::move(text)}; }
inline model::ChatStreamResult reply(std::string text) { return model::ChatTextDelta {std::move(text)}; }
inline model::ChatStreamResult finish(model::FinishReason reason) { return model::ChatFinish {reason}; }
inline model::ChatStreamResult usage(std::uint32_t prompt, std::uint32_t completion)
{
    return model::ChatUsage {model::CallUsage {.prompt_tokens = prompt, .completion_tokens = completion}};
}
inline model::ChatStreamResult tool_call(std::string id, std::string name)
{
    schema::JsonValue::Object args;
    args.emplace("path", schema::JsonValue("a.txt"));
    return model::ChatToolCall {model::ToolCall {.id = std::move(id), .name = std::move(name), .args = schema::JsonValue(std::move(args))}};
}
inline model::ChatStreamResult stream_error(model::RouterError error) { return std::unexpected(std::move(error)); }

} // namespace model_call_test
