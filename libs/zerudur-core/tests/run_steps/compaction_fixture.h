// What the compaction tests add to the run-loop harness: a model that records the compaction
// statuses it is told, a clock whose backoff waits return at once, and readers of the session's log.
#pragma once

#include "../run/run_fixture.h"
#include "zerudur_core/model/transcript.h"
#include "zerudur_core/run/steps/compaction.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zerudur_core::run::steps::compaction_test {

using run::test::FakeModel;
using run::test::Harness;
namespace schema = zerudur_events::schema;

// The harness's scripted model, with every compaction status it is told kept in order.
class StatusRecordingModel final : public model::ModelCalls, public model::BindingControl {
public:
    explicit StatusRecordingModel(std::unique_ptr<FakeModel> inner)
        : m_inner(std::move(inner))
    {
    }
    [[nodiscard]] std::vector<model::CompactionState> statuses() const
    {
        std::lock_guard lock(m_mutex);
        return m_statuses;
    }

    std::expected<model::ChatStream, model::RouterError> chat(model::ChatRequest request, std::stop_token stop) override
    {
        return m_inner->chat(std::move(request), std::move(stop));
    }
    std::expected<model::ChatStream, model::RouterError> chat_with_binding(model::ChatRequest request, redozuv_ivadidad::ModelBinding binding,
                                                                            std::stop_token stop) override
    {
        return m_inner->chat_with_binding(std::move(request), std::move(binding), std::move(stop));
    }
    void refresh_binding() override { m_inner->refresh_binding(); }
    void clear_cached_binding() override { m_inner->clear_cached_binding(); }
    void set_session_binding(std::optional<redozuv_ivadidad::ModelBinding> binding) override { m_inner->set_session_binding(std::move(binding)); }
    std::optional<redozuv_ivadidad::ModelBinding> router_binding() override { return m_inner->router_binding(); }
    std::optional<redozuv_ivadidad::ModelBinding> role_binding() override { return m_inner->role_binding(); }
    std::optional<redozuv_ivadidad::WakeBindingDirective> wake_directive() override { return m_inner->wake_directive(); }
    std::uint32_t context_window_for(std::optional<redozuv_ivadidad::ModelBinding> binding, std::stop_token stop) override
    {
        return m_inner->context_window_for(std::move(binding), std::move(stop));
    }
    void report_context_usage(std::uint32_t used, std::uint32_t window) override { m_inner->report_context_usage(used, window); }
    void report_compaction_state(model::CompactionState state) override
    {
        std::lock_guard lock(m_mutex);
        m_statuses.push_back(state);
    }
    void open_scope(const model::ScopeId& scope) override { m_inner->open_scope(scope); }
    void announce_scope(const model::ScopeId& scope) override { m_inner->announce_scope(scope); }
    void close_scope(const model::ScopeId& scope) override { m_inner->close_scope(scope); }
    std::uint32_t context_window() override { return m_inner->context_window(); }
    std::uint32_t context_window_warm(std::stop_token stop) override { return m_inner->context_window_warm(std::move(stop)); }

private:
    std::unique_ptr<FakeModel> m_inner;
    mutable std::mutex m_mutex;
    std::vector<model::CompactionState> m_statuses;
};

// A wall clock on a whole second (so the backoff has no jitter) and a wait that returns at once,
// after `on_sleep` has had its say: it returns whether the whole delay passed.
struct InstantClock {
    InstantClock() = default;
    InstantClock(const InstantClock&) = delete;
    InstantClock& operator=(const InstantClock&) = delete;

    std::vector<std::chrono::nanoseconds> delays;
    std::function<bool()> on_sleep = [] { return true; };
    model_call::BackoffClock clock {
        .now = [] { return std::chrono::system_clock::time_point {std::chrono::seconds(1'700'000'000)}; },
        .sleep = [this](std::chrono::nanoseconds delay, std::stop_token) {
            delays.push_back(delay);
            return on_sleep();
        },
    };
};

// The harness with the recording model installed and a system text to measure.
struct CompactionHarness : Harness {
    StatusRecordingModel* recording = nullptr;

    explicit CompactionHarness(run::test::FakeTools::OnCall on_call = {},
                               std::vector<std::string> tool_names = {"Read", "Write", "Shell", "Compact"})
        : Harness(std::move(on_call), std::move(tool_names))
    {
        auto owned = std::make_unique<StatusRecordingModel>(release_model());
        recording = owned.get();
        session->components.model = std::move(owned);
        session->components.binding = recording;
        session->components.base_system_text = "You are a careful worker.";
    }

    [[nodiscard]] std::vector<zerudur_events::reader::StoredEvent> of_kind(std::string_view kind) const
    {
        std::vector<zerudur_events::reader::StoredEvent> out;
        for (auto& event : events())
            if (event.kind == kind)
                out.push_back(std::move(event));
        return out;
    }

    [[nodiscard]] schema::Compaction last_compaction() const
    {
        const auto compactions = of_kind("compaction");
        if (compactions.empty())
            throw std::runtime_error("the log holds no compaction event");
        return std::get<schema::Compaction>(compactions.back().payload.value);
    }

    // The frame the next turn would see.
    [[nodiscard]] std::vector<model::ChatMessage> frame() const
    {
        auto reader = zerudur_events::reader::EventReader::open(log_path);
        auto messages = model::project_messages_since_compaction(*reader, session->components.base_system_text, session->components.session_handle);
        if (!messages.has_value())
            throw std::runtime_error(messages.error().to_string());
        return *messages;
    }
};

inline std::string text_of(const model::ChatMessage& message)
{
    const auto* text = std::get_if<model::TextContent>(&message.content);
    return text != nullptr ? text->text : std::string();
}

} // namespace zerudur_core::run::steps::compaction_test
