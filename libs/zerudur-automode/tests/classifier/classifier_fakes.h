// A scripted classifier model for tests: each call takes the next scripted reply — a failure to
// start, a complete stream, or a stream that never ends — and records the request it was given.
#pragma once

#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include "zerudur_automode/classifier/safety_classifier.h"

namespace zerudur_automode::classifier::testing {

namespace model = zerudur_core::model;

struct StalledStream {};
using ScriptedReply = std::variant<RouterError, std::vector<model::ChatStreamResult>, StalledStream>;

inline std::vector<model::ChatStreamResult> answer(std::string text, model::FinishReason finish = model::FinishReason::Stop)
{
    return {model::ChatStreamEvent {model::ChatTextDelta {.text = std::move(text)}},
        model::ChatStreamEvent {model::ChatUsage {}}, model::ChatStreamEvent {model::ChatFinish {.reason = finish}}};
}

class ScriptedModel final : public ClassifierModel {
public:
    explicit ScriptedModel(std::vector<ScriptedReply> replies)
        : m_replies(replies.begin(), replies.end())
    {
    }

    std::expected<model::ChatStream, RouterError> start(const ClassifierModelRequest& request, std::stop_token) override
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        if (m_replies.empty())
            return std::unexpected(RouterError::config_error("the script ran out of replies"));
        auto reply = std::move(m_replies.front());
        m_replies.pop_front();
        if (auto* error = std::get_if<RouterError>(&reply))
            return std::unexpected(std::move(*error));
        auto [sender, receiver] = platform::make_unbounded_channel<model::ChatStreamResult>();
        if (std::holds_alternative<StalledStream>(reply)) {
            m_stalled.push_back(std::move(sender)); // kept open: the stream never ends
            return std::move(receiver);
        }
        for (auto& item : std::get<std::vector<model::ChatStreamResult>>(reply))
            (void)sender.try_send(std::move(item));
        return std::move(receiver);
    }

    std::vector<ClassifierModelRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    mutable std::mutex m_mutex;
    std::deque<ScriptedReply> m_replies;
    std::vector<ClassifierModelRequest> m_requests;
    std::vector<platform::Sender<model::ChatStreamResult>> m_stalled;
};

// Timing that never sleeps: each backoff is recorded and treated as fully slept.
struct RecordedSleeps {
    std::shared_ptr<std::vector<std::chrono::milliseconds>> delays = std::make_shared<std::vector<std::chrono::milliseconds>>();

    ClassifierTiming timing(std::chrono::milliseconds attempt_cap = std::chrono::milliseconds(60000)) const
    {
        return ClassifierTiming {.attempt_cap = attempt_cap,
            .sleep = [delays = delays](std::chrono::milliseconds delay, platform::Deadline, std::stop_token) {
                delays->push_back(delay);
                return true;
            }};
    }
};

} // namespace zerudur_automode::classifier::testing
