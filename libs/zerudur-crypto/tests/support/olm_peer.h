// A test-only peer device (a phone companion or a box): its own Olm account and the outbound
// session that a real guest opens to the host from a pairing code. Production code never opens an
// outbound session; this peer speaks to the host exactly as a guest would, with raw libolm calls.
#pragma once

#include "zerudur_crypto/channel.h"
#include "zerudur_crypto/ids.h"
#include "zerudur_crypto/key_text.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zerudur_crypto::testing {

class OlmPeer {
public:
    OlmPeer();
    OlmPeer(const OlmPeer&) = delete;
    OlmPeer& operator=(const OlmPeer&) = delete;
    ~OlmPeer();

    [[nodiscard]] const DeviceId& device_id() const { return m_device_id; }
    [[nodiscard]] const PublicKeyBytes& signing_key() const { return m_signing_key; }
    [[nodiscard]] const PublicKeyBytes& exchange_key() const { return m_exchange_key; }
    [[nodiscard]] SignatureBytes sign(std::span<const std::uint8_t> message);

    // Opens the outbound session towards the host's identity key and one of its one-time keys.
    void open_session(const PublicKeyBytes& host_exchange_key, const PublicKeyBytes& host_one_time_key);
    // Encrypts on the session and wraps the message in the end-to-end envelope.
    [[nodiscard]] std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> plaintext);
    [[nodiscard]] std::vector<std::uint8_t> encrypt(std::string_view plaintext);
    // Opens an envelope from the host; nullopt when the session refuses it.
    [[nodiscard]] std::optional<std::string> decrypt(std::span<const std::uint8_t> envelope);

    // A signed hello for `account`, as the guest sends it as its first message.
    [[nodiscard]] std::string hello_json(const AccountId& account, std::string_view label);

private:
    struct State;
    std::unique_ptr<State> m_state;
    DeviceId m_device_id;
    PublicKeyBytes m_signing_key {};
    PublicKeyBytes m_exchange_key {};
};

} // namespace zerudur_crypto::testing
