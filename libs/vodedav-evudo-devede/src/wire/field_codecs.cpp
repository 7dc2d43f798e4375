#include "vodedav_evudo_devede/wire/field_codecs.h"

#include "platform/base64.h"
#include "platform/codec/field_table.h"
#include "platform/codec/value_decode.h"

#include <array>

namespace vodedav_evudo_devede::wire {
namespace {

namespace codec = platform::codec;

constexpr std::array<std::string_view, 17> kWireStrings {"auth_required", "auth_failed", "unsupported_proto", "bad_frame", "unknown_device",
    "device_exists", "bad_certificate", "unknown_recipient", "payload_too_large", "rate_limited", "queue_full", "delivery_conflict", "pair_not_found",
    "pair_expired", "pair_conflict", "internal", "unknown"};
constexpr std::array<std::string_view, 17> kNames {"AuthRequired", "AuthFailed", "UnsupportedProto", "BadFrame", "UnknownDevice", "DeviceExists",
    "BadCertificate", "UnknownRecipient", "PayloadTooLarge", "RateLimited", "QueueFull", "DeliveryConflict", "PairNotFound", "PairExpired",
    "PairConflict", "Internal", "Unknown"};

codec::CodecError plain_error(codec::CodecErrorKind kind, std::string detail)
{
    return codec::CodecError { kind, std::move(detail), {}, std::nullopt, {} };
}

Status decode_base64_into(std::string_view text, Bytes& out)
{
    auto decoded = platform::base64_decode(text, platform::Base64Alphabet::Standard, platform::Base64Padding::Padded);
    if (!decoded)
        return std::unexpected(invalid_base64_error(decoded.error().to_string()));
    out = std::move(*decoded);
    return {};
}

Status check_delivery_id(std::uint64_t value)
{
    if (value == 0 || value > kMaxConfirmedDeliveryId)
        return std::unexpected(delivery_id_error());
    return {};
}

} // namespace

RelayErrorCode relay_error_code_from_wire(std::string_view text)
{
    for (std::size_t i = 0; i < kWireStrings.size(); ++i) {
        if (kWireStrings[i] == text)
            return static_cast<RelayErrorCode>(i);
    }
    return RelayErrorCode::Unknown;
}

std::string_view wire_string(RelayErrorCode code)
{
    return kWireStrings.at(static_cast<std::size_t>(code));
}

std::string_view name_of(RelayErrorCode code)
{
    return kNames.at(static_cast<std::size_t>(code));
}

PairCloseReason pair_close_reason_from_wire(std::string_view text)
{
    if (text == "expired")
        return PairCloseReason::Expired;
    if (text == "peer_left")
        return PairCloseReason::PeerLeft;
    return PairCloseReason::Unrecognized;
}

std::string_view reported_text(PairCloseReason reason)
{
    switch (reason) {
    case PairCloseReason::Expired: return "the pairing window timed out before the device finished";
    case PairCloseReason::PeerLeft: return "the pairing device disconnected";
    case PairCloseReason::Unrecognized: break;
    }
    return "the pairing window was closed for a reason this app version does not recognize";
}

codec::CodecError invalid_base64_error(std::string_view reason)
{
    return plain_error(codec::CodecErrorKind::InvalidValue, "invalid base64: " + std::string(reason));
}

codec::CodecError delivery_id_error()
{
    return plain_error(codec::CodecErrorKind::InvalidValue, "confirmed delivery id must be in 1..=" + std::to_string(kMaxConfirmedDeliveryId));
}

Status BytesCodec::read(codec::JsonReader& reader, Bytes& out) const
{
    if (reader.peek_token() != '"')
        return std::unexpected(reader.unexpected_value("a string"));
    std::string_view text = KV_TRY(reader.parse_string());
    return decode_base64_into(text, out);
}

Status BytesCodec::read_value(const codec::JsonValue& value, Bytes& out) const
{
    const auto* text = std::get_if<std::string>(&value.value);
    if (text == nullptr)
        return std::unexpected(codec::value_invalid_type(value, "a string"));
    return decode_base64_into(*text, out);
}

void BytesCodec::write(codec::JsonWriter& writer, const Bytes& value) const
{
    writer.raw('"');
    writer.raw(platform::base64_encode(std::span<const std::uint8_t>(value)));
    writer.raw('"');
}

Status DeliveryIdCodec::read(codec::JsonReader& reader, std::uint64_t& out) const
{
    KV_TRY(codec::kU64.read(reader, out));
    return check_delivery_id(out);
}

Status DeliveryIdCodec::read_value(const codec::JsonValue& value, std::uint64_t& out) const
{
    KV_TRY(codec::read_value(value, codec::kU64, out));
    return check_delivery_id(out);
}

void DeliveryIdCodec::write(codec::JsonWriter& writer, std::uint64_t value) const
{
    writer.unsigned_integer(value);
}

Status U16Codec::read(codec::JsonReader& reader, std::uint16_t& out) const
{
    codec::JsonValue value;
    KV_TRY(codec::kJsonValue.read(reader, value));
    return read_value(value, out);
}

Status U16Codec::read_value(const codec::JsonValue& value, std::uint16_t& out) const
{
    std::uint64_t wide = 0;
    if (const auto* number = std::get_if<std::uint64_t>(&value.value)) {
        if (*number <= 65535) {
            out = static_cast<std::uint16_t>(*number);
            return {};
        }
    } else if (!std::holds_alternative<std::int64_t>(value.value)) {
        return std::unexpected(codec::value_invalid_type(value, "u16"));
    }
    (void)wide;
    return std::unexpected(plain_error(codec::CodecErrorKind::InvalidValue, "invalid value: " + codec::describe_value(value) + ", expected u16"));
}

void U16Codec::write(codec::JsonWriter& writer, std::uint16_t value) const
{
    writer.unsigned_integer(value);
}

Status RelayErrorCodeCodec::read(codec::JsonReader& reader, RelayErrorCode& out) const
{
    codec::JsonValue value;
    KV_TRY(codec::kJsonValue.read(reader, value));
    return read_value(value, out);
}

Status RelayErrorCodeCodec::read_value(const codec::JsonValue& value, RelayErrorCode& out) const
{
    if (const auto* text = std::get_if<std::string>(&value.value)) {
        out = relay_error_code_from_wire(*text);
        return {};
    }
    if (const auto* object = std::get_if<codec::JsonValue::Object>(&value.value)) {
        if (object->size() != 1)
            return std::unexpected(codec::value_invalid_type(value, "map with a single key"));
        const auto& [name, content] = *object->begin();
        const auto* inner = std::get_if<codec::JsonValue::Object>(&content.value);
        if (!content.is_null() && (inner == nullptr || !inner->empty()))
            return std::unexpected(codec::value_invalid_type(content, "unit variant"));
        out = relay_error_code_from_wire(name);
        return {};
    }
    return std::unexpected(codec::value_invalid_type(value, "string or map"));
}

void RelayErrorCodeCodec::write(codec::JsonWriter& writer, RelayErrorCode value) const
{
    writer.string(wire_string(value));
}

Status PairCloseReasonCodec::read(codec::JsonReader& reader, PairCloseReason& out) const
{
    codec::JsonValue value;
    KV_TRY(codec::kJsonValue.read(reader, value));
    return read_value(value, out);
}

Status PairCloseReasonCodec::read_value(const codec::JsonValue& value, PairCloseReason& out) const
{
    const auto* text = std::get_if<std::string>(&value.value);
    if (text == nullptr)
        return std::unexpected(codec::value_invalid_type(value, "a string"));
    out = pair_close_reason_from_wire(*text);
    return {};
}

void PairCloseReasonCodec::write(codec::JsonWriter& writer, PairCloseReason value) const
{
    constexpr std::array<std::string_view, 3> kReasons {"expired", "peer_left", "unknown"};
    writer.string(kReasons.at(static_cast<std::size_t>(value)));
}

} // namespace vodedav_evudo_devede::wire
