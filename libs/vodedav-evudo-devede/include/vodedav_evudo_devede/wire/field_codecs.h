// Value codecs shared by the relay records, for their field tables over the platform record codec:
// byte strings as strict standard padded Base64, confirmed delivery ids (1 to 2^53 - 1), the relay's
// refusal code, the pairing close reason and 16-bit integers. Each reads text and parsed values and
// writes compact JSON; the texts they produce are fixed ("invalid base64: …", "confirmed delivery id
// must be in 1..=9007199254740991").
#pragma once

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

namespace vodedav_evudo_devede::wire {

using Status = std::expected<void, platform::codec::CodecError>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kMaxConfirmedDeliveryId = 9007199254740991ULL;

// The relay's refusal code. Stored in persisted records as its wire string: never renumber.
enum class RelayErrorCode : std::uint8_t {
    AuthRequired,
    AuthFailed,
    UnsupportedProto,
    BadFrame,
    UnknownDevice,
    DeviceExists,
    BadCertificate,
    UnknownRecipient,
    PayloadTooLarge,
    RateLimited,
    QueueFull,
    DeliveryConflict,
    PairNotFound,
    PairExpired,
    PairConflict,
    Internal,
    Unknown,
};
// Total: any string this build does not know is `Unknown`.
[[nodiscard]] RelayErrorCode relay_error_code_from_wire(std::string_view text);
[[nodiscard]] std::string_view wire_string(RelayErrorCode code);
[[nodiscard]] std::string_view name_of(RelayErrorCode code);

enum class PairCloseReason : std::uint8_t { Expired, PeerLeft, Unrecognized };
[[nodiscard]] PairCloseReason pair_close_reason_from_wire(std::string_view text);
// The text the relay client reports for a closed pairing.
[[nodiscard]] std::string_view reported_text(PairCloseReason reason);

[[nodiscard]] platform::codec::CodecError invalid_base64_error(std::string_view reason);
[[nodiscard]] platform::codec::CodecError delivery_id_error();

struct BytesCodec {
    using Value = Bytes;
    [[nodiscard]] Status read(platform::codec::JsonReader& reader, Bytes& out) const;
    [[nodiscard]] Status read_value(const platform::codec::JsonValue& value, Bytes& out) const;
    void write(platform::codec::JsonWriter& writer, const Bytes& value) const;
};

struct DeliveryIdCodec {
    using Value = std::uint64_t;
    [[nodiscard]] Status read(platform::codec::JsonReader& reader, std::uint64_t& out) const;
    [[nodiscard]] Status read_value(const platform::codec::JsonValue& value, std::uint64_t& out) const;
    void write(platform::codec::JsonWriter& writer, std::uint64_t value) const;
};

struct U16Codec {
    using Value = std::uint16_t;
    [[nodiscard]] Status read(platform::codec::JsonReader& reader, std::uint16_t& out) const;
    [[nodiscard]] Status read_value(const platform::codec::JsonValue& value, std::uint16_t& out) const;
    void write(platform::codec::JsonWriter& writer, std::uint16_t value) const;
};

// A string, or an object with one member named by the code whose value is null or an empty object.
struct RelayErrorCodeCodec {
    using Value = RelayErrorCode;
    [[nodiscard]] Status read(platform::codec::JsonReader& reader, RelayErrorCode& out) const;
    [[nodiscard]] Status read_value(const platform::codec::JsonValue& value, RelayErrorCode& out) const;
    void write(platform::codec::JsonWriter& writer, RelayErrorCode value) const;
};

struct PairCloseReasonCodec {
    using Value = PairCloseReason;
    [[nodiscard]] Status read(platform::codec::JsonReader& reader, PairCloseReason& out) const;
    [[nodiscard]] Status read_value(const platform::codec::JsonValue& value, PairCloseReason& out) const;
    void write(platform::codec::JsonWriter& writer, PairCloseReason value) const;
};

inline constexpr BytesCodec kBytes {};
inline constexpr DeliveryIdCodec kDeliveryId {};
inline constexpr U16Codec kU16 {};
inline constexpr RelayErrorCodeCodec kRelayErrorCode {};
inline constexpr PairCloseReasonCodec kPairCloseReason {};

} // namespace vodedav_evudo_devede::wire
