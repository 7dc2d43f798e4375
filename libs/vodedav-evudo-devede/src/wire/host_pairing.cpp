#include "vodedav_evudo_devede/wire/host_pairing.h"

#include "zerudur_crypto/channel.h"
#include "zerudur_crypto/device_set.h"

#include "platform/codec/tagged_text.h"
#include "platform/sha.h"

namespace vodedav_evudo_devede::wire {
namespace {

namespace codec = platform::codec;
using namespace pairing;

constexpr auto kOperatorOrigin = codec::record<OperatorOrigin>("struct variant PairingOrigin::Operator");
constexpr auto kCloudOrigin = codec::record<CloudOrigin>("struct variant PairingOrigin::Cloud",
    codec::required("logicalBoxId", &CloudOrigin::logical_box_id, codec::kUuid), codec::required("operationId", &CloudOrigin::operation_id, codec::kUuid));
constexpr auto kPairingOrigin = codec::text_tagged<PairingOrigin>("internally tagged enum PairingOrigin", "kind",
    codec::tagged_body("operator", &kOperatorOrigin), codec::tagged_body("cloud", &kCloudOrigin));

constexpr std::array<std::string_view, 4> kCancelNames {"explicit", "reopenAfterRejectedHello", "expired", "refused"};

codec::CodecError plain(codec::CodecErrorKind kind, std::string detail)
{
    return codec::CodecError { kind, std::move(detail), {}, std::nullopt, {} };
}

// A bare string for the three variants without fields; `{"refused":{"code":…}}` for the fourth.
struct CancelActionCodec {
    using Value = PairCancelAction;

    [[nodiscard]] Status read(codec::JsonReader& reader, PairCancelAction& out) const
    {
        codec::JsonValue value;
        KV_TRY(codec::kJsonValue.read(reader, value));
        return read_value(value, out);
    }

    [[nodiscard]] Status read_value(const codec::JsonValue& value, PairCancelAction& out) const
    {
        const codec::JsonValue* content = nullptr;
        std::string_view name;
        if (const auto* text = std::get_if<std::string>(&value.value)) {
            name = *text;
        } else if (const auto* object = std::get_if<codec::JsonValue::Object>(&value.value)) {
            if (object->size() != 1)
                return std::unexpected(codec::value_invalid_type(value, "map with a single key"));
            name = object->begin()->first;
            content = &object->begin()->second;
        } else {
            return std::unexpected(codec::value_invalid_type(value, "string or map"));
        }
        auto found = std::find(kCancelNames.begin(), kCancelNames.end(), name);
        if (found == kCancelNames.end())
            return std::unexpected(codec::value_unknown_variant(name, kCancelNames));
        auto kind = static_cast<PairCancelAction::Kind>(found - kCancelNames.begin());
        if (kind != PairCancelAction::Kind::Refused) {
            if (content != nullptr) {
                const auto* inner = std::get_if<codec::JsonValue::Object>(&content->value);
                if (!content->is_null() && (inner == nullptr || !inner->empty()))
                    return std::unexpected(codec::value_invalid_type(*content, "unit variant"));
            }
            out = PairCancelAction { kind, RelayErrorCode::Unknown };
            return {};
        }
        if (content == nullptr)
            return std::unexpected(plain(codec::CodecErrorKind::InvalidType, "invalid type: unit variant, expected struct variant"));
        const codec::JsonValue* code = nullptr;
        if (const auto* object = std::get_if<codec::JsonValue::Object>(&content->value)) {
            auto member = object->find("code");
            if (member == object->end())
                return std::unexpected(codec::value_missing_field("code"));
            code = &member->second;
        } else if (const auto* array = std::get_if<codec::JsonValue::Array>(&content->value)) {
            if (array->size() != 1)
                return std::unexpected(codec::value_invalid_length(array->size(), "struct variant PersistedPairCancelAction::Refused with 1 element"));
            code = &array->front();
        } else {
            return std::unexpected(codec::value_invalid_type(*content, "struct variant PersistedPairCancelAction::Refused"));
        }
        RelayErrorCode relay_code = RelayErrorCode::Unknown;
        KV_TRY(kRelayErrorCode.read_value(*code, relay_code));
        out = PairCancelAction { kind, relay_code };
        return {};
    }

    void write(codec::JsonWriter& writer, const PairCancelAction& value) const
    {
        if (value.kind != PairCancelAction::Kind::Refused) {
            writer.string(kCancelNames.at(static_cast<std::size_t>(value.kind)));
            return;
        }
        writer.raw(R"({"refused":{"code":)");
        kRelayErrorCode.write(writer, value.code);
        writer.raw("}}");
    }
};
constexpr CancelActionCodec kCancelAction {};

std::optional<PairCancelAction> no_cancel()
{
    return std::nullopt;
}

constexpr auto kAwaitingGuest = codec::record<AwaitingGuest>("struct variant PersistedHostPairing::AwaitingGuest",
    codec::required("flowId", &AwaitingGuest::flow_id, codec::kUuid), codec::required("origin", &AwaitingGuest::origin, kPairingOrigin),
    codec::required("qr", &AwaitingGuest::qr, kQrPayload), codec::required("expiresAtUnix", &AwaitingGuest::expires_at_unix, codec::kU64),
    codec::omitted_when_absent(codec::defaulted("cancelAction", &AwaitingGuest::cancel_action, kCancelAction, &no_cancel)));
constexpr auto kPrepared = codec::record<Prepared>("struct variant PersistedHostPairing::Prepared",
    codec::required("flowId", &Prepared::flow_id, codec::kUuid), codec::required("origin", &Prepared::origin, kPairingOrigin),
    codec::required("qr", &Prepared::qr, kQrPayload), codec::required("hello", &Prepared::hello, kBytes),
    codec::required("record", &Prepared::record, zerudur_crypto::kDeviceRecord), codec::required("welcome", &Prepared::welcome, kBytes),
    codec::required("intentDigest", &Prepared::intent_digest, kBytes), codec::required("channelPickle", &Prepared::channel_pickle, codec::kString),
    codec::omitted_when_absent(codec::defaulted("cancelAction", &Prepared::cancel_action, kCancelAction, &no_cancel)));
constexpr auto kCommitted = codec::record<CommittedPendingAppAck>("struct variant PersistedHostPairing::CommittedPendingAppAck",
    codec::required("flowId", &CommittedPendingAppAck::flow_id, codec::kUuid), codec::required("origin", &CommittedPendingAppAck::origin, kPairingOrigin),
    codec::required("rendezvousId", &CommittedPendingAppAck::rendezvous_id, codec::kUuid),
    codec::required("record", &CommittedPendingAppAck::record, zerudur_crypto::kDeviceRecord));
constexpr auto kPersistedHostPairing = codec::text_tagged<PersistedHostPairing>("internally tagged enum PersistedHostPairing", "phase",
    codec::tagged_body("awaitingGuest", &kAwaitingGuest), codec::tagged_body("prepared", &kPrepared),
    codec::tagged_body("committedPendingAppAck", &kCommitted));

std::string inconsistent(std::string_view detail)
{
    return "persisted pairing checkpoint is inconsistent: " + std::string(detail);
}

} // namespace

std::string encode(const PersistedHostPairing& value)
{
    return codec::encode_to_text(value, kPersistedHostPairing);
}

std::expected<PersistedHostPairing, codec::CodecError> decode_host_pairing(std::string_view text)
{
    return codec::decode_whole_text(text, kPersistedHostPairing);
}

Status HostPairingCodec::read(codec::JsonReader& reader, PersistedHostPairing& out) const
{
    return kPersistedHostPairing.read(reader, out);
}

Status HostPairingCodec::read_value(const codec::JsonValue& value, PersistedHostPairing& out) const
{
    return kPersistedHostPairing.read_value(value, out);
}

void HostPairingCodec::write(codec::JsonWriter& writer, const PersistedHostPairing& value) const
{
    kPersistedHostPairing.write(writer, value);
}

std::expected<zerudur_crypto::Digest, std::string> compute_intent_digest(const QrPayload& qr, std::span<const std::uint8_t> hello,
    const zerudur_crypto::DeviceRecord& record, std::span<const std::uint8_t> welcome)
{
    if (record.added_by != qr.host_device_id || record.certificate.signer_device_id != qr.host_device_id)
        return std::unexpected(std::string("prepared record is not certified by the QR host"));
    auto host_key = zerudur_crypto::decode_base64_key(qr.host_signing_key);
    if (!host_key)
        return std::unexpected(std::string("QR host signing key is malformed"));
    auto signing_key = zerudur_crypto::decode_base64_key(record.signing_key);
    if (!signing_key)
        return std::unexpected(std::string("prepared device signing key is malformed"));
    auto exchange_key = zerudur_crypto::decode_base64_key(record.exchange_key);
    if (!exchange_key)
        return std::unexpected(std::string("prepared device exchange key is malformed"));
    auto signature = zerudur_crypto::decode_base64_signature(record.certificate.signature);
    if (!signature)
        return std::unexpected(std::string("prepared certificate signature is malformed"));
    zerudur_crypto::PairIntentFields fields {};
    fields.account = qr.account_id;
    fields.rendezvous = qr.rendezvous_id;
    fields.host_device = qr.host_device_id;
    fields.host_signing_key = *host_key;
    fields.hello_digest = platform::sha256(hello);
    fields.record_device = record.device_id;
    fields.record_signing_key = *signing_key;
    fields.record_exchange_key = *exchange_key;
    fields.certificate_signer = record.certificate.signer_device_id;
    fields.certificate_signature = *signature;
    fields.welcome_digest = platform::sha256(welcome);
    return zerudur_crypto::pair_intent_digest(fields);
}

std::expected<void, std::string> check_host_pairing(const PersistedHostPairing& pairing, const PairingCheckContext& context)
{
    if (!context.account_id->has_value() || !context.device_set->has_value())
        return std::unexpected(inconsistent("a pairing checkpoint exists without an account trust state"));
    const auto& set = **context.device_set;
    auto stored_channel = [&](const zerudur_crypto::DeviceId& id) -> const std::string* {
        for (const auto& [device, pickle] : *context.channels) {
            if (device == id)
                return &pickle;
        }
        return nullptr;
    };
    if (const auto* prepared = std::get_if<Prepared>(&pairing)) {
        if (prepared->intent_digest.size() != 32)
            return std::unexpected(inconsistent("prepared intent digest is not 32 bytes"));
        auto channel = zerudur_crypto::PeerChannel::from_pickle(prepared->channel_pickle, context.pickle_key);
        const auto& record = prepared->record;
        bool active = std::none_of(set.devices.begin(), set.devices.end(), [&](const auto& held) { return held.device_id == record.device_id; });
        if (!channel || channel->peer().device_id != record.device_id || channel->peer().signing_key != record.signing_key
            || channel->peer().exchange_key != record.exchange_key || !active)
            return std::unexpected(inconsistent("prepared channel, record, or active fleet membership disagree"));
        auto grown = set;
        grown.devices.push_back(record);
        if (auto verified = zerudur_crypto::verify_device_set(grown); !verified)
            return std::unexpected(inconsistent(verified.error().to_string()));
        auto digest = compute_intent_digest(prepared->qr, prepared->hello, record, prepared->welcome);
        if (!digest)
            return std::unexpected(inconsistent(digest.error()));
        if (!std::equal(digest->begin(), digest->end(), prepared->intent_digest.begin()))
            return std::unexpected(inconsistent("prepared intent digest does not match its exact replay material"));
        return {};
    }
    if (const auto* committed = std::get_if<CommittedPendingAppAck>(&pairing)) {
        bool in_set = std::any_of(set.devices.begin(), set.devices.end(), [&](const auto& held) { return held == committed->record; });
        const std::string* pickle = stored_channel(committed->record.device_id);
        bool channel_matches = false;
        if (pickle != nullptr) {
            auto channel = zerudur_crypto::PeerChannel::from_pickle(*pickle, context.pickle_key);
            channel_matches = channel && channel->peer().signing_key == committed->record.signing_key
                && channel->peer().exchange_key == committed->record.exchange_key;
        }
        if (!in_set || !channel_matches)
            return std::unexpected(inconsistent("committed receipt is missing its exact active record or channel"));
    }
    return {};
}

} // namespace vodedav_evudo_devede::wire
