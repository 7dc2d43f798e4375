// `SessionBus`: one session's end of the message bus, behind the `SendMessage` and `Ack` tools.
//
// A send appends the record to the session's own log first (that append is the send's only possible
// failure), then delivers a copy to every live recipient the audience reaches in the live-session map
// — each copy carrying the recipient's relation to the sender, appended to the recipient's own log
// and, for an agent message, entered in the recipient's inbox — and finally hands an agent message to
// the registry bound to the map, which reaches the dormant recipients and wakes
// idle live ones. A failed delivery to one recipient is logged and never fails the send: the message
// is on the sender's log either way.
//
// Built once per session when its tools are assembled; construction rebuilds the inbox from the
// session's own log and registers the session in the map, and the registration lasts exactly as long
// as this object, which the session's two bus tools share. Every operation may be called from any
// thread and blocks on log I/O; none holds a lock while it appends or calls the registry. Each read
// after construction opens a reader of its own on the session's log, so no reader is ever shared
// between the threads that call in.
#pragma once

#include "platform/time.h"
#include "vaziror_ururu/collab/bus_sender.h"
#include "zerudur_core/run/steps/compaction.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/bus/inbox.h"
#include "zerudur_runtime/bus/live_session_map.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zerudur_runtime::bus {

// The most deliveries to recipients' logs in flight at once for one send.
inline constexpr std::size_t kMaxConcurrentDeliveries = 32;

struct SessionBusParts {
    BusIdentity identity {};
    std::shared_ptr<LiveSessionMap> map {};
    // The append handle of the session's own log.
    zerudur_events::writer::EventWriterHandle writer;
    // A read connection on the same log for the inbox seed at construction; dropped after it.
    zerudur_events::reader::EventReader reader;
    // Stamps sent messages and dates the inbox; the system clock unless a test gives another.
    platform::WallClock clock {};
};

class SessionBus final : public vaziror_ururu::collab::BusSender, public zerudur_core::run::steps::InboxView {
public:
    // Never fails: an inbox seed that cannot read the log is logged and retried at the next inbox
    // read.
    [[nodiscard]] static std::shared_ptr<SessionBus> create(SessionBusParts parts);
    ~SessionBus() override;

    [[nodiscard]] vaziror_ururu::collab::SessionIdentity identity() const override;
    [[nodiscard]] std::vector<std::string> resolve_audience(
        const std::vector<vaziror_ururu::collab::AudienceSelector>& selectors) const override;
    [[nodiscard]] std::expected<vaziror_ururu::collab::InboxSnapshot, vaziror_ururu::collab::BusError> inbox() const override;
    [[nodiscard]] std::expected<std::optional<std::string>, vaziror_ururu::collab::BusError> find_inbound(
        std::int64_t seq) const override;
    [[nodiscard]] std::expected<std::int64_t, vaziror_ururu::collab::BusError> append(
        vaziror_ururu::collab::BusRecordKind kind, vaziror_ururu::collab::BusMessage message) override;

    // The frame head's view of the inbox; none while the seed from the log keeps failing.
    [[nodiscard]] std::optional<InboxSnapshot> snapshot_at(std::int64_t now_epoch_micros) override;

    [[nodiscard]] const BusIdentity& bus_identity() const { return m_identity; }
    [[nodiscard]] const std::shared_ptr<Inbox>& session_inbox() const { return m_inbox; }

private:
    explicit SessionBus(SessionBusParts& parts);

    // Rebuilds the inbox from the log when the last seed failed; the store's error otherwise.
    [[nodiscard]] std::expected<void, zerudur_events::EventStoreError> ensure_seeded() const;
    [[nodiscard]] std::expected<void, zerudur_events::EventStoreError> seed_inbox(zerudur_events::reader::EventReader& reader) const;
    // Answers the handles whose logs now hold the copy.
    [[nodiscard]] std::vector<std::string> fan_out(const zerudur_events::schema::EventPayload& payload) const;

    BusIdentity m_identity;
    std::shared_ptr<LiveSessionMap> m_map;
    zerudur_events::writer::EventWriterHandle m_writer;
    platform::WallClock m_clock;
    std::shared_ptr<Inbox> m_inbox = std::make_shared<Inbox>();
    // Held while a failed seed is retried, so two readers never seed twice.
    mutable std::mutex m_seed_lock;
    mutable bool m_seed_pending = false;
    std::optional<LiveRegistration> m_registration;
};

} // namespace zerudur_runtime::bus
