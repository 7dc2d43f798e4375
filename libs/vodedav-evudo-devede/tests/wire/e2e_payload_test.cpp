// The end-to-end payload and the command outcome: canonical writing, decoding, lengths, digest.
#include "vodedav_evudo_devede/wire/e2e_payload.h"

#include "platform/codec/value_decode.h"

#include <gtest/gtest.h>

namespace vodedav_evudo_devede::wire {
namespace {

namespace codec = platform::codec;

std::expected<E2ePayload, codec::CodecError> decode_text(std::string_view text)
{
    auto value = codec::parse_json_value(text);
    if (!value)
        return std::unexpected(value.error());
    return decode_e2e_payload(*value);
}

TEST(E2ePayload, DecodeCases)
{
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view reencoded; // empty: refused
        std::string_view error;
    };
    const Case cases[] = {
        {"command without args", R"({"type":"command","id":1,"cmd":"project_list"})", R"({"type":"command","id":1,"cmd":"project_list"})", ""},
        {"args null", R"({"type":"command","id":1,"cmd":"x","args":null})", R"({"type":"command","id":1,"cmd":"x"})", ""},
        {"type last, extra member", R"({"id":2,"zz":{"a":1},"cmd":"x","args":{"b":1,"a":2},"type":"command"})",
            R"({"type":"command","id":2,"cmd":"x","args":{"a":2,"b":1}})", ""},
        {"id 0", R"({"type":"command","id":0,"cmd":"x"})", R"({"type":"command","id":0,"cmd":"x"})", ""},
        {"id max", R"({"type":"command","id":18446744073709551615,"cmd":"x"})", R"({"type":"command","id":18446744073709551615,"cmd":"x"})", ""},
        {"id -1", R"({"type":"command","id":-1,"cmd":"x"})", "", "invalid value"},
        {"id 1.5", R"({"type":"command","id":1.5,"cmd":"x"})", "", "invalid type"},
        {"id as digits", R"({"type":"command","id":"1","cmd":"x"})", "", "invalid type"},
        {"missing id before cmd", R"({"type":"command"})", "", "missing field `id`"},
        {"tag in other case", R"({"type":"Command","id":1,"cmd":"x"})", "", "unknown variant `Command`"},
        {"outcome without kind", R"({"type":"commandResult","id":1,"outcome":{"value":1}})", "", "missing field `kind`"},
        {"ok without value", R"({"type":"commandResult","id":1,"outcome":{"kind":"ok"}})", "", "missing field `value`"},
        {"ok with null value", R"({"type":"commandResult","id":1,"outcome":{"value":null,"kind":"ok"}})",
            R"({"type":"commandResult","id":1,"outcome":{"kind":"ok","value":null}})", ""},
        {"event keys sorted", R"({"type":"event","event":{"z":1,"m":[true],"a":"x"}})", R"({"type":"event","event":{"a":"x","m":[true],"z":1}})", ""},
        {"device set without revoked", R"({"type":"deviceSetUpdate","set":{"accountId":"0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1","devices":[]}})",
            R"({"type":"deviceSetUpdate","set":{"accountId":"0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1","devices":[],"revoked":[]}})", ""},
        {"cloud application", R"({"type":"cloudApplication","payload":[1,"a"]})", R"({"type":"cloudApplication","payload":[1,"a"]})", ""},
        {"not an object", R"("command")", "", "expected internally tagged enum E2ePayload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto payload = decode_text(c.text);
        if (!c.reencoded.empty()) {
            ASSERT_TRUE(payload.has_value()) << payload.error().to_string();
            EXPECT_EQ(encode(*payload), c.reencoded);
            EXPECT_EQ(encoded_length(*payload), c.reencoded.size());
        } else {
            ASSERT_FALSE(payload.has_value());
            EXPECT_NE(payload.error().to_string().find(c.error), std::string::npos) << payload.error().to_string();
        }
    }
}

TEST(E2ePayload, LengthsDigestsAndDispatchErrors)
{
    E2ePayload event = payload::Event { JsonValue(JsonValue::Object { { "text", JsonValue(std::string("é😀 \"q\" \\ \x01\x1f\n")) } }) };
    EXPECT_EQ(encoded_length(event), encode(event).size());

    auto same = decode_text(encode(event));
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(payload_digest(event), payload_digest(*same));
    E2ePayload other = payload::Event { JsonValue(JsonValue::Object { { "text", JsonValue(std::string("other")) } }) };
    EXPECT_NE(payload_digest(event), payload_digest(other));

    EXPECT_EQ(encode(unknown_command_outcome("rm")), R"({"kind":"err","error":{"code":"unknown_command","message":"`rm` is not proxyable from a companion device"}})");
    EXPECT_EQ(encode(reply_too_large_outcome()), R"({"kind":"err","error":{"code":"reply_too_large","message":"command result exceeded the relay reply limit"}})");
}

} // namespace
} // namespace vodedav_evudo_devede::wire

#include "support/olm_peer.h"

#include "zerudur_crypto/pairing.h"

namespace vodedav_evudo_devede::wire {
namespace {

// A command from a paired phone through its channel, and the result back, as the relay client runs them.
TEST(E2ePayload, TravelsOverAPeerChannel)
{
    auto host = zerudur_crypto::DeviceIdentity::generate();
    zerudur_crypto::AccountId account { platform::new_uuid_v7() };
    zerudur_crypto::testing::OlmPeer phone;
    phone.open_session(host.exchange_key(), host.mint_one_time_key());
    auto checked = zerudur_crypto::check_guest_hello(host, account, phone.encrypt(phone.hello_json(account, "Phone")));
    ASSERT_TRUE(checked.has_value()) << checked.error().to_string();

    E2ePayload result = payload::CommandResult { 7, OutcomeOk { JsonValue(std::string("done")) } };
    auto envelope = encrypt_e2e_payload(checked->channel, result);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(phone.decrypt(*envelope), encode(result));

    auto command = decrypt_e2e_payload(checked->channel, phone.encrypt(std::string_view(R"({"type":"command","id":8,"cmd":"project_list","args":null})")));
    ASSERT_TRUE(command.has_value()) << command.error().to_string();
    EXPECT_EQ(std::get<payload::Command>(*command), (payload::Command { 8, "project_list", std::nullopt }));

    auto unknown = decrypt_e2e_payload(checked->channel, phone.encrypt(std::string_view(R"({"type":"later"})")));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_NE(unknown.error().to_string().find("unknown variant `later`"), std::string::npos) << unknown.error().to_string();
    auto not_object = decrypt_e2e_payload(checked->channel, phone.encrypt(std::string_view("[1]")));
    ASSERT_FALSE(not_object.has_value());
    EXPECT_EQ(not_object.error().to_string(), "payload plaintext is not a JSON object");
}

} // namespace
} // namespace vodedav_evudo_devede::wire
