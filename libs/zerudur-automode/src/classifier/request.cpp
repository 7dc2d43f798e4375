#include "zerudur_automode/classifier/request.h"

#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "classifier/unicode_tables.h"
#include "platform/blake3.h"
#include "platform/hex.h"
#include "platform/utf8.h"
#include "gate/structural.h"
#include "zerudur_events/schema/json_bridge.h"
#include "zerudur_core/model/transcript.h"
#include "gate/structural.h"
#include "zerudur_events/schema/json_bridge.h"
#include "zerudur_events/schema/payload.h"

namespace zerudur_automode::classifier {

namespace schema = zerudur_events::schema;

namespace {

constexpr std::size_t kMcpMetadataBound = 65536;
constexpr std::size_t kReportCharacters = 200;

std::string_view relation_name(const std::optional<schema::BusRelation>& relation)
{
    return relation ? zerudur_core::model::bus_relation_name(*relation) : "unknown";
}

std::string json_string(std::string_view text)
{
    return render_json_compact(JsonValue(std::string(text)));
}

// Members in the order the classifier's prompt documents, not sorted.
std::string questions_json(const std::vector<schema::UserQuestion>& questions)
{
    std::string out = "[";
    for (std::size_t index = 0; index < questions.size(); ++index) {
        const auto& question = questions[index];
        if (index > 0)
            out += ',';
        out += fmt::format("{{\"questionId\":{},\"header\":{},\"prompt\":{},\"options\":[", json_string(question.question_id),
            json_string(question.header), json_string(question.prompt));
        for (std::size_t option_index = 0; option_index < question.options.size(); ++option_index) {
            if (option_index > 0)
                out += ',';
            out += fmt::format("{{\"label\":{},\"description\":{}}}", json_string(question.options[option_index].label),
                json_string(question.options[option_index].description));
        }
        out += fmt::format("],\"multiSelect\":{}}}", question.multi_select ? "true" : "false");
    }
    out += ']';
    return out;
}

std::string answers_json(const std::vector<schema::UserAnswer>& answers)
{
    std::string out = "[";
    for (std::size_t index = 0; index < answers.size(); ++index) {
        const auto& answer = answers[index];
        if (index > 0)
            out += ',';
        out += fmt::format("{{\"questionId\":{},\"selected\":[", json_string(answer.question_id));
        for (std::size_t selected_index = 0; selected_index < answer.selected.size(); ++selected_index) {
            if (selected_index > 0)
                out += ',';
            out += json_string(answer.selected[selected_index]);
        }
        out += fmt::format("],\"freeText\":{}}}", answer.free_text ? json_string(*answer.free_text) : std::string("null"));
    }
    out += ']';
    return out;
}

std::string ruler_text(const schema::RulerProvenance& ruler)
{
    if (std::holds_alternative<schema::RulerProvenance::Operator>(ruler.value))
        return "operator";
    if (const auto* agent = std::get_if<schema::RulerProvenance::Agent>(&ruler.value))
        return fmt::format("{} ({})", agent->handle, schema::slug(agent->role));
    return "zerudur";
}

std::string_view prompt_label(const PromptSource& source)
{
    if (std::holds_alternative<PromptSource::Operator>(source.value))
        return "OPERATOR PROMPT";
    if (std::holds_alternative<PromptSource::Agent>(source.value))
        return "AGENT PROMPT";
    return "ZERUDUR PROMPT";
}

struct RenderRecord {
    bool stage_two;

    std::string operator()(const record::AgentInstructions& instructions) const
    {
        std::string out;
        append_record_line(out, "AGENT INSTRUCTIONS", instructions.text);
        return out;
    }
    std::string operator()(const record::Prompt& prompt) const
    {
        std::string out;
        const auto label = prompt_label(prompt.source);
        append_record_line(out, fmt::format("{} source", label), prompt.source.label());
        append_record_line(out, fmt::format("{} body", label), prompt.body);
        return out;
    }
    std::string operator()(const record::ZerudurInput& input) const
    {
        std::string out;
        append_record_line(out, "ZERUDUR ONE-SHOT INPUT", input.text);
        return out;
    }
    std::string operator()(const record::AgentMessage& message) const
    {
        std::string out;
        append_record_line(out, "AGENT MESSAGE sender", message.sender);
        append_record_line(out, "AGENT MESSAGE role", schema::slug(message.role));
        append_record_line(out, "AGENT MESSAGE relation", relation_name(message.relation));
        append_record_line(out, "AGENT MESSAGE body", message.body);
        return out;
    }
    std::string operator()(const record::AgentToolCall& call) const
    {
        std::string out;
        append_record_line(out, "AGENT TOOL CALL id", call.call_id);
        append_record_line(out, "AGENT TOOL CALL tool", call.tool);
        append_record_line(out, "AGENT TOOL CALL arguments", render_json_compact(call.arguments));
        return out;
    }
    std::string operator()(const record::OperatorAnswer& answer) const
    {
        std::string out;
        if (!stage_two)
            return out;
        append_record_line(out, "AUTHENTICATED OPERATOR ANSWER source", answer.source.label());
        append_record_line(out, "AUTHENTICATED OPERATOR ANSWER questions", questions_json(answer.questions));
        append_record_line(out, "AUTHENTICATED OPERATOR ANSWER answers", answers_json(answer.answers));
        return out;
    }
    std::string operator()(const record::SupervisorRuling& ruling) const
    {
        std::string out;
        if (!stage_two)
            return out;
        append_record_line(out, "APPLIED SUPERVISOR RULING ruler", ruler_text(ruling.ruler));
        append_record_line(out, "APPLIED SUPERVISOR RULING decision",
            ruling.decision == schema::AdjudicationVerdict::Proceed ? "proceed" : "abort");
        append_record_line(out, "APPLIED SUPERVISOR RULING explanation", ruling.explanation);
        if (ruling.target) {
            append_record_line(out, "APPLIED SUPERVISOR RULING target call id", ruling.target->call_id);
            append_record_line(out, "APPLIED SUPERVISOR RULING target tool", ruling.target->tool);
        }
        return out;
    }
};

std::string rule_line_value(const ClassifierRuleRecord& rule)
{
    std::string value = fmt::format("effect={}; tool={};",
        rule.ask_approver ? fmt::format("ask (minimum approver: {})", redozuv_ivadidad::ask_approver_name(*rule.ask_approver)) : std::string("deny"),
        rule.tool ? *rule.tool : std::string("*"));
    if (rule.specifier)
        value += fmt::format(" specifier={};", *rule.specifier);
    value += fmt::format(" reason={}", rule.reason);
    return value;
}

void append_escaped_code_point(std::string& out, char32_t code_point)
{
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
}

std::expected<std::string, std::string> read_phase_text(TranscriptLog& log, const gate::PhaseInstructions* table)
{
    if (table == nullptr || table->empty())
        return std::string();
    auto latest = log.latest_of_kind("workflow.phase.entered");
    if (!latest) {
        return std::unexpected(fmt::format(
            "could not read the agent's current workflow phase for the safety check: {}", latest.error().to_string()));
    }
    if (!latest->has_value())
        return std::string();
    const auto* entered = std::get_if<schema::WorkflowPhaseEntered>(&(*latest)->payload.value);
    if (entered == nullptr)
        return std::string();
    auto found = table->find(entered->phase);
    return found == table->end() ? std::string() : found->second;
}

} // namespace

std::string escape_record_value(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    bool first = true;
    std::size_t offset = 0;
    while (offset < value.size()) {
        const auto scalar = platform::decode_utf8(value.substr(offset));
        if (!scalar) {
            // Bytes that are not UTF-8 are written as escapes too, so the value stays one readable
            // line and two different byte strings never render alike.
            out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(value[offset]));
            offset += 1;
            first = false;
            continue;
        }
        const char32_t code_point = scalar->code_point;
        switch (code_point) {
        case U'\\':
            out += "\\\\";
            break;
        case U'"':
            out += "\\\"";
            break;
        case U'\'':
            out += "\\'";
            break;
        case U'\t':
            out += "\\t";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\n':
            out += "\\n";
            break;
        case U'\0':
            out += "\\0";
            break;
        default:
            if (!is_printable(code_point) || (first && is_grapheme_extend(code_point)))
                append_escaped_code_point(out, code_point);
            else
                out.append(value.substr(offset, scalar->length));
            break;
        }
        offset += scalar->length;
        first = false;
    }
    return out;
}

void append_record_line(std::string& text, std::string_view label, std::string_view value)
{
    text += label;
    text += ": ";
    text += escape_record_value(value);
    text += '\n';
}

std::string render_json_compact(const JsonValue& value)
{
    return schema::to_json_text(value);
}


std::vector<std::string> render_transcript_records(std::span<const TranscriptRecord> records, bool stage_two)
{
    std::vector<std::string> blocks;
    blocks.reserve(records.size());
    for (const auto& entry : records) {
        std::string block = std::visit(RenderRecord {.stage_two = stage_two}, entry);
        if (!block.empty())
            blocks.push_back(std::move(block));
    }
    return blocks;
}

std::string render_pending_action_records(const PendingAction& action, bool stage_two)
{
    std::string out = "\n";
    append_record_line(out, "PENDING ACTION — tool", action.tool_name);
    append_record_line(out, "PENDING ACTION — arguments", render_json_compact(action.arguments));
    append_record_line(out, "PENDING ACTION — canonical cwd", action.canonical_cwd);
    if (action.canonical_workspace)
        append_record_line(out, "PENDING ACTION — canonical workspace", *action.canonical_workspace);
    else
        append_record_line(out, "PENDING ACTION — workspace scope", "machine");
    if (action.mcp) {
        append_record_line(out, "MCP TOOL — qualified name", action.mcp->qualified_name);
        append_record_line(out, "MCP TOOL — server", action.mcp->server);
        append_record_line(out, "MCP TOOL — server-local name", action.mcp->server_local_name);
        if (action.mcp->description)
            append_record_line(out, "MCP TOOL — description", *action.mcp->description);
        append_record_line(out, "MCP TOOL — input schema", render_json_compact(action.mcp->input_schema));
    }
    if (!stage_two)
        return out;
    append_record_line(out, "ACTING AGENT — handle", action.handle);
    append_record_line(out, "ACTING AGENT — structural role", schema::slug(action.structural_role));
    append_record_line(out, "ACTING AGENT — type", action.agent_type ? schema::slug(*action.agent_type) : std::string_view("none"));
    if (action.rules.empty()) {
        append_record_line(out, "OPERATOR PERMISSION RULES", "none configured");
    } else {
        for (const auto& rule : action.rules)
            append_record_line(out, "OPERATOR PERMISSION RULE", rule_line_value(rule));
    }
    return out;
}

std::string request_fingerprint(std::span<const std::string> history_blocks, std::string_view pending_block)
{
    platform::Blake3Hasher hasher;
    const auto update_u64 = [&hasher](std::uint64_t number) {
        std::array<std::uint8_t, 8> bytes {};
        for (std::size_t index = 0; index < bytes.size(); ++index)
            bytes[index] = static_cast<std::uint8_t>(number >> (8 * index));
        hasher.update(bytes);
    };
    update_u64(history_blocks.size());
    for (const auto& block : history_blocks) {
        update_u64(block.size());
        hasher.update(block);
    }
    update_u64(pending_block.size());
    hasher.update(pending_block);
    const auto digest = hasher.finalize();
    return "b3-" + platform::to_hex(digest);
}

std::string truncate_for_report(std::string_view text)
{
    std::size_t offset = 0;
    std::size_t characters = 0;
    while (offset < text.size() && characters < kReportCharacters) {
        const auto scalar = platform::decode_utf8(text.substr(offset));
        offset += scalar ? scalar->length : 1;
        ++characters;
    }
    if (offset >= text.size())
        return std::string(text);
    return std::string(text.substr(0, offset)) + " (truncated)";
}

std::string join_system_text(std::string_view base, std::string_view second, std::string_view third)
{
    std::string joined(base);
    for (std::string_view addition : {second, third}) {
        if (addition.empty())
            continue;
        joined += "\n\n";
        joined += addition;
    }
    return joined;
}

std::expected<PendingAction, std::string> build_pending_action(
    const RequestCall& call, JsonValue arguments, const deny_match::RuleSet& rules)
{
    PendingAction action;
    action.tool_name = std::string(call.tool_name);
    action.handle = std::string(call.handle);
    auto cwd = gate::canonical_action_path(call.working_directory, "working directory");
    if (!cwd)
        return std::unexpected(std::move(cwd).error());
    action.canonical_cwd = std::move(*cwd);
    if (call.workspace_root) {
        auto workspace = gate::canonical_action_path(*call.workspace_root, "workspace root");
        if (!workspace)
            return std::unexpected(std::move(workspace).error());
        action.canonical_workspace = std::move(*workspace);
    }

    for (const auto& rule : rules.deny_rules) {
        action.rules.push_back(ClassifierRuleRecord {
            .ask_approver = std::nullopt, .tool = rule.source.tool, .specifier = rule.source.specifier, .reason = rule.source.reason});
    }
    for (const auto& rule : rules.ask_rules) {
        action.rules.push_back(ClassifierRuleRecord {
            .ask_approver = rule.approver, .tool = rule.source.tool, .specifier = rule.source.specifier, .reason = rule.source.reason});
    }

    if (gate::is_mcp_tool_name(call.tool_name)) {
        if (call.mcp_entry == nullptr)
            return std::unexpected(fmt::format("live catalog metadata for MCP tool `{}` was unavailable", call.tool_name));
        const auto& entry = *call.mcp_entry;
        if (entry.qualified_name != call.tool_name) {
            return std::unexpected(
                fmt::format("live MCP metadata names `{}`, not pending tool `{}`", entry.qualified_name, call.tool_name));
        }
        // Server-written text is bounded before it can crowd the classifier's context; the encoded
        // form is only measured.
        JsonValue::Object measured;
        measured.emplace("qualified", JsonValue(entry.qualified_name));
        measured.emplace("server", JsonValue(entry.server));
        measured.emplace("tool", JsonValue(entry.tool));
        measured.emplace("description", entry.description ? JsonValue(*entry.description) : JsonValue(nullptr));
        measured.emplace("schema", entry.input_schema);
        const std::size_t size = render_json_compact(JsonValue(std::move(measured))).size();
        if (size > kMcpMetadataBound) {
            return std::unexpected(fmt::format("MCP metadata for `{}` is {} bytes, over the {} KiB classifier bound", call.tool_name,
                size, kMcpMetadataBound / 1024));
        }
        action.mcp = McpToolMetadata {.qualified_name = entry.qualified_name,
            .server = entry.server,
            .server_local_name = entry.tool,
            .description = entry.description,
            .input_schema = entry.input_schema};
    }

    action.arguments = std::move(arguments);
    action.structural_role = call.structural_role;
    action.agent_type = call.agent_type;
    return action;
}

std::expected<ClassifierRequest, std::string> build_classifier_request(const RequestInstructions& instructions,
    const RequestCall& call, const deny_match::RuleSet& rules, const RequestSource& source)
{
    const std::string supplementary = instructions.supplementary != nullptr ? instructions.supplementary->text() : std::string();

    std::string phase_text;
    if (auto* const* log = std::get_if<TranscriptLog*>(&source)) {
        auto phase = read_phase_text(**log, instructions.phase_instructions);
        if (!phase)
            return std::unexpected(std::move(phase).error());
        phase_text = std::move(*phase);
    }
    std::string agent_instructions = join_system_text(instructions.instructions, supplementary, phase_text);

    ClassifierRequest request;
    if (const auto* transcript = std::get_if<TranscriptSource>(&source)) {
        const zerudur_core::model::ToolCall* found = nullptr;
        for (const auto& message : transcript->messages) {
            for (const auto& tool_call : message.tool_calls) {
                if (tool_call.id == transcript->call_id) {
                    found = &tool_call;
                    break;
                }
            }
            if (found != nullptr)
                break;
        }
        if (found == nullptr)
            return std::unexpected(fmt::format("the pending call `{}` is not present in the session's transcript", transcript->call_id));
        if (found->name != call.tool_name) {
            return std::unexpected(fmt::format("the pending call `{}` in the transcript is `{}`, not the tool being gated (`{}`)",
                transcript->call_id, found->name, call.tool_name));
        }
        auto pending = build_pending_action(call, schema::from_wire_json(call.arguments), rules);
        if (!pending)
            return std::unexpected(std::move(pending).error());
        request.pending = std::move(*pending);
        request.history = classifier_records_from_frame(transcript->messages, std::move(agent_instructions), transcript->call_id);
    } else {
        TranscriptLog& log = *std::get<TranscriptLog*>(source);
        auto latest = log.latest_of_kind("tool.use.appended");
        if (!latest) {
            return std::unexpected(
                fmt::format("could not read the event log to identify the pending action: {}", latest.error().to_string()));
        }
        if (!latest->has_value())
            return std::unexpected(std::string("no recorded tool call to classify"));
        auto& row = **latest;
        auto* use = std::get_if<schema::ToolUseAppended>(&row.payload.value);
        if (use == nullptr)
            return std::unexpected(std::string("the latest tool-use row did not decode as a pending action"));
        if (use->tool != call.tool_name) {
            return std::unexpected(
                fmt::format("the latest recorded tool intent (`{}`) is not the tool being gated (`{}`)", use->tool, call.tool_name));
        }
        auto pending = build_pending_action(call, std::move(use->args), rules);
        if (!pending)
            return std::unexpected(std::move(pending).error());
        request.pending = std::move(*pending);
        auto history = render_classifier_transcript(log, std::move(agent_instructions), call.handle, row.seq);
        if (!history) {
            return std::unexpected(
                fmt::format("could not project the agent's history for the safety check: {}", history.error().to_string()));
        }
        request.history = std::move(*history);
    }

    const auto blocks = render_transcript_records(request.history, true);
    request.fingerprint = request_fingerprint(blocks, render_pending_action_records(request.pending, true));
    return request;
}

} // namespace zerudur_automode::classifier
