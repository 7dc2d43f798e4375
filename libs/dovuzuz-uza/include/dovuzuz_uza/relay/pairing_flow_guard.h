// The guard a pairing flow's owner holds while the flow owns the relay's pairing slot. When the
// owner goes away without handing the flow on (it finishes, is cancelled, its task is dropped), the
// guard gives the slot back and tells the relay driver the flow's ownership ended, so a flow whose
// owner vanished never keeps the slot. A second flow that took the slot meanwhile is left alone.
//
// The guard may be destroyed on any thread; releasing never waits for the driver (the slot is
// cleared under the relay handle's lock, the driver's command is posted afterwards without waiting)
// and never fails towards the code that dropped it. A stopped driver is logged as a warning.
#pragma once

#include <platform/channel.h>
#include <platform/guarded.h>
#include <platform/uuid.h>
#include <vudivir_iduz/state/pairing_owner_slot.h>

#include <cstdint>
#include <functional>

namespace dovuzuz_uza::relay {

enum class PairingReleaseOutcome : std::uint8_t {
    ReleasedAndTold,  // the slot held this flow: cleared, and the driver took the release command
    ReleasedNotTold,  // the slot held this flow: cleared, but the driver's lane no longer takes commands
    NotThisFlow,      // another flow, or none, holds the slot: left unchanged
};

// The driver command that reports the owner slot's release (number 10 of the driver's commands).
struct PairingOwnerReleased {
    platform::Uuid flow_id {};
    friend bool operator==(const PairingOwnerReleased&, const PairingOwnerReleased&) = default;
};

// The relay client's release-owner operation over its handle's parts: the slot (kept under the
// handle's lock) and the driver's command lane. `Command` must be constructible from
// PairingOwnerReleased. The lock is held only to test and clear the slot.
template <typename Waiter, typename Command>
[[nodiscard]] PairingReleaseOutcome release_pairing_owner(platform::Guarded<vudivir_iduz::state::PairingOwnerSlot<Waiter>>& slot,
    platform::Sender<Command>& driver_lane, const platform::Uuid& flow_id)
{
    bool cleared = slot.with_lock([&](auto& owner) { return owner.cancel_flow_if_current(flow_id); });
    if (!cleared)
        return PairingReleaseOutcome::NotThisFlow;
    if (!driver_lane.try_send(Command(PairingOwnerReleased { flow_id })))
        return PairingReleaseOutcome::ReleasedNotTold;
    return PairingReleaseOutcome::ReleasedAndTold;
}

class PairingFlowGuard {
public:
    // The relay handle's release-owner operation for a flow id.
    using Release = std::function<PairingReleaseOutcome(const platform::Uuid& flow_id)>;

    // Armed: the guard owns the slot for `flow_id`.
    PairingFlowGuard(Release release, const platform::Uuid& flow_id)
        : m_release(std::move(release))
        , m_flow_id(flow_id)
        , m_armed(true)
    {
    }
    PairingFlowGuard(PairingFlowGuard&& other) noexcept;
    PairingFlowGuard& operator=(PairingFlowGuard&& other) noexcept;
    PairingFlowGuard(const PairingFlowGuard&) = delete;
    PairingFlowGuard& operator=(const PairingFlowGuard&) = delete;
    // Releases the slot if still armed.
    ~PairingFlowGuard();

    // The flow was handed on: the guard's end does nothing.
    void disarm() { m_armed = false; }
    [[nodiscard]] bool is_armed() const { return m_armed; }
    [[nodiscard]] const platform::Uuid& flow_id() const { return m_flow_id; }

private:
    void release();

    Release m_release;
    platform::Uuid m_flow_id;
    bool m_armed = false;
};

} // namespace dovuzuz_uza::relay
