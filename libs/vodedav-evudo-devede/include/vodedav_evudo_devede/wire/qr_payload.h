// The pairing code: everything a joining device needs to join this host's account through the
// relay, including one fresh one-time key of the host's Olm account for its first session. Built once
// per rendezvous, kept in the host pairing checkpoint, shown for a phone to scan or handed to a box.
#pragma once

#include "vodedav_evudo_devede/wire/field_codecs.h"

#include "zerudur_crypto/identity.h"
#include "zerudur_crypto/ids.h"

#include "platform/uuid.h"

#include <cstdint>
#include <string>

namespace vodedav_evudo_devede::wire {

struct QrPayload {
    std::uint16_t v = 1;
    std::string relay_url;
    zerudur_crypto::AccountId account_id;
    platform::Uuid rendezvous_id;
    std::string pair_token;
    zerudur_crypto::DeviceId host_device_id;
    std::string host_signing_key;
    std::string host_exchange_key;
    std::string host_one_time_key;

    friend bool operator==(const QrPayload&, const QrPayload&) = default;
};

// Mints one one-time key on the host's account and fills the code.
[[nodiscard]] QrPayload build_qr_payload(zerudur_crypto::DeviceIdentity& host, std::string relay_url, const zerudur_crypto::AccountId& account,
    const platform::Uuid& rendezvous, std::string pair_token);

[[nodiscard]] std::string encode(const QrPayload& value);
[[nodiscard]] std::expected<QrPayload, platform::codec::CodecError> decode_qr_payload(std::string_view text);

struct QrPayloadCodec {
    using Value = QrPayload;
    [[nodiscard]] Status read(platform::codec::JsonReader& reader, QrPayload& out) const;
    [[nodiscard]] Status read_value(const platform::codec::JsonValue& value, QrPayload& out) const;
    void write(platform::codec::JsonWriter& writer, const QrPayload& value) const;
};
inline constexpr QrPayloadCodec kQrPayload {};

} // namespace vodedav_evudo_devede::wire
