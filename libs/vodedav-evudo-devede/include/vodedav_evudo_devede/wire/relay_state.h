// The relay client's whole durable state in one file, `state.json` in the data directory's `relay`
// folder: this device's identity pickle, its account, the account's device set, the Olm channels to
// peers, a host pairing in progress and the confirmed deliveries. Keys this build does not know, at
// the top and in each channel entry, are kept and written back after the known ones in key order.
//
// `RelayStateStore` holds only the path. `save` stages the text in `state.json.tmp` (created 0600),
// flushes it, renames it over the file and flushes the folder, so the file is always a complete
// version: the previous one or the new one. All saves of one path share the staging name, so they
// must never run at the same time (the relay client saves from its one persistence worker); a load
// may run at any time. Both are blocking file operations.
#pragma once

#include "vodedav_evudo_devede/wire/confirmed_delivery.h"
#include "vodedav_evudo_devede/wire/host_pairing.h"

#include "zerudur_crypto/device_records.h"
#include "zerudur_crypto/ids.h"

#include "platform/codec/json_value.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vodedav_evudo_devede::wire {

struct PersistedChannel {
    zerudur_crypto::DeviceId device_id;
    std::string pickle;
    std::map<std::string, platform::codec::JsonValue> kept_keys;
    friend bool operator==(const PersistedChannel&, const PersistedChannel&) = default;
};

struct PersistedRelayState {
    std::string identity;
    std::optional<zerudur_crypto::AccountId> account_id;
    std::optional<zerudur_crypto::DeviceSetState> device_set;
    std::vector<PersistedChannel> channels;
    std::optional<PersistedHostPairing> pairing;
    PersistedConfirmedDeliveryState confirmed_delivery;
    std::map<std::string, platform::codec::JsonValue> kept_keys;
    friend bool operator==(const PersistedRelayState&, const PersistedRelayState&) = default;
};

[[nodiscard]] std::string encode(const PersistedRelayState& value);
[[nodiscard]] std::expected<PersistedRelayState, platform::codec::CodecError> decode_relay_state(std::string_view text);

// The checks a loaded state must pass before the relay client trusts it: the stored device set
// verifies, the pairing checkpoint and the confirmed deliveries are consistent. The first failure's
// text; the client then runs with remote devices disabled.
[[nodiscard]] std::expected<void, std::string> check_loaded_relay_state(const PersistedRelayState& state, zerudur_crypto::PickleKey pickle_key);

enum class RelayStateErrorKind : std::uint8_t { Io, Json, Task };

struct RelayStateError {
    RelayStateErrorKind kind {};
    std::string detail;

    // "relay state io: …", "relay state json: …", "relay state persistence task failed: …".
    [[nodiscard]] std::string to_string() const;
};

class RelayStateStore {
public:
    explicit RelayStateStore(std::filesystem::path path) : m_path(std::move(path)) { }

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    // Nothing when the file does not exist.
    [[nodiscard]] std::expected<std::optional<PersistedRelayState>, RelayStateError> load() const;
    [[nodiscard]] std::expected<void, RelayStateError> save(const PersistedRelayState& state) const;

private:
    std::filesystem::path m_path;
};

} // namespace vodedav_evudo_devede::wire
