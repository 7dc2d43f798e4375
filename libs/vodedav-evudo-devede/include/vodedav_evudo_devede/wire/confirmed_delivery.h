// Confirmed deliveries kept in the relay state file under `confirmed_delivery`: payloads that must
// reach a peer with the relay's confirmation (pairing handoffs, automatic repairs), stored with the
// exact encrypted bytes, their id and their phase, so that after a crash or a reconnection the same
// frame goes out again under the same id and one owner's content never goes out under two. Unknown
// keys of the state and of each delivery are kept and written back. The consistency rules are what
// the relay client checks before it trusts a loaded state.
#pragma once

#include "vodedav_evudo_devede/wire/field_codecs.h"
#include "vodedav_evudo_devede/wire/host_pairing.h"

#include "zerudur_crypto/ids.h"

#include "platform/codec/json_value.h"
#include "platform/uuid.h"

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vodedav_evudo_devede::wire {

enum class PairingHandoffKind : std::uint8_t { ControllerRoleGrant, BoxControllerAdvertisement, BoxRoleGrant };

struct PairingOwner {
    platform::Uuid rendezvous_id;
    PairingHandoffKind handoff = PairingHandoffKind::ControllerRoleGrant;
    friend bool operator==(const PairingOwner&, const PairingOwner&) = default;
};
struct AutomaticRepairOwner {
    platform::Uuid operation_id;
    friend bool operator==(const AutomaticRepairOwner&, const AutomaticRepairOwner&) = default;
};
using ConfirmedDeliveryOwner = std::variant<PairingOwner, AutomaticRepairOwner>;

namespace delivery_phase {
struct Staged {
    friend bool operator==(const Staged&, const Staged&) = default;
};
struct Confirmed {
    std::uint64_t seq = 0;
    friend bool operator==(const Confirmed&, const Confirmed&) = default;
};
struct Finalizing {
    std::uint64_t seq = 0;
    friend bool operator==(const Finalizing&, const Finalizing&) = default;
};
struct Finalized {
    std::uint64_t seq = 0;
    friend bool operator==(const Finalized&, const Finalized&) = default;
};
struct Terminal {
    RelayErrorCode code = RelayErrorCode::Unknown;
    std::string message;
    friend bool operator==(const Terminal&, const Terminal&) = default;
};
struct Parked {
    std::optional<std::uint64_t> confirmed_seq;
    RelayErrorCode code = RelayErrorCode::Unknown;
    std::string message;
    friend bool operator==(const Parked&, const Parked&) = default;
};
} // namespace delivery_phase

using PersistedConfirmedDeliveryPhase = std::variant<delivery_phase::Staged, delivery_phase::Confirmed, delivery_phase::Finalizing,
    delivery_phase::Finalized, delivery_phase::Terminal, delivery_phase::Parked>;

struct PersistedConfirmedDelivery {
    std::uint64_t delivery_id = 1;
    ConfirmedDeliveryOwner owner;
    zerudur_crypto::DeviceId to_device;
    Bytes ciphertext;
    bool notify = false;
    Bytes payload_digest;
    PersistedConfirmedDeliveryPhase phase;
    std::map<std::string, platform::codec::JsonValue> kept_keys;
    friend bool operator==(const PersistedConfirmedDelivery&, const PersistedConfirmedDelivery&) = default;
};

struct PersistedConfirmedDeliveryState {
    std::uint64_t issued_through = 0;
    std::vector<PersistedConfirmedDelivery> deliveries;
    std::map<std::string, platform::codec::JsonValue> kept_keys;

    // No id issued, no delivery, no kept key: the state file then leaves `confirmed_delivery` out.
    [[nodiscard]] bool empty() const { return issued_through == 0 && deliveries.empty() && kept_keys.empty(); }
    friend bool operator==(const PersistedConfirmedDeliveryState&, const PersistedConfirmedDeliveryState&) = default;
};

[[nodiscard]] std::string encode(const PersistedConfirmedDeliveryState& value);
[[nodiscard]] std::expected<PersistedConfirmedDeliveryState, platform::codec::CodecError> decode_confirmed_delivery_state(std::string_view text);

struct ConfirmedDeliveryStateCodec {
    using Value = PersistedConfirmedDeliveryState;
    [[nodiscard]] Status read(platform::codec::JsonReader& reader, PersistedConfirmedDeliveryState& out) const;
    void write(platform::codec::JsonWriter& writer, const PersistedConfirmedDeliveryState& value) const;
};
inline constexpr ConfirmedDeliveryStateCodec kConfirmedDeliveryState {};

// "persisted confirmed-delivery state is inconsistent: <detail>" for the first rule a loaded state
// breaks; `pairing` is the state file's host pairing checkpoint.
[[nodiscard]] std::expected<void, std::string> check_confirmed_deliveries(const PersistedConfirmedDeliveryState& state, bool has_account,
    const std::optional<PersistedHostPairing>& pairing);

} // namespace vodedav_evudo_devede::wire
