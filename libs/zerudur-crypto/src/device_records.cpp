#include "zerudur_crypto/device_records.h"

#include "platform/codec/field_table.h"
#include "platform/codec/value_decode.h"

namespace zerudur_crypto {
namespace {

namespace codec = platform::codec;

constexpr codec::UuidCodec<DeviceId> kDeviceIdCodec {};

constexpr auto kCertificateTable = codec::record<DeviceCertificate>("struct DeviceCertificate",
    codec::required("signerDeviceId", &DeviceCertificate::signer_device_id, kDeviceIdCodec),
    codec::required("signature", &DeviceCertificate::signature, codec::kString));
constexpr codec::RecordCodec kCertificate { &kCertificateTable };

constexpr auto kRecordTable = codec::record<DeviceRecord>("struct DeviceRecord",
    codec::required("deviceId", &DeviceRecord::device_id, kDeviceIdCodec),
    codec::required("label", &DeviceRecord::label, codec::kString),
    codec::required("signingKey", &DeviceRecord::signing_key, codec::kString),
    codec::required("exchangeKey", &DeviceRecord::exchange_key, codec::kString),
    codec::required("addedBy", &DeviceRecord::added_by, kDeviceIdCodec),
    codec::required("addedAtUnix", &DeviceRecord::added_at_unix, codec::kU64),
    codec::required("certificate", &DeviceRecord::certificate, kCertificate));
constexpr codec::RecordCodec kRecord { &kRecordTable };

constexpr auto kRevocationTable = codec::record<DeviceRevocationRecord>("struct DeviceRevocationRecord",
    codec::required("deviceId", &DeviceRevocationRecord::device_id, kDeviceIdCodec),
    codec::required("revokedBy", &DeviceRevocationRecord::revoked_by, kDeviceIdCodec),
    codec::required("revokedAtUnix", &DeviceRevocationRecord::revoked_at_unix, codec::kU64),
    codec::required("certificate", &DeviceRevocationRecord::certificate, kCertificate));
constexpr codec::RecordCodec kRevocation { &kRevocationTable };

std::vector<DeviceRevocationRecord> no_revocations()
{
    return {};
}

constexpr auto kSetTable = codec::record<DeviceSetState>("struct DeviceSetState",
    codec::required("accountId", &DeviceSetState::account_id, codec::UuidCodec<AccountId> {}),
    codec::required("devices", &DeviceSetState::devices, codec::list(kRecord)),
    codec::defaulted("revoked", &DeviceSetState::revoked, codec::list(kRevocation), &no_revocations));
constexpr codec::RecordCodec kSet { &kSetTable };

// The byte count of the compact text (bytes, not characters).
template <typename Codec>
std::uint64_t length_of(const typename Codec::Value& value, const Codec& record_codec)
{
    return codec::encode_to_text(value, record_codec).size();
}

template <typename Codec>
std::expected<typename Codec::Value, RecordDecodeError> from_value(const codec::JsonValue& value, const Codec& record_codec)
{
    return codec::decode_value(value, record_codec);
}

} // namespace

std::string encode(const DeviceCertificate& value) { return codec::encode_to_text(value, kCertificate); }
std::string encode(const DeviceRecord& value) { return codec::encode_to_text(value, kRecord); }
std::string encode(const DeviceRevocationRecord& value) { return codec::encode_to_text(value, kRevocation); }
std::string encode(const DeviceSetState& value) { return codec::encode_to_text(value, kSet); }

std::uint64_t encoded_length(const DeviceCertificate& value) { return length_of(value, kCertificate); }
std::uint64_t encoded_length(const DeviceRecord& value) { return length_of(value, kRecord); }
std::uint64_t encoded_length(const DeviceRevocationRecord& value) { return length_of(value, kRevocation); }
std::uint64_t encoded_length(const DeviceSetState& value) { return length_of(value, kSet); }

std::expected<DeviceCertificate, RecordDecodeError> decode_device_certificate(std::string_view text) { return codec::decode_whole_text(text, kCertificate); }
std::expected<DeviceRecord, RecordDecodeError> decode_device_record(std::string_view text) { return codec::decode_whole_text(text, kRecord); }
std::expected<DeviceRevocationRecord, RecordDecodeError> decode_device_revocation(std::string_view text) { return codec::decode_whole_text(text, kRevocation); }
std::expected<DeviceSetState, RecordDecodeError> decode_device_set(std::string_view text) { return codec::decode_whole_text(text, kSet); }

std::expected<DeviceCertificate, RecordDecodeError> decode_device_certificate_value(const codec::JsonValue& value) { return from_value(value, kCertificate); }
std::expected<DeviceRecord, RecordDecodeError> decode_device_record_value(const codec::JsonValue& value) { return from_value(value, kRecord); }
std::expected<DeviceRevocationRecord, RecordDecodeError> decode_device_revocation_value(const codec::JsonValue& value) { return from_value(value, kRevocation); }
std::expected<DeviceSetState, RecordDecodeError> decode_device_set_value(const codec::JsonValue& value) { return from_value(value, kSet); }

std::expected<void, RecordDecodeError> DeviceCertificateCodec::read(codec::JsonReader& reader, DeviceCertificate& out) const { return kCertificate.read(reader, out); }
void DeviceCertificateCodec::write(codec::JsonWriter& writer, const DeviceCertificate& value) const { kCertificate.write(writer, value); }
std::expected<void, RecordDecodeError> DeviceCertificateCodec::read_value(const codec::JsonValue& value, DeviceCertificate& out) const { return codec::read_value(value, kCertificate, out); }

std::expected<void, RecordDecodeError> DeviceRecordCodec::read(codec::JsonReader& reader, DeviceRecord& out) const { return kRecord.read(reader, out); }
void DeviceRecordCodec::write(codec::JsonWriter& writer, const DeviceRecord& value) const { kRecord.write(writer, value); }
std::expected<void, RecordDecodeError> DeviceRecordCodec::read_value(const codec::JsonValue& value, DeviceRecord& out) const { return codec::read_value(value, kRecord, out); }

std::expected<void, RecordDecodeError> DeviceSetStateCodec::read(codec::JsonReader& reader, DeviceSetState& out) const { return kSet.read(reader, out); }
void DeviceSetStateCodec::write(codec::JsonWriter& writer, const DeviceSetState& value) const { kSet.write(writer, value); }
std::expected<void, RecordDecodeError> DeviceSetStateCodec::read_value(const codec::JsonValue& value, DeviceSetState& out) const { return codec::read_value(value, kSet, out); }

} // namespace zerudur_crypto
