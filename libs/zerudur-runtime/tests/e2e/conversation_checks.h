// What the end-to-end tests look for in a conversation and how they wait for it: the fake
// provider's milestones, tool calls and results in a request's messages, the operator's question
// and its answer, and polling with a limit instead of sleeping on a guess.
#pragma once

#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_runtime/registry/registry.h"

#include "platform/process.h"
#include "platform/oneshot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zerudur_runtime::e2e {

// Named points the fake's handler reaches or waits for.
class Milestones {
public:
    void reach(const std::string& name)
    {
        {
            std::lock_guard lock(m_mutex);
            m_reached.insert(name);
        }
        m_changed.notify_all();
    }
    [[nodiscard]] bool wait_for(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_reached.contains(name); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<std::string> m_reached;
};

// True when the conversation holds a tool result answering the call with this id.
inline bool has_tool_result(const nlohmann::json& messages, std::string_view call_id)
{
    for (const auto& message : messages)
        if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == call_id)
            return true;
    return false;
}

// True when an assistant message of the conversation made the call with this id.
inline bool has_tool_call(const nlohmann::json& messages, std::string_view call_id)
{
    for (const auto& message : messages)
        if (message.contains("tool_calls") && message["tool_calls"].is_array())
            for (const auto& call : message["tool_calls"])
                if (call.value("id", "") == call_id)
                    return true;
    return false;
}

inline bool mentions(const nlohmann::json& messages, std::string_view text) { return messages.dump().find(text) != std::string::npos; }

inline void git(const std::filesystem::path& folder, std::vector<std::string> args)
{
    auto output = platform::run_process(platform::ProcessOptions {.program = "git", .args = std::move(args), .working_directory = folder});
    ASSERT_TRUE(output.has_value() && output->exit.status.success());
}

// Polls `check` for up to 30 seconds; the answer is whether it came true.
template <typename Check>
bool eventually(Check check)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (check())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return check();
}

// The operator's message to a session, and the answer the session gives it.
inline std::optional<std::string> ask(registry::StandardCoordinatorRegistry& registry, const std::string& handle, std::string text)
{
    auto [reply, answered] = platform::make_oneshot<zerudur_core::ingress::IngressReply>();
    auto item = zerudur_core::ingress::make_item(
        zerudur_core::ingress::MessageKind {},
        zerudur_events::schema::PromptSource {zerudur_events::schema::PromptSource::Operator {.channel = "desktop"}}, std::move(text));
    item.reply = std::move(reply);
    auto delivered = registry.deliver_operator_message(handle, std::move(item)).get();
    if (!delivered) {
        ADD_FAILURE() << "delivery failed: " << delivered.error().to_string();
        return std::nullopt;
    }
    auto answer = answered.recv_until(platform::Deadline::after(std::chrono::seconds(30)), {});
    if (!answer || !answer->has_value())
        return std::nullopt;
    return **answer;
}

} // namespace zerudur_runtime::e2e
