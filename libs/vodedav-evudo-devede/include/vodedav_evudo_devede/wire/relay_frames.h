// The frames of the relay WebSocket protocol, both ways.
//
// `RelayToClient` is every frame the relay may send: one JSON object per text message, tagged by its
// member `type` (anywhere in the object), the variant's fields beside it; unknown members are
// ignored, a repeated tag or field and a missing required field fail the frame, and the positional
// array form (the tag, then every field) is read too. The decoder checks form only; whether a frame
// fits what the relay client waits for is the client's business. Decoding is a pure function of the
// message bytes; a failure affects that one frame.
//
// `ClientToRelay` is every frame the desktop sends; it is only written: compact JSON, `type` first,
// the fields in a fixed order, `notify` and `appVersion` left out when false or absent.
#pragma once

#include "vodedav_evudo_devede/wire/field_codecs.h"

#include "zerudur_crypto/device_records.h"
#include "zerudur_crypto/ids.h"

#include "platform/uuid.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vodedav_evudo_devede::wire {

using zerudur_crypto::AccountId;
using zerudur_crypto::DeviceCertificate;
using zerudur_crypto::DeviceId;

namespace from_relay {

struct Challenge {
    Bytes nonce;
};
struct AuthOk {
    std::uint64_t last_seq = 0;
    std::uint64_t queue_len = 0;
};
struct AccountCreated {
    std::uint32_t tag = 0;
    AccountId account_id;
};
struct Ok {
    std::uint32_t tag = 0;
};
struct ConfirmedDelivery {
    std::uint32_t tag = 0;
    std::uint64_t delivery_id = 0;
    std::uint64_t seq = 0;
};
struct Err {
    std::optional<std::uint32_t> tag;
    RelayErrorCode code = RelayErrorCode::Unknown;
    std::string message;
};
struct PairReady {
    std::uint32_t tag = 0;
    platform::Uuid rendezvous_id;
    std::string pair_token;
    std::uint64_t expires_in_secs = 0;
};
struct PairAwaitingGuest {
    std::uint32_t tag = 0;
    platform::Uuid rendezvous_id;
};
struct PairHello {
    platform::Uuid rendezvous_id;
    Bytes hello;
};
struct PairPrepared {
    std::optional<std::uint32_t> tag;
    platform::Uuid rendezvous_id;
    Bytes intent_digest;
    Bytes welcome;
};
struct PairCommitted {
    platform::Uuid rendezvous_id;
    DeviceId device_id;
};
struct PairClosed {
    platform::Uuid rendezvous_id;
    PairCloseReason reason = PairCloseReason::Unrecognized;
};
struct Queued {
    DeviceId from_device;
    std::uint64_t seq = 0;
    Bytes ciphertext;
};
struct Streamed {
    DeviceId from_device;
    Bytes ciphertext;
};
struct PeerPresence {
    DeviceId device_id;
    bool online = false;
    std::optional<std::string> app_version;
};
struct Ping {
    std::uint64_t ts = 0;
};

} // namespace from_relay

using RelayToClient = std::variant<from_relay::Challenge, from_relay::AuthOk, from_relay::AccountCreated, from_relay::Ok,
    from_relay::ConfirmedDelivery, from_relay::Err, from_relay::PairReady, from_relay::PairAwaitingGuest, from_relay::PairHello,
    from_relay::PairPrepared, from_relay::PairCommitted, from_relay::PairClosed, from_relay::Queued, from_relay::Streamed,
    from_relay::PeerPresence, from_relay::Ping>;

// One WebSocket text message: one frame, then only white space.
[[nodiscard]] std::expected<RelayToClient, platform::codec::CodecError> decode_relay_frame(std::string_view text);

// The pairing deadline of a granted rendezvous: now plus the grant, at most one hour, saturating.
[[nodiscard]] std::uint64_t pairing_deadline(std::uint64_t now_unix, std::uint64_t expires_in_secs);

namespace to_relay {

// The most ciphertext the relay client puts into one frame (100 MiB); a larger payload is dropped
// before a frame is built.
inline constexpr std::size_t kMaxFrameCiphertextBytes = 104857600;

enum class PairPurpose : std::uint8_t { GuestScan, BoxEnrollment };
enum class PushPlatform : std::uint8_t { Apns, Fcm, Unknown };

inline constexpr std::uint16_t kProtocolVersion = 2;

struct Hello {
    std::uint16_t proto = kProtocolVersion;
    AccountId account_id;
    DeviceId device_id;
    std::optional<std::string> app_version;
};
struct AuthProof {
    std::string signature;
};
struct CreateAccount {
    std::uint32_t tag = 0;
    std::uint16_t proto = kProtocolVersion;
    DeviceId device_id;
    std::string signing_key;
    std::optional<std::string> app_version;
};
struct PairOpen {
    std::uint32_t tag = 0;
    PairPurpose purpose = PairPurpose::GuestScan;
};
struct PairResume {
    std::uint32_t tag = 0;
    platform::Uuid rendezvous_id;
};
struct PairCancel {
    std::uint32_t tag = 0;
    platform::Uuid rendezvous_id;
};
struct PairJoin {
    std::uint16_t proto = kProtocolVersion;
    AccountId account_id;
    platform::Uuid rendezvous_id;
    std::string pair_token;
    Bytes hello;
};
struct PairPrepare {
    std::uint32_t tag = 0;
    platform::Uuid rendezvous_id;
    Bytes hello;
    DeviceId device_id;
    std::string signing_key;
    std::string exchange_key;
    DeviceCertificate certificate;
    Bytes welcome;
};
struct PairCommit {
    Bytes intent_digest;
    std::string signature;
};
struct RevokeDevice {
    std::uint32_t tag = 0;
    DeviceId device_id;
    DeviceCertificate certificate;
};
struct DeleteAccount {
    std::uint32_t tag = 0;
    DeviceCertificate certificate;
};
struct Send {
    DeviceId to_device;
    Bytes ciphertext;
    bool notify = false;
};
struct SendConfirmed {
    std::uint32_t tag = 0;
    std::uint64_t delivery_id = 0;
    DeviceId to_device;
    Bytes ciphertext;
    bool notify = false;
};
struct FinalizeConfirmedDelivery {
    std::uint32_t tag = 0;
    std::uint64_t delivery_id = 0;
};
struct Stream {
    DeviceId to_device;
    Bytes ciphertext;
};
struct Ack {
    std::uint64_t seq = 0;
};
struct Resume {
    std::uint64_t last_seq = 0;
};
struct RegisterPushToken {
    std::uint32_t tag = 0;
    PushPlatform platform = PushPlatform::Unknown;
    std::string token;
};
struct Pong {
    std::uint64_t ts = 0;
};

} // namespace to_relay

using ClientToRelay = std::variant<to_relay::Hello, to_relay::AuthProof, to_relay::CreateAccount, to_relay::PairOpen, to_relay::PairResume,
    to_relay::PairCancel, to_relay::PairJoin, to_relay::PairPrepare, to_relay::PairCommit, to_relay::RevokeDevice, to_relay::DeleteAccount,
    to_relay::Send, to_relay::SendConfirmed, to_relay::FinalizeConfirmedDelivery, to_relay::Stream, to_relay::Ack, to_relay::Resume,
    to_relay::RegisterPushToken, to_relay::Pong>;

// The frame's compact text, one WebSocket text message. Cannot fail.
[[nodiscard]] std::string encode(const ClientToRelay& frame);

// The relay client's one counter of request tags: one per tagged frame, wrapping to 0 after 2^32 - 1.
class RequestTags {
public:
    explicit RequestTags(std::uint32_t first = 0) : m_next(first) { }
    [[nodiscard]] std::uint32_t next() { return m_next++; }

private:
    std::uint32_t m_next;
};

} // namespace vodedav_evudo_devede::wire
