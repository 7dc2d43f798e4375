// Device records: the JSON records that describe which devices, and which public keys, belong to
// the operator's relay account. Every device holding a copy (desktop, phone companion, cloud boxes,
// the relay) must write and read them identically.
//
// Keys and signatures are held as received text (standard padded Base64); they are decoded only
// where they are used (transcripts, device-set checks). The readers check form only: keys,
// signatures and the relations between records are judged by verify_device_set. Readers take keys in
// any order, skip unknown keys, refuse a repeated key and name the first missing one, and also take
// the positional array form; writers emit compact JSON in the tables' order. Plain values; any thread.
#pragma once

#include "zerudur_crypto/ids.h"

#include "platform/codec/error.h"
#include "platform/codec/json_value.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::codec {
class JsonReader;
class JsonWriter;
} // namespace platform::codec

namespace zerudur_crypto {

struct DeviceCertificate {
    DeviceId signer_device_id;
    std::string signature;

    friend bool operator==(const DeviceCertificate&, const DeviceCertificate&) = default;
};

struct DeviceRecord {
    DeviceId device_id;
    std::string label;
    std::string signing_key;
    std::string exchange_key;
    DeviceId added_by;
    std::uint64_t added_at_unix = 0;
    DeviceCertificate certificate;

    friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

struct DeviceRevocationRecord {
    DeviceId device_id;
    DeviceId revoked_by;
    std::uint64_t revoked_at_unix = 0;
    DeviceCertificate certificate;

    friend bool operator==(const DeviceRevocationRecord&, const DeviceRevocationRecord&) = default;
};

struct DeviceSetState {
    AccountId account_id;
    std::vector<DeviceRecord> devices;
    std::vector<DeviceRevocationRecord> revoked; // a missing key reads as empty; always written

    friend bool operator==(const DeviceSetState&, const DeviceSetState&) = default;
};

using RecordDecodeError = platform::codec::CodecError;

[[nodiscard]] std::string encode(const DeviceCertificate& value);
[[nodiscard]] std::string encode(const DeviceRecord& value);
[[nodiscard]] std::string encode(const DeviceRevocationRecord& value);
[[nodiscard]] std::string encode(const DeviceSetState& value);

[[nodiscard]] std::uint64_t encoded_length(const DeviceCertificate& value);
[[nodiscard]] std::uint64_t encoded_length(const DeviceRecord& value);
[[nodiscard]] std::uint64_t encoded_length(const DeviceRevocationRecord& value);
[[nodiscard]] std::uint64_t encoded_length(const DeviceSetState& value);

[[nodiscard]] std::expected<DeviceCertificate, RecordDecodeError> decode_device_certificate(std::string_view text);
[[nodiscard]] std::expected<DeviceRecord, RecordDecodeError> decode_device_record(std::string_view text);
[[nodiscard]] std::expected<DeviceRevocationRecord, RecordDecodeError> decode_device_revocation(std::string_view text);
[[nodiscard]] std::expected<DeviceSetState, RecordDecodeError> decode_device_set(std::string_view text);

[[nodiscard]] std::expected<DeviceCertificate, RecordDecodeError> decode_device_certificate_value(const platform::codec::JsonValue& value);
[[nodiscard]] std::expected<DeviceRecord, RecordDecodeError> decode_device_record_value(const platform::codec::JsonValue& value);
[[nodiscard]] std::expected<DeviceRevocationRecord, RecordDecodeError> decode_device_revocation_value(const platform::codec::JsonValue& value);
[[nodiscard]] std::expected<DeviceSetState, RecordDecodeError> decode_device_set_value(const platform::codec::JsonValue& value);

// The records as members of enclosing records (the payload, the pairing checkpoint, the state file):
// codecs over the platform record codec, for field tables of the crates above.
struct DeviceCertificateCodec {
    using Value = DeviceCertificate;
    [[nodiscard]] std::expected<void, RecordDecodeError> read(platform::codec::JsonReader& reader, DeviceCertificate& out) const;
    void write(platform::codec::JsonWriter& writer, const DeviceCertificate& value) const;
    [[nodiscard]] std::expected<void, RecordDecodeError> read_value(const platform::codec::JsonValue& value, DeviceCertificate& out) const;
};
struct DeviceRecordCodec {
    using Value = DeviceRecord;
    [[nodiscard]] std::expected<void, RecordDecodeError> read(platform::codec::JsonReader& reader, DeviceRecord& out) const;
    void write(platform::codec::JsonWriter& writer, const DeviceRecord& value) const;
    [[nodiscard]] std::expected<void, RecordDecodeError> read_value(const platform::codec::JsonValue& value, DeviceRecord& out) const;
};
struct DeviceSetStateCodec {
    using Value = DeviceSetState;
    [[nodiscard]] std::expected<void, RecordDecodeError> read(platform::codec::JsonReader& reader, DeviceSetState& out) const;
    void write(platform::codec::JsonWriter& writer, const DeviceSetState& value) const;
    [[nodiscard]] std::expected<void, RecordDecodeError> read_value(const platform::codec::JsonValue& value, DeviceSetState& out) const;
};
inline constexpr DeviceCertificateCodec kDeviceCertificate {};
inline constexpr DeviceRecordCodec kDeviceRecord {};
inline constexpr DeviceSetStateCodec kDeviceSetState {};

} // namespace zerudur_crypto
