// The model's side of an end-to-end test: chat-completion replies streamed the way OpenRouter
// streams them (server-sent events, tool-call arguments split across chunks), for the fake server to
// answer with.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace zerudur_runtime::e2e {

inline std::string sse(const nlohmann::json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// One streamed reply asking for one tool call.
inline std::string tool_call_reply(std::string_view id, std::string_view name, const nlohmann::json& arguments)
{
    const std::string args = arguments.dump();
    const auto half = args.size() / 2;
    std::string body;
    body += sse({{"id", "gen-" + std::string(id)},
                 {"choices", {{{"delta", {{"tool_calls", {{{"index", 0}, {"id", id}, {"function", {{"name", name}, {"arguments", ""}}}}}}}}}}}});
    body += sse({{"choices", {{{"delta", {{"tool_calls", {{{"index", 0}, {"function", {{"arguments", args.substr(0, half)}}}}}}}}}}}});
    body += sse({{"choices", {{{"delta", {{"tool_calls", {{{"index", 0}, {"function", {{"arguments", args.substr(half)}}}}}}}}}}}});
    body += sse({{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", "tool_calls"}}}},
                 {"usage", {{"prompt_tokens", 200}, {"completion_tokens", 20}}}});
    body += "data: [DONE]\n\n";
    return body;
}

// One streamed reply with a final text.
inline std::string text_reply(std::string_view text)
{
    std::string body;
    body += sse({{"id", "gen-final"}, {"choices", {{{"delta", {{"content", text}}}}}}});
    body += sse({{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}}},
                 {"usage", {{"prompt_tokens", 300}, {"completion_tokens", 10}}}});
    body += "data: [DONE]\n\n";
    return body;
}

} // namespace zerudur_runtime::e2e
