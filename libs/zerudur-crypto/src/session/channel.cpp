#include "zerudur_crypto/channel.h"

#include "olm/olm_engine.h"
#include "primitives.h"

#include "platform/codec/field_table.h"
#include "platform/codec/value_decode.h"

#include <sodium.h>

#include <array>

namespace zerudur_crypto {
namespace {

namespace codec = platform::codec;

constexpr std::array<std::string_view, 7> kChannelErrorTexts {
    "encrypt failed: ",
    "decrypt failed: ",
    "bad envelope: ",
    "undecodable olm message: ",
    "olm produced a message type that does not fit the envelope",
    "payload JSON: ",
    "payload plaintext is not a JSON object",
};

constexpr auto kPeerDeviceTable = codec::record<PeerDevice>("struct PeerDevice",
    codec::required("deviceId", &PeerDevice::device_id, codec::UuidCodec<DeviceId> {}),
    codec::required("signingKey", &PeerDevice::signing_key, codec::kString),
    codec::required("exchangeKey", &PeerDevice::exchange_key, codec::kString));
constexpr codec::RecordCodec kPeerDevice { &kPeerDeviceTable };

struct ChannelPickle {
    PeerDevice peer;
    std::string session;
};

constexpr auto kChannelPickleTable = codec::record<ChannelPickle>("struct ChannelPickle",
    codec::required("peer", &ChannelPickle::peer, kPeerDevice),
    codec::required("session", &ChannelPickle::session, codec::kString));
constexpr codec::RecordCodec kChannelPickle { &kChannelPickleTable };

ChannelError channel_error(ChannelErrorKind kind, std::string detail = {})
{
    return ChannelError { kind, std::move(detail), {} };
}

void wipe(std::vector<std::uint8_t>& bytes)
{
    sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
}

void wipe(std::string& text)
{
    sodium_memzero(text.data(), text.size());
    text.clear();
}

} // namespace

std::string EnvelopeError::to_string() const
{
    if (kind == EnvelopeErrorKind::TooShort)
        return "envelope too short: " + std::to_string(length) + " bytes";
    return "unsupported envelope version " + std::to_string(version);
}

std::string_view display_text(ChannelErrorKind kind)
{
    return kChannelErrorTexts.at(static_cast<std::size_t>(kind));
}

std::string ChannelError::to_string() const
{
    std::string text(display_text(kind));
    switch (kind) {
    case ChannelErrorKind::Envelope:
        return text + envelope.to_string();
    case ChannelErrorKind::MessageTypeTooLarge:
    case ChannelErrorKind::PayloadNotObject:
        return text;
    default:
        return text + detail;
    }
}

std::string ChannelPickleError::to_string() const
{
    if (kind == ChannelPickleErrorKind::Malformed)
        return "malformed channel pickle: " + detail;
    return "session unpickle failed: " + detail;
}

std::string PeerKeyError::to_string() const
{
    if (kind == PeerKeyErrorKind::Undecodable)
        return "undecodable key: " + decoding.to_string();
    return "small-order curve25519 point";
}

std::expected<void, PeerKeyError> check_exchange_key(std::span<const std::uint8_t, 32> key)
{
    if (primitives::curve25519_small_order(key))
        return std::unexpected(PeerKeyError { PeerKeyErrorKind::SmallOrder, {} });
    return {};
}

std::expected<PublicKeyBytes, PeerKeyError> decode_exchange_key(std::string_view text)
{
    auto key = decode_base64_key(text);
    if (!key)
        return std::unexpected(PeerKeyError { PeerKeyErrorKind::Undecodable, key.error() });
    KV_TRY(check_exchange_key(*key));
    return *key;
}

std::vector<std::uint8_t> encode_envelope(std::uint8_t message_type, std::span<const std::uint8_t> message)
{
    std::vector<std::uint8_t> envelope;
    envelope.reserve(message.size() + 2);
    envelope.push_back(kEnvelopeVersion);
    envelope.push_back(message_type);
    envelope.insert(envelope.end(), message.begin(), message.end());
    return envelope;
}

std::expected<DecodedEnvelope, EnvelopeError> decode_envelope(std::span<const std::uint8_t> envelope)
{
    if (envelope.size() < 2)
        return std::unexpected(EnvelopeError { EnvelopeErrorKind::TooShort, envelope.size(), 0 });
    if (envelope[0] != kEnvelopeVersion)
        return std::unexpected(EnvelopeError { EnvelopeErrorKind::UnsupportedVersion, 0, envelope[0] });
    return DecodedEnvelope { envelope[1], envelope.subspan(2) };
}

PeerChannel::PeerChannel(olm::SessionPtr session, PeerDevice peer)
    : m_session(std::move(session))
    , m_peer(std::move(peer))
{
}

PeerChannel::PeerChannel(PeerChannel&&) noexcept = default;
PeerChannel& PeerChannel::operator=(PeerChannel&&) noexcept = default;
PeerChannel::~PeerChannel() = default;

std::expected<PeerChannel, ChannelPickleError> PeerChannel::from_pickle(std::string_view text, PickleKey key)
{
    auto parsed = codec::decode_whole_text(text, kChannelPickle);
    if (!parsed)
        return std::unexpected(ChannelPickleError { ChannelPickleErrorKind::Malformed, parsed.error().to_string() });
    auto session = olm::unpickle_session(parsed->session, key);
    if (!session)
        return std::unexpected(ChannelPickleError { ChannelPickleErrorKind::Unpickle, session.error().reason });
    return PeerChannel(std::move(*session), std::move(parsed->peer));
}

std::expected<std::vector<std::uint8_t>, ChannelError> PeerChannel::encrypt_bytes(std::span<const std::uint8_t> plaintext)
{
    auto message = olm::encrypt(*m_session, plaintext);
    if (!message)
        return std::unexpected(channel_error(ChannelErrorKind::Encrypt, message.error().reason));
    // Olm has only the types 0 and 1; the check stays because the envelope's field is one byte.
    if (message->type > 255)
        return std::unexpected(channel_error(ChannelErrorKind::MessageTypeTooLarge));
    return encode_envelope(static_cast<std::uint8_t>(message->type), message->bytes);
}

std::expected<std::vector<std::uint8_t>, ChannelError> PeerChannel::encrypt_payload(
    const std::function<std::expected<void, std::string>(std::string&)>& write_json)
{
    std::string text;
    text.reserve(codec::JsonWriter::kInitialCapacity);
    auto written = write_json(text);
    if (!written) {
        wipe(text);
        return std::unexpected(channel_error(ChannelErrorKind::PayloadJson, written.error()));
    }
    auto envelope = encrypt_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    wipe(text);
    return envelope;
}

std::expected<std::vector<std::uint8_t>, ChannelError> PeerChannel::decrypt_bytes(std::span<const std::uint8_t> envelope)
{
    auto decoded = decode_envelope(envelope);
    if (!decoded)
        return std::unexpected(ChannelError { ChannelErrorKind::Envelope, {}, decoded.error() });
    auto plaintext = olm::decrypt(*m_session, decoded->message_type, decoded->message);
    if (!plaintext) {
        auto kind = plaintext.error().stage == olm::DecryptStage::Decode ? ChannelErrorKind::Decode : ChannelErrorKind::Decrypt;
        return std::unexpected(channel_error(kind, plaintext.error().reason));
    }
    return std::move(*plaintext);
}

std::expected<codec::JsonValue::Object, ChannelError> PeerChannel::decrypt_payload(std::span<const std::uint8_t> envelope)
{
    auto plaintext = KV_TRY(decrypt_bytes(envelope));
    auto parsed = codec::parse_json_value(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    wipe(plaintext);
    if (!parsed)
        return std::unexpected(channel_error(ChannelErrorKind::PayloadJson, parsed.error().to_string()));
    auto* object = std::get_if<codec::JsonValue::Object>(&parsed->value);
    if (object == nullptr)
        return std::unexpected(channel_error(ChannelErrorKind::PayloadNotObject));
    return std::move(*object);
}

std::string serialize_channel_pickle(PeerChannel& channel, PickleKey key)
{
    ChannelPickle pickle { channel.m_peer, olm::pickle_session(*channel.m_session, key) };
    return codec::encode_to_text(pickle, kChannelPickle);
}

std::string encode_peer_device(const PeerDevice& peer)
{
    return codec::encode_to_text(peer, kPeerDevice);
}

} // namespace zerudur_crypto
