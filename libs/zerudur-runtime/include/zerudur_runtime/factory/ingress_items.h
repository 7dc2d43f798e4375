// The builders of everything that reaches a running session from outside its own turn: directives
// and agent mail, steering, escalation rulings (with or without a reply channel), and the vocabulary
// of the operator's design write-backs. The registry, the notices to supervising sessions, the
// observers and the host build their `IngressItem`s here so that every item is stamped the same way
// (`created_at` from the wall clock at construction, references empty unless the caller gives some).
//
// Also here: the check that refuses a batch of design events which would leave the design tree
// malformed, and the folder of a workflow's isolated git worktree.
//
// All functions are pure apart from reading the clock and may be called from any thread.
#pragma once

#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_events/design/document.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/schema/json_value.h"
#include "zerudur_events/schema/prompt_source.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zerudur_events::schema {
struct EventPayload;
}

namespace zerudur_runtime::factory {

using zerudur_core::ingress::IngressItem;
using zerudur_core::ingress::ReplyReceiver;
using zerudur_events::EventSeq;
using zerudur_events::schema::AdjudicationVerdict;
using zerudur_events::schema::JsonValue;
using zerudur_events::schema::PromptSource;
using zerudur_events::schema::RulerProvenance;

// A `Turn` item owning its text, with the sender's references; no reply.
[[nodiscard]] IngressItem new_directive_envelope(PromptSource source, std::string text, std::vector<std::string> refs = {});
// A `Turn` item with a copy of the text; no reply.
[[nodiscard]] IngressItem make_ingress_message(PromptSource source, std::string_view text);
// A `Turn` item with a fresh, unanswered reply slot; the receiver is the sender's end of it.
[[nodiscard]] std::pair<IngressItem, ReplyReceiver> make_ingress_with_reply(PromptSource source, std::string text);
// The observer's form of `make_ingress_with_reply`: the observed session's turn reports on the slot
// when it ends.
[[nodiscard]] std::pair<IngressItem, ReplyReceiver> new_observation_envelope(PromptSource source, std::string text);
// A `Steer` item (the core queue calls it an interrupt) for the running turn; no reply.
[[nodiscard]] IngressItem make_steer_item(PromptSource source, std::string text);

// What a `Rule` item carries besides its text (the rationale).
struct RuleFields {
    AdjudicationVerdict verdict = AdjudicationVerdict::Abort;
    EventSeq escalation_seq = 0;
    RulerProvenance ruler {};

    friend bool operator==(const RuleFields&, const RuleFields&) = default;
};

// The run loop's ruling record (`ruling_item` / `ruling_request_from_item` of the run steps) is the
// one codec of a rule item; these builders go through it so that the loop always reads what is built.
[[nodiscard]] std::optional<RuleFields> rule_fields_of(const IngressItem& item);

[[nodiscard]] IngressItem make_rule_item(PromptSource source, AdjudicationVerdict verdict, EventSeq escalation_seq,
                                         RulerProvenance ruler, std::string text);
[[nodiscard]] std::pair<IngressItem, ReplyReceiver> make_rule_item_with_reply(PromptSource source, AdjudicationVerdict verdict,
                                                                              EventSeq escalation_seq, RulerProvenance ruler,
                                                                              std::string_view text);
// The collaboration tools' name for `make_rule_item_with_reply`; the text is the rationale.
[[nodiscard]] std::pair<IngressItem, ReplyReceiver> new_ruling_envelope(PromptSource source, AdjudicationVerdict resolution,
                                                                        EventSeq escalation_seq, RulerProvenance ruler,
                                                                        std::string_view rationale);

// The operator's design edits as they travel in a design write-back item. `id` names a design node,
// `seq` a note (the log position of the event that attached it).
struct DesignMutation {
    struct Ratify {
        std::string id;
        friend bool operator==(const Ratify&, const Ratify&) = default;
    };
    struct AcknowledgeRisk {
        std::string id;
        friend bool operator==(const AcknowledgeRisk&, const AcknowledgeRisk&) = default;
    };
    struct Edit {
        std::string id;
        std::string title;
        std::string body;
        friend bool operator==(const Edit&, const Edit&) = default;
    };
    struct AttachNote {
        std::string id;
        std::string note;
        friend bool operator==(const AttachNote&, const AttachNote&) = default;
    };
    struct EditNote {
        std::string id;
        EventSeq seq = 0;
        std::string text;
        friend bool operator==(const EditNote&, const EditNote&) = default;
    };
    struct RemoveNote {
        std::string id;
        EventSeq seq = 0;
        friend bool operator==(const RemoveNote&, const RemoveNote&) = default;
    };
    struct Remove {
        std::string id;
        std::string reason;
        friend bool operator==(const Remove&, const Remove&) = default;
    };

    std::variant<Ratify, AcknowledgeRisk, Edit, AttachNote, EditNote, RemoveNote, Remove> value;

    friend bool operator==(const DesignMutation&, const DesignMutation&) = default;
};

// {"<Variant>": {fields…}}, the variant name as the only key, the way payloads are written.
[[nodiscard]] JsonValue design_mutation_to_json(const DesignMutation& mutation);
[[nodiscard]] std::optional<DesignMutation> design_mutation_from_json(const JsonValue& value);

// The first structural problem of a folded tree, or nothing (`validate_design`, `validate_ui_design`).
using DesignValidator = std::function<std::optional<std::string>(const zerudur_events::design::DesignDocument&)>;

enum class StartEmpty : bool { No = false, Yes = true };

// Folds the batch onto a copy of the current design (or onto an empty one when `start_empty` is
// Yes or there is no current design) and validates the result when it holds a node. Returns the
// message for the model when the batch must not be applied; the current design is never changed.
[[nodiscard]] std::optional<std::string> check_design_batch(const zerudur_events::design::DesignDocument* current,
                                                            std::span<const zerudur_events::schema::EventPayload> batch,
                                                            StartEmpty start_empty, const DesignValidator& validator);

// The project root itself without a workflow; else <root>/.kestrovin/worktrees/<workflow>.
[[nodiscard]] std::filesystem::path workflow_worktree_dir(const std::filesystem::path& project_root,
                                                          const std::optional<std::string>& workflow_id);

} // namespace zerudur_runtime::factory
