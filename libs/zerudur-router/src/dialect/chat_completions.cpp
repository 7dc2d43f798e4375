#include "dialect/chat_completions.h"

#include "zerudur_events/schema/json_bridge.h"
#include "platform/try.h"
#include "dialect/reasoning.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

using zerudur_events::schema::from_wire_json;
using zerudur_events::schema::to_wire_json;

namespace zerudur_router::dialect {

namespace {

using zerudur_core::model::BlocksContent;
using zerudur_core::model::ChatMessage;
using zerudur_core::model::TextContent;
using zerudur_core::model::ToolDefinition;

// A JSON string token: the standard's escapes, control characters as short escapes or \u00xx.
// Throws nlohmann's type_error on text that is not UTF-8; callers turn that into their ConfigError.
void append_string(std::string& out, std::string_view text) { out += nlohmann::json(text).dump(); }

void append_value(std::string& out, const JsonValue& value) { out += to_wire_json(value).dump(); }

void append_canonical_message(std::string& out, const ChatMessage& message)
{
    out += "{\"role\":";
    out += std::to_string(static_cast<unsigned>(message.role));
    out += ",\"content\":";
    if (const auto* text = std::get_if<TextContent>(&message.content)) {
        out += "{\"Text\":";
        append_string(out, text->text);
        out += '}';
    } else {
        out += "{\"Blocks\":[";
        const auto& blocks = std::get<BlocksContent>(message.content).blocks;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (i > 0)
                out += ',';
            append_string(out, blocks[i].text);
        }
        out += "]}";
    }
    out += ",\"tool_calls\":[";
    for (std::size_t i = 0; i < message.tool_calls.size(); ++i) {
        const auto& call = message.tool_calls[i];
        if (i > 0)
            out += ',';
        out += "{\"id\":";
        append_string(out, call.id);
        out += ",\"name\":";
        append_string(out, call.name);
        out += ",\"args\":";
        append_value(out, call.args);
        out += '}';
    }
    out += "],\"tool_call_id\":";
    if (message.tool_call_id.has_value())
        append_string(out, *message.tool_call_id);
    else
        out += "null";
    out += '}';
}

void append_canonical_tool(std::string& out, const ToolDefinition& tool)
{
    out += "{\"name\":";
    append_string(out, tool.name);
    out += ",\"description\":";
    append_string(out, tool.description);
    out += ",\"parameters\":";
    append_value(out, tool.parameters);
    out += '}';
}

nlohmann::json encode_chat_message(const ChatMessage& message)
{
    nlohmann::json encoded = nlohmann::json::object();
    encoded["role"] = zerudur_core::model::role_name(message.role);
    if (const auto* text = std::get_if<TextContent>(&message.content)) {
        if (!text->text.empty() || message.tool_calls.empty())
            encoded["content"] = text->text;
        else
            encoded["content"] = nullptr;
    } else {
        // Blocks carry no cache mark in the conversation model, so no part carries cache_control;
        // Anthropic models get the request-level mark instead.
        nlohmann::json parts = nlohmann::json::array();
        for (const auto& block : std::get<BlocksContent>(message.content).blocks)
            parts.push_back({{"text", block.text}, {"type", "text"}});
        encoded["content"] = std::move(parts);
    }
    if (!message.tool_calls.empty()) {
        nlohmann::json calls = nlohmann::json::array();
        for (const auto& call : message.tool_calls)
            calls.push_back(chat_tool_call_object(call));
        encoded["tool_calls"] = std::move(calls);
    }
    if (message.reasoning_details.has_value()) {
        if (const auto* items = std::get_if<JsonValue::Array>(&message.reasoning_details->value)) {
            const auto accepted = replayable_reasoning_copies(EndpointKind::Openrouter, *items);
            if (!accepted.empty()) {
                nlohmann::json details = nlohmann::json::array();
                for (const auto& item : accepted)
                    details.push_back(to_wire_json(item));
                encoded["reasoning_details"] = std::move(details);
            }
        } else {
            encoded["reasoning_details"] = to_wire_json(*message.reasoning_details);
        }
    }
    if (message.tool_call_id.has_value())
        encoded["tool_call_id"] = *message.tool_call_id;
    return encoded;
}

nlohmann::json encode_chat_tool(const ToolDefinition& tool)
{
    return {
        {"function", {{"description", tool.description}, {"name", tool.name}, {"parameters", to_wire_json(tool.parameters)}}},
        {"type", "function"},
    };
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

std::expected<void, RouterError> validate_chat_request(const ChatRequest& request)
{
    if (request.messages.empty())
        return std::unexpected(RouterError::config_error("chat request requires at least one message"));
    return {};
}

bool is_anthropic_model(std::string_view slug)
{
    std::string_view vendor = slug.substr(0, slug.find('/'));
    if (vendor.starts_with('~'))
        vendor.remove_prefix(1);
    return !vendor.empty() && equals_ignoring_ascii_case(vendor, "anthropic");
}

std::expected<std::string, RouterError> canonical_request_text(const ModelBinding& binding, const ChatRequest& request)
{
    try {
        std::string out;
        out += '{';
        if (binding.kind != EndpointKind::Openrouter) {
            out += "\"kind\":";
            append_string(out, redozuv_ivadidad::endpoint_kind_name(binding.kind));
            out += ',';
        }
        out += "\"model\":";
        append_string(out, binding.model);
        out += ",\"upstream\":";
        append_string(out, binding.upstream);
        out += ",\"effort\":";
        if (binding.effort.has_value())
            append_string(out, *binding.effort);
        else
            out += "null";
        out += ",\"max_tokens\":";
        out += request.max_tokens.has_value() ? std::to_string(*request.max_tokens) : std::string("null");
        out += ",\"reasoning\":";
        out += request.reasoning ? "true" : "false";
        out += ",\"messages\":[";
        for (std::size_t i = 0; i < request.messages.size(); ++i) {
            if (i > 0)
                out += ',';
            append_canonical_message(out, request.messages[i]);
        }
        out += "],\"tools\":[";
        for (std::size_t i = 0; i < request.tools.size(); ++i) {
            if (i > 0)
                out += ',';
            append_canonical_tool(out, request.tools[i]);
        }
        out += "]}";
        return out;
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(RouterError::config_error(fmt::format("canonical request hash: {}", error.what())));
    }
}

std::expected<platform::Blake3Digest, RouterError> canonical_request_hash(const ModelBinding& binding, const ChatRequest& request)
{
    const std::string text = KV_TRY(canonical_request_text(binding, request));
    return platform::blake3_hash(std::string_view(text));
}

std::expected<nlohmann::json, RouterError> encode_chat_completions(const ModelBinding& binding, const ChatRequest& request,
                                                                   bool allow_provider_fallback)
{
    warn_withheld_reasoning(EndpointKind::Openrouter, request.messages);
    const bool anthropic = is_anthropic_model(binding.model);

    nlohmann::json body = nlohmann::json::object();
    body["model"] = binding.model;
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& message : request.messages)
        messages.push_back(encode_chat_message(message));
    body["messages"] = std::move(messages);
    if (request.max_tokens.has_value())
        body["max_tokens"] = *request.max_tokens;

    nlohmann::json reasoning = {{"enabled", request.reasoning}, {"exclude", false}};
    if (request.reasoning) {
        if (anthropic)
            body["verbosity"] = binding.effort.value_or("max");
        else if (binding.effort.has_value())
            reasoning["effort"] = *binding.effort;
    }
    body["reasoning"] = std::move(reasoning);
    body["stream"] = true;
    body["provider"] = {{"allow_fallbacks", allow_provider_fallback}, {"order", nlohmann::json::array({binding.upstream})}};
    if (anthropic)
        body["cache_control"] = {{"type", "ephemeral"}};
    if (!request.tools.empty()) {
        nlohmann::json tools = nlohmann::json::array();
        for (const auto& tool : request.tools)
            tools.push_back(encode_chat_tool(tool));
        body["tools"] = std::move(tools);
        body["tool_choice"] = "auto";
    }

    // Text that is not UTF-8 only shows when the tree is written; find out now, before anything is
    // sent, rather than when the driver writes the body.
    try {
        (void)body.dump();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(RouterError::config_error(fmt::format("openrouter request serialize: {}", error.what())));
    }
    return body;
}

} // namespace zerudur_router::dialect
