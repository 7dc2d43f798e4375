#include "zerudur_runtime/bus/live_session_map.h"

#include "zerudur_runtime/bus/audience_rules.h"
#include "zerudur_runtime/registry/registry.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

namespace zerudur_runtime::bus {

namespace schema = zerudur_events::schema;

std::string BusIdentity::actor_id() const
{
    return schema::PromptSource {schema::PromptSource::Agent {handle, sender_role}}.to_actor_id();
}

DirectoryRow BusIdentity::row() const
{
    return DirectoryRow {
        .parent = parent,
        .handle = handle,
        .role = agent_role,
        .sender_role = sender_role,
        .subagent = false,
    };
}

// ---- Registration.

LiveRegistration::LiveRegistration(SessionHandle handle, std::weak_ptr<LiveSessionMap> map, std::uint64_t number)
    : m_handle(std::move(handle))
    , m_map(std::move(map))
    , m_number(number)
{
}

LiveRegistration::LiveRegistration(LiveRegistration&& other) noexcept
    : m_handle(std::move(other.m_handle))
    , m_map(std::move(other.m_map))
    , m_number(std::exchange(other.m_number, 0))
{
}

LiveRegistration& LiveRegistration::operator=(LiveRegistration&& other) noexcept
{
    if (this != &other) {
        release();
        m_handle = std::move(other.m_handle);
        m_map = std::move(other.m_map);
        m_number = std::exchange(other.m_number, 0);
    }
    return *this;
}

LiveRegistration::~LiveRegistration()
{
    release();
}

void LiveRegistration::release()
{
    if (m_number == 0)
        return;
    const auto number = std::exchange(m_number, 0);
    auto map = m_map.lock();
    if (!map)
        return;
    std::optional<LiveSession> removed;
    {
        std::unique_lock lock(map->m_lock);
        auto entry = map->m_entries.find(m_handle);
        if (entry != map->m_entries.end() && entry->second.registration == number) {
            removed.emplace(std::move(entry->second));
            map->m_entries.erase(entry);
        }
    }
    // `removed` goes here, with the lock released: its writer clone may be the log's last.
}

LiveRegistration register_live_session(const std::shared_ptr<LiveSessionMap>& map, BusIdentity identity,
                                       zerudur_events::writer::EventWriterHandle writer, std::shared_ptr<Inbox> inbox)
{
    const auto number = map->m_next_registration.fetch_add(1);
    auto handle = identity.handle;
    std::optional<LiveSession> replaced;
    {
        LiveSession session {std::move(identity), std::move(writer), std::move(inbox), number};
        std::unique_lock lock(map->m_lock);
        auto entry = map->m_entries.find(handle);
        if (entry == map->m_entries.end()) {
            map->m_entries.emplace(handle, std::move(session));
        } else {
            replaced.emplace(std::move(entry->second));
            entry->second = std::move(session);
        }
    }
    return LiveRegistration(std::move(handle), map, number);
}

// ---- The map.

std::shared_ptr<LiveSessionMap> LiveSessionMap::create()
{
    return std::shared_ptr<LiveSessionMap>(new LiveSessionMap());
}

bool LiveSessionMap::bind_registry(registry::RegistryRef registry)
{
    std::lock_guard lock(m_registry_lock);
    if (m_registry)
        return false;
    m_registry = std::move(registry);
    return true;
}

std::shared_ptr<registry::StandardCoordinatorRegistry> LiveSessionMap::registry() const
{
    std::lock_guard lock(m_registry_lock);
    return m_registry ? m_registry->lock() : nullptr;
}

std::vector<LiveSession> snapshot_live_sessions(const LiveSessionMap& map)
{
    std::vector<LiveSession> entries;
    {
        std::shared_lock lock(map.m_lock);
        entries.reserve(map.m_entries.size());
        for (const auto& [handle, entry] : map.m_entries)
            entries.push_back(entry);
    }
    std::ranges::sort(entries, {}, [](const LiveSession& entry) -> const SessionHandle& { return entry.identity.handle; });
    return entries;
}

std::optional<SenderRole> live_session_role(const LiveSessionMap& map, std::string_view handle)
{
    std::shared_lock lock(map.m_lock);
    auto entry = map.m_entries.find(SessionHandle(handle));
    if (entry == map.m_entries.end())
        return std::nullopt;
    return entry->second.identity.sender_role;
}

std::optional<zerudur_events::writer::EventWriterHandle> lookup_live_session_writer(const LiveSessionMap& map, std::string_view handle)
{
    std::shared_lock lock(map.m_lock);
    auto entry = map.m_entries.find(SessionHandle(handle));
    if (entry == map.m_entries.end())
        return std::nullopt;
    return entry->second.writer;
}

std::optional<LiveChannels> lookup_live_session_channels(const LiveSessionMap& map, std::string_view handle)
{
    std::shared_lock lock(map.m_lock);
    auto entry = map.m_entries.find(SessionHandle(handle));
    if (entry == map.m_entries.end())
        return std::nullopt;
    return LiveChannels {.writer = entry->second.writer, .inbox = entry->second.inbox};
}

std::vector<DirectoryRow> list_live_sessions(const LiveSessionMap& map, const std::optional<zerudur_events::ProjectId>& scope)
{
    std::vector<DirectoryRow> rows;
    std::set<SessionHandle> present;
    for (const auto& entry : snapshot_live_sessions(map)) {
        present.insert(entry.identity.handle);
        if (within_bus_scope(entry.identity.project, entry.identity.agent_role, scope))
            rows.push_back(entry.identity.row());
    }
    if (auto registry = map.registry()) {
        for (auto& row : registry->dormant_rows(scope)) {
            if (!present.contains(row.handle))
                rows.push_back(std::move(row));
        }
    }
    return rows;
}

} // namespace zerudur_runtime::bus
