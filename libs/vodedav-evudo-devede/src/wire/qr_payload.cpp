#include "vodedav_evudo_devede/wire/qr_payload.h"

#include "platform/codec/field_table.h"
#include "platform/codec/value_decode.h"

namespace vodedav_evudo_devede::wire {
namespace {

namespace codec = platform::codec;

constexpr auto kQrTable = codec::record<QrPayload>("struct QrPayload", codec::required("v", &QrPayload::v, kU16),
    codec::required("relayUrl", &QrPayload::relay_url, codec::kString),
    codec::required("accountId", &QrPayload::account_id, codec::UuidCodec<zerudur_crypto::AccountId> {}),
    codec::required("rendezvousId", &QrPayload::rendezvous_id, codec::kUuid), codec::required("pairToken", &QrPayload::pair_token, codec::kString),
    codec::required("hostDeviceId", &QrPayload::host_device_id, codec::UuidCodec<zerudur_crypto::DeviceId> {}),
    codec::required("hostSigningKey", &QrPayload::host_signing_key, codec::kString),
    codec::required("hostExchangeKey", &QrPayload::host_exchange_key, codec::kString),
    codec::required("hostOneTimeKey", &QrPayload::host_one_time_key, codec::kString));
constexpr codec::RecordCodec kQr { &kQrTable };

} // namespace

QrPayload build_qr_payload(zerudur_crypto::DeviceIdentity& host, std::string relay_url, const zerudur_crypto::AccountId& account,
    const platform::Uuid& rendezvous, std::string pair_token)
{
    auto one_time_key = host.mint_one_time_key();
    return QrPayload { 1, std::move(relay_url), account, rendezvous, std::move(pair_token), host.device_id(), host.signing_key_base64(),
        host.exchange_key_base64(), zerudur_crypto::key_to_base64(one_time_key) };
}

std::string encode(const QrPayload& value)
{
    return codec::encode_to_text(value, kQr);
}

std::expected<QrPayload, codec::CodecError> decode_qr_payload(std::string_view text)
{
    return codec::decode_whole_text(text, kQr);
}

Status QrPayloadCodec::read(codec::JsonReader& reader, QrPayload& out) const
{
    return kQr.read(reader, out);
}

Status QrPayloadCodec::read_value(const codec::JsonValue& value, QrPayload& out) const
{
    return codec::read_value(value, kQr, out);
}

void QrPayloadCodec::write(codec::JsonWriter& writer, const QrPayload& value) const
{
    kQr.write(writer, value);
}

} // namespace vodedav_evudo_devede::wire
