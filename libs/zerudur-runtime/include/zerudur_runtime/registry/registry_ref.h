// `RegistryRef`: how everything the registry starts reaches the registry again.
//
// The host owns the registry; the registry owns the sessions it starts and joins their tasks when it
// goes. The sessions, their project services, the factory's shared parts and the message bus's map
// therefore hold it through this non-owning reference: each call upgrades it for that call only,
// outside any lock, and never keeps the strong reference across a wait. An empty upgrade means the
// registry is shutting down, and the caller drops what it meant to tell it.
#pragma once

#include <memory>

namespace zerudur_runtime::registry {

class StandardCoordinatorRegistry;

using RegistryRef = std::weak_ptr<StandardCoordinatorRegistry>;

} // namespace zerudur_runtime::registry
