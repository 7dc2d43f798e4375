#include "state/bootstrap/recovery/step.h"

#include "platform/log.h"

namespace vudivir_iduz::state::bootstrap::recovery {

std::string report_step_failure(std::string_view step, const zerudur_events::EventStoreError& error)
{
    auto text = zerudur_events::error_chain_text(error.to_string(), error.cause);
    platform::log::warn("vudivir_iduz", "operation failed", {{"context", step}, {"error", text}});
    return text;
}

} // namespace vudivir_iduz::state::bootstrap::recovery
