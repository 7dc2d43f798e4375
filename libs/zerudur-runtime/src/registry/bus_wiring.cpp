// The registry's side of the message bus: it owns the map of live sessions and binds itself to it,
// for the mail of dormant recipients, the wake of idle live ones and the dormant rows.
#include "zerudur_runtime/registry/registry.h"

namespace zerudur_runtime::registry {

void StandardCoordinatorRegistry::adopt_live_sessions(std::shared_ptr<bus::LiveSessionMap> map)
{
    (void)map->bind_registry(weak_from_this());
    m_live_sessions = std::move(map);
}

} // namespace zerudur_runtime::registry
