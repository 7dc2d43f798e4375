// `Inbox`: the bus messages a live session still holds, and the replies it has sent to them.
//
// Messages from the recipient's supervisors (the bus recorded the recipient as the sender's direct
// report) are governing directives, kept in arrival order. Every other message belongs to its
// sender's peer thread, where a newer lasting message replaces that sender's older ones and a
// transient one replaces only older transient ones that end no later; what a message replaced takes
// its recorded replies with it. Expired messages are still held but no longer shown.
//
// Shared between the delivery path (other sessions' sending threads) and the owning session's run
// loop and tools; every operation takes the one mutex for its whole duration and does no I/O under it.
// The inbox lives in memory only: at start-up it is rebuilt from the session's own log (`replay`).
#pragma once

#include "zerudur_core/run/steps/frame_window_bands.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/reader/stored_event.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_runtime/registry/delivery.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_runtime::bus {

using registry::DirectoryRow;
using registry::SessionHandle;

// One delivered message as the recipient holds it.
struct InboxMessage {
    // The sender as the recipient's log records it (an actor id, or a bare handle).
    std::string sender {};
    zerudur_events::EventSeq seq = 0; // in the recipient's own log
    std::string kind {};              // the event kind ("bus.agent_message")
    zerudur_events::schema::BusMessage message {};
    bool operator==(const InboxMessage&) const = default;
};

// The handle of a recorded sender: the handle inside an agent actor id ("agent:joe-4009:worker"), or
// the text itself (the registry records dormant deliveries under the bare handle).
[[nodiscard]] std::string sender_handle_of(std::string_view actor);

// What an inbox shows at one time: directives in arrival order by seq, and peer messages grouped by
// sender and ordered by seq within a sender, each with the reply sent to it.
using InboxSnapshot = zerudur_core::run::steps::InboxSnapshot;

class Inbox {
public:
    Inbox() = default;
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // Holds a delivered message (its expiry is the message's own `expires_at_epoch_micros`); a
    // message already held under the same seq, or a peer message that an already held newer one
    // outlasts, is dropped.
    void admit(InboxMessage message);
    // Records `text` as this session's reply to (or acknowledgement of) the message at `seq`; the
    // newest reply wins.
    void note_sent(zerudur_events::EventSeq seq, std::string text);
    // Rebuilds from the session's own bus events, in the order given (ascending seq): the session's
    // own records that answer a seq become replies, other authors' agent messages that address
    // `self` are admitted, everything else is ignored.
    void replay(std::span<const zerudur_events::reader::StoredEvent> events, const DirectoryRow& self);
    // The messages not yet expired at `now_epoch_micros` (a message expiring exactly then is gone).
    [[nodiscard]] InboxSnapshot snapshot(std::int64_t now_epoch_micros) const;

private:
    mutable std::mutex m_lock;
    std::vector<InboxMessage> m_directives;
    std::map<std::string, std::vector<InboxMessage>> m_peer_threads; // keyed by sender handle
    std::map<zerudur_events::EventSeq, std::string> m_replies;
};

} // namespace zerudur_runtime::bus
