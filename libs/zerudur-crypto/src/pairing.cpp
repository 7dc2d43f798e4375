#include "zerudur_crypto/pairing.h"

#include "olm/olm_engine.h"
#include "primitives.h"
#include "zerudur_crypto/transcripts.h"

#include "platform/codec/field_table.h"
#include "platform/try.h"

#include <sodium.h>

namespace zerudur_crypto {
namespace {

namespace codec = platform::codec;

constexpr auto kGuestHelloTable = codec::record<GuestHello>("struct GuestHello",
    codec::required("deviceId", &GuestHello::device_id, codec::UuidCodec<DeviceId> {}),
    codec::required("label", &GuestHello::label, codec::kString),
    codec::required("signingKey", &GuestHello::signing_key, codec::kString),
    codec::required("exchangeKey", &GuestHello::exchange_key, codec::kString),
    codec::required("signature", &GuestHello::signature, codec::kString));
constexpr codec::RecordCodec kGuestHello { &kGuestHelloTable };

struct PairingWelcome {
    DeviceSetState device_set;
};
constexpr auto kWelcomeTable = codec::record<PairingWelcome>("struct PairingWelcome",
    codec::required("deviceSet", &PairingWelcome::device_set, kDeviceSetState));
constexpr codec::RecordCodec kWelcome { &kWelcomeTable };

PairingError pairing_error(PairingErrorKind kind, std::string detail = {})
{
    return PairingError { kind, std::nullopt, std::nullopt, std::move(detail) };
}

PairingError channel_failure(ChannelError error)
{
    return PairingError { PairingErrorKind::Channel, std::move(error), std::nullopt, {} };
}

} // namespace

std::expected<GuestHello, RecordDecodeError> decode_guest_hello(std::string_view text)
{
    return codec::decode_whole_text(text, kGuestHello);
}

std::string encode_guest_hello(const GuestHello& hello)
{
    return codec::encode_to_text(hello, kGuestHello);
}

std::string PairingError::to_string() const
{
    switch (kind) {
    case PairingErrorKind::Channel: return "channel error: " + (channel ? channel->to_string() : std::string());
    case PairingErrorKind::NotPreKeyMessage: return "first pairing payload is not an olm pre-key message";
    case PairingErrorKind::KeyFailedValidation: return "key failed validation: " + (key ? key->to_string() : std::string());
    case PairingErrorKind::SessionCreationFailed: return "olm session creation failed: " + detail;
    case PairingErrorKind::HelloNotJson: return "hello is not valid JSON: " + detail;
    case PairingErrorKind::UndecodableHelloMaterial: return "hello carries undecodable key or signature material";
    case PairingErrorKind::ExchangeKeyMismatch: return "hello's exchange key differs from the olm session's identity key";
    case PairingErrorKind::BadHelloSignature: return "hello self-signature does not verify";
    case PairingErrorKind::WelcomeNotSerializable: return "welcome is not valid JSON: " + detail;
    }
    return {};
}

std::expected<CheckedHello, PairingError> check_guest_hello(DeviceIdentity& host, const AccountId& account,
    std::span<const std::uint8_t> hello_payload)
{
    auto envelope = decode_envelope(hello_payload);
    if (!envelope)
        return std::unexpected(channel_failure(ChannelError { ChannelErrorKind::Envelope, {}, envelope.error() }));
    if (envelope->message_type != olm::kPreKeyMessage && envelope->message_type != olm::kNormalMessage)
        return std::unexpected(channel_failure(ChannelError { ChannelErrorKind::Decode, "unknown olm message type " + std::to_string(envelope->message_type), {} }));
    if (envelope->message_type == olm::kNormalMessage)
        return std::unexpected(pairing_error(PairingErrorKind::NotPreKeyMessage));
    auto sender = olm::pre_key_sender_identity(envelope->message);
    if (!sender)
        return std::unexpected(channel_failure(ChannelError { ChannelErrorKind::Decode, sender.error().reason, {} }));
    if (auto checked = check_exchange_key(*sender); !checked)
        return std::unexpected(PairingError { PairingErrorKind::KeyFailedValidation, std::nullopt, checked.error(), {} });

    auto session = olm::create_inbound_session(host.account(), *sender, envelope->message);
    if (!session)
        return std::unexpected(pairing_error(PairingErrorKind::SessionCreationFailed, session.error().reason));
    auto plaintext = olm::decrypt(**session, olm::kPreKeyMessage, envelope->message);
    if (!plaintext)
        return std::unexpected(pairing_error(PairingErrorKind::SessionCreationFailed, plaintext.error().reason));
    auto hello = decode_guest_hello(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
    sodium_memzero(plaintext->data(), plaintext->size());
    if (!hello)
        return std::unexpected(pairing_error(PairingErrorKind::HelloNotJson, hello.error().to_string()));

    auto exchange_key = decode_base64_key(hello->exchange_key);
    if (!exchange_key)
        return std::unexpected(pairing_error(PairingErrorKind::UndecodableHelloMaterial));
    if (*exchange_key != *sender)
        return std::unexpected(pairing_error(PairingErrorKind::ExchangeKeyMismatch));
    auto signing_key = decode_base64_key(hello->signing_key);
    if (!signing_key || !primitives::acceptable_ed25519_key(*signing_key))
        return std::unexpected(pairing_error(PairingErrorKind::UndecodableHelloMaterial));
    auto signature = decode_base64_signature(hello->signature);
    if (!signature || !primitives::acceptable_ed25519_signature(*signature))
        return std::unexpected(pairing_error(PairingErrorKind::UndecodableHelloMaterial));
    auto transcript = guest_hello_transcript(account, hello->device_id, *exchange_key, *signing_key);
    if (!primitives::verify_ed25519_strict(*signature, transcript, *signing_key))
        return std::unexpected(pairing_error(PairingErrorKind::BadHelloSignature));

    PeerDevice peer { hello->device_id, hello->signing_key, hello->exchange_key };
    return CheckedHello { PeerChannel(std::move(*session), std::move(peer)), std::move(*hello) };
}

std::expected<DeviceRecord, PeerKeyError> mint_enrolled_record(const DeviceIdentity& host, const AccountId& account, const CheckedHello& checked,
    std::uint64_t added_at_unix)
{
    const GuestHello& hello = checked.hello;
    DeviceCertificate certificate = KV_TRY(certify_device(host, account, hello.device_id, hello.signing_key, hello.exchange_key));
    return DeviceRecord { hello.device_id, hello.label, hello.signing_key, hello.exchange_key, host.device_id(), added_at_unix, std::move(certificate) };
}

std::expected<std::vector<std::uint8_t>, PairingError> seal_welcome(PeerChannel& channel, const DeviceSetState& set)
{
    // Every record has a JSON form, so writing cannot fail; the error kind stays for writers that can.
    std::string text = codec::encode_to_text(PairingWelcome { set }, kWelcome);
    auto envelope = channel.encrypt_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!envelope)
        return std::unexpected(channel_failure(std::move(envelope.error())));
    return std::move(*envelope);
}

} // namespace zerudur_crypto
