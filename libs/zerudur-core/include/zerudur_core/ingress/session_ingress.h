// A session's inbound queue: everything that is not the session's own model output reaches it here.
// Operator prompts and agent mail, interrupts of the running turn, rulings, answers to posed
// questions, design write-backs, model-binding changes, binding-consult nudges and compaction
// requests all arrive as `IngressItem`s.
//
// Producers anywhere in the host hold a cloneable `IngressSender` and never wait (the channel is
// unbounded so that a command handler or a supervisor never blocks on a busy session). The
// `SessionIngress` itself belongs to the session's run loop thread alone, so its queues need no
// lock. `IngressShared` is the small state the coordinator registry shares: how long the session
// has been idle, and flags that nudge an idle session to look at its log; any thread may touch it.
// The stop switch has its own lock.
#pragma once

#include "platform/cancellation.h"
#include "platform/channel.h"
#include "platform/oneshot.h"
#include "redozuv_ivadidad/model_binding.h"
#include "zerudur_core/ingress/notify.h"
#include "zerudur_core/ingress/stop_switch.h"
#include "zerudur_core/run/turn_flow.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/schema/json_value.h"
#include "zerudur_events/schema/prompt_source.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zerudur_core::ingress {

using zerudur_events::schema::JsonValue;
using zerudur_events::schema::PromptSource;
using zerudur_events::schema::UserAnswer;

inline constexpr std::string_view kModelChangeSupersededText = "model change was replaced by a newer change before activation";
inline constexpr std::string_view kNewMessageNotice = "You have a new message";
inline constexpr std::string_view kQuestionTimeoutFreeText = "operator is away, continue if able";

// The outcome the consumer sends back for an item with a reply: a text when the item was taken up,
// a refusal text otherwise. A reply channel closed without an answer means the session ended.
using IngressReply = std::expected<std::string, std::string>;
using ReplySender = platform::OneshotSender<IngressReply>;
using ReplyReceiver = platform::OneshotReceiver<IngressReply>;
// How the turn a prompt started ended, whole: a requester that must tell a park (with its text and
// escalation seq) from an answer cannot learn it from the text reply.
using OutcomeSender = platform::OneshotSender<run::TurnOutcome>;
using OutcomeReceiver = platform::OneshotReceiver<run::TurnOutcome>;

struct MessageKind {};
struct InterruptKind {};
// The ruling side's record; the ingress never looks inside.
struct RulingKind {
    JsonValue ruling {};
};
struct AnswersKind {
    std::vector<UserAnswer> answers {};
};
// The operator's edit of the design document, opaque here.
struct DesignWriteBackKind {
    JsonValue write_back {};
};
// None: clear the session's own binding so that the role's binding applies.
struct ModelChangeKind {
    std::optional<redozuv_ivadidad::ModelBinding> binding {};
};
struct BindingConsultKind {};
struct CompactionRequestKind {};

using IngressKind = std::variant<MessageKind, InterruptKind, RulingKind, AnswersKind, DesignWriteBackKind, ModelChangeKind,
                                 BindingConsultKind, CompactionRequestKind>;

// One queued input. Move-only: items are moved, never copied, and dropping one that holds a reply
// closes the reply channel.
struct IngressItem {
    std::optional<ReplySender> reply {};
    std::string text {};
    // Travel with the text (a bus message's references); merging concatenates them in order.
    std::vector<std::string> references {};
    IngressKind kind {};
    PromptSource source {};
    // Epoch microseconds when the item was built.
    std::uint64_t created_at = 0;
    // A prompt's turn outcome, sent beside `reply` when the turn the item started ends. An item that
    // carries one is never merged into another, like an item with a reply.
    std::optional<OutcomeSender> outcome {};

    [[nodiscard]] bool is_message() const { return std::holds_alternative<MessageKind>(kind); }
    [[nodiscard]] bool is_interrupt() const { return std::holds_alternative<InterruptKind>(kind); }
    [[nodiscard]] bool is_model_change() const { return std::holds_alternative<ModelChangeKind>(kind); }
};

// An item of any kind with the current time; `reply` is left empty.
[[nodiscard]] IngressItem make_item(IngressKind kind, PromptSource source, std::string text = {},
                                    std::vector<std::string> references = {});

[[nodiscard]] std::pair<IngressItem, ReplyReceiver> model_change_item(PromptSource source,
                                                                     std::optional<redozuv_ivadidad::ModelBinding> binding);
[[nodiscard]] std::pair<IngressItem, ReplyReceiver> design_write_back_item(PromptSource source, JsonValue write_back);
[[nodiscard]] IngressItem compaction_request_item(PromptSource source);
// A message whose sender learns how the turn it starts ends.
[[nodiscard]] std::pair<IngressItem, OutcomeReceiver> prompt_with_outcome_item(PromptSource source, std::string text);
[[nodiscard]] IngressItem binding_consult_item(PromptSource source);
[[nodiscard]] IngressItem answers_item(PromptSource source, std::vector<UserAnswer> answers);
// From the zerudur source with reason question-timeout: one answer per id, in order, saying the
// operator is away.
[[nodiscard]] IngressItem question_timeout_answers(const std::vector<std::string>& question_ids);

class IngressShared {
public:
    IngressShared() = default;
    IngressShared(const IngressShared&) = delete;
    IngressShared& operator=(const IngressShared&) = delete;
    ~IngressShared() = default;

    // Records that the session began waiting for input now and fires the idle notification.
    void mark_idle();
    void mark_idle_at(std::int64_t now_epoch_millis);
    // Marks the session busy; returns the previous idle_since.
    std::uint64_t clear_idle();
    // Absent while busy; otherwise how long the session has waited (0 if the clock went back).
    [[nodiscard]] std::optional<std::chrono::milliseconds> idle_for() const;
    [[nodiscard]] std::optional<std::chrono::milliseconds> idle_for_at(std::int64_t now_epoch_millis) const;
    // Sets attention_raised and wakes a waiting receive, whatever the session is doing.
    void raise_attention();
    // Only for a waiting session: sets mail_waiting and wakes it. A busy session reads its log at
    // its next turn anyway.
    void wake_if_idle();

    [[nodiscard]] std::uint64_t idle_since() const { return m_idle_since.load(); }
    [[nodiscard]] bool attention_raised() const { return m_attention_raised.load(); }
    [[nodiscard]] bool mail_waiting() const { return m_mail_waiting.load(); }
    void set_attention_raised(bool value) { m_attention_raised.store(value); }
    void set_mail_waiting(bool value) { m_mail_waiting.store(value); }
    // Atomically reads and clears both flags; which were set.
    struct Flags {
        bool attention_raised = false;
        bool mail_waiting = false;
    };
    Flags take_flags();

    [[nodiscard]] Notify& attention() { return m_attention; }
    [[nodiscard]] Notify& idle() { return m_idle; }

private:
    Notify m_attention;
    Notify m_idle;
    std::atomic<std::uint64_t> m_idle_since {0};
    std::atomic<bool> m_attention_raised {false};
    std::atomic<bool> m_mail_waiting {false};
};

// The producers' handle: cloneable, never waits.
class IngressSender {
public:
    explicit IngressSender(platform::Sender<IngressItem> sender)
        : m_sender(std::move(sender))
    {
    }
    // Fails only when the session's consumer is gone; the item then comes back.
    [[nodiscard]] std::expected<void, IngressItem> send(IngressItem item) const;

private:
    mutable platform::Sender<IngressItem> m_sender;
};

enum class BoundaryCategory : std::uint8_t { Mail = 0, Ruling = 1, DesignWriteBack = 2 };

struct BoundaryEntry {
    BoundaryCategory category = BoundaryCategory::Mail;
    IngressItem item {};
    // How many items had been kept in `pending` before this entry.
    std::uint64_t position = 0;
};

struct HeldModelChange {
    std::optional<ReplySender> reply {};
    std::optional<redozuv_ivadidad::ModelBinding> binding {};
};

struct BoundaryDrain {
    std::optional<HeldModelChange> model_change {};
    std::vector<IngressItem> interrupts {};
    std::vector<BoundaryEntry> entries {};
    bool compaction_requested = false;
};

class SessionIngress {
public:
    // A fresh unbounded channel, empty queues, fresh shared state, tokens and stop switch.
    [[nodiscard]] static std::pair<IngressSender, SessionIngress> create();

    SessionIngress(const SessionIngress&) = delete;
    SessionIngress& operator=(const SessionIngress&) = delete;
    SessionIngress(SessionIngress&&) noexcept = default;
    SessionIngress& operator=(SessionIngress&&) noexcept = default;
    ~SessionIngress() = default;

    // Absorbs the run of queued messages from the same source directly at the front of `pending`
    // into a message without a reply; anything else comes back unchanged.
    [[nodiscard]] IngressItem merge_front_same_source(IngressItem item);
    // For a model change: the newest model change queued, the older ones refused and dropped.
    [[nodiscard]] IngressItem supersede_model_changes(IngressItem item);
    // The interrupts (side list first, then those on the channel); every other channel item joins
    // `pending`. Never waits.
    [[nodiscard]] std::vector<IngressItem> drain_pending();
    // Interrupts, pending and the channel, in that order, leaving all three empty.
    [[nodiscard]] std::vector<IngressItem> take_all();
    [[nodiscard]] BoundaryDrain drain_boundary_items();
    // Puts unconsumed entries back at their positions and the interrupts onto the side list.
    void restore_boundary_items(std::vector<BoundaryEntry> entries, std::vector<IngressItem> interrupts);
    // Sets the item aside; an interrupt becomes a plain message on the way.
    void stash(IngressItem item);
    // Moves every stashed item to the front of `pending`, in stash order.
    void requeue_front();
    void mark_idle() { m_shared->mark_idle(); }
    void clear_flags();
    // A fresh token for the run that starts now.
    [[nodiscard]] platform::CancellationToken arm_stop() { return m_stop.arm(); }

    [[nodiscard]] platform::CancellationToken clone_token_a() const { return m_token_a; }
    [[nodiscard]] platform::CancellationToken clone_token_b() const { return m_token_b; }
    [[nodiscard]] const StopSwitch& stop() const { return m_stop; }
    [[nodiscard]] const std::shared_ptr<IngressShared>& shared() const { return m_shared; }

    // The queues themselves, for the run loop's receive operation.
    [[nodiscard]] std::deque<IngressItem>& pending() { return m_pending; }
    [[nodiscard]] std::vector<IngressItem>& interrupts() { return m_interrupts; }
    [[nodiscard]] platform::Receiver<IngressItem>& receiver() { return m_receiver; }
    [[nodiscard]] std::uint8_t last_notice() const { return m_last_notice; }
    void set_last_notice(std::uint8_t notice) { m_last_notice = notice; }

private:
    explicit SessionIngress(platform::Receiver<IngressItem> receiver)
        : m_receiver(std::move(receiver))
    {
    }

    std::deque<IngressItem> m_pending {};
    std::vector<IngressItem> m_stash {};
    std::vector<IngressItem> m_interrupts {};
    platform::Receiver<IngressItem> m_receiver;
    std::shared_ptr<IngressShared> m_shared = std::make_shared<IngressShared>();
    platform::CancellationToken m_token_a {};
    platform::CancellationToken m_token_b {};
    StopSwitch m_stop {};
    // 0: the last synthesized notice came from attention_raised, 1: from mail_waiting.
    std::uint8_t m_last_notice = 0;
};

} // namespace zerudur_core::ingress
