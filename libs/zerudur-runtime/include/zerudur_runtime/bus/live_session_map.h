// `LiveSessionMap`: the sessions that are running right now, as the message bus reaches them.
//
// Every session with a bus identity registers itself when its bus sender is built and leaves when
// the session's registration is dropped with the session. An entry carries what a sender needs to
// deliver without asking the registry: the recipient's identity, a clone of its log's writer handle
// and its inbox. One map serves the whole process; the coordinator registry owns it and binds itself
// to it once, late: the map then hands the registry mail for dormant sessions (and the wake of idle
// live ones) and asks it for the dormant sessions an audience may name. The map holds the registry
// as a `RegistryRef`, so it never keeps the registry alive.
//
// Readers take a shared lock only to copy entries out; registration and removal take it exclusively.
// Nothing calls out, appends or waits under the lock: a removed entry's writer clone is released after
// the lock is, because dropping the last clone of a writer waits for its thread.
#pragma once

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/bus/inbox.h"
#include "zerudur_runtime/registry/delivery.h"
#include "zerudur_runtime/registry/registry_ref.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zerudur_runtime::bus {

using zerudur_events::schema::AgentRole;
using zerudur_events::schema::SenderRole;

// Who a session is on the bus.
struct BusIdentity {
    std::optional<std::string> label {}; // the role's label or the custom agent's name
    SessionHandle handle {};
    std::optional<SessionHandle> parent {}; // the supervising session; none for the root assistant
    std::optional<AgentRole> agent_role {}; // none for the root assistant and custom agents
    SenderRole sender_role = SenderRole::Worker;
    bool one_shot = false;
    std::optional<zerudur_events::ProjectId> project {}; // none outside any project

    // "agent:<handle>:<role>": the actor the session's own records carry.
    [[nodiscard]] std::string actor_id() const;
    // The identity as the audience rules see it.
    [[nodiscard]] DirectoryRow row() const;
    bool operator==(const BusIdentity&) const = default;
};

struct LiveSession {
    BusIdentity identity {};
    zerudur_events::writer::EventWriterHandle writer;
    std::shared_ptr<Inbox> inbox {};
    std::uint64_t registration = 0;
};

// What a sender needs to reach one live session directly: a clone of its log's writer and its inbox,
// taken together from one entry. Both stay valid after the session has left the map.
struct LiveChannels {
    zerudur_events::writer::EventWriterHandle writer;
    std::shared_ptr<Inbox> inbox {};
};

class LiveSessionMap;

// A session's presence in a map. Dropping it removes the entry, unless a newer registration of the
// same handle has replaced it meanwhile; nothing happens when the map is gone. Move-only.
class LiveRegistration {
public:
    LiveRegistration(SessionHandle handle, std::weak_ptr<LiveSessionMap> map, std::uint64_t number);
    LiveRegistration(const LiveRegistration&) = delete;
    LiveRegistration& operator=(const LiveRegistration&) = delete;
    LiveRegistration(LiveRegistration&& other) noexcept;
    LiveRegistration& operator=(LiveRegistration&& other) noexcept;
    ~LiveRegistration();

    [[nodiscard]] std::uint64_t number() const { return m_number; }

private:
    void release();

    SessionHandle m_handle;
    std::weak_ptr<LiveSessionMap> m_map;
    std::uint64_t m_number = 0;
};

class LiveSessionMap final : public std::enable_shared_from_this<LiveSessionMap> {
public:
    [[nodiscard]] static std::shared_ptr<LiveSessionMap> create();

    LiveSessionMap(const LiveSessionMap&) = delete;
    LiveSessionMap& operator=(const LiveSessionMap&) = delete;

    // Set once; a later call keeps the first registry and answers false.
    bool bind_registry(registry::RegistryRef registry);
    // The bound registry while it is alive; none when unbound or gone.
    [[nodiscard]] std::shared_ptr<registry::StandardCoordinatorRegistry> registry() const;

private:
    LiveSessionMap() = default;

    friend LiveRegistration register_live_session(const std::shared_ptr<LiveSessionMap>& map, BusIdentity identity,
                                                  zerudur_events::writer::EventWriterHandle writer, std::shared_ptr<Inbox> inbox);
    friend std::vector<LiveSession> snapshot_live_sessions(const LiveSessionMap& map);
    friend std::optional<SenderRole> live_session_role(const LiveSessionMap& map, std::string_view handle);
    friend std::optional<zerudur_events::writer::EventWriterHandle> lookup_live_session_writer(const LiveSessionMap& map,
                                                                                              std::string_view handle);
    friend std::optional<LiveChannels> lookup_live_session_channels(const LiveSessionMap& map, std::string_view handle);
    friend class LiveRegistration;

    mutable std::shared_mutex m_lock;
    std::unordered_map<SessionHandle, LiveSession> m_entries;
    std::atomic<std::uint64_t> m_next_registration {1};
    mutable std::mutex m_registry_lock;
    std::optional<registry::RegistryRef> m_registry;
};

// Inserts (or replaces) the session's entry under its handle with the map's next registration number.
[[nodiscard]] LiveRegistration register_live_session(const std::shared_ptr<LiveSessionMap>& map, BusIdentity identity,
                                                     zerudur_events::writer::EventWriterHandle writer, std::shared_ptr<Inbox> inbox);
// Every entry, sorted by handle (byte-wise).
[[nodiscard]] std::vector<LiveSession> snapshot_live_sessions(const LiveSessionMap& map);
// The sender role of the session registered under `handle`; none when nobody is.
[[nodiscard]] std::optional<SenderRole> live_session_role(const LiveSessionMap& map, std::string_view handle);
// A clone of the log writer of the session registered under `handle`; none when nobody is.
[[nodiscard]] std::optional<zerudur_events::writer::EventWriterHandle> lookup_live_session_writer(const LiveSessionMap& map,
                                                                                                std::string_view handle);
// The writer clone and inbox of the session registered under `handle`, both from the same entry (a
// lookup racing the session's removal answers the whole entry or nothing); none when nobody is.
// Handles compare byte for byte.
[[nodiscard]] std::optional<LiveChannels> lookup_live_session_channels(const LiveSessionMap& map, std::string_view handle);
// The directory rows an audience in `scope` may name: the map's own entries within the scope,
// then the dormant sessions the registry reports for the scope (when it is bound and alive) whose
// handle the map does not hold. Asks the registry without holding the map's lock.
[[nodiscard]] std::vector<DirectoryRow> list_live_sessions(const LiveSessionMap& map,
                                                           const std::optional<zerudur_events::ProjectId>& scope);

} // namespace zerudur_runtime::bus
