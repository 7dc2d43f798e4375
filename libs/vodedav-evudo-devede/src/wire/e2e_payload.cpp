#include "vodedav_evudo_devede/wire/e2e_payload.h"

#include "platform/codec/tagged_text.h"
#include "platform/sha.h"

namespace vodedav_evudo_devede::wire {
namespace {

namespace codec = platform::codec;
using namespace payload;

// The digest prefix: a fixed tag and one zero byte.
constexpr std::string_view kDigestTag = "vivadiz-aruzizivi-videzudo-reruzor-a1";

constexpr auto kOutcomeOk = codec::record<OutcomeOk>("struct variant CommandOutcome::Ok", codec::required("value", &OutcomeOk::value, codec::kJsonValue));
constexpr auto kOutcomeErr = codec::record<OutcomeErr>("struct variant CommandOutcome::Err", codec::required("error", &OutcomeErr::error, codec::kJsonValue));
constexpr auto kCommandOutcome = codec::text_tagged<CommandOutcome>("internally tagged enum CommandOutcome", "kind",
    codec::tagged_body("ok", &kOutcomeOk), codec::tagged_body("err", &kOutcomeErr));

constexpr auto kCommand = codec::record<Command>("struct variant E2ePayload::Command", codec::required("id", &Command::id, codec::kU64),
    codec::required("cmd", &Command::cmd, codec::kString), codec::omitted_when_absent(codec::optional("args", &Command::args, codec::kJsonValue)));
constexpr auto kCommandResult = codec::record<CommandResult>("struct variant E2ePayload::CommandResult",
    codec::required("id", &CommandResult::id, codec::kU64), codec::required("outcome", &CommandResult::outcome, kCommandOutcome));
constexpr auto kEvent = codec::record<Event>("struct variant E2ePayload::Event", codec::required("event", &Event::event, codec::kJsonValue));
constexpr auto kAttentionEvent = codec::record<AttentionEvent>("struct variant E2ePayload::AttentionEvent",
    codec::required("event", &AttentionEvent::event, codec::kJsonValue));
constexpr auto kDeviceSetUpdate = codec::record<DeviceSetUpdate>("struct variant E2ePayload::DeviceSetUpdate",
    codec::required("set", &DeviceSetUpdate::set, zerudur_crypto::kDeviceSetState));
constexpr auto kCloudApplication = codec::record<CloudApplication>("struct variant E2ePayload::CloudApplication",
    codec::required("payload", &CloudApplication::payload, codec::kJsonValue));

constexpr auto kE2ePayload = codec::text_tagged<E2ePayload>("internally tagged enum E2ePayload", "type", codec::tagged_body("command", &kCommand),
    codec::tagged_body("commandResult", &kCommandResult), codec::tagged_body("event", &kEvent), codec::tagged_body("attentionEvent", &kAttentionEvent),
    codec::tagged_body("deviceSetUpdate", &kDeviceSetUpdate), codec::tagged_body("cloudApplication", &kCloudApplication));

CommandOutcome dispatch_error(std::string_view code, std::string message)
{
    return OutcomeErr { JsonValue(JsonValue::Object { { "code", JsonValue(std::string(code)) }, { "message", JsonValue(std::move(message)) } }) };
}

} // namespace

std::string encode(const E2ePayload& value)
{
    return codec::encode_to_text(value, kE2ePayload);
}

std::string encode(const CommandOutcome& value)
{
    return codec::encode_to_text(value, kCommandOutcome);
}

// The platform writer has no counting mode yet, so the length is that of the text; the value is
// what a counting pass would give, byte for byte.
std::uint64_t encoded_length(const E2ePayload& value)
{
    return encode(value).size();
}

std::uint64_t encoded_length(const CommandOutcome& value)
{
    return encode(value).size();
}

std::expected<E2ePayload, codec::CodecError> decode_e2e_payload(const JsonValue& value)
{
    return codec::decode_value(value, kE2ePayload);
}

std::expected<CommandOutcome, codec::CodecError> decode_command_outcome(const JsonValue& value)
{
    return codec::decode_value(value, kCommandOutcome);
}

std::array<std::uint8_t, 32> payload_digest(const E2ePayload& value)
{
    platform::Sha256Hasher hasher;
    hasher.update(kDigestTag);
    const std::uint8_t zero = 0;
    hasher.update(std::span(&zero, 1));
    hasher.update(encode(value));
    return hasher.finalize();
}

std::expected<std::vector<std::uint8_t>, zerudur_crypto::ChannelError> encrypt_e2e_payload(zerudur_crypto::PeerChannel& channel, const E2ePayload& value)
{
    return channel.encrypt_payload([&value](std::string& out) -> std::expected<void, std::string> {
        codec::JsonWriter writer(out);
        kE2ePayload.write(writer, value);
        return {};
    });
}

std::expected<E2ePayload, PayloadReadError> decrypt_e2e_payload(zerudur_crypto::PeerChannel& channel, std::span<const std::uint8_t> envelope)
{
    auto object = channel.decrypt_payload(envelope);
    if (!object)
        return std::unexpected(PayloadReadError { std::move(object.error()), {} });
    auto payload = decode_e2e_payload(JsonValue(std::move(*object)));
    if (!payload)
        return std::unexpected(PayloadReadError { std::nullopt, payload.error().to_string() });
    return std::move(*payload);
}

CommandOutcome unknown_command_outcome(std::string_view cmd)
{
    return dispatch_error("unknown_command", "`" + std::string(cmd) + "` is not proxyable from a companion device");
}

CommandOutcome reply_too_large_outcome()
{
    return dispatch_error("reply_too_large", "command result exceeded the relay reply limit");
}

} // namespace vodedav_evudo_devede::wire
