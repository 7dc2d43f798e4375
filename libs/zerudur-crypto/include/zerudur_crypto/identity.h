// This device's identity at the relay: one Olm account (an Ed25519 signing key pair, a Curve25519
// "exchange" identity key pair towards which peers open sessions, and the one-time keys minted one
// per pairing code) plus the device id.
//
// The relay client owns the one identity of the process on its driver task: minting and session
// creation change the account and need exclusive access; key texts, the id and signing only read it.
// The identity is kept in the relay state file as its `IdentityPickle` (the account encrypted by the
// Olm library under the 32-byte relay pickle key from the keychain), and a pickle restored with the
// same key reproduces the whole account: keys, one-time keys with their published marks, device id.
#pragma once

#include "zerudur_crypto/ids.h"
#include "zerudur_crypto/key_text.h"
#include "zerudur_crypto/olm_handles.h"

#include "platform/codec/error.h"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zerudur_crypto {

// The relay pickle key (redozuv_ivadidad::keyring::load_relay_pickle_key), borrowed for one call.
using PickleKey = std::span<const std::uint8_t, 32>;

enum class IdentityPickleErrorKind : std::uint8_t { Malformed, Unpickle };

struct IdentityPickleError {
    IdentityPickleErrorKind kind {};
    std::string detail; // the JSON reader's message, or the Olm library's reason

    // "malformed identity pickle: …" or "account unpickle failed: …".
    [[nodiscard]] std::string to_string() const;
};

class DeviceIdentity {
public:
    // A new account (new key pairs, no one-time keys) and a new version-7 device id.
    [[nodiscard]] static DeviceIdentity generate();
    // An account made from the caller's 64 random bytes (Ed25519 seed, then Curve25519 secret), for
    // checks against published vectors.
    [[nodiscard]] static DeviceIdentity from_random_for_testing(std::span<const std::uint8_t, 64> random, DeviceId device_id);
    [[nodiscard]] static std::expected<DeviceIdentity, IdentityPickleError> from_pickle(std::string_view text, PickleKey key);

    DeviceIdentity(DeviceIdentity&&) noexcept;
    DeviceIdentity& operator=(DeviceIdentity&&) noexcept;
    DeviceIdentity(const DeviceIdentity&) = delete;
    DeviceIdentity& operator=(const DeviceIdentity&) = delete;
    ~DeviceIdentity();

    // The compact `IdentityPickle` text: {"device_id":…,"account":…}.
    [[nodiscard]] std::string to_pickle(PickleKey key) const;
    [[nodiscard]] DeviceId device_id() const { return m_device_id; }
    [[nodiscard]] const PublicKeyBytes& signing_key() const { return m_signing_key; }
    [[nodiscard]] const PublicKeyBytes& exchange_key() const { return m_exchange_key; }
    [[nodiscard]] std::string signing_key_base64() const { return key_to_base64(m_signing_key); }
    [[nodiscard]] std::string exchange_key_base64() const { return key_to_base64(m_exchange_key); }

    // Mints one one-time key, marks the account's keys published and returns the new public key.
    [[nodiscard]] PublicKeyBytes mint_one_time_key();
    // Plain Ed25519 (RFC 8032, no prehash) over exactly `message`. Only the transcript signers call it.
    [[nodiscard]] SignatureBytes sign(std::span<const std::uint8_t> message) const;

    // The account, for the channel code of this crate that creates inbound sessions on it.
    [[nodiscard]] olm::Account& account() { return *m_account; }

private:
    DeviceIdentity(olm::AccountPtr account, DeviceId device_id);

    olm::AccountPtr m_account;
    DeviceId m_device_id;
    PublicKeyBytes m_signing_key {};
    PublicKeyBytes m_exchange_key {};
};

} // namespace zerudur_crypto
