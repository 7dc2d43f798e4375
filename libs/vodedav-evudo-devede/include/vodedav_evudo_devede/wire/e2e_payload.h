// The end-to-end payload between paired devices: one JSON object, tagged by `type`, encrypted into
// the Olm envelope for one recipient (zerudur_crypto::PeerChannel) and never seen by the relay. A
// command from a companion, its result (a `CommandOutcome`, tagged by `kind`), mirrored live events,
// the sender's device set and Cloud application messages.
//
// Encoding is deterministic (compact, fixed member order, free JSON values with sorted keys), so the
// same payload always yields the same bytes: the confirmed-delivery digest covers them. The encoded
// length is what the relay client measures against its byte budget. Decoding reads the JSON object
// that payload decryption hands back. Plain values; any thread.
#pragma once

#include "vodedav_evudo_devede/wire/field_codecs.h"

#include "zerudur_crypto/channel.h"
#include "zerudur_crypto/device_records.h"

#include "platform/codec/json_value.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vodedav_evudo_devede::wire {

using platform::codec::JsonValue;

struct OutcomeOk {
    JsonValue value;
    friend bool operator==(const OutcomeOk&, const OutcomeOk&) = default;
};
struct OutcomeErr {
    JsonValue error;
    friend bool operator==(const OutcomeErr&, const OutcomeErr&) = default;
};
using CommandOutcome = std::variant<OutcomeOk, OutcomeErr>;

namespace payload {

struct Command {
    std::uint64_t id = 0;
    std::string cmd;
    std::optional<JsonValue> args;
    friend bool operator==(const Command&, const Command&) = default;
};
struct CommandResult {
    std::uint64_t id = 0;
    CommandOutcome outcome;
    friend bool operator==(const CommandResult&, const CommandResult&) = default;
};
struct Event {
    JsonValue event;
    friend bool operator==(const Event&, const Event&) = default;
};
struct AttentionEvent {
    JsonValue event;
    friend bool operator==(const AttentionEvent&, const AttentionEvent&) = default;
};
struct DeviceSetUpdate {
    zerudur_crypto::DeviceSetState set;
    friend bool operator==(const DeviceSetUpdate&, const DeviceSetUpdate&) = default;
};
struct CloudApplication {
    JsonValue payload;
    friend bool operator==(const CloudApplication&, const CloudApplication&) = default;
};

} // namespace payload

using E2ePayload = std::variant<payload::Command, payload::CommandResult, payload::Event, payload::AttentionEvent, payload::DeviceSetUpdate,
    payload::CloudApplication>;

[[nodiscard]] std::string encode(const E2ePayload& value);
[[nodiscard]] std::string encode(const CommandOutcome& value);
// The byte count of `encode`, saturating at the largest 64-bit count.
[[nodiscard]] std::uint64_t encoded_length(const E2ePayload& value);
[[nodiscard]] std::uint64_t encoded_length(const CommandOutcome& value);
[[nodiscard]] std::expected<E2ePayload, platform::codec::CodecError> decode_e2e_payload(const JsonValue& value);
[[nodiscard]] std::expected<CommandOutcome, platform::codec::CodecError> decode_command_outcome(const JsonValue& value);

// The confirmed-delivery digest: SHA-256 of a fixed 38-byte prefix and the payload's encoded text.
[[nodiscard]] std::array<std::uint8_t, 32> payload_digest(const E2ePayload& value);

// The payload over a peer's channel: exactly its encoded text is encrypted, and what decrypts must be
// one JSON object that reads as a payload. A payload that does not read is the decode error's text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, zerudur_crypto::ChannelError> encrypt_e2e_payload(zerudur_crypto::PeerChannel& channel,
    const E2ePayload& value);
struct PayloadReadError {
    std::optional<zerudur_crypto::ChannelError> channel; // set when the envelope did not open
    std::string decode;                                  // the payload decoder's text otherwise
    [[nodiscard]] std::string to_string() const { return channel ? channel->to_string() : decode; }
};
[[nodiscard]] std::expected<E2ePayload, PayloadReadError> decrypt_e2e_payload(zerudur_crypto::PeerChannel& channel, std::span<const std::uint8_t> envelope);

// The dispatch's own outcome errors.
[[nodiscard]] CommandOutcome unknown_command_outcome(std::string_view cmd);
[[nodiscard]] CommandOutcome reply_too_large_outcome();

} // namespace vodedav_evudo_devede::wire
