#include "vaziror_ururu/tool.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace vaziror_ururu {

namespace {

struct KindText {
    ToolCallErrorKind kind;
    std::string_view text;
};

// The texts the model reads; the order of the placeholders follows the fields of ToolCallError.
constexpr std::array kKindTexts {
    KindText {ToolCallErrorKind::UnknownTool, "unknown tool: {}"},
    KindText {ToolCallErrorKind::InvalidArguments, "invalid arguments for `{}`: {}"},
    KindText {ToolCallErrorKind::PermissionDenied, "permission denied for `{}`: {}"},
    KindText {ToolCallErrorKind::DeferredByClaim, "write via `{}` to `{}` deferred behind `{}`'s claim"},
    KindText {ToolCallErrorKind::Cancelled, "tool `{}` cancelled before completion"},
    KindText {ToolCallErrorKind::Escalated, "escalated: {}"},
    KindText {ToolCallErrorKind::QuestionsPosed, "{} question(s) posed to the user"},
    KindText {ToolCallErrorKind::DispatchFailed, "tool `{}` failed to dispatch: {}"},
};

} // namespace

std::optional<subject::CommandDetail> tool_arg_command(const nlohmann::json& arguments, std::uint32_t kind)
{
    if (!arguments.is_object())
        return std::nullopt;
    auto found = arguments.find("command");
    if (found == arguments.end() || !found->is_string())
        return std::nullopt;
    return subject::CommandDetail {.command = found->get<std::string>(), .kind = kind};
}

ToolOutput ToolOutput::plain(std::string text)
{
    ToolOutput output;
    output.text = std::move(text);
    return output;
}

ToolOutput ToolOutput::failure(std::string message)
{
    ToolOutput output;
    output.error = message;
    output.text = std::move(message);
    return output;
}

ToolOutput ToolOutput::with_file_change(FileChange change) &&
{
    file_change = std::move(change);
    return std::move(*this);
}

ToolOutput ToolOutput::with_observed_file(ObservedFile observed) &&
{
    observed_file = std::move(observed);
    return std::move(*this);
}

ToolOutput ToolOutput::with_todos(std::vector<TodoItem> list) &&
{
    todos = std::move(list);
    return std::move(*this);
}

std::string_view display_template(ToolCallErrorKind kind)
{
    for (const auto& entry : kKindTexts) {
        if (entry.kind == kind)
            return entry.text;
    }
    return "tool call failed";
}

ToolCallError ToolCallError::unknown_tool(std::string name)
{
    return {.kind = ToolCallErrorKind::UnknownTool, .tool = std::move(name)};
}

ToolCallError ToolCallError::invalid_arguments(std::string tool, std::string message)
{
    return {.kind = ToolCallErrorKind::InvalidArguments, .tool = std::move(tool), .message = std::move(message)};
}

ToolCallError ToolCallError::cancelled(std::string tool)
{
    return {.kind = ToolCallErrorKind::Cancelled, .tool = std::move(tool)};
}

ToolCallError ToolCallError::dispatch_failed(std::string tool, std::string message)
{
    return {.kind = ToolCallErrorKind::DispatchFailed, .tool = std::move(tool), .message = std::move(message)};
}

std::string ToolCallError::to_string() const
{
    auto text = fmt::runtime(display_template(kind));
    switch (kind) {
    case ToolCallErrorKind::UnknownTool:
    case ToolCallErrorKind::Cancelled:
    case ToolCallErrorKind::Escalated:
        return fmt::format(text, tool);
    case ToolCallErrorKind::InvalidArguments:
    case ToolCallErrorKind::PermissionDenied:
    case ToolCallErrorKind::DispatchFailed:
        return fmt::format(text, tool, message);
    case ToolCallErrorKind::DeferredByClaim:
        return fmt::format(text, tool, message, holder);
    case ToolCallErrorKind::QuestionsPosed:
        return fmt::format(text, count);
    }
    return std::string(display_template(kind));
}

ToolContext ToolContext::with_output_sink(std::shared_ptr<ToolOutputSink> sink, std::string tag) &&
{
    output_sink = std::move(sink);
    output_tag = std::move(tag);
    return std::move(*this);
}

void ToolContext::emit_output(std::string_view chunk) const
{
    if (output_sink)
        output_sink->emit(output_tag, chunk);
}

PermissionSubject Tool::permission_subject(const nlohmann::json&) const
{
    return subject::None {};
}

} // namespace vaziror_ururu
