#include "zerudur_runtime/factory/ingress_items.h"

#include "platform/oneshot.h"
#include "zerudur_core/run/steps/escalation.h"
#include "zerudur_events/schema/payload.h"

#include <fmt/format.h>

#include <limits>

namespace zerudur_runtime::factory {

namespace {

namespace ingress = zerudur_core::ingress;
namespace schema = zerudur_events::schema;

using Object = JsonValue::Object;

std::pair<IngressItem, ReplyReceiver> with_fresh_reply(IngressItem item)
{
    auto [reply, receiver] = platform::make_oneshot<ingress::IngressReply>();
    item.reply.emplace(std::move(reply));
    return {std::move(item), std::move(receiver)};
}

const JsonValue* member(const JsonValue& value, std::string_view key)
{
    const auto* object = std::get_if<Object>(&value.value);
    if (object == nullptr)
        return nullptr;
    auto found = object->find(key);
    return found == object->end() ? nullptr : &found->second;
}

const std::string* text_member(const JsonValue& value, std::string_view key)
{
    const JsonValue* field = member(value, key);
    return field == nullptr ? nullptr : std::get_if<std::string>(&field->value);
}

std::optional<EventSeq> seq_member(const JsonValue& value, std::string_view key)
{
    const JsonValue* field = member(value, key);
    if (field == nullptr)
        return std::nullopt;
    if (const auto* unsigned_value = std::get_if<std::uint64_t>(&field->value)) {
        if (*unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<EventSeq>::max()))
            return std::nullopt;
        return static_cast<EventSeq>(*unsigned_value);
    }
    if (const auto* signed_value = std::get_if<std::int64_t>(&field->value))
        return *signed_value;
    return std::nullopt;
}

// The JSON names of the design mutations, in variant order.
constexpr std::string_view kMutationNames[] = {"Ratify", "AcknowledgeRisk", "Edit", "AttachNote", "EditNote", "RemoveNote", "Remove"};

struct MutationFields {
    Object fields;
    void text(std::string_view key, const std::string& value) { fields.emplace(std::string(key), JsonValue(value)); }
    void seq(std::string_view key, EventSeq value) { fields.emplace(std::string(key), JsonValue(static_cast<std::int64_t>(value))); }
};

} // namespace

IngressItem new_directive_envelope(PromptSource source, std::string text, std::vector<std::string> refs)
{
    return ingress::make_item(ingress::MessageKind {}, std::move(source), std::move(text), std::move(refs));
}

IngressItem make_ingress_message(PromptSource source, std::string_view text)
{
    return ingress::make_item(ingress::MessageKind {}, std::move(source), std::string(text));
}

std::pair<IngressItem, ReplyReceiver> make_ingress_with_reply(PromptSource source, std::string text)
{
    return with_fresh_reply(ingress::make_item(ingress::MessageKind {}, std::move(source), std::move(text)));
}

std::pair<IngressItem, ReplyReceiver> new_observation_envelope(PromptSource source, std::string text)
{
    return make_ingress_with_reply(std::move(source), std::move(text));
}

IngressItem make_steer_item(PromptSource source, std::string text)
{
    return ingress::make_item(ingress::InterruptKind {}, std::move(source), std::move(text));
}

std::optional<RuleFields> rule_fields_of(const IngressItem& item)
{
    if (!std::holds_alternative<ingress::RulingKind>(item.kind))
        return std::nullopt;
    auto request = zerudur_core::run::steps::ruling_request_from_item(item);
    if (!request)
        return std::nullopt;
    return RuleFields {.verdict = request->resolution, .escalation_seq = request->escalation_seq, .ruler = std::move(request->ruler)};
}

std::pair<IngressItem, ReplyReceiver> make_rule_item_with_reply(PromptSource source, AdjudicationVerdict verdict,
                                                                EventSeq escalation_seq, RulerProvenance ruler, std::string_view text)
{
    return zerudur_core::run::steps::ruling_item(std::move(source), std::move(ruler), escalation_seq, verdict, std::string(text));
}

IngressItem make_rule_item(PromptSource source, AdjudicationVerdict verdict, EventSeq escalation_seq, RulerProvenance ruler,
                           std::string text)
{
    auto [item, receiver] = zerudur_core::run::steps::ruling_item(std::move(source), std::move(ruler), escalation_seq, verdict,
                                                                  std::move(text));
    // Nobody waits on this one: the slot goes with its receiver.
    item.reply.reset();
    return std::move(item);
}

std::pair<IngressItem, ReplyReceiver> new_ruling_envelope(PromptSource source, AdjudicationVerdict resolution,
                                                          EventSeq escalation_seq, RulerProvenance ruler, std::string_view rationale)
{
    return make_rule_item_with_reply(std::move(source), resolution, escalation_seq, std::move(ruler), rationale);
}

JsonValue design_mutation_to_json(const DesignMutation& mutation)
{
    MutationFields out;
    std::visit(
        [&](const auto& variant) {
            using T = std::decay_t<decltype(variant)>;
            out.text("id", variant.id);
            if constexpr (std::is_same_v<T, DesignMutation::Edit>) {
                out.text("title", variant.title);
                out.text("body", variant.body);
            } else if constexpr (std::is_same_v<T, DesignMutation::AttachNote>) {
                out.text("note", variant.note);
            } else if constexpr (std::is_same_v<T, DesignMutation::EditNote>) {
                out.seq("seq", variant.seq);
                out.text("text", variant.text);
            } else if constexpr (std::is_same_v<T, DesignMutation::RemoveNote>) {
                out.seq("seq", variant.seq);
            } else if constexpr (std::is_same_v<T, DesignMutation::Remove>) {
                out.text("reason", variant.reason);
            }
        },
        mutation.value);
    Object wrapped;
    wrapped.emplace(std::string(kMutationNames[mutation.value.index()]), JsonValue(std::move(out.fields)));
    return JsonValue(std::move(wrapped));
}

std::optional<DesignMutation> design_mutation_from_json(const JsonValue& value)
{
    const auto* object = std::get_if<Object>(&value.value);
    if (object == nullptr || object->size() != 1)
        return std::nullopt;
    const auto& [name, fields] = *object->begin();
    const std::string* id = text_member(fields, "id");
    if (id == nullptr)
        return std::nullopt;
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        const std::string* found = text_member(fields, key);
        return found == nullptr ? std::nullopt : std::optional<std::string>(*found);
    };
    if (name == "Ratify")
        return DesignMutation {DesignMutation::Ratify {.id = *id}};
    if (name == "AcknowledgeRisk")
        return DesignMutation {DesignMutation::AcknowledgeRisk {.id = *id}};
    if (name == "Edit") {
        auto title = text("title");
        auto body = text("body");
        if (!title || !body)
            return std::nullopt;
        return DesignMutation {DesignMutation::Edit {.id = *id, .title = std::move(*title), .body = std::move(*body)}};
    }
    if (name == "AttachNote") {
        auto note = text("note");
        if (!note)
            return std::nullopt;
        return DesignMutation {DesignMutation::AttachNote {.id = *id, .note = std::move(*note)}};
    }
    if (name == "EditNote") {
        auto seq = seq_member(fields, "seq");
        auto note_text = text("text");
        if (!seq || !note_text)
            return std::nullopt;
        return DesignMutation {DesignMutation::EditNote {.id = *id, .seq = *seq, .text = std::move(*note_text)}};
    }
    if (name == "RemoveNote") {
        auto seq = seq_member(fields, "seq");
        if (!seq)
            return std::nullopt;
        return DesignMutation {DesignMutation::RemoveNote {.id = *id, .seq = *seq}};
    }
    if (name == "Remove") {
        auto reason = text("reason");
        if (!reason)
            return std::nullopt;
        return DesignMutation {DesignMutation::Remove {.id = *id, .reason = std::move(*reason)}};
    }
    return std::nullopt;
}

std::optional<std::string> check_design_batch(const zerudur_events::design::DesignDocument* current,
                                              std::span<const zerudur_events::schema::EventPayload> batch, StartEmpty start_empty,
                                              const DesignValidator& validator)
{
    zerudur_events::design::DesignDocument working;
    if (start_empty == StartEmpty::No && current != nullptr)
        working = *current;
    // The batch is not in any log yet; its events are numbered in batch order so that notes it
    // attaches stay apart from one another.
    EventSeq seq = 0;
    for (const auto& payload : batch)
        working.apply_event(++seq, payload);
    if (working.nodes.empty())
        return std::nullopt;
    auto problem = validator(working);
    if (!problem)
        return std::nullopt;
    return fmt::format("Design structure: this batch would leave the design structurally invalid, so nothing from it was applied. {} "
                       "Re-issue it as a well-formed whole — author a parent before its children, and keep a re-parent or split "
                       "within one call rather than across two.",
                       *problem);
}

std::filesystem::path workflow_worktree_dir(const std::filesystem::path& project_root, const std::optional<std::string>& workflow_id)
{
    if (!workflow_id)
        return project_root;
    return project_root / ".kestrovin" / "worktrees" / *workflow_id;
}

} // namespace zerudur_runtime::factory
