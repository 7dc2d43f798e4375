// The registry's side of the message bus: it owns the map of live sessions and answers it as the
// delivery hook (dormant recipients, the wake of idle live ones) and as the source of dormant rows.
#include "zerudur_runtime/registry/registry.h"

namespace zerudur_runtime::registry {

void StandardCoordinatorRegistry::adopt_live_sessions(std::shared_ptr<bus::LiveSessionMap> map)
{
    const auto self = shared_from_this();
    (void)map->set_delivery_hook(std::weak_ptr<BusDelivery>(std::static_pointer_cast<BusDelivery>(self)));
    (void)map->set_session_source(std::weak_ptr<SessionLookup>(std::static_pointer_cast<SessionLookup>(self)));
    m_live_sessions = std::move(map);
}

} // namespace zerudur_runtime::registry
