#include "dovuzuz_uza/relay/pairing_flow_guard.h"

#include <platform/log.h>

namespace dovuzuz_uza::relay {

namespace {

constexpr std::string_view kLogTarget = "dovuzuz_uza::relay";

} // namespace

PairingFlowGuard::PairingFlowGuard(PairingFlowGuard&& other) noexcept
    : m_release(std::move(other.m_release))
    , m_flow_id(other.m_flow_id)
    , m_armed(std::exchange(other.m_armed, false))
{
}

PairingFlowGuard& PairingFlowGuard::operator=(PairingFlowGuard&& other) noexcept
{
    if (this != &other) {
        release();
        m_release = std::move(other.m_release);
        m_flow_id = other.m_flow_id;
        m_armed = std::exchange(other.m_armed, false);
    }
    return *this;
}

PairingFlowGuard::~PairingFlowGuard() { release(); }

void PairingFlowGuard::release()
{
    if (!std::exchange(m_armed, false) || !m_release)
        return;
    if (m_release(m_flow_id) == PairingReleaseOutcome::ReleasedNotTold)
        platform::log::warn(kLogTarget, "pairing flow owner was cleared after the relay driver stopped", { { "flow_id", m_flow_id.to_string() } });
}

} // namespace dovuzuz_uza::relay
