// Olm channels with peer devices and the end-to-end envelope.
//
// Every payload between this desktop and a paired device travels end-to-end encrypted through the
// relay. Per peer there is one `PeerChannel`: an Olm session and the peer's identity record. A
// channel only comes from a peer's first (pre-key) message, opened while pairing (pairing.h); the
// desktop never opens an outbound session. One Olm message travels in an envelope: byte 0 the
// envelope version 1, byte 1 the Olm message type (0 pre-key, 1 normal), then the message bytes.
//
// The relay client's driver task owns all channels; every use advances the session's ratchets, so
// an operation needs exclusive access to its channel, and different channels are independent. The
// channel's pickle (the session encrypted by the Olm library under the relay pickle key) reproduces
// the ratchet state exactly: the relay client pickles before a decrypt and restores that pickle when
// it cannot persist what the message caused, so the same message decrypts again.
#pragma once

#include "zerudur_crypto/identity.h"
#include "zerudur_crypto/ids.h"
#include "zerudur_crypto/key_text.h"
#include "zerudur_crypto/olm_handles.h"

#include "platform/codec/json_value.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_crypto {

// The peer's identity as it sent it; the key texts are kept unchecked here.
struct PeerDevice {
    DeviceId device_id;
    std::string signing_key;
    std::string exchange_key;

    friend bool operator==(const PeerDevice&, const PeerDevice&) = default;
};

enum class EnvelopeErrorKind : std::uint8_t { TooShort, UnsupportedVersion };
struct EnvelopeError {
    EnvelopeErrorKind kind {};
    std::size_t length = 0;     // TooShort
    std::uint8_t version = 0;   // UnsupportedVersion

    // "envelope too short: 1 bytes" or "unsupported envelope version 2".
    [[nodiscard]] std::string to_string() const;
};

enum class ChannelErrorKind : std::uint8_t { Encrypt, Decrypt, Envelope, Decode, MessageTypeTooLarge, PayloadJson, PayloadNotObject };
[[nodiscard]] std::string_view display_text(ChannelErrorKind kind);

struct ChannelError {
    ChannelErrorKind kind {};
    std::string detail;        // the library's reason, or the JSON reader's or writer's message
    EnvelopeError envelope {}; // Envelope

    [[nodiscard]] std::string to_string() const;
};

enum class ChannelPickleErrorKind : std::uint8_t { Malformed, Unpickle };
struct ChannelPickleError {
    ChannelPickleErrorKind kind {};
    std::string detail;

    // "malformed channel pickle: …" or "session unpickle failed: …".
    [[nodiscard]] std::string to_string() const;
};

enum class PeerKeyErrorKind : std::uint8_t { Undecodable, SmallOrder };
struct PeerKeyError {
    PeerKeyErrorKind kind {};
    FixedBase64Error decoding {}; // Undecodable

    // "undecodable key: …" or "small-order curve25519 point".
    [[nodiscard]] std::string to_string() const;
};

// Refuses a Curve25519 public key of small order (order 1, 2, 4 or 8).
[[nodiscard]] std::expected<void, PeerKeyError> check_exchange_key(std::span<const std::uint8_t, 32> key);
// Decodes a key text to exactly 32 bytes and checks it.
[[nodiscard]] std::expected<PublicKeyBytes, PeerKeyError> decode_exchange_key(std::string_view text);

inline constexpr std::uint8_t kEnvelopeVersion = 1;
struct DecodedEnvelope {
    std::uint8_t message_type = 0;
    std::span<const std::uint8_t> message;
};
[[nodiscard]] std::vector<std::uint8_t> encode_envelope(std::uint8_t message_type, std::span<const std::uint8_t> message);
[[nodiscard]] std::expected<DecodedEnvelope, EnvelopeError> decode_envelope(std::span<const std::uint8_t> envelope);

class PeerChannel {
public:
    PeerChannel(olm::SessionPtr session, PeerDevice peer);
    PeerChannel(PeerChannel&&) noexcept;
    PeerChannel& operator=(PeerChannel&&) noexcept;
    PeerChannel(const PeerChannel&) = delete;
    PeerChannel& operator=(const PeerChannel&) = delete;
    ~PeerChannel();

    [[nodiscard]] static std::expected<PeerChannel, ChannelPickleError> from_pickle(std::string_view text, PickleKey key);

    [[nodiscard]] const PeerDevice& peer() const { return m_peer; }

    [[nodiscard]] std::expected<std::vector<std::uint8_t>, ChannelError> encrypt_bytes(std::span<const std::uint8_t> plaintext);
    // Encrypts the compact JSON that `write_json` appends to the buffer it is given; a failure of
    // the writer (its message) is a PayloadJson error.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, ChannelError> encrypt_payload(
        const std::function<std::expected<void, std::string>(std::string&)>& write_json);
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, ChannelError> decrypt_bytes(std::span<const std::uint8_t> envelope);
    // The plaintext must be one JSON object; the decrypted bytes are wiped once parsed.
    [[nodiscard]] std::expected<platform::codec::JsonValue::Object, ChannelError> decrypt_payload(std::span<const std::uint8_t> envelope);

private:
    friend std::string serialize_channel_pickle(PeerChannel& channel, PickleKey key);

    olm::SessionPtr m_session;
    PeerDevice m_peer;
};

// The `ChannelPickle` text {"peer":{…},"session":"…"}; cannot fail.
[[nodiscard]] std::string serialize_channel_pickle(PeerChannel& channel, PickleKey key);

// The `PeerDevice` record on its own (the pairing checks compare it with a device record).
[[nodiscard]] std::string encode_peer_device(const PeerDevice& peer);

} // namespace zerudur_crypto
