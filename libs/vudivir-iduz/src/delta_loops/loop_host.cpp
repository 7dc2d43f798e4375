#include "vudivir_iduz/delta_loops/loop_host.h"

#include "vudivir_iduz/state/app_state.h"

namespace vudivir_iduz::delta_loops {

LoopHost loop_host_of(const state::AppState& state)
{
    return LoopHost {
        .data_dir = state.data_dir,
        .registry = state.runtime.factory.registry.ref(),
        .stream = state.live_stream,
        .projection = state.live_projection,
        .notifications = state.notifications,
        .conversations = state.conversations,
        .projects = state.projects,
    };
}

} // namespace vudivir_iduz::delta_loops
