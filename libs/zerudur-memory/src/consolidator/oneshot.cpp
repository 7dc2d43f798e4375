#include "zerudur_memory/consolidator/oneshot.h"

#include "zerudur_core/model/chat_request.h"
#include "zerudur_core/model/chat_stream.h"

#include "platform/codec/value_decode.h"

#include <fmt/core.h>

#include <algorithm>

namespace zerudur_memory::consolidator {

namespace {

using namespace zerudur_core::model;
namespace gate = zerudur_core::gate;
using Kind = OneshotErrorKind;

constexpr std::uint32_t kIncompleteTurnLimit = 3;
constexpr std::uint32_t kEmptyCallTurnLimit = 3;
constexpr std::uint32_t kRefusedSubmissionLimit = 5;
constexpr std::uint32_t kConsecutiveBlockLimit = 3;
constexpr std::uint32_t kTotalBlockLimit = 20;

OneshotError error_of(Kind kind, std::string text = {}, std::string tool = {}, std::uint32_t count = 0)
{
    return OneshotError { kind, std::move(text), std::move(tool), count };
}

JsonValue to_value(const nlohmann::json& json)
{
    auto parsed = platform::codec::parse_json_value(json.dump());
    return parsed ? std::move(*parsed) : JsonValue {};
}

nlohmann::json to_json(const JsonValue& value) { return nlohmann::json::parse(platform::codec::to_json_text(value), nullptr, false); }

struct Turn {
    std::string text {};
    std::vector<ToolCall> calls {};
    std::optional<JsonValue> reasoning {};
    std::optional<FinishReason> finish {};
};

} // namespace

std::string OneshotError::to_string() const
{
    switch (kind) {
    case Kind::Model:
        return text;
    case Kind::NoSubmission:
        return fmt::format("the model ended its turn without calling `{}`", tool);
    case Kind::ProviderFault:
        return fmt::format("provider fault: {}", text);
    case Kind::ContentFiltered:
        return "the provider's content filter stopped the response (finish_reason=content_filter)";
    case Kind::SubmissionsRefused:
        return fmt::format("`{}` refused {} submissions and none were committable; the last: {}", tool, count, text);
    case Kind::AbortedOnSafety:
        return fmt::format("aborted on safety: {}", text);
    case Kind::LeaseLost:
        return fmt::format("lease lost: {}", text);
    case Kind::NeedsAuthority:
        return fmt::format("`{}` requires an authority a background one-shot does not have: {}", tool, text);
    case Kind::Cancelled:
        return "cancelled";
    }
    return "cancelled";
}

std::expected<nlohmann::json, OneshotError> oneshot_model_call(std::string user_text, ModelCalls& model, const std::string& system_prompt,
    const OneshotContext& context, std::string_view submit_tool, const platform::CancellationToken& cancel)
{
    std::vector<ChatMessage> messages { plain_message(ChatRole::System, system_prompt), plain_message(ChatRole::User, std::move(user_text)) };
    std::vector<ToolDefinition> definitions;
    std::string offered;
    for (const auto& tool : context.tools) {
        definitions.push_back({ std::string(tool->name()), std::string(tool->description()), to_value(tool->input_schema()) });
        offered += (offered.empty() ? "" : ", ") + std::string(tool->name());
    }
    auto find_tool = [&](std::string_view name) -> const vaziror_ururu::Tool* {
        for (const auto& tool : context.tools)
            if (tool->name() == name)
                return tool.get();
        return nullptr;
    };

    std::uint32_t consecutive_blocks = 0;
    std::uint32_t total_blocks = 0;
    std::uint32_t empty_call_turns = 0;
    std::uint32_t incomplete_turns = 0;
    std::uint32_t refused_submissions = 0;

    while (true) {
        if (cancel.is_cancelled())
            return std::unexpected(error_of(Kind::Cancelled));
        if (context.lease_check)
            if (auto held = context.lease_check(); !held)
                return std::unexpected(error_of(Kind::LeaseLost, held.error()));
        auto stream = model.chat(ChatRequest { .messages = messages, .tools = definitions }, cancel.stop_token());
        if (!stream)
            return std::unexpected(error_of(Kind::Model, stream.error().to_string()));
        Turn turn;
        while (true) {
            auto item = stream->recv(cancel.stop_token());
            if (cancel.is_cancelled())
                return std::unexpected(error_of(Kind::Cancelled));
            if (!item)
                break; // the stream ended
            if (!*item)
                return std::unexpected(error_of(Kind::Model, item->error().to_string()));
            std::visit(
                [&](auto& event) {
                    using T = std::decay_t<decltype(event)>;
                    if constexpr (std::is_same_v<T, ChatTextDelta>)
                        turn.text += event.text;
                    else if constexpr (std::is_same_v<T, ChatReasoningDetails>)
                        turn.reasoning = std::move(event.details);
                    else if constexpr (std::is_same_v<T, ChatToolCall>)
                        turn.calls.push_back(std::move(event.call));
                    else if constexpr (std::is_same_v<T, ChatFinish>)
                        turn.finish = event.reason;
                },
                **item);
        }

        if (!turn.finish || *turn.finish == FinishReason::Length || *turn.finish == FinishReason::Other) {
            if (++incomplete_turns < kIncompleteTurnLimit)
                continue;
            auto reason = !turn.finish ? "none" : *turn.finish == FinishReason::Length ? "length" : "error";
            return std::unexpected(error_of(Kind::ProviderFault,
                fmt::format("the model ended {} turns incomplete (finish_reason={}) without a submission", kIncompleteTurnLimit, reason)));
        }
        if (*turn.finish == FinishReason::ContentFilter)
            return std::unexpected(error_of(Kind::ContentFiltered));
        if (turn.calls.empty()) {
            if (*turn.finish == FinishReason::ToolCalls) {
                if (++empty_call_turns < kEmptyCallTurnLimit)
                    continue;
                return std::unexpected(error_of(Kind::ProviderFault,
                    fmt::format("the model ended {} turns declaring tool calls but streaming none (finish_reason=tool_calls with an empty "
                                "tool-call set)",
                        kEmptyCallTurnLimit)));
            }
            return std::unexpected(error_of(Kind::NoSubmission, {}, std::string(submit_tool)));
        }
        empty_call_turns = 0;
        incomplete_turns = 0;
        messages.push_back(assistant_message(turn.text, turn.calls, turn.reasoning));

        for (const auto& call : turn.calls) {
            if (cancel.is_cancelled())
                return std::unexpected(error_of(Kind::Cancelled));
            auto arguments = to_json(call.args);
            auto tool_context = context.tool_context;
            std::string result;
            const auto* tool = find_tool(call.name);
            if (tool == nullptr) {
                result = definitions.empty() ? fmt::format("unknown tool: {} — this session exposes no tools", call.name)
                                             : fmt::format("unknown tool: {}. Available tools: {}", call.name, offered);
                messages.push_back(tool_result_message(call.id, std::move(result)));
                continue;
            }
            auto subject = tool->permission_subject(arguments);
            std::optional<gate::GateDecision> decision = gate::GateDecision { gate::decision::Allow {} };
            if (context.gate) {
                gate::GateCall gate_call { .tool_name = call.name,
                    .subject = subject,
                    .arguments = arguments,
                    .context = tool_context,
                    .actor = context.actor,
                    .source = gate::pending_source::Transcript { messages, call.id } };
                decision = context.gate->judge_call(gate_call).wait(cancel.stop_token());
            }
            if (!decision)
                return std::unexpected(error_of(Kind::Cancelled));
            bool allowed = false;
            std::visit(
                [&](const auto& ruling) {
                    using T = std::decay_t<decltype(ruling)>;
                    if constexpr (std::is_same_v<T, gate::decision::Allow>) {
                        consecutive_blocks = 0;
                        allowed = true;
                    } else if constexpr (std::is_same_v<T, gate::decision::Deny>) {
                        result = ruling.reason;
                        if (ruling.by_classifier) {
                            ++consecutive_blocks;
                            ++total_blocks;
                        }
                    } else if constexpr (std::is_same_v<T, gate::decision::Escalate>) {
                        result = fmt::format("{} — approval is unavailable in a background one-shot, so this action cannot run. Proceed without it.",
                            ruling.text);
                    } else {
                        result = fmt::format("`{}` is held by `{}`, so this write is deferred. A background one-shot cannot wait on a claim; proceed "
                                             "without it.",
                            ruling.path, ruling.holder);
                    }
                },
                *decision);
            if (consecutive_blocks >= kConsecutiveBlockLimit)
                return std::unexpected(error_of(Kind::AbortedOnSafety,
                    fmt::format("{} consecutive safety-classifier blocks in this one-shot; the last was: {}", kConsecutiveBlockLimit, result)));
            if (total_blocks >= kTotalBlockLimit)
                return std::unexpected(error_of(Kind::AbortedOnSafety,
                    fmt::format("{} total safety-classifier blocks in this one-shot; the last was: {}", kTotalBlockLimit, result)));
            if (!allowed) {
                messages.push_back(tool_result_message(call.id, std::move(result)));
                continue;
            }
            auto outcome = tool->execute(arguments, tool_context, cancel);
            if (!outcome) {
                const auto& failure = outcome.error();
                switch (failure.kind) {
                case vaziror_ururu::ToolCallErrorKind::Cancelled:
                    return std::unexpected(error_of(Kind::Cancelled));
                case vaziror_ururu::ToolCallErrorKind::Escalated:
                    return std::unexpected(error_of(Kind::NeedsAuthority, failure.tool, call.name));
                case vaziror_ururu::ToolCallErrorKind::QuestionsPosed:
                    return std::unexpected(error_of(Kind::NeedsAuthority, fmt::format("{} question(s) posed", failure.count), call.name));
                default:
                    result = failure.to_string();
                }
            } else {
                if (call.name == submit_tool && !outcome->is_error())
                    return arguments;
                result = outcome->text;
            }
            if (call.name == submit_tool && ++refused_submissions >= kRefusedSubmissionLimit)
                return std::unexpected(error_of(Kind::SubmissionsRefused, result, call.name, refused_submissions));
            messages.push_back(tool_result_message(call.id, std::move(result)));
        }
    }
}

} // namespace zerudur_memory::consolidator
