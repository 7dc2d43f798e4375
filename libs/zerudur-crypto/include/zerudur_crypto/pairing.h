// The host's side of pairing: the guest's hello and the host's welcome.
//
// The guest (a phone companion or a cloud box) opens an Olm session to the host from the pairing
// code and sends, as that session's first (pre-key) message, its hello: who it is and which keys it
// will use, signed with its own signing key. The host checks the hello against the session, certifies
// the guest's record and answers with the welcome, the device set that now holds the guest, encrypted
// over the new session. The relay client runs these on its driver task, in this order:
// `check_guest_hello`, `mint_enrolled_record`, verification of the grown set, `seal_welcome`.
//
// `check_guest_hello` changes the host's account: creating the session consumes (removes) the
// one-time key the pairing code published, so a replayed hello cannot open a second session. The
// relay client snapshots the identity before and decides whether that change survives a later
// failure. Every length, key and signature from the guest is checked before it is used.
#pragma once

#include "zerudur_crypto/channel.h"
#include "zerudur_crypto/device_records.h"
#include "zerudur_crypto/identity.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zerudur_crypto {

struct GuestHello {
    DeviceId device_id;
    std::string label;
    std::string signing_key;
    std::string exchange_key;
    std::string signature;

    friend bool operator==(const GuestHello&, const GuestHello&) = default;
};

[[nodiscard]] std::expected<GuestHello, RecordDecodeError> decode_guest_hello(std::string_view text);
[[nodiscard]] std::string encode_guest_hello(const GuestHello& hello);

enum class PairingErrorKind : std::uint8_t {
    Channel,
    NotPreKeyMessage,
    KeyFailedValidation,
    SessionCreationFailed,
    HelloNotJson,
    UndecodableHelloMaterial,
    ExchangeKeyMismatch,
    BadHelloSignature,
    WelcomeNotSerializable,
};

struct PairingError {
    PairingErrorKind kind {};
    std::optional<ChannelError> channel;  // Channel
    std::optional<PeerKeyError> key;      // KeyFailedValidation
    std::string detail;                   // the library's or the JSON reader's or writer's message

    [[nodiscard]] std::string to_string() const;
};

struct CheckedHello {
    PeerChannel channel;
    GuestHello hello;
};

[[nodiscard]] std::expected<CheckedHello, PairingError> check_guest_hello(DeviceIdentity& host, const AccountId& account,
    std::span<const std::uint8_t> hello_payload);
// The guest's record certified by the host: the hello's id, label and key texts unchanged, the host
// as `addedBy` and signer.
[[nodiscard]] std::expected<DeviceRecord, PeerKeyError> mint_enrolled_record(const DeviceIdentity& host, const AccountId& account,
    const CheckedHello& checked, std::uint64_t added_at_unix);
// Encrypts {"deviceSet":…} over the new channel.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, PairingError> seal_welcome(PeerChannel& channel, const DeviceSetState& set);

} // namespace zerudur_crypto
