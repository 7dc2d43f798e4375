#include "zerudur_core/ingress/session_ingress.h"

#include "platform/time.h"

#include <algorithm>
#include <limits>

namespace zerudur_core::ingress {

namespace {

using zerudur_events::schema::ZerudurReason;

PromptSource zerudur_source(ZerudurReason reason)
{
    return PromptSource {PromptSource::Zerudur {.reason = reason, .accountable_agent = std::nullopt}};
}

void refuse_superseded(std::optional<ReplySender>& reply)
{
    if (!reply.has_value())
        return;
    // The waiter may be gone already; nobody is left to tell then.
    (void)std::move(*reply).send(std::unexpected(std::string(kModelChangeSupersededText)));
    reply.reset();
}

void append_joined(IngressItem& into, IngressItem&& from)
{
    into.text += "\n\n";
    into.text += from.text;
    into.references.insert(into.references.end(), std::make_move_iterator(from.references.begin()),
                           std::make_move_iterator(from.references.end()));
}

bool is_joinable_message(const IngressItem& item) { return item.is_message() && !item.reply.has_value() && !item.outcome.has_value(); }

} // namespace

IngressItem make_item(IngressKind kind, PromptSource source, std::string text, std::vector<std::string> references)
{
    return IngressItem {
        .reply = std::nullopt,
        .text = std::move(text),
        .references = std::move(references),
        .kind = std::move(kind),
        .source = std::move(source),
        .created_at = static_cast<std::uint64_t>(platform::now_epoch_micros()),
    };
}

std::pair<IngressItem, ReplyReceiver> model_change_item(PromptSource source,
                                                        std::optional<redozuv_ivadidad::ModelBinding> binding)
{
    auto [reply, receiver] = platform::make_oneshot<IngressReply>();
    IngressItem item = make_item(ModelChangeKind {std::move(binding)}, std::move(source));
    item.reply.emplace(std::move(reply));
    return {std::move(item), std::move(receiver)};
}

std::pair<IngressItem, ReplyReceiver> design_write_back_item(PromptSource source, JsonValue write_back)
{
    auto [reply, receiver] = platform::make_oneshot<IngressReply>();
    // Built in place: g++ 12 reports a spurious maybe-uninitialized when a JsonValue is moved in
    // through a temporary variant member.
    IngressKind kind(std::in_place_type<DesignWriteBackKind>);
    std::get<DesignWriteBackKind>(kind).write_back = std::move(write_back);
    IngressItem item = make_item(std::move(kind), std::move(source));
    item.reply.emplace(std::move(reply));
    return {std::move(item), std::move(receiver)};
}

IngressItem compaction_request_item(PromptSource source) { return make_item(CompactionRequestKind {}, std::move(source)); }

std::pair<IngressItem, OutcomeReceiver> prompt_with_outcome_item(PromptSource source, std::string text)
{
    auto [sender, receiver] = platform::make_oneshot<run::TurnOutcome>();
    IngressItem item = make_item(MessageKind {}, std::move(source), std::move(text));
    item.outcome.emplace(std::move(sender));
    return {std::move(item), std::move(receiver)};
}

IngressItem binding_consult_item(PromptSource source) { return make_item(BindingConsultKind {}, std::move(source)); }

IngressItem answers_item(PromptSource source, std::vector<UserAnswer> answers)
{
    return make_item(AnswersKind {std::move(answers)}, std::move(source));
}

IngressItem question_timeout_answers(const std::vector<std::string>& question_ids)
{
    std::vector<UserAnswer> answers;
    answers.reserve(question_ids.size());
    for (const auto& id : question_ids)
        answers.push_back(UserAnswer {.question_id = id, .selected = {}, .free_text = std::string(kQuestionTimeoutFreeText)});
    return answers_item(zerudur_source(ZerudurReason::QuestionTimeout), std::move(answers));
}

void IngressShared::mark_idle() { mark_idle_at(platform::now_epoch_millis()); }

void IngressShared::mark_idle_at(std::int64_t now_epoch_millis)
{
    m_idle_since.exchange(now_epoch_millis < 0 ? 0 : static_cast<std::uint64_t>(now_epoch_millis));
    m_idle.notify();
}

std::uint64_t IngressShared::clear_idle() { return m_idle_since.exchange(0); }

std::optional<std::chrono::milliseconds> IngressShared::idle_for() const { return idle_for_at(platform::now_epoch_millis()); }

std::optional<std::chrono::milliseconds> IngressShared::idle_for_at(std::int64_t now_epoch_millis) const
{
    const std::uint64_t since = m_idle_since.load();
    if (since == 0)
        return std::nullopt;
    const std::uint64_t now = now_epoch_millis < 0 ? 0 : static_cast<std::uint64_t>(now_epoch_millis);
    if (now <= since)
        return std::chrono::milliseconds(0);
    const std::uint64_t elapsed = std::min<std::uint64_t>(now - since, std::numeric_limits<std::int64_t>::max());
    return std::chrono::milliseconds(static_cast<std::int64_t>(elapsed));
}

void IngressShared::raise_attention()
{
    m_attention_raised.store(true);
    m_attention.notify();
}

void IngressShared::wake_if_idle()
{
    if (m_idle_since.load() == 0)
        return;
    m_mail_waiting.store(true);
    m_attention.notify();
}

IngressShared::Flags IngressShared::take_flags()
{
    return Flags {.attention_raised = m_attention_raised.exchange(false), .mail_waiting = m_mail_waiting.exchange(false)};
}

std::expected<void, IngressItem> IngressSender::send(IngressItem item) const
{
    auto sent = m_sender.try_send(std::move(item));
    if (!sent.has_value())
        return std::unexpected(std::move(sent.error().item));
    return {};
}

std::pair<IngressSender, SessionIngress> SessionIngress::create()
{
    auto [sender, receiver] = platform::make_unbounded_channel<IngressItem>();
    return {IngressSender(std::move(sender)), SessionIngress(std::move(receiver))};
}

IngressItem SessionIngress::merge_front_same_source(IngressItem item)
{
    if (item.reply.has_value() || item.outcome.has_value() || !item.is_message())
        return item;
    while (!m_pending.empty()) {
        auto& front = m_pending.front();
        if (!is_joinable_message(front) || !(front.source == item.source))
            break;
        append_joined(item, std::move(front));
        m_pending.pop_front();
    }
    return item;
}

IngressItem SessionIngress::supersede_model_changes(IngressItem item)
{
    if (!item.is_model_change())
        return item;
    std::deque<IngressItem> kept;
    for (auto& queued : m_pending) {
        if (!queued.is_model_change()) {
            kept.push_back(std::move(queued));
            continue;
        }
        refuse_superseded(item.reply);
        item = std::move(queued);
    }
    m_pending = std::move(kept);
    return item;
}

std::vector<IngressItem> SessionIngress::drain_pending()
{
    std::vector<IngressItem> interrupts = std::exchange(m_interrupts, {});
    while (true) {
        auto received = m_receiver.try_recv();
        if (!received.has_value())
            break;
        if (received->is_interrupt())
            interrupts.push_back(std::move(*received));
        else
            m_pending.push_back(std::move(*received));
    }
    return interrupts;
}

std::vector<IngressItem> SessionIngress::take_all()
{
    std::vector<IngressItem> all = std::exchange(m_interrupts, {});
    for (auto& item : m_pending)
        all.push_back(std::move(item));
    m_pending.clear();
    while (true) {
        auto received = m_receiver.try_recv();
        if (!received.has_value())
            break;
        all.push_back(std::move(*received));
    }
    return all;
}

BoundaryDrain SessionIngress::drain_boundary_items()
{
    BoundaryDrain drain;
    drain.interrupts = drain_pending();

    std::deque<IngressItem> items = std::exchange(m_pending, {});
    std::deque<IngressItem> kept;
    // True while the last entry is a mail that may still absorb the next message.
    bool mail_open = false;

    auto add_entry = [&](BoundaryCategory category, IngressItem item) {
        drain.entries.push_back(BoundaryEntry {.category = category, .item = std::move(item), .position = kept.size()});
    };

    for (auto& item : items) {
        if (auto* change = std::get_if<ModelChangeKind>(&item.kind)) {
            if (drain.model_change.has_value())
                refuse_superseded(drain.model_change->reply);
            drain.model_change = HeldModelChange {.reply = std::move(item.reply), .binding = std::move(change->binding)};
            mail_open = false;
        } else if (std::holds_alternative<CompactionRequestKind>(item.kind)) {
            // A waiter on a compaction request sees its reply closed as the item is dropped.
            drain.compaction_requested = true;
            mail_open = false;
        } else if (std::holds_alternative<DesignWriteBackKind>(item.kind)) {
            add_entry(BoundaryCategory::DesignWriteBack, std::move(item));
            mail_open = false;
        } else if (std::holds_alternative<RulingKind>(item.kind) && !item.reply.has_value()) {
            add_entry(BoundaryCategory::Ruling, std::move(item));
            mail_open = false;
        } else if (is_joinable_message(item)) {
            auto& last = drain.entries;
            if (mail_open && !last.empty() && last.back().category == BoundaryCategory::Mail
                && last.back().item.source == item.source)
                append_joined(last.back().item, std::move(item));
            else
                add_entry(BoundaryCategory::Mail, std::move(item));
            mail_open = true;
        } else {
            kept.push_back(std::move(item));
            mail_open = false;
        }
    }
    m_pending = std::move(kept);
    return drain;
}

void SessionIngress::restore_boundary_items(std::vector<BoundaryEntry> entries, std::vector<IngressItem> interrupts)
{
    std::vector<bool> placed(entries.size(), false);
    std::deque<IngressItem> rebuilt;
    std::uint64_t index = 0;
    for (auto& kept_item : m_pending) {
        for (std::size_t entry_index = 0; entry_index < entries.size(); ++entry_index) {
            if (!placed[entry_index] && entries[entry_index].position <= index) {
                rebuilt.push_back(std::move(entries[entry_index].item));
                placed[entry_index] = true;
            }
        }
        rebuilt.push_back(std::move(kept_item));
        ++index;
    }
    for (std::size_t entry_index = 0; entry_index < entries.size(); ++entry_index) {
        if (!placed[entry_index])
            rebuilt.push_back(std::move(entries[entry_index].item));
    }
    m_pending = std::move(rebuilt);
    for (auto& interrupt : interrupts)
        m_interrupts.push_back(std::move(interrupt));
}

void SessionIngress::stash(IngressItem item)
{
    if (item.is_interrupt())
        item.kind = MessageKind {};
    m_stash.push_back(std::move(item));
}

void SessionIngress::requeue_front()
{
    for (auto it = m_stash.rbegin(); it != m_stash.rend(); ++it)
        m_pending.push_front(std::move(*it));
    m_stash.clear();
}

void SessionIngress::clear_flags()
{
    m_shared->set_attention_raised(false);
    m_shared->set_mail_waiting(false);
}

} // namespace zerudur_core::ingress
