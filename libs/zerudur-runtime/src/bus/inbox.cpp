#include "zerudur_runtime/bus/inbox.h"

#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_runtime/bus/audience_rules.h"

#include <algorithm>

namespace zerudur_runtime::bus {

namespace schema = zerudur_events::schema;
using zerudur_core::run::steps::InboxEntry;

namespace {

constexpr std::string_view kAgentMessageKind = "bus.agent_message";

bool is_directive(const schema::BusMessage& message)
{
    return message.relation == schema::BusRelation::DirectReport;
}

bool shows_at(const InboxMessage& held, std::int64_t now)
{
    const auto& expires = held.message.expires_at_epoch_micros;
    return !expires || *expires > now;
}

// Whether a newer held message keeps `incoming` out: it outlasts it.
bool outlasts(const InboxMessage& held, const InboxMessage& incoming)
{
    const auto& held_expiry = held.message.expires_at_epoch_micros;
    const auto& incoming_expiry = incoming.message.expires_at_epoch_micros;
    if (!incoming_expiry)
        return !held_expiry;
    return !held_expiry || *held_expiry >= *incoming_expiry;
}

// Whether `incoming` replaces an older held message: a lasting message replaces every older one, a
// transient one only those that end no later.
bool supersedes(const InboxMessage& incoming, const InboxMessage& held)
{
    const auto& incoming_expiry = incoming.message.expires_at_epoch_micros;
    if (!incoming_expiry)
        return true;
    const auto& held_expiry = held.message.expires_at_epoch_micros;
    return held_expiry && *held_expiry <= *incoming_expiry;
}

const schema::BusMessage* bus_message_of(const schema::EventPayload& payload)
{
    if (const auto* message = std::get_if<schema::AgentMessage>(&payload.value))
        return &message->message;
    if (const auto* sent = std::get_if<schema::OutboundSend>(&payload.value))
        return &sent->message;
    if (const auto* ack = std::get_if<schema::Ack>(&payload.value))
        return &ack->message;
    return nullptr;
}

InboxEntry entry_of(const InboxMessage& held)
{
    return InboxEntry {.sender = held.sender, .seq = held.seq, .message = held.message};
}

} // namespace

std::string sender_handle_of(std::string_view actor)
{
    if (auto source = schema::PromptSource::parse_actor_id(actor)) {
        if (const auto* agent = std::get_if<schema::PromptSource::Agent>(&source->value))
            return agent->handle;
    }
    return std::string(actor);
}

void Inbox::admit(InboxMessage message)
{
    std::lock_guard lock(m_lock);
    if (is_directive(message.message)) {
        if (std::ranges::none_of(m_directives, [&](const InboxMessage& held) { return held.seq == message.seq; }))
            m_directives.push_back(std::move(message));
        return;
    }

    auto& thread = m_peer_threads[sender_handle_of(message.sender)];
    if (std::ranges::any_of(thread, [&](const InboxMessage& held) { return held.seq == message.seq; }))
        return;
    std::vector<zerudur_events::EventSeq> removed;
    std::erase_if(thread, [&](const InboxMessage& held) {
        if (held.seq >= message.seq || !supersedes(message, held))
            return false;
        removed.push_back(held.seq);
        return true;
    });
    if (std::ranges::any_of(thread, [&](const InboxMessage& held) { return held.seq > message.seq && outlasts(held, message); }))
        return;
    for (auto seq : removed)
        m_replies.erase(seq);
    thread.push_back(std::move(message));
}

void Inbox::note_sent(zerudur_events::EventSeq seq, std::string text)
{
    std::lock_guard lock(m_lock);
    m_replies.insert_or_assign(seq, std::move(text));
}

void Inbox::replay(std::span<const zerudur_events::reader::StoredEvent> events, const registry::DirectoryRow& self)
{
    for (const auto& event : events) {
        const auto* message = bus_message_of(event.payload);
        if (message == nullptr)
            continue;
        const auto author = sender_handle_of(event.actor_id);
        if (author == self.handle) {
            if (message->reply_to)
                note_sent(*message->reply_to, message->body);
            continue;
        }
        if (!event.payload.is<schema::AgentMessage>())
            continue;
        const DirectoryRow sender {.handle = author};
        if (audience_reaches(self, message->audience, sender))
            admit(InboxMessage {.sender = event.actor_id, .seq = event.seq, .kind = std::string(kAgentMessageKind), .message = *message});
    }
}

InboxSnapshot Inbox::snapshot(std::int64_t now_epoch_micros) const
{
    std::lock_guard lock(m_lock);
    InboxSnapshot snapshot;
    for (const auto& held : m_directives) {
        if (shows_at(held, now_epoch_micros))
            snapshot.governing_directives.push_back(entry_of(held));
    }
    std::ranges::sort(snapshot.governing_directives, {}, &InboxEntry::seq);
    for (const auto& [sender, thread] : m_peer_threads) {
        std::vector<InboxEntry> shown;
        for (const auto& held : thread) {
            if (!shows_at(held, now_epoch_micros))
                continue;
            auto entry = entry_of(held);
            if (auto reply = m_replies.find(held.seq); reply != m_replies.end())
                entry.reply = reply->second;
            shown.push_back(std::move(entry));
        }
        std::ranges::sort(shown, {}, &InboxEntry::seq);
        std::ranges::move(shown, std::back_inserter(snapshot.peer_threads));
    }
    return snapshot;
}

} // namespace zerudur_runtime::bus
