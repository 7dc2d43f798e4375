#include "zerudur_router/sse/openrouter_decoder.h"

#include "zerudur_events/schema/json_bridge.h"

#include "platform/codec/json_reader.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "redozuv_ivadidad/secret_redact.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <variant>

using zerudur_events::schema::from_wire_json;
using zerudur_events::schema::to_wire_json;

namespace zerudur_router::sse {

namespace detail {

// The fields of one chat-completions chunk that the decoder acts on, read in one pass over the
// event's data as views into it (a string with escapes is copied once into `owned`). The pass
// covers the chunks a stream is made of: an id, the first choice's finish reason and a delta of
// text, reasoning text or tool-call fragments. Anything else (an in-stream error, usage, reasoning
// items, a shape the full document would read differently, a syntax error) makes the pass decline,
// and the event is decoded from the whole document instead.
struct ToolFragmentFields {
    std::optional<std::uint64_t> index {};
    std::optional<std::string_view> id {};
    std::optional<std::string_view> name {};
    std::optional<std::string_view> arguments {};
};

struct ChunkFields {
    std::optional<std::string_view> id {};
    bool has_choice = false;
    std::optional<std::string_view> finish_reason {};
    bool has_delta = false;
    std::optional<std::string_view> reasoning_content {};
    enum class Reasoning : std::uint8_t { Absent, Text, Other } reasoning = Reasoning::Absent;
    std::string_view reasoning_text {};
    std::optional<std::string_view> content {};
    std::optional<std::string_view> refusal {};
    bool has_tool_calls = false;
    std::vector<ToolFragmentFields> tool_calls {};
    std::deque<std::string> owned {};
};

} // namespace detail

namespace {

constexpr std::string_view kLogTarget = "zerudur_router::sse::openrouter_decoder";
// Room for the "data:" field name and an optional space around one maximal data line.
constexpr std::uint64_t kLineOverheadBytes = 64;
constexpr platform::SseLimits kParserLimits {
    .max_line_bytes = kMaxEventDataBytes + kLineOverheadBytes,
    .max_event_bytes = kMaxEventDataBytes,
};

RouterError limit_error(const platform::SseError& error)
{
    if (error.kind == platform::SseErrorKind::LineTooLong)
        return RouterError::sse_safety_limit_exceeded(fmt::format("one line exceeds {} bytes", error.limit));
    // The budget's own words for the same bound, which it applies to each event's data.
    return RouterError::sse_safety_limit_exceeded(fmt::format("one data line exceeds {} bytes", kMaxEventDataBytes));
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const std::string* string_member(const nlohmann::json& object, std::string_view key)
{
    const auto* found = member(object, key);
    return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

bool is_present_value(const nlohmann::json* value) { return value != nullptr && !value->is_null(); }

bool is_blank_member(const nlohmann::json& object, std::string_view key)
{
    const auto* found = member(object, key);
    return found == nullptr || found->is_null() || (found->is_string() && found->get_ref<const std::string&>().empty());
}

std::uint8_t finish_code_of(std::string_view reason)
{
    using zerudur_core::model::FinishReason;
    if (reason == "stop")
        return static_cast<std::uint8_t>(FinishReason::Stop);
    if (reason == "length")
        return static_cast<std::uint8_t>(FinishReason::Length);
    if (reason == "tool_calls")
        return static_cast<std::uint8_t>(FinishReason::ToolCalls);
    if (reason == "content_filter")
        return static_cast<std::uint8_t>(FinishReason::ContentFilter);
    return static_cast<std::uint8_t>(FinishReason::Other);
}

using detail::ChunkFields;
using detail::ToolFragmentFields;

class ChunkReader {
public:
    explicit ChunkReader(std::string_view text) : m_text(text), m_reader(text) { }

    // Empty when the pass declines.
    std::optional<ChunkFields> read()
    {
        ChunkFields fields;
        if (!read_object([&](std::string_view key) { return top_member(key, fields); }))
            return std::nullopt;
        if (!m_reader.finish_text())
            return std::nullopt;
        return fields;
    }

private:
    enum class Step : std::uint8_t { Read, Decline };

    // Reads an object whose members `member` takes one by one (the reader stands at the key's
    // value); false when the text is no object or the pass declines.
    template <typename Member>
    bool read_object(Member&& member)
    {
        if (m_reader.peek_token() != '{' || !m_reader.enter_nested())
            return false;
        m_reader.advance();
        bool first = true;
        while (true) {
            auto more = m_reader.has_next_key(first);
            if (!more)
                return false;
            if (!*more)
                break;
            auto key = m_reader.parse_key();
            if (!key || !m_reader.parse_object_colon())
                return false;
            if (member(*key) == Step::Decline)
                return false;
        }
        if (!m_reader.end_object())
            return false;
        m_reader.leave_nested();
        return true;
    }

    bool skip() { return m_reader.skip_value().has_value(); }

    // A string member: its text, or nothing for a value of another type (which is skipped).
    std::optional<std::optional<std::string_view>> string_or_other(ChunkFields& fields)
    {
        if (m_reader.peek_token() != '"') {
            if (!skip())
                return std::nullopt;
            return std::optional<std::string_view> {};
        }
        auto text = m_reader.parse_string();
        if (!text)
            return std::nullopt;
        // Unescaped text lives in the reader's scratch until the next string: keep a copy.
        if (text->data() < m_text.data() || text->data() >= m_text.data() + m_text.size())
            return std::optional<std::string_view>(fields.owned.emplace_back(*text));
        return std::optional<std::string_view>(*text);
    }

    Step string_member(ChunkFields& fields, std::optional<std::string_view>& into)
    {
        auto text = string_or_other(fields);
        if (!text)
            return Step::Decline;
        into = *text;
        return Step::Read;
    }

    bool is_null_next()
    {
        if (m_reader.peek_token() != 'n')
            return false;
        m_reader.advance();
        return m_reader.parse_ident("ull").has_value();
    }

    Step top_member(std::string_view key, ChunkFields& fields)
    {
        if (key == "id")
            return string_member(fields, fields.id);
        if (key == "error")
            return Step::Decline;
        if (key == "usage")
            return is_null_next() ? Step::Read : Step::Decline;
        if (key == "choices") {
            if (fields.has_choice || m_reader.peek_token() != '[')
                return Step::Decline;
            m_reader.advance();
            if (!m_reader.enter_nested())
                return Step::Decline;
            bool first = true;
            while (true) {
                auto more = m_reader.has_next_element(first);
                if (!more)
                    return Step::Decline;
                if (!*more)
                    break;
                if (!fields.has_choice) {
                    fields.has_choice = true;
                    if (!read_object([&](std::string_view name) { return choice_member(name, fields); }))
                        return Step::Decline;
                } else if (!skip()) {
                    return Step::Decline;
                }
            }
            if (!m_reader.end_array())
                return Step::Decline;
            m_reader.leave_nested();
            return Step::Read;
        }
        return skip() ? Step::Read : Step::Decline;
    }

    Step choice_member(std::string_view key, ChunkFields& fields)
    {
        if (key == "usage")
            return is_null_next() ? Step::Read : Step::Decline;
        if (key == "finish_reason")
            return string_member(fields, fields.finish_reason);
        if (key == "delta") {
            if (fields.has_delta)
                return Step::Decline;
            fields.has_delta = true;
            return read_object([&](std::string_view name) { return delta_member(name, fields); }) ? Step::Read : Step::Decline;
        }
        return skip() ? Step::Read : Step::Decline;
    }

    Step delta_member(std::string_view key, ChunkFields& fields)
    {
        if (key == "content")
            return string_member(fields, fields.content);
        if (key == "refusal")
            return string_member(fields, fields.refusal);
        if (key == "reasoning_content")
            return string_member(fields, fields.reasoning_content);
        if (key == "reasoning") {
            if (is_null_next()) {
                fields.reasoning = ChunkFields::Reasoning::Absent;
                return Step::Read;
            }
            std::optional<std::string_view> text;
            if (string_member(fields, text) == Step::Decline)
                return Step::Decline;
            fields.reasoning = text ? ChunkFields::Reasoning::Text : ChunkFields::Reasoning::Other;
            fields.reasoning_text = text.value_or(std::string_view {});
            return Step::Read;
        }
        if (key == "reasoning_details") {
            // Reasoning items are kept whole for the reply: the document reads them.
            if (m_reader.peek_token() == '[')
                return Step::Decline;
            return skip() ? Step::Read : Step::Decline;
        }
        if (key == "tool_calls") {
            if (fields.has_tool_calls)
                return Step::Decline;
            if (m_reader.peek_token() != '[')
                return skip() ? Step::Read : Step::Decline;
            fields.has_tool_calls = true;
            m_reader.advance();
            if (!m_reader.enter_nested())
                return Step::Decline;
            bool first = true;
            while (true) {
                auto more = m_reader.has_next_element(first);
                if (!more)
                    return Step::Decline;
                if (!*more)
                    break;
                auto& fragment = fields.tool_calls.emplace_back();
                if (!read_object([&](std::string_view name) { return fragment_member(name, fields, fragment); }))
                    return Step::Decline;
            }
            if (!m_reader.end_array())
                return Step::Decline;
            m_reader.leave_nested();
            return Step::Read;
        }
        return skip() ? Step::Read : Step::Decline;
    }

    Step fragment_member(std::string_view key, ChunkFields& fields, ToolFragmentFields& fragment)
    {
        if (key == "index") {
            const auto next = m_reader.peek_token();
            if (next != '-' && !(next >= '0' && next <= '9')) {
                fragment.index.reset();
                return skip() ? Step::Read : Step::Decline;
            }
            auto number = m_reader.parse_number();
            if (!number)
                return Step::Decline;
            // Only a whole number that is not negative names a slot, as in the document's reading.
            if (const auto* value = std::get_if<std::uint64_t>(&*number))
                fragment.index = *value;
            else
                fragment.index.reset();
            return Step::Read;
        }
        if (key == "id")
            return string_member(fields, fragment.id);
        if (key == "function") {
            // A later `function` member replaces an earlier one whole, as in the document.
            fragment.name.reset();
            fragment.arguments.reset();
            if (m_reader.peek_token() != '{')
                return skip() ? Step::Read : Step::Decline;
            return read_object([&](std::string_view name) {
                if (name == "name")
                    return string_member(fields, fragment.name);
                if (name == "arguments")
                    return string_member(fields, fragment.arguments);
                return skip() ? Step::Read : Step::Decline;
            }) ? Step::Read : Step::Decline;
        }
        return skip() ? Step::Read : Step::Decline;
    }

    std::string_view m_text;
    platform::codec::JsonReader m_reader;
};

} // namespace

struct OpenRouterDecoder::WireState {
    // Reasoning items of the reply, merged as they stream.
    std::vector<nlohmann::json> reasoning_details;

    // A "reasoning.text" item right after another one extends it instead of standing alone.
    void store_reasoning_item(const nlohmann::json& item)
    {
        if (!item.is_object())
            return;
        const auto* type = string_member(item, "type");
        const bool is_text_item = type != nullptr && *type == "reasoning.text";
        if (is_text_item && !reasoning_details.empty()) {
            auto& last = reasoning_details.back();
            const auto* last_type = string_member(last, "type");
            if (last_type != nullptr && *last_type == "reasoning.text") {
                if (const auto* text = string_member(item, "text")) {
                    if (auto last_text = last.find("text"); last_text != last.end() && last_text->is_string())
                        last_text->get_ref<std::string&>() += *text;
                    else
                        last["text"] = *text;
                }
                for (const char* key : {"signature", "format"}) {
                    if (is_blank_member(last, key) && !is_blank_member(item, key))
                        last[key] = item.at(key);
                }
                return;
            }
        }
        reasoning_details.push_back(item);
    }
};

ChunkSource chunk_source_from(platform::HttpStream stream)
{
    return [stream = std::move(stream)](std::stop_token stop) mutable { return stream.next_chunk(std::move(stop)); };
}

OpenRouterDecoder::OpenRouterDecoder(ChunkSource source, std::optional<platform::CancellationToken> cancel_token,
                                     std::atomic<std::uint64_t>& live_bytes)
    : m_source(std::move(source))
    , m_cancel_token(std::move(cancel_token))
    , m_parser(kParserLimits)
    , m_budget(live_bytes)
    , m_wire(std::make_unique<WireState>())
{
}

OpenRouterDecoder::~OpenRouterDecoder() = default;

RouterError OpenRouterDecoder::fail(RouterError error)
{
    if (m_cancel_token.has_value())
        m_cancel_token->cancel();
    return error;
}

std::expected<std::optional<StreamEvent>, RouterError> OpenRouterDecoder::poll_next(std::stop_token stop)
{
    while (true) {
        if (!m_pending_events.empty()) {
            StreamEvent event = std::move(m_pending_events.front());
            m_pending_events.pop_front();
            return event;
        }
        if (!m_undecoded_data.empty()) {
            std::string data = std::move(m_undecoded_data.front());
            m_undecoded_data.pop_front();
            if (auto decoded = decode_event(data); !decoded.has_value())
                return std::unexpected(std::move(decoded).error());
            continue;
        }
        if (m_source_ended)
            return std::optional<StreamEvent> {};

        auto chunk = m_source(stop);
        if (!chunk.has_value())
            return std::unexpected(fail(RouterError::network(platform::render_chain(chunk.error().to_string(), chunk.error().cause))));
        if (!chunk->has_value()) {
            m_source_ended = true;
            // A server that closes right after its last data line still delivers that event.
            if (auto last = m_parser.finish()) {
                if (!platform::is_valid_utf8(last->data))
                    return std::unexpected(fail(RouterError::parse_error("SSE decode: event data is not valid UTF-8")));
                m_undecoded_data.push_back(std::move(last->data));
            }
            continue;
        }
        if (auto fed = feed(**chunk); !fed.has_value())
            return std::unexpected(std::move(fed).error());
        if (m_undecoded_data.empty())
            return std::optional<StreamEvent>(Activity {});
    }
}

std::expected<void, RouterError> OpenRouterDecoder::feed(std::string_view bytes)
{
    // Lines and events are bounded by the parser, whatever the chunking; this bounds the bytes a
    // stream may send without completing any event at all (comments, ids, blank-less lines).
    m_open_event_bytes += bytes.size();
    if (m_open_event_bytes > kMaxStreamDataBytes)
        return std::unexpected(
            fail(RouterError::sse_safety_limit_exceeded(fmt::format("stream exceeds {} bytes", kMaxStreamDataBytes))));

    auto events = m_parser.feed(bytes);
    if (!events.has_value())
        return std::unexpected(fail(limit_error(events.error())));
    if (!events->empty())
        m_open_event_bytes = 0;
    for (auto& event : *events) {
        if (!platform::is_valid_utf8(event.data))
            return std::unexpected(fail(RouterError::parse_error("SSE decode: event data is not valid UTF-8")));
        m_undecoded_data.push_back(std::move(event.data));
    }
    return {};
}

std::expected<void, RouterError> OpenRouterDecoder::decode_event(std::string_view data)
{
    if (data == kChatCompletionsTerminator) {
        m_saw_done = true;
        m_pending_events.push_back(Finished {zerudur_core::model::finish_reason_from_code(m_finish_code)});
        if (m_usage.has_value())
            m_pending_events.push_back(UsageEvent {*m_usage});
        return {};
    }
    if (auto charged = m_budget.account(data.size()); !charged.has_value())
        return std::unexpected(fail(std::move(charged).error()));

    if (auto fields = ChunkReader(data).read())
        return apply_chunk_fields(*fields);

    const auto parsed = platform::parse_json(data);
    if (!parsed.has_value())
        return std::unexpected(fail(RouterError::parse_error(fmt::format("SSE data JSON: {}", parsed.error().to_string()))));
    const nlohmann::json& chunk = *parsed;

    // A provider failure reported inside the stream ends the call as failed: read on, it would pass
    // for a completed reply whose text simply stopped. The usage the same chunk reports is billed
    // regardless, so it is kept for the failure's journal entry (a malformed one cannot displace the
    // failure itself).
    if (const auto* failure = member(chunk, "error"); failure != nullptr && failure->is_object()) {
        if (const auto* failure_usage = member(chunk, "usage"); is_present_value(failure_usage)) {
            if (auto usage = parse_chat_usage(*failure_usage); usage.has_value())
                m_usage = *usage;
        }
        const auto* message = string_member(*failure, "message");
        const std::string detail = message != nullptr ? *message : failure->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return std::unexpected(fail(RouterError::generation_failed(redozuv_ivadidad::secret_redact::redact_secrets(detail))));
    }

    if (const auto* id = string_member(chunk, "id"); id != nullptr && !id->empty()) {
        if (auto valid = validate_generation_id(*id); valid.has_value())
            m_generation_id = *id;
        else
            platform::log::warn(kLogTarget, "ignoring malformed OpenRouter generation id", {{"error", valid.error().detail}});
    }

    const auto* top_usage = member(chunk, "usage");
    if (is_present_value(top_usage)) {
        auto usage = parse_chat_usage(*top_usage);
        if (!usage.has_value())
            return std::unexpected(fail(std::move(usage).error()));
        m_usage = *usage;
    }

    const auto* choices = member(chunk, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty())
        return {};
    const auto& choice = choices->front();

    if (const auto* choice_usage = member(choice, "usage"); is_present_value(choice_usage) && !is_present_value(top_usage)) {
        auto usage = parse_chat_usage(*choice_usage);
        if (!usage.has_value())
            return std::unexpected(fail(std::move(usage).error()));
        m_usage = *usage;
    }

    if (const auto* reason = string_member(choice, "finish_reason"); reason != nullptr && !reason->empty() && *reason != "null")
        m_finish_code = finish_code_of(*reason);

    const auto* delta = member(choice, "delta");
    if (delta == nullptr)
        return {};

    const auto* reasoning_content = string_member(*delta, "reasoning_content");
    if (reasoning_content != nullptr) {
        if (!m_reasoning_content.has_value())
            m_reasoning_content.emplace();
        *m_reasoning_content += *reasoning_content;
    }

    const auto* details = member(*delta, "reasoning_details");
    if (details != nullptr && details->is_array() && !details->empty()) {
        for (const auto& item : *details) {
            m_wire->store_reasoning_item(item);
            const auto* type = string_member(item, "type");
            const std::string* text = nullptr;
            if (type != nullptr && *type == "reasoning.summary")
                text = string_member(item, "summary");
            else if (type != nullptr && *type == "reasoning.text")
                text = string_member(item, "text");
            if (text != nullptr && !text->empty())
                m_pending_events.push_back(ReasoningDelta {*text, kReasoningText});
        }
    } else {
        const auto* reasoning = member(*delta, "reasoning");
        const std::string* text = nullptr;
        // OpenRouter sends `"reasoning": null` beside Kimi-style `reasoning_content`; null is absent.
        if (is_present_value(reasoning))
            text = reasoning->is_string() ? reasoning->get_ptr<const std::string*>() : nullptr;
        else
            text = reasoning_content;
        if (text != nullptr && !text->empty())
            m_pending_events.push_back(ReasoningDelta {*text, kReasoningText});
    }

    if (const auto* content = string_member(*delta, "content"); content != nullptr && !content->empty())
        m_pending_events.push_back(TextDelta {*content});
    // A refusal is the model's answer, sent in its own member: dropped, the call would complete as
    // an empty reply and the caller would never learn why.
    if (const auto* refusal = string_member(*delta, "refusal"); refusal != nullptr && !refusal->empty())
        m_pending_events.push_back(TextDelta {*refusal});

    const auto* tool_calls = member(*delta, "tool_calls");
    if (tool_calls == nullptr || !tool_calls->is_array())
        return {};
    for (const auto& fragment : *tool_calls) {
        std::uint64_t index = 0;
        const auto* index_value = member(fragment, "index");
        if (index_value != nullptr && index_value->is_number_unsigned()) {
            index = index_value->get<std::uint64_t>();
        } else if (index_value != nullptr && index_value->is_number_integer() && index_value->get<std::int64_t>() >= 0) {
            index = static_cast<std::uint64_t>(index_value->get<std::int64_t>());
        } else if (m_tool_call_slots.size() == 1) {
            index = m_tool_call_slots.begin()->first;
        } else if (m_tool_call_slots.size() >= 2) {
            return std::unexpected(
                fail(RouterError::parse_error("tool_calls delta omitted `index` with multiple in-flight calls")));
        }
        auto& slot = m_tool_call_slots[index];
        if (const auto* id = string_member(fragment, "id")) {
            if (!slot.id.has_value())
                slot.id.emplace();
            *slot.id += *id;
        }
        ToolCallDelta event {.index = index, .id = slot.id};
        if (const auto* function = member(fragment, "function")) {
            if (const auto* name = string_member(*function, "name")) {
                slot.name += *name;
                event.name = *name;
            }
            if (const auto* arguments = string_member(*function, "arguments")) {
                slot.arguments += *arguments;
                event.arguments = *arguments;
            }
        }
        m_pending_events.push_back(std::move(event));
    }
    return {};
}

std::expected<void, RouterError> OpenRouterDecoder::apply_chunk_fields(const ChunkFields& fields)
{
    // The same steps as the document's reading below, for the fields the one-pass read gives.
    if (fields.id && !fields.id->empty()) {
        if (auto valid = validate_generation_id(*fields.id); valid.has_value())
            m_generation_id = std::string(*fields.id);
        else
            platform::log::warn(kLogTarget, "ignoring malformed OpenRouter generation id", {{"error", valid.error().detail}});
    }
    if (!fields.has_choice)
        return {};
    if (fields.finish_reason && !fields.finish_reason->empty() && *fields.finish_reason != "null")
        m_finish_code = finish_code_of(*fields.finish_reason);
    if (!fields.has_delta)
        return {};

    if (fields.reasoning_content) {
        if (!m_reasoning_content.has_value())
            m_reasoning_content.emplace();
        *m_reasoning_content += *fields.reasoning_content;
    }
    std::optional<std::string_view> reasoning;
    if (fields.reasoning == ChunkFields::Reasoning::Text)
        reasoning = fields.reasoning_text;
    else if (fields.reasoning == ChunkFields::Reasoning::Absent)
        reasoning = fields.reasoning_content;
    if (reasoning && !reasoning->empty())
        m_pending_events.push_back(ReasoningDelta {std::string(*reasoning), kReasoningText});
    if (fields.content && !fields.content->empty())
        m_pending_events.push_back(TextDelta {std::string(*fields.content)});
    if (fields.refusal && !fields.refusal->empty())
        m_pending_events.push_back(TextDelta {std::string(*fields.refusal)});

    for (const auto& fragment : fields.tool_calls) {
        std::uint64_t index = 0;
        if (fragment.index) {
            index = *fragment.index;
        } else if (m_tool_call_slots.size() == 1) {
            index = m_tool_call_slots.begin()->first;
        } else if (m_tool_call_slots.size() >= 2) {
            return std::unexpected(
                fail(RouterError::parse_error("tool_calls delta omitted `index` with multiple in-flight calls")));
        }
        auto& slot = m_tool_call_slots[index];
        if (fragment.id) {
            if (!slot.id.has_value())
                slot.id.emplace();
            *slot.id += *fragment.id;
        }
        ToolCallDelta event {.index = index, .id = slot.id};
        if (fragment.name) {
            slot.name += *fragment.name;
            event.name = std::string(*fragment.name);
        }
        if (fragment.arguments) {
            slot.arguments += *fragment.arguments;
            event.arguments = std::string(*fragment.arguments);
        }
        m_pending_events.push_back(std::move(event));
    }
    return {};
}

std::expected<std::vector<FinishedToolCall>, RouterError> OpenRouterDecoder::take_tool_calls()
{
    return finish_chat_tool_calls(std::exchange(m_tool_call_slots, {}));
}

std::optional<JsonValue> OpenRouterDecoder::take_reasoning()
{
    if (m_wire->reasoning_details.empty())
        return std::nullopt;
    JsonValue::Array items;
    items.reserve(m_wire->reasoning_details.size());
    for (const auto& item : m_wire->reasoning_details)
        items.push_back(from_wire_json(item));
    m_wire->reasoning_details.clear();
    return JsonValue(std::move(items));
}

} // namespace zerudur_router::sse
