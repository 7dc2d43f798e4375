// The pairing owner slot: which device-pairing flow owns the relay's pairing machinery, which runs
// one flow at a time. A flow is started by the operator (the desktop's pairing command) or for a
// cloud box (the cloud side of the relay, which also waits for the outcome through a waiter). The
// slot refuses a second start, lets a cancel reach only the flow it was meant for, and releases a
// cloud flow's waiter exactly once.
//
// A plain value with no lock of its own: its users keep it under the relay handle's lock and call
// each operation with that lock held, so every operation is atomic with respect to the others.
// Releasing a waiter (dropping it, which closes its channel and tells the waiting side the flow
// ended without a result) happens inside the operation, under that lock; it only wakes the waiter.
//
// `Waiter` is the sending end the cloud command awaits (a one-shot sender of the pairing outcome):
// any movable type whose destruction closes the channel.
#pragma once

#include "platform/uuid.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vudivir_iduz::state {

// The 32 bytes of a cloud pairing origin: the cloud box and the operation that asked.
struct PairingOrigin {
    platform::Uuid logical_box_id {};
    platform::Uuid operation_id {};
    friend bool operator==(const PairingOrigin&, const PairingOrigin&) = default;
};

enum class PairingFlowKind : std::uint8_t { Operator, Cloud };

// Matches when the slot holds a flow with this id and kind and, for the cloud kind, this origin.
struct PairingMatch {
    platform::Uuid flow_id {};
    PairingFlowKind kind = PairingFlowKind::Operator;
    PairingOrigin origin {}; // looked at for the cloud kind only
};

// A start refused because a flow already owns the slot; says which kind owns it.
struct PairingBusy {
    PairingFlowKind current = PairingFlowKind::Operator;
    friend bool operator==(const PairingBusy&, const PairingBusy&) = default;
};

// `take_operator_flow`'s answers besides the flow id.
struct PairingSlotEmpty {
    friend bool operator==(const PairingSlotEmpty&, const PairingSlotEmpty&) = default;
};
struct PairingCloudOwned {
    friend bool operator==(const PairingCloudOwned&, const PairingCloudOwned&) = default;
};
using TakeOperatorFlow = std::variant<platform::Uuid, PairingSlotEmpty, PairingCloudOwned>;

// The flow `take_matching_flow` removed.
struct TakenPairingFlow {
    PairingFlowKind kind = PairingFlowKind::Operator;
    std::optional<PairingOrigin> origin {}; // for a cloud flow
    friend bool operator==(const TakenPairingFlow&, const TakenPairingFlow&) = default;
};

// `claim_cloud_waiter`'s answers besides no match.
struct OperatorFlowMatched {
    friend bool operator==(const OperatorFlowMatched&, const OperatorFlowMatched&) = default;
};
template <typename Waiter>
struct ClaimedCloudWaiter {
    bool was_claimed = false;     // the waiter had been claimed before this call
    std::optional<Waiter> waiter; // none when claimed before, or when the flow began without one
    PairingOrigin origin {};
};

template <typename Waiter>
class PairingOwnerSlot {
public:
    [[nodiscard]] bool is_empty() const { return std::holds_alternative<std::monostate>(m_state); }

    [[nodiscard]] std::expected<platform::Uuid, PairingBusy> begin_operator_pairing()
    {
        if (auto busy = busy_kind())
            return std::unexpected(PairingBusy {*busy});
        const auto id = platform::new_uuid_v7();
        m_state = OperatorFlow {id};
        return id;
    }

    // A refused start releases the new request's waiter at once.
    [[nodiscard]] std::expected<platform::Uuid, PairingBusy> begin_cloud_pairing(const PairingOrigin& origin, std::optional<Waiter> waiter)
    {
        if (auto busy = busy_kind()) {
            waiter.reset();
            return std::unexpected(PairingBusy {*busy});
        }
        const auto id = platform::new_uuid_v7();
        m_state = CloudFlow {.id = id, .origin = origin, .waiter = std::move(waiter), .waiter_claimed = false};
        return id;
    }

    // Ends the flow with this id, releasing its waiter; false when another flow (or none) holds the slot.
    bool cancel_flow_if_current(const platform::Uuid& flow_id)
    {
        if (current_id() != flow_id)
            return false;
        clear();
        return true;
    }

    [[nodiscard]] TakeOperatorFlow take_operator_flow()
    {
        if (const auto* flow = std::get_if<OperatorFlow>(&m_state)) {
            const auto id = flow->id;
            clear();
            return id;
        }
        if (std::holds_alternative<CloudFlow>(m_state))
            return PairingCloudOwned {};
        return PairingSlotEmpty {};
    }

    // Empties the slot whatever it held; the id of the flow that was there.
    std::optional<platform::Uuid> take_pairing_flow()
    {
        const auto id = current_id();
        clear();
        return id;
    }

    std::optional<TakenPairingFlow> take_matching_flow(const PairingMatch& request)
    {
        const auto kind = flow_matches(request);
        if (!kind)
            return std::nullopt;
        TakenPairingFlow taken {.kind = *kind};
        if (const auto* flow = std::get_if<CloudFlow>(&m_state))
            taken.origin = flow->origin;
        clear();
        return taken;
    }

    [[nodiscard]] std::optional<PairingFlowKind> flow_matches(const PairingMatch& request) const
    {
        if (const auto* flow = std::get_if<OperatorFlow>(&m_state)) {
            if (request.kind == PairingFlowKind::Operator && request.flow_id == flow->id)
                return PairingFlowKind::Operator;
        } else if (const auto* flow = std::get_if<CloudFlow>(&m_state)) {
            if (request.kind == PairingFlowKind::Cloud && request.flow_id == flow->id && request.origin == flow->origin)
                return PairingFlowKind::Cloud;
        }
        return std::nullopt;
    }

    // For a matching cloud flow: moves its waiter to the caller (once); the flow keeps the slot.
    [[nodiscard]] std::optional<std::variant<OperatorFlowMatched, ClaimedCloudWaiter<Waiter>>> claim_cloud_waiter(const PairingMatch& request)
    {
        const auto kind = flow_matches(request);
        if (!kind)
            return std::nullopt;
        if (*kind == PairingFlowKind::Operator)
            return OperatorFlowMatched {};
        auto& flow = std::get<CloudFlow>(m_state);
        ClaimedCloudWaiter<Waiter> claimed {.was_claimed = flow.waiter_claimed, .waiter = std::exchange(flow.waiter, std::nullopt), .origin = flow.origin};
        flow.waiter_claimed = true;
        return claimed;
    }

private:
    struct OperatorFlow {
        platform::Uuid id;
    };
    struct CloudFlow {
        platform::Uuid id;
        PairingOrigin origin;
        std::optional<Waiter> waiter;
        bool waiter_claimed = false;
    };

    [[nodiscard]] std::optional<PairingFlowKind> busy_kind() const
    {
        if (std::holds_alternative<OperatorFlow>(m_state))
            return PairingFlowKind::Operator;
        if (std::holds_alternative<CloudFlow>(m_state))
            return PairingFlowKind::Cloud;
        return std::nullopt;
    }

    [[nodiscard]] std::optional<platform::Uuid> current_id() const
    {
        if (const auto* flow = std::get_if<OperatorFlow>(&m_state))
            return flow->id;
        if (const auto* flow = std::get_if<CloudFlow>(&m_state))
            return flow->id;
        return std::nullopt;
    }

    // Emptying the slot drops a cloud flow's waiter, which releases it.
    void clear() { m_state = std::monostate {}; }

    std::variant<std::monostate, OperatorFlow, CloudFlow> m_state {};
};

// The relay pairing commands' error values, returned to the interface as {"code", "message"}.
enum class RelayIpcCode : std::uint8_t { NotConfigured, PairingBusy };
[[nodiscard]] std::string_view relay_ipc_code_name(RelayIpcCode code); // "not_configured", "pairing_busy"

struct RelayCommandError {
    RelayIpcCode code = RelayIpcCode::NotConfigured;
    std::string message {};

    // The relay client isn't running, or refused to start the flow.
    [[nodiscard]] static RelayCommandError not_configured();
    // Another flow owns the slot.
    [[nodiscard]] static RelayCommandError pairing_busy();
    // {"code":"…","message":"…"}
    [[nodiscard]] std::string to_json_text() const;

    friend bool operator==(const RelayCommandError&, const RelayCommandError&) = default;
};

} // namespace vudivir_iduz::state
