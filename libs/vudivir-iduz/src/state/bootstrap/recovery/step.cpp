#include "state/bootstrap/recovery/step.h"

#include "vudivir_iduz/state/host_step.h"

namespace vudivir_iduz::state::bootstrap::recovery {

std::string report_step_failure(std::string_view step, const zerudur_events::EventStoreError& error)
{
    return state::step_failed(step, error);
}

} // namespace vudivir_iduz::state::bootstrap::recovery
