// `OwnedRegistry` and `RegistryRef`: how the host owns the registry and how everything the registry
// starts reaches it again.
//
// The host owns the registry through the one `OwnedRegistry` that `StandardCoordinatorRegistry::create`
// answers; the registry owns the sessions it starts and joins their tasks. Releasing the owner shuts
// the registry down first, on the owner's thread: every session is told to stop and every session task
// (live, ended or superseded) is joined there, before the owner's reference goes. So a session task
// never ends up destroying the registry, and with it its own join handle, on its own thread.
//
// The sessions, their project services, the factory's shared parts and the message bus's map hold
// the registry through the non-owning `RegistryRef`: each call upgrades it for that call only, outside
// any lock, and never keeps the strong reference across a wait. An empty upgrade means the registry
// is shutting down, and the caller drops what it meant to tell it.
#pragma once

#include <memory>

namespace zerudur_runtime::registry {

class StandardCoordinatorRegistry;

using RegistryRef = std::weak_ptr<StandardCoordinatorRegistry>;

// The owner's handle on the registry. Move-only; used on the owner's thread. Empty when
// default-made or moved from.
class OwnedRegistry {
public:
    OwnedRegistry() = default;
    explicit OwnedRegistry(std::shared_ptr<StandardCoordinatorRegistry> registry)
        : m_registry(std::move(registry))
    {
    }
    OwnedRegistry(const OwnedRegistry&) = delete;
    OwnedRegistry& operator=(const OwnedRegistry&) = delete;
    OwnedRegistry(OwnedRegistry&& other) noexcept = default;
    // Shuts down and releases the registry held before taking over the other's.
    OwnedRegistry& operator=(OwnedRegistry&& other) noexcept;
    // Shuts the registry down (stops and joins every session task here), then releases it.
    ~OwnedRegistry();

    // Shuts down and releases now; the owner is empty afterwards.
    void reset();

    [[nodiscard]] StandardCoordinatorRegistry* operator->() const { return m_registry.get(); }
    [[nodiscard]] StandardCoordinatorRegistry& operator*() const { return *m_registry; }
    [[nodiscard]] StandardCoordinatorRegistry* get() const { return m_registry.get(); }
    [[nodiscard]] explicit operator bool() const { return m_registry != nullptr; }
    [[nodiscard]] RegistryRef ref() const { return m_registry; }
    // A strong reference for the call at hand (for example to bind an interface that is held
    // weakly). Whoever takes one releases it before the owner goes; keeping one only delays the
    // release of a registry whose sessions have all been joined.
    [[nodiscard]] const std::shared_ptr<StandardCoordinatorRegistry>& shared() const { return m_registry; }

private:
    std::shared_ptr<StandardCoordinatorRegistry> m_registry;
};

} // namespace zerudur_runtime::registry
