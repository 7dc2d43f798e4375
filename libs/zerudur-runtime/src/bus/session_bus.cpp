#include "zerudur_runtime/bus/session_bus.h"

#include "zerudur_runtime/registry/lineage.h"

#include "platform/log.h"
#include "zerudur_runtime/bus/audience_rules.h"
#include "zerudur_runtime/registry/registry.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <limits>
#include <set>
#include <type_traits>

namespace zerudur_runtime::bus {

namespace schema = zerudur_events::schema;
namespace collab = vaziror_ururu::collab;

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::bus::session_bus";
constexpr std::string_view kAgentMessageKind = "bus.agent_message";
constexpr std::array<std::string_view, 3> kBusKinds {"bus.agent_message", "bus.outbound_send", "bus.ack"};

schema::BusAudience to_audience(const collab::AudienceSelector& selector)
{
    return std::visit(
        [](const auto& value) -> schema::BusAudience {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, collab::AudienceSelector::Handle>)
                return {schema::BusAudience::Handle {value.handle}};
            else if constexpr (std::is_same_v<Value, collab::AudienceSelector::Role>)
                return {schema::BusAudience::Role {value.role}};
            else if constexpr (std::is_same_v<Value, collab::AudienceSelector::Type>)
                return {schema::BusAudience::Type {value.role}};
            else if constexpr (std::is_same_v<Value, collab::AudienceSelector::All>)
                return {schema::BusAudience::All {}};
            else if constexpr (std::is_same_v<Value, collab::AudienceSelector::Orchestrators>)
                return {schema::BusAudience::AllOrchestrators {}};
            else
                return {schema::BusAudience::User {}};
        },
        selector.value);
}

std::vector<schema::BusAudience> to_audiences(const std::vector<collab::AudienceSelector>& selectors)
{
    std::vector<schema::BusAudience> audiences;
    audiences.reserve(selectors.size());
    for (const auto& selector : selectors)
        audiences.push_back(to_audience(selector));
    return audiences;
}

schema::BusMessage& message_of(schema::EventPayload& payload)
{
    if (auto* message = std::get_if<schema::AgentMessage>(&payload.value))
        return message->message;
    return std::get<schema::Ack>(payload.value).message;
}

const schema::BusMessage& message_of(const schema::EventPayload& payload)
{
    if (const auto* message = std::get_if<schema::AgentMessage>(&payload.value))
        return message->message;
    return std::get<schema::Ack>(payload.value).message;
}

// A recipient the fan-out reaches: its live entry and its relation to the sender.
struct Recipient {
    LiveSession session;
    std::optional<schema::BusRelation> relation;
};

// The live entries the audience reaches from the sender, judged against the sender's own entry; none
// when the sender is not in the map.
std::vector<Recipient> resolve_recipients(const LiveSessionMap& map, const BusIdentity& sender,
                                          const std::vector<schema::BusAudience>& audiences)
{
    auto entries = snapshot_live_sessions(map);
    const auto own = std::ranges::find(entries, sender.handle, [](const LiveSession& entry) -> const SessionHandle& { return entry.identity.handle; });
    if (own == entries.end())
        return {};
    const auto sender_row = own->identity.row();
    const ParentOf parent_of = [&](const SessionHandle& handle) -> std::optional<SessionHandle> {
        const auto found = std::ranges::find(entries, handle, [](const LiveSession& entry) -> const SessionHandle& { return entry.identity.handle; });
        return found == entries.end() ? std::nullopt : found->identity.parent;
    };
    std::vector<Recipient> recipients;
    for (const auto& entry : entries) {
        if (!within_bus_scope(entry.identity.project, entry.identity.agent_role, sender.project))
            continue;
        const auto row = entry.identity.row();
        if (audience_reaches(row, audiences, sender_row))
            recipients.push_back(Recipient {entry, bus_relation(parent_of, sender_row, row)});
    }
    return recipients;
}

// The registry's relation check: whether `sender` is the Orchestrator above the Leader that
// `recipient` works under. Such mail governs the recipient as its Leader's does; the bus records it
// as reaching a descendant, so the inbox is handed it as a direct report's (the log keeps what the
// bus recorded). Takes the roster lock; called with no lock of the bus held.
bool governs_leader_team_member(const std::shared_ptr<LiveSessionMap>& map, std::string_view sender, std::string_view recipient)
{
    auto registry = map ? map->registry() : nullptr;
    if (!registry)
        return false;
    return registry->with_roster([&](const registry::Roster& roster) {
        auto acting = registry::lineage_by_handle(roster, sender);
        auto other = registry::lineage_by_handle(roster, recipient);
        return acting && other && registry::classify_session_relation(*acting, *other, roster) == registry::SessionRelation::LeaderTeamMember;
    });
}

// The message as the recipient's inbox should file it.
void file_for_inbox(schema::BusMessage& message, const std::shared_ptr<LiveSessionMap>& map, std::string_view sender, std::string_view recipient)
{
    if (message.relation == schema::BusRelation::Descendant && governs_leader_team_member(map, sender, recipient))
        message.relation = schema::BusRelation::DirectReport;
}

collab::InboxEntry tool_entry(const zerudur_core::run::steps::InboxEntry& entry)
{
    return collab::InboxEntry {.seq = entry.seq, .sender_handle = sender_handle_of(entry.sender)};
}

} // namespace

SessionBus::SessionBus(SessionBusParts& parts)
    : m_identity(std::move(parts.identity))
    , m_map(std::move(parts.map))
    , m_writer(std::move(parts.writer))
    , m_clock(std::move(parts.clock))
{
}

SessionBus::~SessionBus() = default;

std::shared_ptr<SessionBus> SessionBus::create(SessionBusParts parts)
{
    std::shared_ptr<SessionBus> bus(new SessionBus(parts));
    if (auto seeded = bus->seed_inbox(parts.reader); !seeded) {
        bus->m_seed_pending = true;
        platform::log::warn(kLogTarget,
                            "inbox seed from the durable log failed at construction; it will be retried on the next inbox read "
                            "— this agent's SendMessage directed channel is degraded until then",
                            {{"agent", bus->m_identity.handle}, {"error", seeded.error().to_string()}});
    }
    bus->m_registration.emplace(register_live_session(bus->m_map, bus->m_identity, bus->m_writer, bus->m_inbox));
    return bus;
}

std::expected<void, zerudur_events::EventStoreError> SessionBus::seed_inbox(zerudur_events::reader::EventReader& reader) const
{
    std::vector<zerudur_events::reader::StoredEvent> events;
    for (auto kind : kBusKinds) {
        auto read = reader.of_kind_in_range(kind, 0, std::numeric_limits<std::int64_t>::max());
        if (!read)
            return std::unexpected(std::move(read).error());
        std::ranges::move(*read, std::back_inserter(events));
    }
    std::ranges::stable_sort(events, {}, &zerudur_events::reader::StoredEvent::seq);
    for (auto& event : events) {
        if (auto* message = std::get_if<schema::AgentMessage>(&event.payload.value))
            file_for_inbox(message->message, m_map, sender_handle_of(event.actor_id), m_identity.handle);
    }
    m_inbox->replay(events, m_identity.row());
    return {};
}

std::expected<void, zerudur_events::EventStoreError> SessionBus::ensure_seeded() const
{
    std::lock_guard lock(m_seed_lock);
    if (!m_seed_pending)
        return {};
    auto reader = zerudur_events::reader::EventReader::open(m_writer.path());
    if (!reader)
        return std::unexpected(std::move(reader).error());
    if (auto seeded = seed_inbox(*reader); !seeded)
        return seeded;
    m_seed_pending = false;
    return {};
}

collab::SessionIdentity SessionBus::identity() const
{
    return collab::SessionIdentity {
        .handle = m_identity.handle,
        .agent_role = m_identity.agent_role,
        .sender_role = m_identity.sender_role,
    };
}

std::vector<std::string> SessionBus::resolve_audience(const std::vector<collab::AudienceSelector>& selectors) const
{
    const auto audiences = to_audiences(selectors);
    const auto rows = list_live_sessions(*m_map, m_identity.project);
    if (std::ranges::none_of(rows, [&](const DirectoryRow& row) { return row.handle == m_identity.handle; }))
        return {};
    const auto sender = m_identity.row();
    std::vector<std::string> handles;
    for (const auto& row : rows) {
        if (audience_reaches(row, audiences, sender))
            handles.push_back(row.handle);
    }
    return handles;
}

std::expected<collab::InboxSnapshot, collab::BusError> SessionBus::inbox() const
{
    if (auto seeded = ensure_seeded(); !seeded)
        return std::unexpected(collab::BusError {collab::BusErrorKind::ProjectInbox, seeded.error().to_string()});
    const auto snapshot = m_inbox->snapshot(m_clock.now_epoch_micros());
    collab::InboxSnapshot view;
    std::ranges::transform(snapshot.governing_directives, std::back_inserter(view.pending), tool_entry);
    std::ranges::transform(snapshot.peer_threads, std::back_inserter(view.held), tool_entry);
    return view;
}

std::optional<InboxSnapshot> SessionBus::snapshot_at(std::int64_t now_epoch_micros)
{
    if (!ensure_seeded())
        return std::nullopt;
    return m_inbox->snapshot(now_epoch_micros);
}

std::expected<std::optional<std::string>, collab::BusError> SessionBus::find_inbound(std::int64_t seq) const
{
    auto reader = zerudur_events::reader::EventReader::open(m_writer.path());
    if (!reader)
        return std::unexpected(collab::BusError {collab::BusErrorKind::ReadInbound, reader.error().to_string()});
    auto event = reader->event_at(seq);
    if (!event)
        return std::unexpected(collab::BusError {collab::BusErrorKind::ReadInbound, event.error().to_string()});
    if (!*event)
        return std::nullopt;
    const auto* message = std::get_if<schema::AgentMessage>(&(*event)->payload.value);
    if (message == nullptr)
        return std::nullopt;
    auto author = sender_handle_of((*event)->actor_id);
    if (author == m_identity.handle || !audience_reaches(m_identity.row(), message->message.audience, DirectoryRow {.handle = author}))
        return std::nullopt;
    return author;
}

std::expected<std::int64_t, collab::BusError> SessionBus::append(collab::BusRecordKind kind, collab::BusMessage message)
{
    schema::BusMessage record {
        .audience = to_audiences(message.audience),
        .body = std::move(message.body),
        .expected = std::move(message.expected),
        .references = {},
        .reply_to = message.reply_to,
        .expires_at_epoch_micros = std::nullopt,
        .sender_role = m_identity.sender_role,
        .sent_at_epoch_micros = m_clock.now_epoch_micros(),
        .relation = std::nullopt,
        .origin = schema::BusOrigin::Agent,
    };
    for (auto& path : message.references)
        record.references.push_back(schema::ArtifactRef {schema::ArtifactRef::Path {std::move(path)}});
    const bool agent_message = kind == collab::BusRecordKind::AgentMessage;
    schema::EventPayload payload = agent_message ? schema::EventPayload {schema::AgentMessage {record}}
                                                 : schema::EventPayload {schema::Ack {record}};

    auto seq = m_writer.append(payload, m_identity.actor_id());
    if (!seq)
        return std::unexpected(collab::BusError {collab::BusErrorKind::Append, seq.error().to_string()});

    if (record.reply_to)
        m_inbox->note_sent(*record.reply_to, record.body);
    const auto reached = fan_out(payload);
    // The registry reaches the dormant recipients and wakes the idle live ones. A session that is
    // parking can be dormant in the registry while still on the map; the copy it already holds is
    // not appended a second time, by a second writer, to its log.
    if (agent_message) {
        if (auto registry = m_map->registry())
            registry->deliver_bus_message(m_identity.project, record.audience, m_identity.row(), payload, reached);
    }
    return *seq;
}

std::vector<std::string> SessionBus::fan_out(const schema::EventPayload& payload) const
{
    std::vector<std::string> reached;
    auto recipients = resolve_recipients(*m_map, m_identity, message_of(payload).audience);
    const bool agent_message = payload.is<schema::AgentMessage>();
    const auto actor = m_identity.actor_id();

    auto dropped = [&](const Recipient& recipient, const zerudur_events::EventStoreError& error) {
        platform::log::error(kLogTarget,
                             "bus fan-out delivery to a recipient log failed; the message is recorded in the sender's log but did "
                             "not reach this recipient",
                             {{"signal", "fan_out_delivery_dropped"},
                              // The actor the copies are appended under, as the recipients' logs record it.
                              {"sender", actor},
                              {"recipient_log", recipient.session.writer.path()},
                              {"error", error.to_string()}});
    };

    // Appends are queued to each recipient's own writer thread and answered there, so the logs work
    // in parallel; at most `kMaxConcurrentDeliveries` answers are outstanding at once.
    struct InFlight {
        const Recipient* recipient;
        schema::BusMessage copy;
        zerudur_events::writer::PendingReply<zerudur_events::EventSeq> reply;
    };
    std::deque<InFlight> in_flight;
    auto finish_oldest = [&] {
        auto delivery = std::move(in_flight.front());
        in_flight.pop_front();
        auto seq = std::move(delivery.reply).wait();
        if (!seq) {
            dropped(*delivery.recipient, seq.error());
            return;
        }
        reached.push_back(delivery.recipient->session.identity.handle);
        if (agent_message && delivery.recipient->session.inbox) {
            file_for_inbox(delivery.copy, m_map, m_identity.handle, delivery.recipient->session.identity.handle);
            delivery.recipient->session.inbox->admit(
                InboxMessage {.sender = actor, .seq = *seq, .kind = std::string(kAgentMessageKind), .message = std::move(delivery.copy)});
        }
    };

    for (const auto& recipient : recipients) {
        while (in_flight.size() >= kMaxConcurrentDeliveries)
            finish_oldest();
        auto copy = payload;
        message_of(copy).relation = recipient.relation;
        auto message = message_of(copy);
        auto submitted = recipient.session.writer.submit_append(std::move(copy), actor);
        if (!submitted) {
            dropped(recipient, submitted.error());
            continue;
        }
        in_flight.push_back(InFlight {&recipient, std::move(message), std::move(*submitted)});
    }
    while (!in_flight.empty())
        finish_oldest();
    return reached;
}

} // namespace zerudur_runtime::bus
