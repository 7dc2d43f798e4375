#include "collab/bus_message_tool.h"

#include "registry/arguments.h"

#include "platform/try.h"
#include "platform/utf8.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace vaziror_ururu::collab {

namespace {

using nlohmann::json;

constexpr std::string_view kSendName = "SendMessage";
constexpr std::string_view kAckName = "Ack";

constexpr std::string_view kSendDescription
    = "Send a directed message to one or more agents, address the operator with `human` when your role permits, or "
      "broadcast. Put the message and why you're sending it in `body`. List `audience` selectors — usually one (a "
      "specific handle, role, or agent-type), several to reach more than one recipient at once, or `all` when every "
      "agent must see it. Set `expected` to signal what you need back (none/ack/answer). When you are answering a "
      "peer's message, set `reply_to` to the number in its `[seq N]` tag in your Inbox — that correlates your reply, "
      "and the message must go to that peer alone. Attach large content (a diff, a report) as `references` rather "
      "than inline, so `body` stays a one-line summary.";

constexpr std::string_view kAckDescription
    = "Acknowledge an inbound message by the number in its `[seq N]` tag (`reply_to`). The bodyless acknowledgement "
      "finds that message in your durable session log, routes back to whoever sent it, and clears its `expected: "
      "ack`, even when a newer message has displaced it from the current inbox. If you have anything to say beyond a "
      "bare acknowledgement, send a `SendMessage` instead.";

json build_send_schema()
{
    json selector = {
        {"type", "object"},
        {"required", {"kind"}},
        {"properties",
         {
             {"kind",
              {{"type", "string"},
               {"enum", {"handle", "role", "type", "all", "orchestrators", "human"}},
               {"description", "handle = one agent by its `<name>-<number>` handle; role = a structural role; type = "
                               "an agent specialization; all = every agent you can reach; orchestrators = every "
                               "project's orchestrator; human = the operator."}}},
             {"value",
              {{"type", "string"},
               {"description", "Required for handle/role/type; omit for all/orchestrators/human. A handle (e.g. "
                               "`joe-4009`), a role (orchestrator|leader|planner|worker), or an agent-type (e.g. "
                               "`implementer`, `researcher`)."}}},
         }},
    };
    return {
        {"type", "object"},
        {"required", {"audience", "body", "expected"}},
        {"properties",
         {
             {"audience",
              {{"type", "array"},
               {"minItems", 1},
               {"description", "Who receives this message — one or more selectors, unioned. A single recipient is a "
                               "one-element array; name several to reach, say, the planner and the designer at once. "
                               "Prefer specific recipients; broadcast only when every agent must see it."},
               {"items", std::move(selector)}}},
             {"body",
              {{"type", "string"},
               {"description", "The concise message content. Keep it short — attach bulk as `references`."}}},
             {"expected",
              {{"type", "object"},
               {"required", {"kind"}},
               {"description", "What you need back, so the recipient knows whether and how to reply."},
               {"properties",
                {
                    {"kind",
                     {{"type", "string"},
                      {"enum", {"none", "ack", "answer"}},
                      {"description",
                       "none = no reply needed; ack = acknowledge receipt; answer = a substantive reply."}}},
                    {"detail",
                     {{"type", "string"}, {"description", "Optional free-text specifics of what you need back."}}},
                }}}},
             {"references",
              {{"type", "array"},
               {"description", "Optional workspace file paths pointing at large or offloaded content the recipient "
                               "resolves on demand — keeps `body` a one-line summary."},
               {"items", {{"type", "string"}, {"description", "A workspace file path."}}}}},
             {"reply_to",
              {{"type", "integer"},
               {"description", "Seq of an inbound message you are answering. Set this when replying — it correlates "
                               "your answer to that message."}}},
         }},
    };
}

json build_ack_schema()
{
    return {
        {"type", "object"},
        {"required", {"reply_to"}},
        {"properties",
         {
             {"reply_to",
              {{"type", "integer"},
               {"description", "Seq of the inbound message you are acknowledging. The durable log record routes the "
                               "bodyless ack back to its sender, even if the message is no longer in the current "
                               "inbox."}}},
         }},
    };
}

// A refusal is a completed call the model reads as failed; an argument error is a call that could
// not run. Readers yield either through this.
using Refusal = ToolOutput;
template <typename T>
using Read = std::expected<T, std::variant<Refusal, ToolCallError>>;

std::unexpected<std::variant<Refusal, ToolCallError>> refuse(std::string message)
{
    return std::unexpected(std::variant<Refusal, ToolCallError>(ToolOutput::failure(std::move(message))));
}

std::unexpected<std::variant<Refusal, ToolCallError>> invalid(std::string message)
{
    return std::unexpected(
        std::variant<Refusal, ToolCallError>(ToolCallError::invalid_arguments(std::string(kSendName), std::move(message))));
}

ToolResult finish(std::variant<Refusal, ToolCallError> outcome)
{
    if (auto* refusal = std::get_if<Refusal>(&outcome))
        return std::move(*refusal);
    return std::unexpected(std::get<ToolCallError>(std::move(outcome)));
}

const json* member(const json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const json& object, std::string_view key)
{
    const json* value = member(object, key);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

std::optional<SenderRole> structural_role(std::string_view text)
{
    if (text == "orchestrator")
        return SenderRole::Orchestrator;
    if (text == "leader")
        return SenderRole::Leader;
    if (text == "planner")
        return SenderRole::Planner;
    if (text == "worker")
        return SenderRole::Worker;
    return std::nullopt;
}

Read<std::vector<AudienceSelector>> parse_audience(const json& arguments)
{
    const json* audience = member(arguments, "audience");
    if (audience == nullptr)
        return invalid("missing required array `audience`");
    if (!audience->is_array())
        return invalid("`audience` must be an array of {kind, value?} selectors");
    if (audience->empty())
        return refuse("`audience` must name at least one recipient selector");

    std::vector<AudienceSelector> selectors;
    for (const auto& element : *audience) {
        auto kind = string_member(element, "kind");
        if (!kind)
            return invalid("each `audience` selector needs a string `kind`");
        auto value = string_member(element, "value");

        AudienceSelector selector {AudienceSelector::All {}};
        if (*kind == "all") {
            selector.value = AudienceSelector::All {};
        } else if (*kind == "human") {
            selector.value = AudienceSelector::Human {};
        } else if (*kind == "orchestrators") {
            selector.value = AudienceSelector::Orchestrators {};
        } else if (*kind == "role") {
            if (!value)
                return refuse("audience selector `role` requires `value` (the role name)");
            auto role = structural_role(*value);
            if (!role)
                return refuse(fmt::format("unknown role `{}`; valid roles are: orchestrator, leader, planner, worker",
                                          *value));
            selector.value = AudienceSelector::Role {*role};
        } else if (*kind == "type") {
            if (!value)
                return refuse("audience selector `type` requires `value` (the agent-type)");
            auto role = agent_role_from_slug(*value);
            if (!role)
                return refuse(fmt::format("unknown agent_type `{}`", *value));
            selector.value = AudienceSelector::Type {*role};
        } else if (*kind == "handle") {
            if (!value)
                return refuse("audience selector `handle` requires `value` (the target handle)");
            selector.value = AudienceSelector::Handle {std::move(*value)};
        } else {
            return refuse(fmt::format(
                "unknown audience kind `{}`; valid kinds are: handle, role, type, all, orchestrators, human", *kind));
        }
        if (std::find(selectors.begin(), selectors.end(), selector) == selectors.end())
            selectors.push_back(std::move(selector));
    }
    return selectors;
}

Read<Expected> parse_expected(const json& arguments)
{
    const json* expected = member(arguments, "expected");
    if (expected == nullptr)
        return invalid("missing required object `expected`");
    auto kind = string_member(*expected, "kind");
    if (!kind)
        return invalid("`expected.kind` must be a string");

    Expected result;
    if (*kind == "none")
        result.kind = ExpectedKind::None;
    else if (*kind == "ack")
        result.kind = ExpectedKind::Ack;
    else if (*kind == "answer")
        result.kind = ExpectedKind::Answer;
    else
        return refuse(fmt::format("unknown expected.kind `{}`; valid kinds are: none, ack, answer", *kind));
    result.detail = string_member(*expected, "detail");
    return result;
}

Read<std::vector<std::string>> parse_references(const json& arguments)
{
    const json* references = member(arguments, "references");
    if (references == nullptr)
        return std::vector<std::string> {};
    if (!references->is_array())
        return invalid("`references` must be an array");
    std::vector<std::string> paths;
    for (const auto& item : *references) {
        if (!item.is_string())
            return refuse("each item in `references` must be a workspace file path (string)");
        paths.push_back(item.get<std::string>());
    }
    return paths;
}

// The raw `audience` argument in words, for the "nobody matches" refusal.
std::string render_audience(const json& arguments)
{
    const json* audience = member(arguments, "audience");
    if (audience == nullptr || !audience->is_array() || audience->empty())
        return "an unspecified recipient";
    std::string rendered;
    for (const auto& element : *audience) {
        if (!rendered.empty())
            rendered += ", ";
        auto kind = string_member(element, "kind");
        auto value = string_member(element, "value");
        if (!kind)
            rendered += "?";
        else if (*kind == "all")
            rendered += "all agents";
        else if (*kind == "orchestrators")
            rendered += "all orchestrators";
        else if (*kind == "human")
            rendered += "the operator";
        else if (*kind == "handle" && value)
            rendered += *value;
        else if (*kind == "role" && value)
            rendered += "role:" + *value;
        else if (*kind == "type" && value)
            rendered += "type:" + *value;
        else
            rendered += *kind;
    }
    return rendered;
}

bool may_address_operator(const SessionIdentity& identity)
{
    switch (identity.sender_role) {
    case SenderRole::Orchestrator:
    case SenderRole::Leader:
    case SenderRole::Planner:
    case SenderRole::Tav:
        return true;
    case SenderRole::Worker:
    case SenderRole::Operator:
        break;
    }
    if (!identity.agent_role)
        return false;
    switch (*identity.agent_role) {
    case AgentRole::Designer:
    case AgentRole::Inspector:
    case AgentRole::Tester:
    case AgentRole::Adjudicator:
        return true;
    default:
        return false;
    }
}

// `reply_to` of `SendMessage` takes part only as an integer from 1 to the largest signed 64-bit value.
std::optional<std::int64_t> positive_seq(const json& arguments)
{
    const json* value = member(arguments, "reply_to");
    if (value == nullptr)
        return std::nullopt;
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        if (number >= 1 && number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(number);
        return std::nullopt;
    }
    if (value->is_number_integer()) {
        auto number = value->get<std::int64_t>();
        if (number >= 1)
            return number;
    }
    return std::nullopt;
}

// `reply_to` of `Ack`: any integer of the signed 64-bit range, negatives included.
std::optional<std::int64_t> signed_seq(const json& arguments)
{
    const json* value = member(arguments, "reply_to");
    if (value == nullptr)
        return std::nullopt;
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    return std::nullopt;
}

const InboxEntry* find_held(const InboxSnapshot& inbox, std::int64_t seq)
{
    for (const auto* list : {&inbox.pending, &inbox.held}) {
        for (const auto& entry : *list) {
            if (entry.seq == seq)
                return &entry;
        }
    }
    return nullptr;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty())
            joined += separator;
        joined += part;
    }
    return joined;
}

} // namespace

std::shared_ptr<const BusMessageTool> BusMessageTool::new_send(std::shared_ptr<BusSender> bus)
{
    return std::make_shared<const BusMessageTool>(std::move(bus), false);
}

std::shared_ptr<const BusMessageTool> BusMessageTool::new_ack(std::shared_ptr<BusSender> bus)
{
    return std::make_shared<const BusMessageTool>(std::move(bus), true);
}

BusMessageTool::BusMessageTool(std::shared_ptr<BusSender> bus, bool is_ack)
    : m_schema(std::make_unique<const json>(is_ack ? build_ack_schema() : build_send_schema()))
    , m_bus(std::move(bus))
    , m_is_ack(is_ack)
{
}

BusMessageTool::~BusMessageTool() = default;

std::string_view BusMessageTool::name() const
{
    return m_is_ack ? kAckName : kSendName;
}

std::string_view BusMessageTool::description() const
{
    return m_is_ack ? kAckDescription : kSendDescription;
}

PermissionSubject BusMessageTool::permission_subject(const json&) const
{
    return subject::SessionControl {};
}

ToolResult BusMessageTool::execute(const json& arguments, const ToolContext&, const platform::CancellationToken&) const
{
    return m_is_ack ? acknowledge(arguments) : send(arguments);
}

ToolResult BusMessageTool::send(const json& arguments) const
{
    auto body = KV_TRY(registry::require_str_arg(arguments, "body", kSendName));
    if (platform::is_blank(body))
        return ToolOutput::failure("SendMessage requires a non-empty `body` — the message content");

    auto audience = parse_audience(arguments);
    if (!audience)
        return finish(std::move(audience).error());
    auto expected = parse_expected(arguments);
    if (!expected)
        return finish(std::move(expected).error());
    auto references = parse_references(arguments);
    if (!references)
        return finish(std::move(references).error());

    auto is_kind = [&](auto kind_tag) {
        using Kind = decltype(kind_tag);
        return std::any_of(audience->begin(), audience->end(),
                           [](const AudienceSelector& s) { return std::holds_alternative<Kind>(s.value); });
    };

    if (is_kind(AudienceSelector::Human {}) && !may_address_operator(m_bus->identity()))
        return ToolOutput::failure("you are not cleared to message the human directly — only Tav, an orchestrator, "
                                   "leader, planner, designer, inspector, or adjudicator may; report up your "
                                   "supervisor chain instead");

    auto recipients = m_bus->resolve_audience(*audience);
    bool only_targeted = !is_kind(AudienceSelector::All {}) && !is_kind(AudienceSelector::Orchestrators {})
        && !is_kind(AudienceSelector::Human {});
    if (recipients.empty() && only_targeted)
        return ToolOutput::failure(fmt::format("no active agent matches {} — check the handle/role/type, broadcast "
                                               "with audience kind `all`, or address the operator with `human`",
                                               render_audience(arguments)));

    auto inbox = m_bus->inbox();
    if (!inbox)
        return std::unexpected(ToolCallError::dispatch_failed(std::string(kSendName), inbox.error().to_string()));

    std::optional<std::int64_t> reply_to;
    std::string note;
    if (auto seq = positive_seq(arguments)) {
        const InboxEntry* held = find_held(*inbox, *seq);
        if (held == nullptr) {
            note = fmt::format("`reply_to` {} names no message in your current inbox, so this was sent as a fresh "
                               "message with no reply correlation. You can only reply to a message addressed to you "
                               "that you currently hold.",
                               *seq);
        } else if (audience->size() == 1
                   && audience->front() == AudienceSelector {AudienceSelector::Handle {held->sender_handle}}) {
            reply_to = *seq;
        } else {
            note = fmt::format("`reply_to` {} is {}'s message, but this was not addressed to {} alone, so it was sent "
                               "with no reply correlation. A reply goes back to its sender only — address it to the "
                               "single handle `{}`.",
                               *seq, held->sender_handle, held->sender_handle, held->sender_handle);
        }
    }

    BusMessage message {
        .audience = std::move(*audience),
        .body = std::move(body),
        .expected = std::move(*expected),
        .references = std::move(*references),
        .reply_to = reply_to,
    };
    auto seq = m_bus->append(BusRecordKind::AgentMessage, std::move(message));
    if (!seq)
        return std::unexpected(ToolCallError::dispatch_failed(std::string(kSendName), seq.error().to_string()));

    auto reached = recipients.empty() ? std::string("no active peers (broadcast recorded)") : join(recipients, ", ");
    auto text = fmt::format("Sent to {} (seq {}).", reached, *seq);
    if (!note.empty())
        text += "\n\n" + note;
    return ToolOutput::plain(std::move(text));
}

ToolResult BusMessageTool::acknowledge(const json& arguments) const
{
    auto seq = signed_seq(arguments);
    if (!seq)
        return std::unexpected(ToolCallError::invalid_arguments(
            std::string(kAckName), "missing required integer `reply_to` (the seq of the message to acknowledge)"));

    auto sender = m_bus->find_inbound(*seq);
    if (!sender)
        return std::unexpected(ToolCallError::dispatch_failed(std::string(kAckName), sender.error().to_string()));
    if (!*sender)
        return ToolOutput::failure(fmt::format("seq {} is not a directed inbound message in your durable session log", *seq));

    BusMessage ack {
        .audience = {AudienceSelector {AudienceSelector::Handle {**sender}}},
        .body = "acked",
        .expected = Expected {},
        .references = {},
        .reply_to = *seq,
    };
    auto recorded = m_bus->append(BusRecordKind::Ack, std::move(ack));
    if (!recorded)
        return std::unexpected(ToolCallError::dispatch_failed(std::string(kAckName), recorded.error().to_string()));
    return ToolOutput::plain(
        fmt::format("Acknowledged {}'s message (seq {}) — ack recorded (seq {}).", **sender, *seq, *recorded));
}

} // namespace vaziror_ururu::collab
