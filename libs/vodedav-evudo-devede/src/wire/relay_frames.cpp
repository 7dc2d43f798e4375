#include "vodedav_evudo_devede/wire/relay_frames.h"

#include "platform/codec/tagged_text.h"

namespace vodedav_evudo_devede::wire {
namespace {

namespace codec = platform::codec;
using namespace from_relay;

constexpr codec::UuidCodec<DeviceId> kDeviceIdCodec {};
constexpr codec::UuidCodec<AccountId> kAccountIdCodec {};

constexpr auto kChallenge = codec::record<Challenge>("struct variant RelayToClient::Challenge", codec::required("nonce", &Challenge::nonce, kBytes));
constexpr auto kAuthOk = codec::record<AuthOk>("struct variant RelayToClient::AuthOk", codec::required("lastSeq", &AuthOk::last_seq, codec::kU64),
    codec::required("queueLen", &AuthOk::queue_len, codec::kU64));
constexpr auto kAccountCreated = codec::record<AccountCreated>("struct variant RelayToClient::AccountCreated",
    codec::required("tag", &AccountCreated::tag, codec::kU32), codec::required("accountId", &AccountCreated::account_id, kAccountIdCodec));
constexpr auto kOk = codec::record<Ok>("struct variant RelayToClient::Ok", codec::required("tag", &Ok::tag, codec::kU32));
constexpr auto kConfirmedDelivery = codec::record<ConfirmedDelivery>("struct variant RelayToClient::ConfirmedDelivery",
    codec::required("tag", &ConfirmedDelivery::tag, codec::kU32), codec::required("deliveryId", &ConfirmedDelivery::delivery_id, kDeliveryId),
    codec::required("seq", &ConfirmedDelivery::seq, codec::kU64));
constexpr auto kErr = codec::record<Err>("struct variant RelayToClient::Err", codec::optional("tag", &Err::tag, codec::kU32),
    codec::required("code", &Err::code, kRelayErrorCode), codec::required("message", &Err::message, codec::kString));
constexpr auto kPairReady = codec::record<PairReady>("struct variant RelayToClient::PairReady", codec::required("tag", &PairReady::tag, codec::kU32),
    codec::required("rendezvousId", &PairReady::rendezvous_id, codec::kUuid), codec::required("pairToken", &PairReady::pair_token, codec::kString),
    codec::required("expiresInSecs", &PairReady::expires_in_secs, codec::kU64));
constexpr auto kPairAwaitingGuest = codec::record<PairAwaitingGuest>("struct variant RelayToClient::PairAwaitingGuest",
    codec::required("tag", &PairAwaitingGuest::tag, codec::kU32), codec::required("rendezvousId", &PairAwaitingGuest::rendezvous_id, codec::kUuid));
constexpr auto kPairHello = codec::record<PairHello>("struct variant RelayToClient::PairHello",
    codec::required("rendezvousId", &PairHello::rendezvous_id, codec::kUuid), codec::required("hello", &PairHello::hello, kBytes));
constexpr auto kPairPrepared = codec::record<PairPrepared>("struct variant RelayToClient::PairPrepared",
    codec::optional("tag", &PairPrepared::tag, codec::kU32), codec::required("rendezvousId", &PairPrepared::rendezvous_id, codec::kUuid),
    codec::required("intentDigest", &PairPrepared::intent_digest, kBytes), codec::required("welcome", &PairPrepared::welcome, kBytes));
constexpr auto kPairCommitted = codec::record<PairCommitted>("struct variant RelayToClient::PairCommitted",
    codec::required("rendezvousId", &PairCommitted::rendezvous_id, codec::kUuid), codec::required("deviceId", &PairCommitted::device_id, kDeviceIdCodec));
constexpr auto kPairClosed = codec::record<PairClosed>("struct variant RelayToClient::PairClosed",
    codec::required("rendezvousId", &PairClosed::rendezvous_id, codec::kUuid), codec::required("reason", &PairClosed::reason, kPairCloseReason));
constexpr auto kQueued = codec::record<Queued>("struct variant RelayToClient::Queued",
    codec::required("fromDevice", &Queued::from_device, kDeviceIdCodec), codec::required("seq", &Queued::seq, codec::kU64),
    codec::required("ciphertext", &Queued::ciphertext, kBytes));
constexpr auto kStreamed = codec::record<Streamed>("struct variant RelayToClient::Streamed",
    codec::required("fromDevice", &Streamed::from_device, kDeviceIdCodec), codec::required("ciphertext", &Streamed::ciphertext, kBytes));
constexpr auto kPeerPresence = codec::record<PeerPresence>("struct variant RelayToClient::PeerPresence",
    codec::required("deviceId", &PeerPresence::device_id, kDeviceIdCodec), codec::required("online", &PeerPresence::online, codec::kBool),
    codec::optional("appVersion", &PeerPresence::app_version, codec::kString));
constexpr auto kPing = codec::record<Ping>("struct variant RelayToClient::Ping", codec::required("ts", &Ping::ts, codec::kU64));

constexpr auto kRelayToClient = codec::text_tagged<RelayToClient>("internally tagged enum RelayToClient", "type",
    codec::tagged_body("challenge", &kChallenge), codec::tagged_body("authOk", &kAuthOk), codec::tagged_body("accountCreated", &kAccountCreated),
    codec::tagged_body("ok", &kOk), codec::tagged_body("confirmedDelivery", &kConfirmedDelivery), codec::tagged_body("err", &kErr),
    codec::tagged_body("pairReady", &kPairReady), codec::tagged_body("pairAwaitingGuest", &kPairAwaitingGuest),
    codec::tagged_body("pairHello", &kPairHello), codec::tagged_body("pairPrepared", &kPairPrepared),
    codec::tagged_body("pairCommitted", &kPairCommitted), codec::tagged_body("pairClosed", &kPairClosed), codec::tagged_body("queued", &kQueued),
    codec::tagged_body("streamed", &kStreamed), codec::tagged_body("peerPresence", &kPeerPresence), codec::tagged_body("ping", &kPing));

// Frames to the relay: written only.

struct PairPurposeCodec {
    using Value = to_relay::PairPurpose;
    void write(codec::JsonWriter& writer, to_relay::PairPurpose value) const
    {
        writer.string(value == to_relay::PairPurpose::GuestScan ? "guestScan" : "boxEnrollment");
    }
};
struct PushPlatformCodec {
    using Value = to_relay::PushPlatform;
    void write(codec::JsonWriter& writer, to_relay::PushPlatform value) const
    {
        constexpr std::array<std::string_view, 3> kNames {"apns", "fcm", "unknown"};
        writer.string(kNames.at(static_cast<std::size_t>(value)));
    }
};

bool is_false(const bool& value)
{
    return !value;
}

using namespace to_relay;

constexpr auto kHello = codec::record<Hello>("Hello", codec::required("proto", &Hello::proto, kU16),
    codec::required("accountId", &Hello::account_id, kAccountIdCodec), codec::required("deviceId", &Hello::device_id, kDeviceIdCodec),
    codec::omitted_when_absent(codec::optional("appVersion", &Hello::app_version, codec::kString)));
constexpr auto kAuthProof = codec::record<AuthProof>("AuthProof", codec::required("signature", &AuthProof::signature, codec::kString));
constexpr auto kCreateAccount = codec::record<CreateAccount>("CreateAccount", codec::required("tag", &CreateAccount::tag, codec::kU32),
    codec::required("proto", &CreateAccount::proto, kU16), codec::required("deviceId", &CreateAccount::device_id, kDeviceIdCodec),
    codec::required("signingKey", &CreateAccount::signing_key, codec::kString),
    codec::omitted_when_absent(codec::optional("appVersion", &CreateAccount::app_version, codec::kString)));
constexpr auto kPairOpen = codec::record<PairOpen>("PairOpen", codec::required("tag", &PairOpen::tag, codec::kU32),
    codec::required("purpose", &PairOpen::purpose, PairPurposeCodec {}));
constexpr auto kPairResume = codec::record<PairResume>("PairResume", codec::required("tag", &PairResume::tag, codec::kU32),
    codec::required("rendezvousId", &PairResume::rendezvous_id, codec::kUuid));
constexpr auto kPairCancel = codec::record<PairCancel>("PairCancel", codec::required("tag", &PairCancel::tag, codec::kU32),
    codec::required("rendezvousId", &PairCancel::rendezvous_id, codec::kUuid));
constexpr auto kPairJoin = codec::record<PairJoin>("PairJoin", codec::required("proto", &PairJoin::proto, kU16),
    codec::required("accountId", &PairJoin::account_id, kAccountIdCodec), codec::required("rendezvousId", &PairJoin::rendezvous_id, codec::kUuid),
    codec::required("pairToken", &PairJoin::pair_token, codec::kString), codec::required("hello", &PairJoin::hello, kBytes));
constexpr auto kPairPrepare = codec::record<PairPrepare>("PairPrepare", codec::required("tag", &PairPrepare::tag, codec::kU32),
    codec::required("rendezvousId", &PairPrepare::rendezvous_id, codec::kUuid), codec::required("hello", &PairPrepare::hello, kBytes),
    codec::required("deviceId", &PairPrepare::device_id, kDeviceIdCodec), codec::required("signingKey", &PairPrepare::signing_key, codec::kString),
    codec::required("exchangeKey", &PairPrepare::exchange_key, codec::kString),
    codec::required("certificate", &PairPrepare::certificate, zerudur_crypto::kDeviceCertificate),
    codec::required("welcome", &PairPrepare::welcome, kBytes));
constexpr auto kPairCommit = codec::record<PairCommit>("PairCommit", codec::required("intentDigest", &PairCommit::intent_digest, kBytes),
    codec::required("signature", &PairCommit::signature, codec::kString));
constexpr auto kRevokeDevice = codec::record<RevokeDevice>("RevokeDevice", codec::required("tag", &RevokeDevice::tag, codec::kU32),
    codec::required("deviceId", &RevokeDevice::device_id, kDeviceIdCodec),
    codec::required("certificate", &RevokeDevice::certificate, zerudur_crypto::kDeviceCertificate));
constexpr auto kDeleteAccount = codec::record<DeleteAccount>("DeleteAccount", codec::required("tag", &DeleteAccount::tag, codec::kU32),
    codec::required("certificate", &DeleteAccount::certificate, zerudur_crypto::kDeviceCertificate));
constexpr auto kSend = codec::record<Send>("Send", codec::required("toDevice", &Send::to_device, kDeviceIdCodec),
    codec::required("ciphertext", &Send::ciphertext, kBytes), codec::omitted_when(codec::required("notify", &Send::notify, codec::kBool), &is_false));
constexpr auto kSendConfirmed = codec::record<SendConfirmed>("SendConfirmed", codec::required("tag", &SendConfirmed::tag, codec::kU32),
    codec::required("deliveryId", &SendConfirmed::delivery_id, codec::kU64), codec::required("toDevice", &SendConfirmed::to_device, kDeviceIdCodec),
    codec::required("ciphertext", &SendConfirmed::ciphertext, kBytes),
    codec::omitted_when(codec::required("notify", &SendConfirmed::notify, codec::kBool), &is_false));
constexpr auto kFinalize = codec::record<FinalizeConfirmedDelivery>("FinalizeConfirmedDelivery",
    codec::required("tag", &FinalizeConfirmedDelivery::tag, codec::kU32), codec::required("deliveryId", &FinalizeConfirmedDelivery::delivery_id, codec::kU64));
constexpr auto kStream = codec::record<Stream>("Stream", codec::required("toDevice", &Stream::to_device, kDeviceIdCodec),
    codec::required("ciphertext", &Stream::ciphertext, kBytes));
constexpr auto kAck = codec::record<Ack>("Ack", codec::required("seq", &Ack::seq, codec::kU64));
constexpr auto kResume = codec::record<Resume>("Resume", codec::required("lastSeq", &Resume::last_seq, codec::kU64));
constexpr auto kRegisterPushToken = codec::record<RegisterPushToken>("RegisterPushToken",
    codec::required("tag", &RegisterPushToken::tag, codec::kU32), codec::required("platform", &RegisterPushToken::platform, PushPlatformCodec {}),
    codec::required("token", &RegisterPushToken::token, codec::kString));
constexpr auto kPong = codec::record<Pong>("Pong", codec::required("ts", &Pong::ts, codec::kU64));

constexpr auto kClientToRelay = codec::text_tagged<ClientToRelay>("internally tagged enum ClientToRelay", "type", codec::tagged_body("hello", &kHello),
    codec::tagged_body("authProof", &kAuthProof), codec::tagged_body("createAccount", &kCreateAccount), codec::tagged_body("pairOpen", &kPairOpen),
    codec::tagged_body("pairResume", &kPairResume), codec::tagged_body("pairCancel", &kPairCancel), codec::tagged_body("pairJoin", &kPairJoin),
    codec::tagged_body("pairPrepare", &kPairPrepare), codec::tagged_body("pairCommit", &kPairCommit),
    codec::tagged_body("revokeDevice", &kRevokeDevice), codec::tagged_body("deleteAccount", &kDeleteAccount), codec::tagged_body("send", &kSend),
    codec::tagged_body("sendConfirmed", &kSendConfirmed), codec::tagged_body("finalizeConfirmedDelivery", &kFinalize),
    codec::tagged_body("stream", &kStream), codec::tagged_body("ack", &kAck), codec::tagged_body("resume", &kResume),
    codec::tagged_body("registerPushToken", &kRegisterPushToken), codec::tagged_body("pong", &kPong));

} // namespace

std::expected<RelayToClient, codec::CodecError> decode_relay_frame(std::string_view text)
{
    return codec::decode_whole_text(text, kRelayToClient);
}

std::uint64_t pairing_deadline(std::uint64_t now_unix, std::uint64_t expires_in_secs)
{
    std::uint64_t grant = std::min<std::uint64_t>(expires_in_secs, 3600);
    return grant > UINT64_MAX - now_unix ? UINT64_MAX : now_unix + grant;
}

std::string encode(const ClientToRelay& frame)
{
    return codec::encode_to_text(frame, kClientToRelay);
}

} // namespace vodedav_evudo_devede::wire
