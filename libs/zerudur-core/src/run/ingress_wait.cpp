#include "run/ingress_wait.h"

#include "platform/log.h"
#include "run/appends.h"

#include <array>
#include <deque>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

namespace zerudur_core::run {

namespace schema = zerudur_events::schema;
using ingress::IngressItem;
using ingress::SessionIngress;

namespace {

constexpr std::string_view kLogTarget = "zerudur_core::run::ingress_wait";

constexpr std::array<std::string_view, 8> kKindNames = {
    "Message", "Interrupt", "Ruling", "Answers", "DesignWriteBack", "ModelChange", "BindingConsult", "CompactionRequest",
};

IngressItem make_new_message_item()
{
    return ingress::make_item(ingress::MessageKind {},
                              schema::PromptSource {schema::PromptSource::Zerudur {.reason = schema::ZerudurReason::Mail, .accountable_agent = std::nullopt}},
                              std::string(ingress::kNewMessageNotice));
}

IngressItem finish_taken(SessionIngress& ingress, IngressItem item)
{
    (void)ingress.shared()->clear_idle();
    item = ingress.supersede_model_changes(std::move(item));
    return ingress.merge_front_same_source(std::move(item));
}

// Ends a blocking receive when a notification arrives: a helper thread waits on the notification and
// requests the receive's stop. The notification's kept permit means one given before the helper
// started is not missed.
class NotifyBridge {
public:
    NotifyBridge(ingress::Notify* notify, std::stop_source wake, bool* fired)
    {
        if (notify == nullptr)
            return;
        m_thread = std::jthread([notify, wake, fired](std::stop_token stop) mutable {
            if (notify->wait_until(platform::Deadline::never(), stop)) {
                *fired = true;
                wake.request_stop();
            }
        });
    }
    NotifyBridge(const NotifyBridge&) = delete;
    NotifyBridge& operator=(const NotifyBridge&) = delete;
    ~NotifyBridge() = default;

private:
    std::jthread m_thread;
};

enum class WaitEnd : std::uint8_t { Item, Nothing, Extra };

struct WaitResult {
    WaitEnd end = WaitEnd::Nothing;
    std::optional<IngressItem> item {};
    bool synthesized = false;
};

// `next_item`, with an optional further notification (the background jobs) that ends the wait too.
WaitResult wait_next(SessionIngress& ingress, bool honour_wake_flags, ingress::Notify* extra)
{
    const auto token_a = ingress.clone_token_a();
    const auto token_b = ingress.clone_token_b();
    while (true) {
        if (token_a.is_cancelled() || token_b.is_cancelled())
            return {};
        if (!ingress.pending().empty()) {
            IngressItem item = std::move(ingress.pending().front());
            ingress.pending().pop_front();
            return {WaitEnd::Item, finish_taken(ingress, std::move(item))};
        }
        if (honour_wake_flags) {
            const auto flags = ingress.shared()->take_flags();
            if (flags.attention_raised || flags.mail_waiting) {
                (void)ingress.shared()->clear_idle();
                ingress.set_last_notice(flags.attention_raised ? kNoticeFromAttention : kNoticeFromMail);
                return {WaitEnd::Item, make_new_message_item(), true};
            }
        } else {
            ingress.clear_flags();
        }

        std::stop_source wake;
        bool extra_fired = false;
        bool notified = false;
        std::expected<IngressItem, platform::WaitError> received = std::unexpected(platform::WaitError::of(platform::WaitErrorKind::Stopped));
        {
            auto on_a = token_a.on_cancel([wake]() mutable { wake.request_stop(); });
            auto on_b = token_b.on_cancel([wake]() mutable { wake.request_stop(); });
            NotifyBridge attention(honour_wake_flags ? &ingress.shared()->attention() : nullptr, wake, &notified);
            NotifyBridge jobs(extra, wake, &extra_fired);
            received = ingress.receiver().recv(wake.get_token());
            // The bridges join here, so the flags they set are visible below.
        }
        if (received.has_value()) {
            // A token that fired meanwhile wins; the item stays queued for whoever reads next.
            if (token_a.is_cancelled() || token_b.is_cancelled()) {
                ingress.pending().push_back(std::move(*received));
                return {};
            }
            if (received->is_interrupt()) {
                ingress.interrupts().push_back(std::move(*received));
                continue;
            }
            if (received->is_model_change()) {
                while (true) {
                    auto waiting = ingress.receiver().try_recv();
                    if (!waiting.has_value())
                        break;
                    ingress.pending().push_back(std::move(*waiting));
                }
            }
            return {WaitEnd::Item, finish_taken(ingress, std::move(*received))};
        }
        if (received.error().kind == platform::WaitErrorKind::Closed)
            return {};
        if (token_a.is_cancelled() || token_b.is_cancelled())
            return {};
        if (extra_fired)
            return {WaitEnd::Extra, std::nullopt};
    }
}

// Takes the queue out of use: later deliveries fail (and keep their item), and whatever it still
// holds comes back, the items set aside first.
std::vector<IngressItem> close_and_drain(SessionIngress& ingress)
{
    std::vector<IngressItem> all = ingress.take_all();
    for (auto& item : ingress.receiver().close())
        all.push_back(std::move(item));
    return all;
}

// Whatever the session loop would open a turn for when it takes it: any message (the operator's, bus
// mail, a directive, a notice) and a steer that carries text. These are recorded at park exactly as
// a dormant session's delivery records a message, as `prompt.received`, which the resumed run reads
// back (as its unanswered prompt, or as history under the next turn). A steer waiting idle is set
// aside for the next turn's boundary, so a park before any turn would otherwise lose its text.
// The other kinds act on the live run's state (a ruling, answers to a posed question, a design edit,
// a model change, a binding consult, a compaction request) and have no log record a resume reads;
// a waiter on one of them sees its reply closed.
bool is_stashable_turn(const IngressItem& item)
{
    return item.is_message() || (item.is_interrupt() && !item.text.empty());
}

} // namespace

std::optional<IngressItem> next_item(SessionIngress& ingress, bool honour_wake_flags)
{
    auto result = wait_next(ingress, honour_wake_flags, nullptr);
    return std::move(result.item);
}

IdleInput wait_for_idle_input(SessionIngress& ingress, bool honour_wake_flags, ingress::Notify* background_jobs)
{
    auto result = wait_next(ingress, honour_wake_flags, background_jobs);
    if (result.end == WaitEnd::Item)
        return IdleItem {std::move(*result.item), result.synthesized};
    if (result.end == WaitEnd::Extra)
        return IdleNotified {};
    return IdleClosed {};
}

void stash_inbound_items(std::optional<IngressItem> leading, std::vector<IngressItem> items, AgentSession& session, SessionIngress& ingress)
{
    std::vector<IngressItem> all;
    all.reserve(items.size() + 1);
    if (leading.has_value())
        all.push_back(std::move(*leading));
    for (auto& item : items)
        all.push_back(std::move(item));

    std::vector<IngressItem> kept;
    for (auto& item : all) {
        if (is_stashable_turn(item)) {
            auto appended = append_session_event(session, schema::PromptReceived {
                                                              .source = item.source,
                                                              .body = item.text,
                                                              .client_refs = item.references,
                                                              .sent_at_epoch_micros = static_cast<std::int64_t>(item.created_at),
                                                          });
            if (!appended.has_value()) {
                platform::log::warn(kLogTarget, "could not stash a queued prompt at park; it stays queued for the next wake",
                                    {{"actor", session.components.actor_id}, {"error", appended.error().to_string()}});
                kept.push_back(std::move(item));
                continue;
            }
        } else {
            platform::log::warn(kLogTarget, "a queued input was undelivered at park and is dropped (only turns can be stashed for the resume)",
                                {{"actor", session.components.actor_id}, {"kind", kKindNames.at(item.kind.index())}});
        }
        // Released without an answer: a waiter sees its reply closed.
        item.reply.reset();
    }
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
        ingress.pending().push_front(std::move(*it));
}

std::expected<void, RunError> stash_inputs_on_freeze(std::optional<IngressItem> leading, const RunEnd& end, SessionIngress& ingress,
                                                     AgentSession& session)
{
    if (!end.is<RunEnd::AwaitingHuman>())
        return {};
    auto items = close_and_drain(ingress);
    stash_inbound_items(std::move(leading), std::move(items), session, ingress);
    return {};
}

std::expected<void, RunError> stash_queued_inputs(std::optional<IngressItem> leading, SessionIngress& ingress, AgentSession& session)
{
    // The run ends after this, but the registry keeps the session live (and its queue open to
    // deliveries) until the session task has wound down and reported its end. An item sent meanwhile
    // would sit in a queue nobody reads while its delivery reported success; closed, the queue refuses
    // it and the sender hears so.
    auto items = close_and_drain(ingress);
    stash_inbound_items(std::move(leading), std::move(items), session, ingress);
    return {};
}

} // namespace zerudur_core::run
