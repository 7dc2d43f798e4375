// The host pairing checkpoint kept in the relay state file under `pairing`: a pairing in progress
// at one of its three durable phases (`awaitingGuest`, `prepared`, `committedPendingAppAck`), so a
// restart or a lost connection resumes it where it stood instead of losing or redoing it differently.
// At most one exists. The relay client writes it at the steps the pairing flow names; this header
// gives its JSON form, the pairing intent digest and the consistency rules a loaded checkpoint must
// meet before the client trusts it.
#pragma once

#include "vodedav_evudo_devede/wire/field_codecs.h"
#include "vodedav_evudo_devede/wire/qr_payload.h"

#include "zerudur_crypto/device_records.h"
#include "zerudur_crypto/identity.h"
#include "zerudur_crypto/transcripts.h"

#include "platform/uuid.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vodedav_evudo_devede::wire {

struct OperatorOrigin {
    friend bool operator==(const OperatorOrigin&, const OperatorOrigin&) = default;
};
struct CloudOrigin {
    platform::Uuid logical_box_id;
    platform::Uuid operation_id;
    friend bool operator==(const CloudOrigin&, const CloudOrigin&) = default;
};
using PairingOrigin = std::variant<OperatorOrigin, CloudOrigin>;

struct PairCancelAction {
    enum class Kind : std::uint8_t { Explicit, ReopenAfterRejectedHello, Expired, Refused };
    Kind kind = Kind::Explicit;
    RelayErrorCode code = RelayErrorCode::Unknown; // Refused

    friend bool operator==(const PairCancelAction&, const PairCancelAction&) = default;
};

namespace pairing {

struct AwaitingGuest {
    platform::Uuid flow_id;
    PairingOrigin origin;
    QrPayload qr;
    std::uint64_t expires_at_unix = 0;
    std::optional<PairCancelAction> cancel_action;
    friend bool operator==(const AwaitingGuest&, const AwaitingGuest&) = default;
};
struct Prepared {
    platform::Uuid flow_id;
    PairingOrigin origin;
    QrPayload qr;
    Bytes hello;
    zerudur_crypto::DeviceRecord record;
    Bytes welcome;
    Bytes intent_digest;
    std::string channel_pickle;
    std::optional<PairCancelAction> cancel_action;
    friend bool operator==(const Prepared&, const Prepared&) = default;
};
struct CommittedPendingAppAck {
    platform::Uuid flow_id;
    PairingOrigin origin;
    platform::Uuid rendezvous_id;
    zerudur_crypto::DeviceRecord record;
    friend bool operator==(const CommittedPendingAppAck&, const CommittedPendingAppAck&) = default;
};

} // namespace pairing

using PersistedHostPairing = std::variant<pairing::AwaitingGuest, pairing::Prepared, pairing::CommittedPendingAppAck>;

[[nodiscard]] std::string encode(const PersistedHostPairing& value);
[[nodiscard]] std::expected<PersistedHostPairing, platform::codec::CodecError> decode_host_pairing(std::string_view text);

struct HostPairingCodec {
    using Value = PersistedHostPairing;
    [[nodiscard]] Status read(platform::codec::JsonReader& reader, PersistedHostPairing& out) const;
    [[nodiscard]] Status read_value(const platform::codec::JsonValue& value, PersistedHostPairing& out) const;
    void write(platform::codec::JsonWriter& writer, const PersistedHostPairing& value) const;
};
inline constexpr HostPairingCodec kHostPairing {};

// The pairing intent digest over the code, the hello, the prepared record and the welcome; a
// failure is one of the texts "prepared record is not certified by the QR host", "QR host signing
// key is malformed", "prepared device signing key is malformed", "prepared device exchange key is
// malformed", "prepared certificate signature is malformed".
[[nodiscard]] std::expected<zerudur_crypto::Digest, std::string> compute_intent_digest(const QrPayload& qr, std::span<const std::uint8_t> hello,
    const zerudur_crypto::DeviceRecord& record, std::span<const std::uint8_t> welcome);

// What a loaded checkpoint is checked against.
struct PairingCheckContext {
    const std::optional<zerudur_crypto::AccountId>* account_id = nullptr;
    const std::optional<zerudur_crypto::DeviceSetState>* device_set = nullptr;
    // The stored channels' pickle texts, by peer device id.
    const std::vector<std::pair<zerudur_crypto::DeviceId, std::string>>* channels = nullptr;
    zerudur_crypto::PickleKey pickle_key;
};

// "persisted pairing checkpoint is inconsistent: <detail>" for a breach of the load rules.
[[nodiscard]] std::expected<void, std::string> check_host_pairing(const PersistedHostPairing& pairing, const PairingCheckContext& context);

} // namespace vodedav_evudo_devede::wire
