// The session's message-bus handle as the `SendMessage` and `Ack` tools use it, and the records those
// tools hand it.
//
// The bus itself (inbox, audience resolution over the live-session maps, appending to the sender's
// log and fanning copies out to the recipients' logs) belongs to the agent runtime above this crate,
// which implements `BusSender`. One sender is built per session and shared by both tools of that
// session; implementations guard their own state and must be callable from any thread. `append`
// blocks until the record is in the sender's own log; fan-out failures are the bus's to log and never
// fail the append.
#pragma once

#include "vaziror_ururu/collab/roles.h"

#include "zerudur_events/schema/escalation.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vaziror_ururu::collab {

// One recipient selector. Two selectors are equal when their kinds are, and for `Handle`, `Role` and
// `Type` their values too (handles compared as exact text).
struct AudienceSelector {
    struct Handle {
        std::string handle {};
        bool operator==(const Handle&) const = default;
    };
    struct Role { // only Orchestrator, Leader, Planner or Worker
        SenderRole role = SenderRole::Worker;
        bool operator==(const Role&) const = default;
    };
    struct Type { // a built-in role; custom agents cannot be selected by type
        AgentRole role = AgentRole::Implementer;
        bool operator==(const Type&) const = default;
    };
    struct All {
        bool operator==(const All&) const = default;
    };
    struct Orchestrators {
        bool operator==(const Orchestrators&) const = default;
    };
    struct Human { // the operator
        bool operator==(const Human&) const = default;
    };

    std::variant<Handle, Role, Type, All, Orchestrators, Human> value;
    bool operator==(const AudienceSelector&) const = default;
};

// What the sender needs back: the schema's own record.
using ExpectedKind = zerudur_events::schema::ExpectedKind;
using Expected = zerudur_events::schema::Expected;

// The fields of a bus message the tools fill. The bus stamps the sender role and the time, and
// writes each reference as a path reference.
struct BusMessage {
    std::vector<AudienceSelector> audience {};
    std::string body {}; // exactly as the model wrote it
    Expected expected {};
    std::vector<std::string> references {}; // workspace file paths, in the given order
    std::optional<std::int64_t> reply_to {};
    bool operator==(const BusMessage&) const = default;
};

// The event kind the record is appended as.
enum class BusRecordKind : std::uint8_t {
    AgentMessage, // "bus.agent_message"
    Ack,          // "bus.ack"
};
[[nodiscard]] std::string_view event_kind(BusRecordKind kind);

// A directed message the session holds, with its seq in the session's own log.
struct InboxEntry {
    std::int64_t seq = 0;
    std::string sender_handle {};
    bool operator==(const InboxEntry&) const = default;
};

struct InboxSnapshot {
    std::vector<InboxEntry> pending {};
    std::vector<InboxEntry> held {};
};

enum class BusErrorKind : std::uint8_t { Append, ReadInbound, ProjectInbox };

struct BusError {
    BusErrorKind kind = BusErrorKind::Append;
    std::string detail {};

    // "appending the bus event: {}", "reading an inbound bus message: {}", "projecting the inbox: {}".
    [[nodiscard]] std::string to_string() const;
};

struct SessionIdentity {
    std::string handle {};
    std::optional<AgentRole> agent_role {}; // nothing for a custom agent
    SenderRole sender_role = SenderRole::Worker;
};

class BusSender {
public:
    BusSender() = default;
    BusSender(const BusSender&) = delete;
    BusSender& operator=(const BusSender&) = delete;
    virtual ~BusSender() = default;

    [[nodiscard]] virtual SessionIdentity identity() const = 0;
    // The handles the selectors reach from this session, in resolution order; never the session itself.
    [[nodiscard]] virtual std::vector<std::string> resolve_audience(const std::vector<AudienceSelector>& selectors) const
        = 0;
    [[nodiscard]] virtual std::expected<InboxSnapshot, BusError> inbox() const = 0;
    // The sender of the directed `bus.agent_message` at `seq` in the session's own log that addresses
    // this session; nothing for any other record, an own message or no record.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, BusError> find_inbound(std::int64_t seq) const = 0;
    // Blocks until the record is in the session's own log; yields its seq there.
    [[nodiscard]] virtual std::expected<std::int64_t, BusError> append(BusRecordKind kind, BusMessage message) = 0;
};

} // namespace vaziror_ururu::collab
