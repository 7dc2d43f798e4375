#include "vudivir_iduz/state/host_step.h"

#include "platform/log.h"

namespace vudivir_iduz::state {

HostErrorText step_failed(std::string_view label, std::string_view message, const platform::Cause& cause)
{
    auto text = platform::render_chain(message, cause);
    platform::log::warn("vudivir_iduz", "operation failed", {{"context", label}, {"error", text}});
    return text;
}

HostErrorText step_failed(std::string_view label, const std::exception& error)
{
    return step_failed(label, std::string_view(error.what()));
}

} // namespace vudivir_iduz::state
